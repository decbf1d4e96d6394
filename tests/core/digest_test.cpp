/*
 * Tests Digest::from_parts, which hashes a list of parts with SHA-256, each part framed by its
 * length. The result is shown as sha256: plus 64 lowercase hex digits, 71 characters in all.
 * short_hex gives the first 12 hex digits by default, or as many as asked.
 */
#include "core/digest.hpp"

#include <array>
#include <cctype>

#include <gtest/gtest.h>

namespace brambleknot::core {
namespace {

// Expected values computed independently: SHA-256 over each part as an 8-byte big-endian
// length followed by its bytes.
TEST(Digest, MatchesIndependentlyComputedValues) {
    struct Row {
        std::vector<std::string_view> parts;
        std::string digest;
    };
    // An empty list frames nothing, so the hash covers no bytes. An empty part still adds its
    // 8-byte length of zero.
    const std::vector<Row> rows = {
        {{}, "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {{"ab", ""}, "sha256:5275cd81a7ab85c7219cbe049231f08aab0913631cfd098890af6791862ef41e"},
        {{"dap-process:v1", ".", "build"},
         "sha256:592a978fd12bc27a1c60aa1d54f1ea187bd1da0a67cd3fedb4541e9ddb2caf23"},
        {{"blob:v1", "a", "bc"}, "sha256:a1bea8797115d0c48ca88bb1f83cb80070ca3adf352e36707bd40dc1cbb7fd2f"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(Digest::from_parts(std::span<const std::string_view>(row.parts)).as_str(), row.digest);
    }
    // The initializer-list form gives the same digest as the span form for the same parts.
    EXPECT_EQ(Digest::from_parts({"blob:v1", "a", "bc"}).as_str(), rows[3].digest);
}

TEST(Digest, LengthPrefixesSeparateTheParts) {
    // Without length prefixes, a+bc and ab+c would hash the same bytes. A trailing empty part
    // still adds a prefix, so x and x-plus-empty differ, while equal lists stay equal.
    EXPECT_NE(Digest::from_parts({"a", "bc"}), Digest::from_parts({"ab", "c"}));
    EXPECT_NE(Digest::from_parts({"x"}), Digest::from_parts({"x", ""}));
    EXPECT_EQ(Digest::from_parts({"x", ""}), Digest::from_parts({"x", ""}));
}

TEST(Digest, TextIsPrefixAndSixtyFourLowercaseHexDigits) {
    for (const Digest& digest : {Digest::from_parts({}), Digest::from_parts({"source-snapshot:v1", "text"}),
                                 Digest::from_parts({std::string_view("\0\xff", 2)})}) {
        const std::string& text = digest.as_str();
        ASSERT_EQ(text.size(), 71u);
        EXPECT_EQ(text.substr(0, 7), "sha256:");
        for (char c : text.substr(7)) EXPECT_TRUE(std::isdigit(c) || (c >= 'a' && c <= 'f')) << text;
        // With no argument short_hex takes the 12 digits after the prefix, and 64 gives the whole
        // hex part.
        EXPECT_EQ(digest.short_hex(), text.substr(7, 12));
        EXPECT_EQ(digest.short_hex(64), text.substr(7));
    }
}

}  // namespace
}  // namespace brambleknot::core
