// Keeping secrets out of JSON text the adapter shows: every form in which such a text can carry
// a secret, found and replaced inside its strings.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace brambleknot {

// The marker that stands in for a secret wherever outside text repeats it.
inline constexpr std::string_view kRedactedSecret = "[redacted]";

// How many JSON strings deep a secret is looked for: its text inside a string, inside JSON text
// that is itself the content of a string (an answer quoted whole in an error message), and so on.
inline constexpr std::size_t kRedactedEscapeLevels = 3;

// The secrets to hide, each with the forms it takes inside a JSON string token: its own text and
// that text JSON-escaped once per level, each escape either with the characters past ASCII as they
// are (as this program writes JSON) or as \u sequences (as many other writers do), and the whole
// escaped once more as the token writes it.
class SecretRedactor {
public:
    // Adds a secret; an empty one, or one added before, changes nothing.
    void add(std::string_view secret);
    bool empty() const { return forms_.empty(); }
    // The texts searched for, each once, longest first.
    const std::vector<std::string>& forms() const { return forms_; }

    // Replaces with kRedactedSecret every form of every secret that lies inside one string token
    // (a member name or a string value) of the JSON text that `text` holds from `from` to its end,
    // beginning and ending on whole characters or escape sequences. Nothing outside the string
    // tokens changes, so valid JSON stays valid. Each form is looked for in one pass over the text;
    // the tokens are only read when a form was found. Returns whether anything was replaced.
    bool redact_json(std::string& text, std::size_t from = 0) const;

private:
    std::vector<std::string> secrets_;
    std::vector<std::string> forms_;
};

}  // namespace brambleknot
