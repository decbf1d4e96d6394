#include "core/json.hpp"

#include <algorithm>
#include <limits>
#include <memory>

#include <unicode/utf8.h>

#include "core/text.hpp"

namespace brambleknot {

namespace {

// The library's own report of the byte after `value` when that byte is a NUL: it reports any
// other control character there alike, so one stands in for the NUL and the text is then
// put right.
std::string nul_after_value_error(std::string_view value) {
    std::string stand_in(value);
    stand_in.push_back('\x01');
    std::string message = "syntax error: NUL byte after the JSON value";
    try {
        [[maybe_unused]] const Json parsed = Json::parse(stand_in.begin(), stand_in.end());
    } catch (const Json::exception& e) {
        message = e.what();
        if (const auto at = message.rfind("<U+0001>"); at != std::string::npos) message.replace(at, 8, "<U+0000>");
    }
    return message;
}

// Builds the value as the library's own reader does, and stops the reading at the first array
// or object that would lie deeper than kMaxJsonDepth, before anything is built for it. That is
// its only refusal: the library's own errors are thrown.
class BoundedReader : public nlohmann::detail::json_sax_dom_parser<Json> {
public:
    explicit BoundedReader(Json& root) : json_sax_dom_parser(root, true) {}

    bool start_object(std::size_t length) { return deeper() && json_sax_dom_parser::start_object(length); }
    bool end_object() {
        --depth_;
        return json_sax_dom_parser::end_object();
    }
    bool start_array(std::size_t length) { return deeper() && json_sax_dom_parser::start_array(length); }
    bool end_array() {
        --depth_;
        return json_sax_dom_parser::end_array();
    }

private:
    bool deeper() {
        if (depth_ == kMaxJsonDepth) return false;
        ++depth_;
        return true;
    }

    std::size_t depth_ = 0;
};

// The report of the first bracket nested deeper than kMaxJsonDepth, worded and placed as the
// library reports its own syntax errors (the column counts bytes). The text before that bracket
// has been read as valid JSON, so counting the brackets outside strings finds it.
std::string too_deep_error(std::string_view text) {
    std::size_t depth = 0;
    std::size_t line = 1;
    std::size_t line_start = 0;
    std::size_t at = 0;
    bool in_string = false;
    for (; at < text.size(); ++at) {
        const char c = text[at];
        if (in_string) {
            if (c == '\\') {
                ++at;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '\n') {
            ++line;
            line_start = at + 1;
        } else if (c == ']' || c == '}') {
            --depth;
        } else if ((c == '[' || c == '{') && ++depth > kMaxJsonDepth) {
            break;
        }
    }
    return "[json.exception.parse_error.101] parse error at line " + std::to_string(line) + ", column " +
           std::to_string(at - line_start + 1) + ": syntax error while parsing value - more than " +
           std::to_string(kMaxJsonDepth) + " nested arrays and objects; last read: '" +
           std::string(text.substr(at, 1)) + "'";
}

}  // namespace

Result<Json> parse_json(std::string_view text) {
    // The JSON library skips a leading UTF-8 byte-order mark; a document here is plain JSON, and
    // a mark is a byte where a value should start, as the library reports for any other one.
    if (text.starts_with("\xEF\xBB\xBF")) {
        return fail(
            "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing "
            "value - invalid literal; last read: '<U+FEFF>'");
    }
    try {
        Json value;
        BoundedReader reader(value);
        if (!Json::sax_parse(text.begin(), text.end(), &reader)) return fail(too_deep_error(text));
        // The library takes a NUL byte where a token may start for the end of the input, so a
        // value followed by a NUL and anything at all would pass. Past the value it is one more
        // byte that is not white space.
        if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
            return fail(nul_after_value_error(text.substr(0, nul)));
        }
        return value;
    } catch (const Json::exception& e) {
        return fail(e.what());
    }
}

std::string to_compact(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {

// Counts the bytes of a text without keeping any of them.
class CountedText final : public nlohmann::detail::output_adapter_protocol<char> {
public:
    explicit CountedText(std::size_t& size) : size_(size) {}

    void write_character(char) override { ++size_; }
    void write_characters(const char*, std::size_t length) override { size_ += length; }

private:
    std::size_t& size_;
};

void write_compact(const Json& value, nlohmann::detail::output_adapter_t<char> output) {
    nlohmann::detail::serializer<Json> writer(std::move(output), ' ', Json::error_handler_t::replace);
    writer.dump(value, false, false, 0);
}

}  // namespace

std::optional<std::string> to_compact_within(const Json& value, std::size_t limit) {
    // The first pass only counts: an oversize value is refused without a byte of its text, and a
    // text that fits is allocated once, at its final size, instead of growing by doubling (which
    // holds up to three times its size while it grows).
    std::size_t size = 0;
    write_compact(value, std::make_shared<CountedText>(size));
    if (size > limit) return std::nullopt;
    std::string text;
    text.reserve(size + 1);  // room for the line feed that the line-framed transport appends
    write_compact(value, std::make_shared<nlohmann::detail::output_string_adapter<char, std::string>>(text));
    return text;
}

std::string to_pretty(const Json& value) {
    return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

void append_json_string(std::string& out, std::string_view text) {
    // Invalid UTF-8 is rare and its replacement has the JSON library's own rules: let it write.
    if (!is_valid_utf8(text)) {
        out += to_compact(Json(std::string(text)));
        return;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    std::size_t copied = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x20 && byte != '"' && byte != '\\') continue;
        out.append(text.data() + copied, i - copied);
        copied = i + 1;
        switch (byte) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                out += "\\u00";
                out += kHex[byte >> 4];
                out += kHex[byte & 0xF];
        }
    }
    out.append(text.data() + copied, text.size() - copied);
    out += '"';
}

const Json* member(const Json& object, std::string_view name) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const Json& object, std::string_view name) {
    const Json* value = member(object, name);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->get_ref<const std::string&>();
}

std::optional<bool> bool_member(const Json& object, std::string_view name) {
    const Json* value = member(object, name);
    if (value == nullptr || !value->is_boolean()) return std::nullopt;
    return value->get<bool>();
}

std::optional<std::int64_t> as_int64(const Json& value) {
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        auto u = value.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return static_cast<std::int64_t>(u);
        }
    }
    return std::nullopt;
}

std::optional<std::uint64_t> as_uint64(const Json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer()) {
        auto i = value.get<std::int64_t>();
        if (i >= 0) return static_cast<std::uint64_t>(i);
    }
    return std::nullopt;
}

std::optional<std::int64_t> int_member(const Json& object, std::string_view name) {
    const Json* value = member(object, name);
    return value == nullptr ? std::nullopt : as_int64(*value);
}

std::optional<std::uint64_t> uint_member(const Json& object, std::string_view name) {
    const Json* value = member(object, name);
    return value == nullptr ? std::nullopt : as_uint64(*value);
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const auto length = static_cast<std::int32_t>(bytes.size());
    std::int32_t i = 0;
    while (i < length) {
        const std::int32_t start = i;
        UChar32 c;
        U8_NEXT(data, i, length, c);
        if (c < 0) {
            out += "\xEF\xBF\xBD";
        } else {
            out.append(bytes.data() + start, static_cast<std::size_t>(i - start));
        }
    }
    return out;
}

}  // namespace brambleknot
