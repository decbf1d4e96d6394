#include "core/debug.hpp"

#include <cstdint>
#include <cstdio>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace brambleknot::core {
namespace {

bool is_printable(UChar32 c) {
    if (c == ' ') return true;
    switch (u_charType(c)) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
        case U_SPACE_SEPARATOR:
            return false;
        default:
            return true;
    }
}

void append_unicode_escape(std::string& out, std::uint32_t c) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "\\u{%x}", c);
    out += buffer;
}

}  // namespace

std::string debug_quote(std::string_view text) {
    std::string out = "\"";
    const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int64_t>(text.size());
    std::int64_t i = 0;
    while (i < length) {
        const std::int64_t start = i;
        UChar32 c;
        U8_NEXT(data, i, length, c);
        if (c < 0) {
            out += "\\u{fffd}";
            continue;
        }
        switch (c) {
            case '\\': out += "\\\\"; continue;
            case '"': out += "\\\""; continue;
            case '\t': out += "\\t"; continue;
            case '\r': out += "\\r"; continue;
            case '\n': out += "\\n"; continue;
            case 0: out += "\\0"; continue;
            default: break;
        }
        if (!is_printable(c) || u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND)) {
            append_unicode_escape(out, static_cast<std::uint32_t>(c));
        } else {
            out.append(text.data() + start, static_cast<std::size_t>(i - start));
        }
    }
    out += '"';
    return out;
}

std::string DebugRuntimeState::debug_text() const {
    switch (kind_) {
        case Kind::Running: return "Running";
        case Kind::Frozen: return "Frozen";
        case Kind::Completed: return "Completed";
        case Kind::Failed: return "Failed(" + debug_quote(message_) + ")";
    }
    return {};
}

}  // namespace brambleknot::core
