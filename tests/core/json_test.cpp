/*
 * Tests the JSON helpers. parse_json reads exactly one document, with its error messages, its
 * handling of NUL bytes and its nesting limit of kMaxJsonDepth. The member readers treat missing
 * or mistyped members as absent, and lossy UTF-8 repair is checked. The compact, pretty, bounded
 * and direct string writers sort members and replace invalid UTF-8. Several tests compare two
 * routes to the same text, such as to_compact against append_json_string or to_compact_within, so
 * the writers stay in step byte for byte.
 */
#include "core/json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace brambleknot {
namespace {

// Shorthand for text the test expects to parse; the lenient-reader test builds its object with it.
Json json(std::string_view text) { return parse_json(text).value(); }

TEST(ParseJson, AcceptsOneDocumentAndRefusesTheRest) {
    // Leading and trailing white space is allowed. The parsed object equals one built with its
    // members in the other order.
    EXPECT_EQ(parse_json(" {\"b\": [1, true, null], \"a\": \"x\"}\n").value(),
              Json({{"a", "x"}, {"b", Json::array({1, true, nullptr})}}));
    // Each input breaks one rule in turn. They are: no text, an unclosed object, two documents, a
    // trailing comma, a non-JSON literal, invalid UTF-8 in a string, trailing text, and a
    // byte-order mark before the document. Each refusal must carry a non-empty message.
    for (std::string_view bad : {"", "{", "{} {}", "[1,]", "nan", "\"\xff\"", "{\"a\":1} x", "\xEF\xBB\xBF{}"}) {
        const auto parsed = parse_json(bad);
        ASSERT_FALSE(parsed.has_value()) << bad;
        EXPECT_FALSE(parsed.error().message().empty()) << bad;
    }
}

TEST(ParseJson, ANulByteIsNeverTheEndOfTheDocument) {
    // Every message shares this prefix. The rows give the rest, naming the line, the column and
    // the bytes last read, with a NUL shown as <U+0000>.
    const std::string prefix = "[json.exception.parse_error.101] parse error at line ";
    const std::vector<std::pair<std::string, std::string>> rows = {
        {std::string("{}\0garbage", 10),
         "1, column 3: syntax error while parsing value - invalid literal; last read: '{}<U+0000>'; "
         "expected end of input"},
        {std::string("\"<U+0001>\"\n \0", 13),
         "2, column 2: syntax error while parsing value - invalid literal; last read: "
         "'\"<U+0001>\"<U+000A> <U+0000>'; expected end of input"},
        {std::string("12\0", 3),
         "1, column 3: syntax error while parsing value - invalid literal; last read: '12<U+0000>'; "
         "expected end of input"},
        {std::string("{\"a\":\"\0\"}", 9),
         "1, column 7: syntax error while parsing value - invalid string: control character U+0000 (NUL) "
         "must be escaped to \\u0000; last read: '\"<U+0000>'"},
        {std::string("\0{}", 3),
         "1, column 1: syntax error while parsing value - unexpected end of input; expected '[', '{', or "
         "a literal"},
    };
    for (const auto& [text, expected] : rows) {
        const auto parsed = parse_json(text);
        // ASSERT ends the test before error() is asked of a result that holds a value.
        ASSERT_FALSE(parsed.has_value()) << expected;
        EXPECT_EQ(parsed.error().message(), prefix + expected);
    }
}

// Concatenates text the given number of times; zero times gives an empty string.
std::string repeated(std::string_view text, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += text;
    return out;
}

// kMaxJsonDepth levels are read; one more is refused at the bracket that opens it.
TEST(ParseJson, NestingIsBoundedAtTheDepthLimit) {
    // Pins the limit that the expected messages below spell out as 128.
    ASSERT_EQ(kMaxJsonDepth, 128u);
    // Builds the exact refusal message. Line and column locate the first bracket past the limit,
    // and last read shows only that bracket.
    const auto refused = [](std::size_t line, std::size_t column, char bracket) {
        return "[json.exception.parse_error.101] parse error at line " + std::to_string(line) + ", column " +
               std::to_string(column) +
               ": syntax error while parsing value - more than 128 nested arrays and objects; last read: '" +
               std::string(1, bracket) + "'";
    };
    struct Row {
        std::string name;
        std::string text;
        std::string error;  // empty: read
    };
    // Each expected column is the position of the 129th opening bracket. For 129 "[" it is 129.
    // Each {"a": takes 5 bytes, so the 129th "{" is at 128 × 5 + 1 = 641. Each [{"k": takes 6
    // bytes, so the "[" of "[0]" is at 64 × 6 + 1 = 385. Each {"a\"[{": takes 9 bytes, giving
    // 1153, since bracket bytes in strings add no depth. Siblings that each reach 128 show that
    // depth counts the open path, not all brackets seen. The 100,000-deep rows stop at the same
    // columns, closed or not.
    const std::vector<Row> rows = {
        {"arrays at the bound", repeated("[", 128) + repeated("]", 128), ""},
        {"arrays past it", repeated("[", 129) + repeated("]", 129), refused(1, 129, '[')},
        {"objects at the bound", repeated(R"({"a":)", 128) + "null" + repeated("}", 128), ""},
        {"objects past it", repeated(R"({"a":)", 129) + "null" + repeated("}", 129), refused(1, 641, '{')},
        {"mixed at the bound", repeated(R"([{"k":)", 64) + "0" + repeated("}]", 64), ""},
        {"mixed past it", repeated(R"([{"k":)", 64) + "[0]" + repeated("}]", 64), refused(1, 385, '[')},
        {"siblings each at the bound",
         "[" + repeated("[", 127) + repeated("]", 127) + "," + repeated(R"({"a":)", 127) + "0" + repeated("}", 127) +
             "]",
         ""},
        {"brackets inside strings do not count",
         repeated(R"({"a\"[{":)", 129) + R"("]]}}")" + repeated("}", 129), refused(1, 1153, '{')},
        {"placed by line and byte column", repeated("[\n", 128) + "  [[]]" + repeated("]", 128),
         refused(129, 3, '[')},
        {"far past it", repeated("[", 100000) + repeated("]", 100000), refused(1, 129, '[')},
        {"far past it and never closed", repeated("{\"a\":", 100000), refused(1, 641, '{')},
    };
    // Text that parses must also be written compactly and read back to the same value, so the
    // writer copes with the full depth the parser allows.
    for (const Row& row : rows) {
        const Result<Json> parsed = parse_json(row.text);
        if (row.error.empty()) {
            ASSERT_TRUE(parsed) << row.name << ": " << parsed.error().message();
            EXPECT_EQ(parse_json(to_compact(*parsed)).value(), *parsed) << row.name;
        } else {
            ASSERT_FALSE(parsed) << row.name;
            EXPECT_EQ(parsed.error().message(), row.error) << row.name;
        }
    }
}

TEST(LenientReaders, TreatMissingAndMistypedMembersAsAbsent) {
    const Json object = json(R"({"text":"t","flag":true,"small":-5,"big":9223372036854775807,)"
                             R"("bigger":9223372036854775808,"max":18446744073709551615,)"
                             R"("fraction":1.5,"whole_float":2.0,"quoted":"5","null":null})");
    // member gives a null pointer for a missing name or a non-object. It gives a pointer to a null
    // value when the member is present and null.
    EXPECT_EQ(member(object, "missing"), nullptr);
    EXPECT_EQ(member(Json::array({1}), "text"), nullptr);
    ASSERT_NE(member(object, "null"), nullptr);
    EXPECT_TRUE(member(object, "null")->is_null());

    EXPECT_EQ(string_member(object, "text"), "t");
    // The typed readers return nothing for a member of another type rather than converting it.
    EXPECT_EQ(string_member(object, "flag"), std::nullopt);
    EXPECT_EQ(string_member(Json("text"), "text"), std::nullopt);
    EXPECT_EQ(bool_member(object, "flag"), true);
    EXPECT_EQ(bool_member(object, "small"), std::nullopt);

    struct Row {
        std::string name;
        std::optional<std::int64_t> as_int;
        std::optional<std::uint64_t> as_uint;
    };
    // int_member reads only integers that fit std::int64_t, and uint_member only non-negative
    // integers that fit std::uint64_t. 2^63 − 1 fits both, 2^63 and 2^64 − 1 only the unsigned
    // reader, and −5 only the signed one. Floats, even a whole 2.0, quoted numbers, null and
    // missing members are absent for both.
    const std::vector<Row> rows = {
        {"small", -5, std::nullopt},
        {"big", 9223372036854775807, 9223372036854775807u},
        {"bigger", std::nullopt, 9223372036854775808u},
        {"max", std::nullopt, 18446744073709551615u},
        {"fraction", std::nullopt, std::nullopt},
        {"whole_float", std::nullopt, std::nullopt},
        {"quoted", std::nullopt, std::nullopt},
        {"null", std::nullopt, std::nullopt},
        {"missing", std::nullopt, std::nullopt},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(int_member(object, row.name), row.as_int) << row.name;
        EXPECT_EQ(uint_member(object, row.name), row.as_uint) << row.name;
    }
    // The bare readers accept a plain value, and zero reads as zero rather than as absent.
    EXPECT_EQ(as_int64(Json(0)), 0);
    EXPECT_EQ(as_uint64(Json(0)), 0u);
}

TEST(LossyUtf8, ReplacesEveryInvalidSequence) {
    // A cut-off sequence at the end becomes one replacement character. The three-byte encoded
    // surrogate becomes three, and the two-byte overlong slash becomes two. NUL is valid and kept,
    // as the explicit lengths show.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"", ""},
        {"plain", "plain"},
        {"caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
        {"a\xff" "b", "a\xef\xbf\xbd" "b"},
        {"cut\xc3", "cut\xef\xbf\xbd"},
        {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // an encoded surrogate
        {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},  // an overlong slash
        {std::string("nul\0kept", 8), std::string("nul\0kept", 8)},
    };
    for (const auto& [bytes, text] : rows) EXPECT_EQ(lossy_utf8(bytes), text);
}

TEST(JsonText, WritesSortedMembersCompactOrPretty) {
    Json value = Json::object();
    value["zeta"] = 1;
    value["alpha"] = Json::array({"x", nullptr});
    value["Beta"] = Json::object();
    // Members come out in byte order, so "Beta" precedes "alpha" because upper-case ASCII letters
    // sort first. Pretty text indents by two spaces and ends without a line feed.
    EXPECT_EQ(to_compact(value), R"({"Beta":{},"alpha":["x",null],"zeta":1})");
    EXPECT_EQ(to_pretty(value), "{\n  \"Beta\": {},\n  \"alpha\": [\n    \"x\",\n    null\n  ],\n  \"zeta\": 1\n}");
}

TEST(JsonText, WritesInvalidUtf8AsReplacementCharacter) {
    const Json value = Json::object({{"text", "bad\xff" "byte"}});
    // Neither writer fails on the 0xff byte; both write the replacement character in its place.
    EXPECT_EQ(to_compact(value), "{\"text\":\"bad\xef\xbf\xbd" "byte\"}");
    EXPECT_EQ(to_pretty(value), "{\n  \"text\": \"bad\xef\xbf\xbd" "byte\"\n}");
}

TEST(JsonText, CompactWithinALimitIsTheSameTextOrNothing) {
    const Json value = Json::object({{"text", "bad\xff" "byte"}, {"n", 12}});
    const std::string whole = to_compact(value);
    struct Row {
        std::size_t limit;
        bool fits;
    };
    // A limit of exactly the compact size fits, one byte more fits, one byte less does not, and
    // zero refuses this value.
    for (const Row& row : std::vector<Row>{{whole.size(), true}, {whole.size() + 1, true}, {whole.size() - 1, false},
                                          {0, false}}) {
        const std::optional<std::string> text = to_compact_within(value, row.limit);
        EXPECT_EQ(text.has_value(), row.fits) << row.limit;
        if (text) {
            EXPECT_EQ(*text, whole);
        }
    }
    // A string far past the limit is refused (and never copied whole).
    EXPECT_EQ(to_compact_within(Json(std::string(1 << 20, 'x')), 1024), std::nullopt);
}

// A large request text (a launch carries its module in one) is held once, at its own size:
// grown by doubling, it would end with up to twice the room and hold three times its size on
// the way. The one byte of room takes the line feed of the line-framed transport.
TEST(JsonText, CompactWithinALimitAllocatesTheTextOnceWithRoomForALineFeed) {
    // For 100,000 or 700,000 bytes, capacity must lie between size + 1, which leaves room for the
    // line feed, and size + 64. Growth by doubling could leave room for up to the whole size
    // again.
    for (const std::size_t length : {100'000uz, 700'000uz}) {
        const Json value = Json::object({{"wasm_module_base64", std::string(length, 'A')}, {"type", "launch_task"}});
        std::optional<std::string> text = to_compact_within(value, 1 << 20);
        ASSERT_TRUE(text) << length;
        EXPECT_EQ(*text, to_compact(value)) << length;
        EXPECT_GE(text->capacity(), text->size() + 1) << length;
        EXPECT_LE(text->capacity(), text->size() + 64) << length;
    }
}

// append_json_string writes a string's JSON form straight into existing text. Wrapping it in
// brackets makes it comparable with the tree writer's one-element array.
TEST(JsonText, StringsWrittenStraightIntoTextMatchTheTreeByteForByte) {
    std::vector<std::string> rows = {
        "",
        "plain text",
        "quote \" backslash \\ slash /",
        "\b\t\n\f\r",
        std::string("nul \0 unit \x1f del \x7f", 18),
        "caf\xc3\xa9 \xf0\x9f\x98\x80 \xef\xbf\xbe",
        "bad\xff" "byte",
        "cut\xc3",
        "\xed\xa0\x80 surrogate",
        "\xc0\xaf overlong",
        "\xf4\x90\x80\x80 past U+10FFFF",
        "\xe2\x82 then ascii",
    };
    // Every two-byte text, and random texts drawn from bytes that matter to either writer.
    for (int a = 0; a < 256; ++a) {
        // Every first byte is paired with every fifth second byte: 256 × 52 = 13,312 two-byte
        // texts.
        for (int b = 0; b < 256; b += 5) rows.push_back({static_cast<char>(a), static_cast<char>(b)});
    }
    // Built with an explicit length of 20 so its final NUL is kept.
    const std::string alphabet = std::string("a\"\\\n\x01\x7f\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xed\xa0\xbf\xff\0", 20);
    // A fixed-seed linear congruential step makes the random texts identical on every run. Each
    // length is taken from the seed before it advances, giving 0 to 11 bytes, and the extra step
    // after each text varies the next length.
    std::uint32_t seed = 7;
    for (int i = 0; i < 2000; ++i) {
        std::string text;
        const int length = static_cast<int>(seed % 12);
        for (int j = 0; j < length; ++j) {
            seed = seed * 1103515245u + 12345u;
            text += alphabet[(seed >> 16) % alphabet.size()];
        }
        seed = seed * 1103515245u + 12345u;
        rows.push_back(text);
    }
    for (const std::string& text : rows) {
        std::string written = "[";
        append_json_string(written, text);
        // PrintToString shows a failing text with its bytes escaped.
        EXPECT_EQ(written + "]", to_compact(Json::array({text}))) << ::testing::PrintToString(text);
    }
}

}  // namespace
}  // namespace brambleknot
