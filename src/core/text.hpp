// Unicode-aware text helpers shared by every component.
#pragma once

#include <string_view>

namespace brambleknot {

// Removes Unicode White_Space characters from both ends. Invalid UTF-8 is kept as is.
std::string_view trim_white_space(std::string_view text);
std::string_view trim_start_white_space(std::string_view text);
std::string_view trim_end_white_space(std::string_view text);

// Whether the bytes are well-formed UTF-8 (no surrogates, no overlong forms).
bool is_valid_utf8(std::string_view text);

}  // namespace brambleknot
