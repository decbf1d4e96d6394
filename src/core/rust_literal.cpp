#include "core/rust_literal.hpp"

#include <cstdint>

namespace brambleknot::core {
namespace {

// What a literal may hold: text (string and character literals), bytes (byte and byte string
// literals) or C text (C string literals: UTF-8 and bytes, but never a NUL).
enum class Flavor { Text, Bytes, CText };

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void append_utf8(std::string& out, std::uint32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// The length of the UTF-8 sequence that a lead byte starts (the text is well-formed UTF-8).
std::size_t utf8_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead < 0xE0) return 2;
    if (lead < 0xF0) return 3;
    return 4;
}

// A byte of the body taken as written. The compiler reads a CRLF line ending as a line feed, so a
// carriage return is allowed only directly before a line feed.
bool read_verbatim(std::string_view body, std::size_t& i, Flavor flavor, std::string* out) {
    const unsigned char c = static_cast<unsigned char>(body[i]);
    if (c == '\r') {
        if (i + 1 >= body.size() || body[i + 1] != '\n') return false;
        ++i;
    } else if ((flavor == Flavor::Bytes && c >= 0x80) || (flavor == Flavor::CText && c == 0)) {
        return false;
    }
    if (out) out->push_back(body[i]);
    ++i;
    return true;
}

// "\u{...}" after the "\u": one to six hexadecimal digits, "_" allowed after the first, naming a
// Unicode scalar value.
bool read_unicode_escape(std::string_view body, std::size_t& i, std::uint32_t& value) {
    if (i >= body.size() || body[i] != '{') return false;
    ++i;
    if (i >= body.size() || hex_value(body[i]) < 0) return false;
    value = 0;
    int digits = 0;
    while (i < body.size() && body[i] != '}') {
        if (body[i] != '_') {
            const int digit = hex_value(body[i]);
            if (digit < 0 || ++digits > 6) return false;
            value = value * 16 + static_cast<std::uint32_t>(digit);
        }
        ++i;
    }
    if (i >= body.size()) return false;
    ++i;
    return value <= 0x10FFFF && (value < 0xD800 || value > 0xDFFF);
}

// One escape starting at body[i] == '\\'. A backslash before a line ending continues a string
// literal on the next line, dropping the line ending and the white space that follows.
bool read_escape(std::string_view body, std::size_t& i, Flavor flavor, bool in_string, std::string* out) {
    if (i + 1 >= body.size()) return false;
    const char kind = body[i + 1];
    i += 2;
    char simple = 0;
    switch (kind) {
        case 'n': simple = '\n'; break;
        case 't': simple = '\t'; break;
        case 'r': simple = '\r'; break;
        case '\\': simple = '\\'; break;
        case '\'': simple = '\''; break;
        case '"': simple = '"'; break;
        case '0':
            if (flavor == Flavor::CText) return false;
            if (out) out->push_back('\0');
            return true;
        case 'x': {
            if (i + 2 > body.size()) return false;
            const int high = hex_value(body[i]);
            const int low = hex_value(body[i + 1]);
            if (high < 0 || low < 0) return false;
            const int value = high * 16 + low;
            if ((flavor == Flavor::Text && value > 0x7F) || (flavor == Flavor::CText && value == 0)) return false;
            i += 2;
            if (out) out->push_back(static_cast<char>(value));
            return true;
        }
        case 'u': {
            if (flavor == Flavor::Bytes) return false;
            std::uint32_t value = 0;
            if (!read_unicode_escape(body, i, value)) return false;
            if (flavor == Flavor::CText && value == 0) return false;
            if (out) append_utf8(*out, value);
            return true;
        }
        case '\r':
        case '\n':
            if (!in_string) return false;
            if (kind == '\r' && (i >= body.size() || body[i] != '\n')) return false;
            while (i < body.size() && (body[i] == ' ' || body[i] == '\t' || body[i] == '\n' || body[i] == '\r')) {
                ++i;
            }
            return true;
        default: return false;
    }
    if (out) out->push_back(simple);
    return true;
}

bool read_quoted_body(std::string_view body, Flavor flavor, std::string* out) {
    std::size_t i = 0;
    while (i < body.size()) {
        const bool ok = body[i] == '\\' ? read_escape(body, i, flavor, true, out) : read_verbatim(body, i, flavor, out);
        if (!ok) return false;
    }
    return true;
}

// A character or byte literal holds exactly one character, escaped or written plainly; a quote,
// line feed, carriage return or tab must be escaped.
bool valid_character_body(std::string_view body, Flavor flavor) {
    if (body.empty()) return false;
    std::size_t i = 0;
    if (body[0] == '\\') {
        if (!read_escape(body, i, flavor, false, nullptr)) return false;
        return i == body.size();
    }
    const unsigned char c = static_cast<unsigned char>(body[0]);
    if (c == '\'' || c == '\n' || c == '\r' || c == '\t') return false;
    if (flavor == Flavor::Bytes && c >= 0x80) return false;
    return utf8_length(c) == body.size();
}

// Reads a literal token; the value is written only for string literals (quoted or raw).
bool read_literal(std::string_view token, std::string* out, bool& is_string) {
    is_string = false;
    Flavor flavor = Flavor::Text;
    std::size_t at = 0;
    if (!token.empty() && (token[0] == 'b' || token[0] == 'c')) {
        flavor = token[0] == 'b' ? Flavor::Bytes : Flavor::CText;
        at = 1;
    }
    if (at < token.size() && token[at] == 'r') {
        ++at;
        std::size_t hashes = 0;
        while (at + hashes < token.size() && token[at + hashes] == '#') ++hashes;
        // The lexer's own limit on the hashes of a raw string.
        if (hashes > 255) return false;
        const std::size_t open = at + hashes;
        if (token.size() < open + 2 + hashes || token[open] != '"' || token[token.size() - hashes - 1] != '"') {
            return false;
        }
        for (std::size_t h = token.size() - hashes; h < token.size(); ++h) {
            if (token[h] != '#') return false;
        }
        const std::string_view body = token.substr(open + 1, token.size() - hashes - 1 - (open + 1));
        is_string = flavor == Flavor::Text;
        for (std::size_t i = 0; i < body.size();) {
            if (!read_verbatim(body, i, flavor, is_string ? out : nullptr)) return false;
        }
        return true;
    }
    if (at >= token.size() || token.size() < at + 2) return false;
    const char quote = token[at];
    if ((quote != '"' && quote != '\'') || token.back() != quote) return false;
    const std::string_view body = token.substr(at + 1, token.size() - at - 2);
    if (quote == '\'') return flavor != Flavor::CText && valid_character_body(body, flavor);
    is_string = flavor == Flavor::Text;
    return read_quoted_body(body, flavor, is_string ? out : nullptr);
}

}  // namespace

bool rust_literal_is_valid(std::string_view token) {
    bool is_string = false;
    return read_literal(token, nullptr, is_string);
}

std::optional<std::string> rust_string_literal_value(std::string_view token) {
    std::string value;
    bool is_string = false;
    if (!read_literal(token, &value, is_string) || !is_string) return std::nullopt;
    return value;
}

bool rust_integer_literal_is_valid(std::string_view token) {
    if (token.size() < 2 || token[0] != '0' || (token[1] != 'x' && token[1] != 'o' && token[1] != 'b')) {
        return !token.empty() && token[0] >= '0' && token[0] <= '9';
    }
    const int base = token[1] == 'x' ? 16 : token[1] == 'o' ? 8 : 2;
    bool any_digit = false;
    for (std::size_t i = 2; i < token.size(); ++i) {
        const char c = token[i];
        if (c == '_') continue;
        const int digit = hex_value(c);
        // A suffix (u8, i64, usize...) starts at the first character that is no digit of the base;
        // a decimal digit beyond the base is an error rather than a suffix.
        if (digit < 0 || (base != 16 && digit >= 10)) break;
        if (digit >= base) return false;
        any_digit = true;
    }
    return any_digit;
}

}  // namespace brambleknot::core
