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

// Sixteen bytes compared at once: the library's substring search slows down on short needles
// whose first byte is frequent, such as the four bytes of a secret's head or "\u" in quoted JSON.
using Lanes = unsigned char __attribute__((vector_size(16)));

// The first position from `from` on where `first` stands and `last` stands `distance` bytes after
// it; npos when there is none.
std::size_t find_pair(std::string_view text, std::size_t from, char first, char last, std::size_t distance) {
    std::size_t at = from;
    const Lanes firsts = Lanes{} + static_cast<unsigned char>(first);
    const Lanes lasts = Lanes{} + static_cast<unsigned char>(last);
    for (; at + distance + sizeof(Lanes) <= text.size(); at += sizeof(Lanes)) {
        Lanes here;
        Lanes there;
        std::memcpy(&here, text.data() + at, sizeof here);
        std::memcpy(&there, text.data() + at + distance, sizeof there);
        const auto both = (here == firsts) & (there == lasts);
        std::uint64_t words[2];
        std::memcpy(words, &both, sizeof words);
        if ((words[0] | words[1]) != 0) break;
    }
    for (; at + distance < text.size(); ++at) {
        if (text[at] == first && text[at + distance] == last) return at;
    }
    return std::string_view::npos;
}

// The first occurrence of `needle` (not empty) from `from` on; npos when there is none.
std::size_t find(std::string_view text, std::string_view needle, std::size_t from = 0) {
    for (std::size_t at = from;; ++at) {
        at = find_pair(text, at, needle.front(), needle.back(), needle.size() - 1);
        if (at == std::string_view::npos || text.compare(at, needle.size(), needle) == 0) return at;
    }
}

// What an escape other than \u and <U+ can spell.
bool is_short_escape_result(char c) {
    return c == '"' || c == '\\' || c == '/' || c == '\'' || c == '\b' || c == '\f' || c == '\n' || c == '\r' ||
           c == '\t' || c == '\0';
}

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

// Whether a text holds the JSON reader's "<U+".
bool has_reader_mark(std::string_view text) {
    for (std::size_t at = 0; at < text.size(); ++at) {
        const void* found = std::memchr(text.data() + at, '<', text.size() - at);
        if (found == nullptr) return false;
        at = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
        if (text.substr(at + 1, 2) == "U+") return true;
    }
    return false;
}

// Whether a reading may decode further: it holds a backslash or the JSON reader's "<U+".
bool has_escape(std::string_view text) {
    return std::memchr(text.data(), '\\', text.size()) != nullptr || has_reader_mark(text);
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
        return code && !is_surrogate(*code) ? Escape{8, *code} : Escape{};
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

// Writes a code point as UTF-8 into `out` and returns how many bytes it took.
std::size_t utf8_encode(std::uint32_t code, char* out) {
    if (code < 0x80) {
        out[0] = static_cast<char>(code);
        return 1;
    }
    if (code < 0x800) {
        out[0] = static_cast<char>(0xC0 | (code >> 6));
        out[1] = static_cast<char>(0x80 | (code & 0x3F));
        return 2;
    }
    if (code < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (code >> 12));
        out[1] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (code & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (code >> 18));
    out[1] = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (code & 0x3F));
    return 4;
}

std::size_t origin_of(const std::vector<std::size_t>& origin, std::size_t at) {
    return origin.empty() ? at : origin[at];
}

// Decodes every escape of `text` (whose origin is `origin`) once, into `out`. No escape decodes
// into more bytes than it takes, so the reading is never longer than the text.
void decode(std::string_view text, const std::vector<std::size_t>& origin, Reading& out) {
    out.text.resize(text.size());
    out.origin.resize(text.size() + 1);
    char* bytes = out.text.data();
    std::size_t* origins = out.origin.data();
    std::size_t used = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        const char c = text[at];
        if (c == '\\' || c == '<') {
            if (const Escape escape = escape_at(text, at); escape.length != 0) {
                char encoded[4];
                const std::size_t length = utf8_encode(escape.code, encoded);
                for (std::size_t i = 0; i < length; ++i) {
                    bytes[used] = encoded[i];
                    origins[used++] = origin_of(origin, at);
                }
                at += escape.length;
                continue;
            }
        }
        bytes[used] = c;
        origins[used++] = origin_of(origin, at);
        ++at;
    }
    origins[used] = origin_of(origin, text.size());
    out.text.resize(used);
    out.origin.resize(used + 1);
}

// Where an escape that begins at `at` and was cut short ends, if one does and the reading or a
// quoted piece of it ends right after it: a lone backslash, "\u" with fewer than four digits,
// "\u{" without its brace, or a high surrogate whose low half is missing or cut short.
std::optional<std::size_t> cut_escape_end(std::string_view text, std::size_t at) {
    const auto ends_piece = [&](std::size_t i) { return i == text.size() || is_quotation_mark(text[i]); };
    std::size_t i = at + 1;
    while (i < text.size() && text[i] == 'u') {
        ++i;
        if (i < text.size() && text[i] == '{') {
            for (const std::size_t digits = ++i; i < text.size() && i < digits + 6 && is_hex(text[i]);) ++i;
            break;
        }
        const std::optional<std::uint32_t> unit = hex4(text, i);
        if (!unit) {
            while (i < text.size() && is_hex(text[i])) ++i;
            break;
        }
        if (*unit < 0xD800 || *unit > 0xDBFF) return std::nullopt;
        i += 4;
        // A high surrogate: its low half is missing, or is the next escape, cut short or not.
        if (ends_piece(i)) return i;
        if (text[i] != '\\') return std::nullopt;
        ++i;
    }
    return ends_piece(i) ? std::optional<std::size_t>(i) : std::nullopt;
}

// Where a piece of a reading that stops at `at` ends, if the reading or a quoted piece of it ends
// there: at the end of the reading, before a quotation mark, or past an escape cut short there.
std::optional<std::size_t> piece_end(std::string_view text, std::size_t at) {
    if (at == text.size() || is_quotation_mark(text[at])) return at;
    if (text[at] != '\\') return std::nullopt;
    return cut_escape_end(text, at);
}

// The length of the longest beginning of the secret, of kRedactedPrefixCharacters or more and
// shorter than all of it, that `text` holds right before `end`; 0 when there is none.
std::size_t beginning_before(std::string_view text, std::size_t end, const Secret& secret) {
    if (end < secret.head || !secret.ends_beginning[static_cast<unsigned char>(text[end - 1])]) return 0;
    for (std::size_t length = std::min(end, secret.text.size() - 1); length >= secret.head; --length) {
        if (secret.ends_character[length] && text[end - 1] == secret.text[length - 1] &&
            text.compare(end - length, length, secret.text, 0, length) == 0) {
            return length;
        }
    }
    return 0;
}

// Where the first occurrence of a secret's first kRedactedPrefixCharacters characters begins:
// every occurrence, and every beginning that is hidden, begins there or later.
std::optional<std::size_t> first_head(std::string_view text, const Secret& secret) {
    const std::size_t at = find(text, std::string_view(secret.text).substr(0, secret.head));
    if (at == std::string_view::npos) return std::nullopt;
    return at;
}

// Calls `found(at)` for every place from `from` on where a piece of a reading may end: its end,
// and every quotation mark and backslash (an escape cut short) in it.
template <class Found>
void for_each_piece_end(std::string_view text, std::size_t from, Found found) {
    for (const char mark : {'"', '\'', '`', '\\'}) {
        for (std::size_t at = from; at < text.size(); ++at) {
            const void* next = std::memchr(text.data() + at, mark, text.size() - at);
            if (next == nullptr) break;
            at = static_cast<std::size_t>(static_cast<const char*>(next) - text.data());
            found(at);
        }
    }
    found(text.size());
}

// Adds the spans of the original that spell a secret in this reading, or a beginning of one where
// a piece of the reading ends.
void search(std::string_view text, const std::vector<std::size_t>& origin, const std::vector<Secret>& secrets,
            std::vector<Span>& spans) {
    // A span ends where the next unit of the original begins; bytes decoded from one unit share
    // its origin, so an end among them moves past them.
    const auto end_of = [&](std::size_t end) {
        while (!origin.empty() && end > 0 && end < text.size() && origin[end] == origin[end - 1]) ++end;
        return origin_of(origin, end);
    };
    for (const Secret& secret : secrets) {
        const std::optional<std::size_t> first = first_head(text, secret);
        if (!first) continue;
        for (std::size_t start = find(text, secret.text, *first); start != std::string_view::npos;
             start = find(text, secret.text, start + 1)) {
            spans.emplace_back(origin_of(origin, start), end_of(start + secret.text.size()));
        }
        if (secret.head == secret.text.size()) continue;
        for_each_piece_end(text, *first + secret.head, [&](std::size_t at) {
            const std::optional<std::size_t> end = piece_end(text, at);
            if (!end) return;
            if (const std::size_t length = beginning_before(text, at, secret); length != 0) {
                spans.emplace_back(origin_of(origin, at - length), end_of(*end));
            }
        });
    }
}

// Whether a text holds an escape that can spell any character: "\u" or the JSON reader's "<U+".
// Without one, every reading of it spells only characters it holds as they are, and the short
// escapes' quotation marks, slashes and control characters.
bool has_unicode_escape(std::string_view text) {
    return find_pair(text, 0, '\\', 'u', 1) != std::string_view::npos || has_reader_mark(text);
}

// Whether some reading of a text that holds no head of a secret as it is might still spell one:
// only an escape that spells a character of the head can make one appear.
bool may_spell_a_head(std::string_view text, const std::vector<Secret>& secrets) {
    return std::ranges::any_of(secrets, [](const Secret& secret) { return !secret.head_is_plain; }) ||
           has_unicode_escape(text);
}

bool holds_a_head(std::string_view text, const std::vector<Secret>& secrets) {
    return std::ranges::any_of(secrets, [&](const Secret& secret) { return first_head(text, secret).has_value(); });
}

// Adds the spans of `text` that spell a secret in any of its readings. A JSON string token as
// written is not a reading of its own: its escapes are decoded first.
void collect(std::string_view text, bool token, const std::vector<Secret>& secrets, std::vector<Span>& spans,
             Scratch& scratch) {
    static const std::vector<std::size_t> kItself;
    if (!has_escape(text)) {
        search(text, kItself, secrets, spans);
        return;
    }
    if (!holds_a_head(text, secrets) && !may_spell_a_head(text, secrets)) return;
    if (!token) search(text, kItself, secrets, spans);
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
    entry.head_is_plain = std::none_of(secret.begin(), secret.begin() + static_cast<std::ptrdiff_t>(entry.head),
                                       [](char c) { return is_short_escape_result(c); });
    for (std::size_t length = entry.head; length < secret.size(); ++length) {
        if (entry.ends_character[length]) entry.ends_beginning[static_cast<unsigned char>(secret[length - 1])] = true;
    }
    telling_bytes_[static_cast<unsigned char>(secret.front())] = true;
    telling_bytes_['\\'] = true;
    telling_bytes_['<'] = true;
    secrets_.push_back(std::move(entry));
}

bool SecretRedactor::redact_text(std::string& text) const {
    if (secrets_.empty()) return false;
    // Most texts hold none of the telling bytes (an answer's ids and words): one look settles them.
    if (std::ranges::none_of(text, [&](char c) { return telling_bytes_[static_cast<unsigned char>(c)]; })) {
        return false;
    }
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
    // Every occurrence and every hidden beginning of a secret starts with its head. A token that
    // holds no head as it is can spell one only through an escape (may_spell_a_head).
    std::vector<std::size_t> heads;
    for (const Secret& secret : secrets_) {
        const std::string_view head = std::string_view(secret.text).substr(0, secret.head);
        for (std::size_t at = find(json, head); at != std::string_view::npos; at = find(json, head, at + 1)) {
            heads.push_back(at);
        }
    }
    const bool backslashes = std::memchr(json.data(), '\\', json.size()) != nullptr;
    const bool reader_marks = has_reader_mark(json);
    const bool spelling = backslashes && may_spell_a_head(json, secrets_);
    if (heads.empty() && !spelling && !reader_marks) return false;
    std::ranges::sort(heads);

    std::vector<Span> spans;
    Scratch scratch;
    std::size_t next_head = 0;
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
        while (next_head < heads.size() && heads[next_head] < open) ++next_head;
        const bool holds_head = next_head < heads.size() && heads[next_head] < close;
        if (!holds_head && !((spelling || reader_marks) && may_spell_a_head(token, secrets_))) continue;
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
