/*
 * Tests Error, a message plus an ordered list of causes. one_line joins them with ": ", and render
 * lists the causes under a Caused by: heading with four-space indents. context pushes the current
 * message onto the front of the causes. fail wraps an Error or a message as the failed side of a
 * Result or Status.
 */
#include "core/error.hpp"

#include <gtest/gtest.h>

namespace brambleknot {
namespace {

TEST(Error, JoinsMessageAndCausesOnOneLine) {
    struct Row {
        Error error;
        std::string one_line;
        std::string rendered;
    };
    const std::vector<Row> rows = {
        {Error("disk full"), "disk full", "disk full"},
        {Error("save failed", {"write failed", "disk full"}), "save failed: write failed: disk full",
         "save failed\n\nCaused by:\n    write failed\n    disk full"},
        {Error("", {""}), ": ", "\n\nCaused by:\n    "},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.error.one_line(), row.one_line);
        EXPECT_EQ(row.error.render(), row.rendered);
    }
}

TEST(Error, ContextWrapsTheWholeChain) {
    const Error inner("disk full");
    // context leaves inner unchanged and returns a new error. Its causes are the old message
    // followed by the old causes.
    const Error middle = inner.context("write failed");
    // Wrapping twice gives the whole chain in order, outermost message first.
    const Error outer = Error(middle).context("save failed");

    EXPECT_EQ(inner, Error("disk full"));
    EXPECT_EQ(middle, Error("write failed", {"disk full"}));
    EXPECT_EQ(outer.message(), "save failed");
    EXPECT_EQ(outer.causes(), (std::vector<std::string>{"write failed", "disk full"}));
    EXPECT_EQ(outer.one_line(), "save failed: write failed: disk full");
}

TEST(Error, FailMakesAnUnexpectedResult) {
    const Result<int> refused = fail("no value");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), Error("no value"));

    const Status wrapped = fail(Error("inner").context("outer"));
    ASSERT_FALSE(wrapped.has_value());
    EXPECT_EQ(wrapped.error().one_line(), "outer: inner");
}

}  // namespace
}  // namespace brambleknot
