#include "core/redaction.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

namespace brambleknot {
namespace {

using Secret = SecretRedactor::Secret;
// A span [first, second) of the original text.
using Span = std::pair<std::size_t, std::size_t>;

// One reading of a text: its bytes and, for each byte, where the unit of the original text it
// was decoded from begins; one entry more holds the original's length. An empty `origin` stands
// for the original itself.
struct Reading {
    std::string text;
    std::vector<std::size_t> origin;
};

// The two readings that the levels of one text take turns to fill.
struct Scratch {
    Reading readings[2];
};

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::uint32_t hex_value(char c) {
    if (c <= '9') return static_cast<std::uint32_t>(c - '0');
    return static_cast<std::uint32_t>((c | 0x20) - 'a' + 10);
}

bool is_quotation_mark(char c) { return c == '"' || c == '\'' || c == '`'; }

bool is_surrogate(std::uint32_t code) { return code >= 0xD800 && code <= 0xDFFF; }

// Four hexadecimal digits at `at`, in either letter case.
std::optional<std::uint32_t> hex4(std::string_view text, std::size_t at) {
    if (text.size() < at + 4) return std::nullopt;
    std::uint32_t value = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        if (!is_hex(text[i])) return std::nullopt;
        value = value * 16 + hex_value(text[i]);
    }
    return value;
}

// Whether a reading may decode further: it holds a backslash or the JSON reader's "<U+".
bool has_escape(std::string_view text) {
    return std::memchr(text.data(), '\\', text.size()) != nullptr ||
           ::memmem(text.data(), text.size(), "<U+", 3) != nullptr;
}

// An escape decoded: how many bytes of the reading it takes (0: none there) and what it means.
struct Escape {
    std::size_t length = 0;
    std::uint32_t code = 0;
};

// The escape that begins at `at` (a backslash or a "<"), if it is one.
Escape escape_at(std::string_view text, std::size_t at) {
    if (text[at] == '<') {
        // How the JSON reader quotes a control character: "<U+001B>".
        if (text.substr(at, 3) != "<U+" || text.size() < at + 8 || text[at + 7] != '>') return {};
        const std::optional<std::uint32_t> code = hex4(text, at + 3);
        return code ? Escape{8, *code} : Escape{};
    }
    if (text.size() < at + 2) return {};
    switch (text[at + 1]) {
        case '"': case '\\': case '/': case '\'': return {2, static_cast<std::uint32_t>(text[at + 1])};
        case 'b': return {2, 0x08};
        case 'f': return {2, 0x0C};
        case 'n': return {2, 0x0A};
        case 'r': return {2, 0x0D};
        case 't': return {2, 0x09};
        case '0': return {2, 0x00};
        case 'u': break;
        default: return {};
    }
    if (text.size() > at + 2 && text[at + 2] == '{') {
        // A debug rendering's "\u{1b}": one to six digits between braces.
        std::size_t i = at + 3;
        std::uint32_t code = 0;
        while (i < text.size() && i < at + 9 && is_hex(text[i])) code = code * 16 + hex_value(text[i++]);
        if (i == at + 3 || i == text.size() || text[i] != '}' || code > 0x10FFFF || is_surrogate(code)) return {};
        return {i + 1 - at, code};
    }
    const std::optional<std::uint32_t> unit = hex4(text, at + 2);
    if (!unit) return {};
    if (!is_surrogate(*unit)) return {6, *unit};
    // Past U+FFFF: a high surrogate and a low one.
    if (*unit > 0xDBFF || text.substr(at + 6, 2) != "\\u") return {};
    const std::optional<std::uint32_t> low = hex4(text, at + 8);
    if (!low || *low < 0xDC00 || *low > 0xDFFF) return {};
    return {12, 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00)};
}

void append_utf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

std::size_t origin_of(const std::vector<std::size_t>& origin, std::size_t at) {
    return origin.empty() ? at : origin[at];
}

// Decodes every escape of `text` (whose origin is `origin`) once, into `out`.
void decode(std::string_view text, const std::vector<std::size_t>& origin, Reading& out) {
    out.text.clear();
    out.origin.clear();
    out.text.reserve(text.size());
    out.origin.reserve(text.size() + 1);
    std::size_t at = 0;
    while (at < text.size()) {
        if (text[at] == '\\' || text[at] == '<') {
            if (const Escape escape = escape_at(text, at); escape.length != 0) {
                const std::size_t before = out.text.size();
                append_utf8(out.text, escape.code);
                out.origin.insert(out.origin.end(), out.text.size() - before, origin_of(origin, at));
                at += escape.length;
                continue;
            }
        }
        out.text += text[at];
        out.origin.push_back(origin_of(origin, at));
        ++at;
    }
    out.origin.push_back(origin_of(origin, text.size()));
}

// Where a piece of a reading that stops at `at` ends, if the reading or a quoted piece of it ends
// there: at the end of the reading, before a quotation mark, or past an escape cut short before
// one of these.
std::optional<std::size_t> piece_end(std::string_view text, std::size_t at) {
    if (at == text.size() || is_quotation_mark(text[at])) return at;
    if (text[at] != '\\') return std::nullopt;
    std::size_t i = at + 1;
    if (i < text.size() && text[i] == 'u') {
        ++i;
        if (i < text.size() && text[i] == '{') {
            ++i;
            while (i < text.size() && i < at + 9 && is_hex(text[i])) ++i;
        } else {
            const std::size_t digits = i;
            while (i < text.size() && i < digits + 4 && is_hex(text[i])) ++i;
            if (i == digits + 4) return std::nullopt;
        }
    }
    if (i == text.size() || is_quotation_mark(text[i])) return i;
    return std::nullopt;
}

// Adds the spans of the original that spell a secret, or a beginning of one at the end of a
// piece, in this reading.
void search(std::string_view text, const std::vector<std::size_t>& origin, const std::vector<Secret>& secrets,
            std::vector<Span>& spans) {
    // A span ends where the next unit of the original begins; bytes decoded from one unit share
    // its origin, so an end among them moves past them.
    const auto end_of = [&](std::size_t end) {
        while (!origin.empty() && end > 0 && end < text.size() && origin[end] == origin[end - 1]) ++end;
        return origin_of(origin, end);
    };
    for (const Secret& secret : secrets) {
        std::size_t at = 0;
        while (at + secret.head <= text.size()) {
            const void* found = ::memmem(text.data() + at, text.size() - at, secret.text.data(), secret.head);
            if (found == nullptr) break;
            const auto start = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
            at = start + 1;
            const std::size_t limit = std::min(secret.text.size(), text.size() - start);
            std::size_t common = secret.head;
            while (common < limit && text[start + common] == secret.text[common]) ++common;
            if (common == secret.text.size()) {
                spans.emplace_back(origin_of(origin, start), end_of(start + common));
                continue;
            }
            for (std::size_t length = common; length >= secret.head; --length) {
                if (!secret.ends_character[length]) continue;
                if (const std::optional<std::size_t> end = piece_end(text, start + length)) {
                    spans.emplace_back(origin_of(origin, start), end_of(*end));
                    break;
                }
            }
        }
    }
}

// Adds the spans of `text` that spell a secret in any of its readings. A JSON string token as
// written is not a reading of its own: its escapes are decoded first.
void collect(std::string_view text, bool token, const std::vector<Secret>& secrets, std::vector<Span>& spans,
             Scratch& scratch) {
    static const std::vector<std::size_t> kItself;
    const bool escaped = has_escape(text);
    if (!token || !escaped) search(text, kItself, secrets, spans);
    if (!escaped) return;
    std::string_view current = text;
    const std::vector<std::size_t>* origin = &kItself;
    const std::size_t levels = (token ? 1 : 0) + kRedactedEscapeLevels;
    for (std::size_t level = 0; level < levels; ++level) {
        Reading& next = scratch.readings[level % 2];
        decode(current, *origin, next);
        search(next.text, next.origin, secrets, spans);
        if (!has_escape(next.text)) break;
        current = next.text;
        origin = &next.origin;
    }
}

// Replaces each span of `text` from `from` (spans counted from there) with the marker;
// overlapping spans become one.
bool replace_spans(std::string& text, std::size_t from, std::vector<Span>& spans) {
    if (spans.empty()) return false;
    std::ranges::sort(spans);
    const std::string_view original = std::string_view(text).substr(from);
    std::string redacted;
    redacted.reserve(original.size());
    std::size_t copied = 0;
    for (std::size_t i = 0; i < spans.size();) {
        const std::size_t start = spans[i].first;
        std::size_t end = spans[i].second;
        for (++i; i < spans.size() && spans[i].first < end; ++i) end = std::max(end, spans[i].second);
        redacted.append(original.substr(copied, start - copied));
        redacted.append(kRedactedSecret);
        copied = end;
    }
    redacted.append(original.substr(copied));
    text.replace(from, std::string::npos, redacted);
    return true;
}

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

void SecretRedactor::add(std::string_view secret) {
    if (secret.empty() || std::ranges::any_of(secrets_, [&](const Secret& held) { return held.text == secret; })) {
        return;
    }
    Secret entry;
    entry.text = std::string(secret);
    entry.ends_character.assign(secret.size() + 1, false);
    std::size_t characters = 0;
    for (std::size_t i = 1; i <= secret.size(); ++i) {
        // A character ends where the next one begins: at the end, or before a byte that is no
        // UTF-8 continuation byte.
        if (i < secret.size() && (static_cast<unsigned char>(secret[i]) & 0xC0) == 0x80) continue;
        entry.ends_character[i] = true;
        if (++characters == kRedactedPrefixCharacters) entry.head = i;
    }
    if (entry.head == 0) entry.head = secret.size();
    secrets_.push_back(std::move(entry));
}

bool SecretRedactor::redact_text(std::string& text) const {
    if (secrets_.empty() || text.empty()) return false;
    std::vector<Span> spans;
    Scratch scratch;
    collect(text, false, secrets_, spans, scratch);
    return replace_spans(text, 0, spans);
}

bool SecretRedactor::redact_values(Json& value) const {
    if (secrets_.empty()) return false;
    if (value.is_string()) return redact_text(value.get_ref<std::string&>());
    bool changed = false;
    if (value.is_array() || value.is_object()) {
        for (Json& element : value) changed = redact_values(element) || changed;
    }
    return changed;
}

Error SecretRedactor::redact_error(Error error) const {
    if (secrets_.empty()) return error;
    std::string message = error.message();
    redact_text(message);
    std::vector<std::string> causes = error.causes();
    for (std::string& cause : causes) redact_text(cause);
    Error hidden(std::move(message), std::move(causes));
    return error.is_unreachable() ? std::move(hidden).unreachable() : hidden;
}

bool SecretRedactor::redact_json(std::string& text, std::size_t from) const {
    if (secrets_.empty() || from >= text.size()) return false;
    const std::string_view json = std::string_view(text).substr(from);
    // A token that holds neither the start of a secret nor an escape cannot spell one.
    std::vector<std::size_t> starts;
    for (const Secret& secret : secrets_) {
        for (std::size_t at = 0; at + secret.head <= json.size();) {
            const void* found = ::memmem(json.data() + at, json.size() - at, secret.text.data(), secret.head);
            if (found == nullptr) break;
            starts.push_back(static_cast<std::size_t>(static_cast<const char*>(found) - json.data()));
            at = starts.back() + 1;
        }
    }
    const bool backslashes = std::memchr(json.data(), '\\', json.size()) != nullptr;
    const bool reader_marks = ::memmem(json.data(), json.size(), "<U+", 3) != nullptr;
    if (starts.empty() && !backslashes && !reader_marks) return false;
    std::ranges::sort(starts);

    std::vector<Span> spans;
    Scratch scratch;
    std::size_t next_start = 0;
    std::size_t at = 0;
    while (at < json.size()) {
        const void* quote = std::memchr(json.data() + at, '"', json.size() - at);
        if (quote == nullptr) break;
        const std::size_t open = static_cast<std::size_t>(static_cast<const char*>(quote) - json.data()) + 1;
        // The token ends at the first quotation mark after an even run of backslashes.
        std::size_t close = open;
        for (;;) {
            const void* end = std::memchr(json.data() + close, '"', json.size() - close);
            if (end == nullptr) {
                close = json.size();
                break;
            }
            close = static_cast<std::size_t>(static_cast<const char*>(end) - json.data());
            std::size_t run = 0;
            while (close - run > open && json[close - run - 1] == '\\') ++run;
            if (run % 2 == 0) break;
            ++close;
        }
        at = close + 1;
        std::size_t after = at;
        while (after < json.size() && is_json_space(json[after])) ++after;
        if (after < json.size() && json[after] == ':') continue;  // a member name

        const std::string_view token = json.substr(open, close - open);
        while (next_start < starts.size() && starts[next_start] < open) ++next_start;
        const bool starts_here = next_start < starts.size() && starts[next_start] < close;
        const bool escaped = (backslashes && std::memchr(token.data(), '\\', token.size()) != nullptr) ||
                             (reader_marks && ::memmem(token.data(), token.size(), "<U+", 3) != nullptr);
        if (!starts_here && !escaped) continue;
        const std::size_t first = spans.size();
        collect(token, true, secrets_, spans, scratch);
        for (std::size_t i = first; i < spans.size(); ++i) {
            spans[i].first += open;
            spans[i].second += open;
        }
    }
    return replace_spans(text, from, spans);
}

}  // namespace brambleknot
