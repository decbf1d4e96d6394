// The JSON boundary: nlohmann's exceptions stop here and come out as Error values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace brambleknot {

// Objects keep their members in ascending byte order of their names (std::map).
using Json = nlohmann::json;

// Arrays and objects nested deeper than this are refused by parse_json. No request of an editor,
// answer of a coordinator or workspace file comes near it, and every walk of a value (a copy,
// a comparison, its text) recurses once per level, so an unbounded one could exhaust the stack.
inline constexpr std::size_t kMaxJsonDepth = 128;

// Parses one JSON document with nothing but white space around it, nested at most
// kMaxJsonDepth levels deep.
Result<Json> parse_json(std::string_view text);

// Compact text. Invalid UTF-8 in strings is written as U+FFFD, so this never fails.
std::string to_compact(const Json& value);
// The compact text when it takes at most `limit` bytes, else nothing. Refusing a huge value
// never costs a copy of its size, and the text that fits is allocated once, with room for one
// more byte.
std::optional<std::string> to_compact_within(const Json& value, std::size_t limit);
// Pretty text indented by two spaces per level, with no trailing line feed.
std::string to_pretty(const Json& value);

// Appends `text` as a JSON string, byte for byte as to_compact writes a string value; for
// bodies written straight into text without building a tree first.
void append_json_string(std::string& out, std::string_view text);

// Lenient readers: a missing member or one of another JSON type counts as absent.
const Json* member(const Json& object, std::string_view name);
std::optional<std::string> string_member(const Json& object, std::string_view name);
std::optional<bool> bool_member(const Json& object, std::string_view name);
// A number that is an integer within the signed 64-bit range (never a fraction).
std::optional<std::int64_t> int_member(const Json& object, std::string_view name);
// A non-negative integer within the unsigned 64-bit range.
std::optional<std::uint64_t> uint_member(const Json& object, std::string_view name);
std::optional<std::int64_t> as_int64(const Json& value);
std::optional<std::uint64_t> as_uint64(const Json& value);

// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace brambleknot
