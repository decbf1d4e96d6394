#include "core/redaction.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include <unicode/utf8.h>

#include "core/json.hpp"

namespace brambleknot {
namespace {

// The text as the content of a JSON string, as this program writes one: only quotes,
// backslashes and control characters escaped.
std::string escaped(std::string_view text) {
    std::string quoted;
    append_json_string(quoted, text);
    return quoted.substr(1, quoted.size() - 2);
}

// The text as the content of a JSON string written in ASCII only: besides what `escaped`
// escapes, DEL and every character past ASCII as \u sequences (a pair of them past U+FFFF).
std::string ascii_escaped(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    const auto unit = [](std::string& out, std::uint32_t value) {
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
    };
    const std::string valid = lossy_utf8(text);
    const auto* data = reinterpret_cast<const std::uint8_t*>(valid.data());
    const auto length = static_cast<std::int32_t>(valid.size());
    std::string out;
    std::int32_t i = 0;
    while (i < length) {
        const std::int32_t start = i;
        UChar32 c;
        U8_NEXT(data, i, length, c);
        const auto code = static_cast<std::uint32_t>(c);
        if (code < 0x7F) {
            out += escaped(std::string_view(valid).substr(static_cast<std::size_t>(start), 1));
        } else if (code <= 0xFFFF) {
            unit(out, code);
        } else {
            unit(out, 0xD800 + ((code - 0x10000) >> 10));
            unit(out, 0xDC00 + ((code - 0x10000) & 0x3FF));
        }
    }
    return out;
}

// What each byte of a JSON text is: outside every string token (its quotes among it), the
// first byte of a character or escape sequence inside one, or a later byte of an escape.
enum Mark : std::uint8_t { kOutside, kUnitStart, kUnitRest };

std::vector<std::uint8_t> string_marks(std::string_view json) {
    std::vector<std::uint8_t> marks(json.size(), kOutside);
    bool in_string = false;
    for (std::size_t i = 0; i < json.size(); ++i) {
        const char c = json[i];
        if (!in_string || c == '"') {
            in_string = !in_string && c == '"';
            continue;
        }
        marks[i] = kUnitStart;
        if (c == '\\' && i + 1 < json.size()) {
            const std::size_t rest = json[i + 1] == 'u' ? 5 : 1;
            for (std::size_t k = 1; k <= rest && i + k < json.size(); ++k) marks[i + k] = kUnitRest;
            i += rest;
        }
    }
    return marks;
}

// Whether the bytes [start, start + length) lie inside one string token, from the start of a
// character or escape sequence to the end of one.
bool inside_one_string(const std::vector<std::uint8_t>& marks, std::size_t start, std::size_t length) {
    const std::size_t end = start + length;
    if (marks[start] != kUnitStart || (end < marks.size() && marks[end] == kUnitRest)) return false;
    return std::none_of(marks.begin() + static_cast<std::ptrdiff_t>(start),
                        marks.begin() + static_cast<std::ptrdiff_t>(end),
                        [](std::uint8_t mark) { return mark == kOutside; });
}

void add_once(std::vector<std::string>& texts, std::string text) {
    if (std::ranges::find(texts, text) == texts.end()) texts.push_back(std::move(text));
}

}  // namespace

void SecretRedactor::add(std::string_view secret) {
    if (secret.empty() || std::ranges::find(secrets_, secret) != secrets_.end()) return;
    secrets_.emplace_back(secret);
    // The decoded texts in which the secret can appear: itself, then each of the previous level
    // escaped in both ways.
    std::vector<std::string> level = {std::string(secret)};
    std::vector<std::string> decoded = level;
    for (std::size_t depth = 0; depth < kRedactedEscapeLevels; ++depth) {
        std::vector<std::string> next;
        for (const std::string& text : level) {
            add_once(next, escaped(text));
            add_once(next, ascii_escaped(text));
        }
        for (const std::string& text : next) add_once(decoded, text);
        level = std::move(next);
    }
    for (const std::string& text : decoded) add_once(forms_, escaped(text));
    std::ranges::stable_sort(forms_, [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

bool SecretRedactor::redact_json(std::string& text, std::size_t from) const {
    if (forms_.empty() || from >= text.size()) return false;
    const std::string_view json = std::string_view(text).substr(from);
    std::vector<std::uint8_t> marks;
    std::vector<std::pair<std::size_t, std::size_t>> hits;
    for (const std::string& form : forms_) {
        std::size_t at = 0;
        while (at < json.size()) {
            const void* found = ::memmem(json.data() + at, json.size() - at, form.data(), form.size());
            if (found == nullptr) break;
            const auto start = static_cast<std::size_t>(static_cast<const char*>(found) - json.data());
            if (marks.empty()) marks = string_marks(json);
            if (inside_one_string(marks, start, form.size())) {
                hits.emplace_back(start, start + form.size());
                at = start + form.size();
            } else {
                at = start + 1;
            }
        }
    }
    if (hits.empty()) return false;
    std::ranges::sort(hits);
    std::string redacted;
    redacted.reserve(json.size());
    std::size_t copied = 0;
    for (std::size_t i = 0; i < hits.size();) {
        const std::size_t start = hits[i].first;
        std::size_t end = hits[i].second;
        // Overlapping occurrences, of two forms or two secrets, become one marker.
        for (++i; i < hits.size() && hits[i].first < end; ++i) end = std::max(end, hits[i].second);
        redacted.append(json.substr(copied, start - copied));
        redacted.append(kRedactedSecret);
        copied = end;
    }
    redacted.append(json.substr(copied));
    text.replace(from, std::string::npos, redacted);
    return true;
}

}  // namespace brambleknot
