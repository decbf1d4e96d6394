// Rust literal tokens as the compiler's lexer reads them: which are valid, and the value of a
// string literal with its escapes resolved.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brambleknot::core {

// Whether a string, raw string, character, byte, byte string or C string literal token, written
// as in the source (prefix, hashes and quotes included), holds only what the lexer accepts:
// known escapes, hexadecimal escapes in range, Unicode escapes of one to six digits naming a
// scalar value, one character in a character literal, ASCII in byte literals, no NUL in C strings
// and no carriage return outside a line ending.
bool rust_literal_is_valid(std::string_view token);

// The value of a plain or raw string literal token ("..." or r#"..."#), escapes resolved and line
// endings read as a line feed; nothing for an invalid token or a literal of another type (byte,
// C string, character).
std::optional<std::string> rust_string_literal_value(std::string_view token);

// Whether an integer literal token has at least one digit, each one its base allows.
bool rust_integer_literal_is_valid(std::string_view token);

}  // namespace brambleknot::core
