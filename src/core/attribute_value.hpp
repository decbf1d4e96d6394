// The attribute value reader of probe discovery: the argument list of a task or main attribute
// read as Rust meta items, with string literals resolved, to find its `name = "..."`.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <tree_sitter/api.h>

namespace brambleknot::core {

inline bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

inline std::string_view node_text(TSNode node, std::string_view source) {
    const std::uint32_t start = ts_node_start_byte(node);
    const std::uint32_t end = ts_node_end_byte(node);
    return source.substr(start, end - start);
}

inline bool node_is(TSNode node, const char* type) { return std::strcmp(ts_node_type(node), type) == 0; }

// The attribute's argument token tree read as a comma-separated list of meta items: nothing when
// it is not such a list, otherwise the value of its first `name = "..."`, if there is one.
std::optional<std::optional<std::string>> attribute_name_argument(TSNode arguments, std::string_view source);

}  // namespace brambleknot::core
