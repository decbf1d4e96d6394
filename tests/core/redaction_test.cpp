#include "core/redaction.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.hpp"

namespace brambleknot {
namespace {

// A value as compact JSON text, and that text as a JSON string, `times` times over.
std::string quoted(const Json& value, int times) {
    std::string text = to_compact(value);
    for (int i = 0; i < times; ++i) text = to_compact(Json(text));
    return text;
}

TEST(SecretRedactor, HidesEveryFormOfTheSecretInsideStringsOnly) {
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
        {"raw in a member name and at both ends", {"tok-1"}, R"({"tok-1":"tok-1","x tok-1":["tok-1 x"]})",
         R"({"[redacted]":"[redacted]","x [redacted]":["[redacted] x"]})"},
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
        EXPECT_EQ(redactor.redact_json(text), row.expected != row.text) << row.name;
        EXPECT_EQ(text, row.expected) << row.name;
        EXPECT_TRUE(parse_json(text)) << row.name << ": " << text;
    }
}

TEST(SecretRedactor, LeavesTheTextBeforeItsStartAlone) {
    SecretRedactor redactor;
    redactor.add("tok-1");
    std::string text = R"({"command":"tok-1","body":{"tok-1":"tok-1"}})";
    redactor.redact_json(text, text.find("{", 1));
    EXPECT_EQ(text, R"({"command":"tok-1","body":{"[redacted]":"[redacted]"}})");
}

// One pass over the text per form: a secret that no writer escapes has one form, and adding a
// secret twice adds nothing.
TEST(SecretRedactor, LooksForEachDistinctFormOnce) {
    SecretRedactor redactor;
    redactor.add("cli-session-7f3a9c");
    redactor.add("cli-session-7f3a9c");
    EXPECT_EQ(redactor.forms(), std::vector<std::string>{"cli-session-7f3a9c"});
    SecretRedactor quoting;
    quoting.add("a\"b");
    // Its text escaped once for the string that holds it, and once more per level.
    const auto form = [](std::size_t backslashes) { return "a" + std::string(backslashes, '\\') + "\"b"; };
    EXPECT_EQ(quoting.forms(), (std::vector<std::string>{form(15), form(7), form(3), form(1)}));
}

}  // namespace
}  // namespace brambleknot
