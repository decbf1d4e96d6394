// Keeping secrets out of the texts the adapter shows: a secret is found in what a text means,
// whatever escapes spell it there, and the span that spells it is replaced.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace brambleknot {

// The marker that stands in for a secret wherever outside text repeats it.
inline constexpr std::string_view kRedactedSecret = "[redacted]";

// How many strings deep a secret is looked for inside a text: the text itself, the content of a
// JSON string written inside it (an answer quoted whole in an error message), and so on.
inline constexpr std::size_t kRedactedEscapeLevels = 3;

// The shortest beginning of a secret, in characters, that is hidden where a text or a quoted
// piece of it ends (an answer cut inside the secret, as a JSON reader's error quotes it).
inline constexpr std::size_t kRedactedPrefixCharacters = 4;

// The secrets to hide. A text is read as it is and then decoded once per level: every escape
// that a JSON writer or a debug rendering may use (\" \\ \/ \' \b \f \n \r \t \0, \uXXXX in
// either letter case with surrogate pairs, \u{X..X}) and the JSON reader's <U+XXXX> become the
// characters they stand for, each decoded byte remembering the span of the original text it
// came from. A secret found in any reading hides that span of the original with kRedactedSecret;
// so does a beginning of a secret (kRedactedPrefixCharacters or more) that ends where the
// reading ends or where a quotation mark (' " `) follows it, with an escape cut short after it.
// Overlapping spans, of two secrets or two readings, become one marker.
class SecretRedactor {
public:
    // Adds a secret; an empty one, or one added before, changes nothing.
    void add(std::string_view secret);
    bool empty() const { return secrets_.empty(); }

    // Hides the secrets in a text that is not JSON (an error message, the value of a string).
    // Returns whether anything was replaced.
    bool redact_text(std::string& text) const;
    // Hides the secrets in every string value of a JSON value, member names left alone.
    bool redact_values(Json& value) const;
    // The error with the secrets hidden in its message and in each cause; its marks kept.
    Error redact_error(Error error) const;

    // Hides the secrets inside the string values of the JSON text that `text` holds from `from` to
    // its end, read from the string tokens as written (their own escapes being the first level).
    // Member names, and everything outside the string tokens, stay as they are, and a span
    // replaced begins and ends on whole characters or escape sequences of its token, so valid
    // JSON stays valid. A text without an escape and without the start of a secret is only
    // scanned. Returns whether anything was replaced.
    bool redact_json(std::string& text, std::size_t from = 0) const;

    // One secret and what its search needs.
    struct Secret {
        std::string text;
        // The bytes of its first kRedactedPrefixCharacters characters: the shortest beginning that
        // is hidden (all of it when it is no longer).
        std::size_t head = 0;
        // Whether no escape but \u and <U+ spells a character of the head: a text that holds no
        // head as it is, nor such an escape, holds none in any reading.
        bool head_is_plain = true;
        // For each byte count from 0 to its size, whether a character ends there.
        std::vector<bool> ends_character;
        // The bytes that end a beginning that is hidden: a piece end after any other byte is passed
        // over at once.
        std::array<bool, 256> ends_beginning{};
    };

private:
    std::vector<Secret> secrets_;
    // The bytes that a text holds wherever a secret may be spelled in it: the first byte of a
    // secret, a backslash and the "<" of the JSON reader's <U+XXXX>.
    std::array<bool, 256> telling_bytes_{};
};

}  // namespace brambleknot
