#include "core/text.hpp"

#include <algorithm>
#include <cstdint>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace brambleknot {
namespace {

bool is_white_space(UChar32 c) { return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

}  // namespace

// ICU's UTF-8 macros index with 32-bit integers; longer texts are trimmed in their
// first and last 2 GiB only, which no caller comes near.
constexpr std::size_t kMaxIndexed = 0x7fff0000;

std::string_view trim_start_white_space(std::string_view text) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(std::min(text.size(), kMaxIndexed));
    std::int32_t i = 0;
    while (i < length) {
        std::int32_t next = i;
        UChar32 c;
        U8_NEXT(data, next, length, c);
        if (!is_white_space(c)) break;
        i = next;
    }
    return text.substr(static_cast<std::size_t>(i));
}

std::string_view trim_end_white_space(std::string_view text) {
    const std::size_t offset = text.size() > kMaxIndexed ? text.size() - kMaxIndexed : 0;
    const auto* data = reinterpret_cast<const std::uint8_t*>(text.data() + offset);
    auto end = static_cast<std::int32_t>(text.size() - offset);
    while (end > 0) {
        std::int32_t previous = end;
        UChar32 c;
        U8_PREV(data, 0, previous, c);
        if (!is_white_space(c)) break;
        end = previous;
    }
    return text.substr(0, offset + static_cast<std::size_t>(end));
}

// ICU's UTF-8 macros index with 32-bit integers, so longer texts are checked window by window.
bool is_valid_utf8(std::string_view text) {
    constexpr std::size_t kWindow = std::size_t{1} << 30;
    const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
    std::size_t offset = 0;
    while (offset < text.size()) {
        const std::size_t rest = text.size() - offset;
        const bool last = rest <= kWindow;
        const auto length = static_cast<std::int32_t>(last ? rest : kWindow);
        // Before the last window, stop one longest sequence short of the end so none is cut.
        const std::int32_t stop = last ? length : length - U8_MAX_LENGTH;
        std::int32_t i = 0;
        while (i < stop) {
            UChar32 c;
            U8_NEXT(data + offset, i, length, c);
            if (c < 0) return false;
        }
        offset += static_cast<std::size_t>(i);
    }
    return true;
}

std::string_view trim_white_space(std::string_view text) {
    return trim_end_white_space(trim_start_white_space(text));
}

}  // namespace brambleknot
