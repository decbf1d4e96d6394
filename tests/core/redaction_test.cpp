/*
 * Tests SecretRedactor, which replaces each added secret with [redacted] in plain text, JSON text,
 * JSON trees and errors. An occurrence can be the secret as written or under several escaping
 * schemes, including repeated JSON quoting. In JSON text only string values are searched, never
 * member names, literals or the inside of an escape. A beginning of four or more characters is
 * also hidden where a piece of text is cut off inside the secret. expect_hidden sends one row
 * through both the text and JSON paths, and redacted JSON must still parse.
 */
#include "core/redaction.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.hpp"

namespace brambleknot {
namespace {

// A text in which one secret is hidden, and what it becomes.
struct SecretRow {
    std::string name;
    std::string secret;
    std::string text;
    // When it equals text, the redact calls are expected to report no change.
    std::string expected;
};

// Hides the row's secret in its text on its own and in a string value of JSON text that holds
// it; returns the redactor for more.
SecretRedactor expect_hidden(const SecretRow& row) {
    SecretRedactor redactor;
    redactor.add(row.secret);
    std::string text = row.text;
    // redact_text returns whether it changed anything, which must match whether the row expects a
    // change.
    EXPECT_EQ(redactor.redact_text(text), row.expected != row.text);
    EXPECT_EQ(text, row.expected);
    // The same text, escaped by to_compact as a JSON string, must redact to the escaped expected
    // text. This shows the JSON path sees through the writer's escaping.
    std::string json = to_compact(Json::array({row.text}));
    redactor.redact_json(json);
    EXPECT_EQ(json, to_compact(Json::array({row.expected})));
    return redactor;
}

// A value as compact JSON text, and that text as a JSON string, `times` times over.
std::string quoted(const Json& value, int times) {
    std::string text = to_compact(value);
    for (int i = 0; i < times; ++i) text = to_compact(Json(text));
    return text;
}

TEST(SecretRedactor, HidesEveryFormOfTheSecretInsideStringsOnly) {
    // Holds both characters that JSON always escapes, so each level of quoting changes how the
    // secret is spelled.
    const std::string quote_slash = "s3cr\"t\\42";
    const std::string control = "tab\there\x01" "bell";
    const std::string wide = "p\xC3\xA4ss-\xF0\x9F\x98\x80";
    struct Row {
        std::string name;
        std::vector<std::string> secrets;
        std::string text;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {"no secret", {}, R"({"a":"tok-1"})", R"({"a":"tok-1"})"},
        {"an empty secret", {""}, R"({"a":"tok-1"})", R"({"a":"tok-1"})"},
        {"not in the text", {"tok-1"}, R"({"a":"tok-2","b":[1,true,null]})", R"({"a":"tok-2","b":[1,true,null]})"},
        {"raw", {"tok-1"}, R"({"a":"see tok-1 here"})", R"({"a":"see [redacted] here"})"},
        {"raw at both ends of values, never in a member name", {"tok-1"},
         R"({"tok-1":"tok-1","x tok-1":["tok-1 x"]})", R"({"tok-1":"[redacted]","x tok-1":["[redacted] x"]})"},
        {"with a quote and a backslash", {quote_slash}, quoted(Json("a " + quote_slash + " b"), 0),
         R"("a [redacted] b")"},
        {"escaped once: compact JSON in a string", {quote_slash},
         quoted(Json({{"echo", quote_slash}, {"type", "main_queued"}}), 1),
         quoted(Json(R"({"echo":"[redacted]","type":"main_queued"})"), 0)},
        {"escaped twice", {quote_slash}, quoted(Json({{"message", quote_slash}}), 2),
         quoted(Json(R"({"message":"[redacted]"})"), 1)},
        {"escaped three times", {quote_slash}, quoted(Json::array({quote_slash}), 3),
         quoted(Json(R"(["[redacted]"])"), 2)},
        {"control characters", {control}, quoted(Json::array({control, "x" + control + "x"}), 0),
         R"(["[redacted]","x[redacted]x"])"},
        {"control characters escaped once", {control}, quoted(Json::array({control}), 1),
         quoted(Json(R"(["[redacted]"])"), 0)},
        {"past ASCII, as written here", {wide}, quoted(Json::array({wide}), 1), quoted(Json(R"(["[redacted]"])"), 0)},
        {"past ASCII, as \\u sequences", {wide},
         to_compact(Json(R"(refused {"session_secret": "p\u00e4ss-\ud83d\ude00"})")),
         to_compact(Json(R"(refused {"session_secret": "[redacted]"})"))},
        {"as \\u sequences inside compact JSON", {wide},
         to_compact(Json(to_compact(Json(R"(last read: '"p\u00e4ss-\ud83d\ude00')")))),
         to_compact(Json(to_compact(Json(R"(last read: '"[redacted]')"))))},
        {"several occurrences", {"b"}, R"(["abcb","bb"])", R"(["a[redacted]c[redacted]","[redacted][redacted]"])"},
        {"a repeated secret", {"xyz"}, R"("xyzxyz-xy")", R"("[redacted][redacted]-xy")"},
        {"a secret that begins another text", {"abc"}, R"(["abcdef","xabc"])", R"(["[redacted]def","x[redacted]"])"},
        {"overlapping secrets become one marker", {"abc", "bcd"}, R"("abcde")", R"("[redacted]e")"},
        {"never outside strings", {"true"}, R"({"flag":true,"text":"true"})", R"({"flag":true,"text":"[redacted]"})"},
        {"never inside an escape sequence", {"n"}, R"(["\n","a\nn","\u000b"])", R"(["\n","a\n[redacted]","\u000b"])"},
        {"never half an escape sequence", {"0001"}, R"(["\u0001","0001"])", R"(["\u0001","[redacted]"])"},
    };
    for (const Row& row : rows) {
        SecretRedactor redactor;
        for (const std::string& secret : row.secrets) redactor.add(secret);
        std::string text = row.text;
        // The change flag must match the row, and the output must still be valid JSON.
        EXPECT_EQ(redactor.redact_json(text), row.expected != row.text) << row.name;
        EXPECT_EQ(text, row.expected) << row.name;
        EXPECT_TRUE(parse_json(text)) << row.name << ": " << text;
    }
}


TEST(SecretRedactor, LeavesTheTextBeforeItsStartAlone) {
    SecretRedactor redactor;
    redactor.add("tok-1");
    std::string text = R"({"command":"tok-1","body":{"tok-1":"tok-1"}})";
    // The start is the second "{", so the "command" value before it keeps its secret. After the
    // start, member names still stay and only the value is hidden.
    redactor.redact_json(text, text.find("{", 1));
    EXPECT_EQ(text, R"({"command":"tok-1","body":{"tok-1":"[redacted]"}})");
}

// A secret is found in what a text means, however the writer that wrote it escapes, and however
// deep: in a text of its own, in a string value of a JSON tree, in a string value of JSON text as
// written, and in a value that quotes that JSON text once more.
TEST(SecretRedactor, FindsTheSecretInWhatTheTextMeans) {
    const std::string plain = "cli-session-7f3a9c";
    const std::string base64 = "q+Zx/9a=b+/Kc0Q=";
    const std::string html = "k<e>y&=v'1";
    const std::string quote_slash = "s3cr\"t\\42-x";
    const std::string wide = "p\xC3\xA4ss-\xE2\x82\xAC-\xF0\x9F\x98\x80";
    // Built in pieces with explicit lengths so the embedded NUL is kept.
    const std::string control = std::string("tok\x01\x1b" "bell", 9) + '\0' + "x";
    const std::string combining = "tok\xCC\x81\xE2\x80\x8B-9c";
    const std::vector<SecretRow> rows = {
        {"as it is", plain, "see cli-session-7f3a9c here", "see [redacted] here"},
        {"\\/ for /", base64, R"(refused {"session_secret":"q+Zx\/9a=b+\/Kc0Q="})",
         R"(refused {"session_secret":"[redacted]"})"},
        {"upper-case escapes of ASCII", base64, R"({"s":"q\u002BZx/9a\u003Db\u002B/Kc0Q\u003D"})",
         R"({"s":"[redacted]"})"},
        {"lower-case escapes of < > & = '", html, R"(echo "k\u003ce\u003ey\u0026\u003dv\u00271")",
         R"(echo "[redacted]")"},
        {"a quote as an escape, a backslash doubled", quote_slash, R"({"s":"s3cr\u0022t\\42-x"})",
         R"({"s":"[redacted]"})"},
        {"upper-case escapes past ASCII", wide, R"("p\u00E4ss-\u20AC-\uD83D\uDE00")", R"("[redacted]")"},
        {"lower-case escapes past ASCII", wide, R"("p\u00e4ss-\u20ac-\ud83d\ude00")", R"("[redacted]")"},
        {"upper-case escapes of control characters", control, R"("tok\u0001\u001Bbell\u0000x")", R"("[redacted]")"},
        {"a debug rendering's escapes", control, R"(Failed("tok\u{1}\u{1B}bell\0x"))", R"(Failed("[redacted]"))"},
        {"a debug rendering of combining and zero-width characters", combining, R"(Failed("tok\u{301}\u{200b}-9c"))",
         R"(Failed("[redacted]"))"},
        {"two strings deep, two writers", base64, R"(outer "{\"s\":\"q+Zx\\/9a=b\u002B\\/Kc0Q=\"}")",
         R"(outer "{\"s\":\"[redacted]\"}")"},
        {"the JSON reader's mark of a control character", control, R"(last read: '"tok<U+0001><U+001B>bell')",
         R"(last read: '"[redacted]')"},
        {"no escape sequence that does not decode", plain, R"(cli-session-7f3a\q9c \u{110000} \ud800)",
         R"(cli-session-7f3a\q9c \u{110000} \ud800)"},
    };
    for (const SecretRow& row : rows) {
        SCOPED_TRACE(row.name);
        const SecretRedactor redactor = expect_hidden(row);
        // The member name repeats the row's text and must stay; only the string value is hidden,
        // and the number is kept.
        Json tree = {{row.text, Json::array({row.text, 1})}};
        redactor.redact_values(tree);
        EXPECT_EQ(tree, (Json{{row.text, Json::array({row.expected, 1})}}));

        std::string json = to_compact(Json{{row.text, row.text}});
        redactor.redact_json(json);
        EXPECT_EQ(json, to_compact(Json{{row.text, row.expected}}));

        // The secret sits in compact JSON that is itself a string value, one quoting level deeper.
        std::string quoted = to_compact(Json{{"quoted", to_compact(Json::array({row.text}))}});
        redactor.redact_json(quoted);
        EXPECT_EQ(quoted, to_compact(Json{{"quoted", to_compact(Json::array({row.expected}))}}));
    }
}

// A beginning of the secret of at least four characters is hidden where the text, or a piece of
// it that a quotation mark closes, ends with it: an answer cut inside the secret shows none of it.
TEST(SecretRedactor, HidesABeginningOfTheSecretWhereAPieceEnds) {
    const std::string plain = "cli-session-7f3a9c";
    const std::string wide = "p\xC3\xA4ss-\xE2\x82\xAC-9c";
    const std::string astral = "p\xC3\xA4ss-\xF0\x9F\x98\x80-9c";
    // "cli-" is four characters and is hidden, while "cli" is three and stays. "p\xC3\xA4ss" is
    // four characters in five bytes and is hidden, while "p\xC3\xA4s" is three characters in four
    // bytes and stays. A piece counts as cut only at the end of the text or before a closing quote
    // or backquote, and a complete escape or a non-escape after it is no cut.
    const std::vector<SecretRow> rows = {
        {"the reader's report of a cut answer", plain,
         R"(syntax error while parsing value - invalid string: missing closing quote; last read: '"cut cli-session-7f')",
         R"(syntax error while parsing value - invalid string: missing closing quote; last read: '"cut [redacted]')"},
        {"at the end of the text", plain, "cut cli-", "cut [redacted]"},
        {"before a backquote", plain, "task `cli-sess` failed", "task `[redacted]` failed"},
        {"escaped, with an escape cut short", wide, R"(last read: '"p\u00e4ss-\u20)", R"(last read: '"[redacted])"},
        {"escaped, with an escape cut short before the quote", wide, R"(last read: '"p\u00E4ss-\u{20a')",
         R"(last read: '"[redacted]')"},
        {"escaped, with a high surrogate whose low half was cut", astral, R"(last read: '"p\u00e4ss-\ud83d')",
         R"(last read: '"[redacted]')"},
        {"escaped, with the low half of a surrogate pair cut short", astral, R"(last read: '"p\u00e4ss-\ud83d\ude')",
         R"(last read: '"[redacted]')"},
        {"in characters, not bytes", wide, "cut p\xC3\xA4ss", "cut [redacted]"},
        {"fewer than four characters stay", plain, "cut cli", "cut cli"},
        {"fewer than four characters past ASCII stay", wide, "cut p\xC3\xA4s", "cut p\xC3\xA4s"},
        {"a beginning that the text goes on from stays", plain, "the cli-session process", "the cli-session process"},
        {"a complete escape is no cut", wide, R"(p\u00e4ss-\u0041')", R"(p\u00e4ss-\u0041')"},
        {"nor is an escape that is no escape", wide, R"(p\u00e4ss-\q')", R"(p\u00e4ss-\q')"},
    };
    for (const SecretRow& row : rows) {
        SCOPED_TRACE(row.name);
        expect_hidden(row);
    }
}

// A secret that is also a member name of the protocol leaves the names alone, compact or pretty.
TEST(SecretRedactor, NeverTouchesAMemberName) {
    // Both secrets are also member names in the body, so every match in a key must be skipped.
    for (const std::string secret : {"name", "threads"}) {
        SCOPED_TRACE(secret);
        SecretRedactor redactor;
        redactor.add(secret);
        const Json body = {{"threads", Json::array({{{"id", 1}, {"name", secret}}, {{"id", 2}, {"name", "x " + secret}}})}};
        const Json hidden = {{"threads", Json::array({{{"id", 1}, {"name", "[redacted]"}},
                                                      {{"id", 2}, {"name", "x [redacted]"}}})}};
        std::string compact = to_compact(body);
        redactor.redact_json(compact);
        EXPECT_EQ(compact, to_compact(hidden));
        std::string pretty = to_pretty(body);
        redactor.redact_json(pretty);
        EXPECT_EQ(pretty, to_pretty(hidden));
        Json tree = body;
        redactor.redact_values(tree);
        EXPECT_EQ(tree, hidden);
    }
}

TEST(SecretRedactor, HidesTheSecretInAnErrorsMessageAndCauses) {
    SecretRedactor redactor;
    redactor.add("tok-1");
    // The cut rule applies to causes too: "tok-" at the end of a cause is hidden. The unreachable
    // flag is carried over to the result.
    const Error hidden = redactor.redact_error(Error("refused tok-1", {"cut tok-", "fine"}).unreachable());
    EXPECT_EQ(hidden, Error("refused [redacted]", {"cut [redacted]", "fine"}));
    EXPECT_TRUE(hidden.is_unreachable());
    // An error that was not unreachable stays that way after redaction.
    EXPECT_FALSE(redactor.redact_error(Error("x")).is_unreachable());
}

}  // namespace
}  // namespace brambleknot
