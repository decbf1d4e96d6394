#include "core/debug.hpp"

#include <gtest/gtest.h>

namespace brambleknot::core {
namespace {

TEST(DebugRuntimeState, ShowsVariantNamesAndQuotedFailure) {
    struct Row {
        DebugRuntimeState state;
        std::string text;
    };
    const std::vector<Row> rows = {
        {DebugRuntimeState::running(), "Running"},
        {DebugRuntimeState::frozen(), "Frozen"},
        {DebugRuntimeState::completed(), "Completed"},
        {DebugRuntimeState::failed("disk full"), "Failed(\"disk full\")"},
        {DebugRuntimeState::failed("say \"no\"\nthen stop"), "Failed(\"say \\\"no\\\"\\nthen stop\")"},
        {DebugRuntimeState::failed(""), "Failed(\"\")"},
    };
    // debug_text shows a failed state's message through the same quoting. Quotes and newlines
    // inside it come out escaped, and an empty message still shows its two quotes.
    for (const auto& row : rows) EXPECT_EQ(row.state.debug_text(), row.text);
}

TEST(DebugRuntimeState, TellsItsVariant) {
    const auto failed = DebugRuntimeState::failed("disk full");
    EXPECT_TRUE(failed.is_failed());
    EXPECT_FALSE(failed.is_frozen());
    EXPECT_EQ(failed.kind(), DebugRuntimeState::Kind::Failed);
    EXPECT_EQ(failed.message(), "disk full");
    EXPECT_TRUE(DebugRuntimeState::running().is_running());
    EXPECT_TRUE(DebugRuntimeState::frozen().is_frozen());
    EXPECT_TRUE(DebugRuntimeState::completed().is_completed());
    EXPECT_EQ(DebugRuntimeState::running().message(), "");
    // Two failed states compare by message as well as by variant.
    EXPECT_NE(DebugRuntimeState::failed("a"), DebugRuntimeState::failed("b"));
}

TEST(DebugQuote, EscapesControlsAndUnprintableCharacters) {
    struct Row {
        std::string text;
        std::string quoted;
    };
    const std::vector<Row> rows = {
        {"plain text", "\"plain text\""},
        {"back\\slash", "\"back\\\\slash\""},
        {"it's", "\"it's\""},
        {"a\tb\rc\nd", "\"a\\tb\\rc\\nd\""},
        {std::string("nul\0end", 7), "\"nul\\0end\""},
        {"bell\x07" "del\x7f", "\"bell\\u{7}del\\u{7f}\""},
        {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},   // printable stays
        {"e\xcc\x81", "\"e\\u{301}\""},                                       // combining acute accent
        {"no\xc2\xa0" "break", "\"no\\u{a0}break\""},                         // space separator
        {"zero\xe2\x80\x8bwidth", "\"zero\\u{200b}width\""},                  // format character
        {"line\xe2\x80\xa8sep", "\"line\\u{2028}sep\""},
        {"private\xee\x80\x80", "\"private\\u{e000}\""},
        {"unassigned\xcd\xb8", "\"unassigned\\u{378}\""},
        {"bad\xff", "\"bad\\u{fffd}\""},
    };
    for (const auto& row : rows) EXPECT_EQ(debug_quote(row.text), row.quoted) << row.text;
}

}  // namespace
}  // namespace brambleknot::core
