/*
 * Checks the identifier types: each refuses text that is empty or only white space, with an error
 * naming the type. Each keeps accepted text byte for byte, compares by exact bytes, and cannot
 * stand in for another identifier type or be built implicitly from a string.
 */
#include "core/ids.hpp"

#include <sstream>
#include <type_traits>

#include <gtest/gtest.h>

namespace brambleknot::core {
namespace {

// Turns from's result into either "accepted" or the refusal message, so accepted and refused rows
// of the table compare the same way.
template <class Id>
std::string refusal(std::string_view text) {
    auto id = Id::from(text);
    return id ? std::string("accepted") : id.error().message();
}

TEST(Identifiers, RefuseEmptyOrWhiteSpaceTextWithTheTypeName) {
    // Multi-byte Unicode spaces count as white space here. A zero-width space and a lone 0xff byte
    // are accepted as they are.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {refusal<ProcessId>(""), "ProcessId cannot be empty"},
        {refusal<ProjectId>(" "), "ProjectId cannot be empty"},
        {refusal<TaskDefinitionId>("\t"), "TaskDefinitionId cannot be empty"},
        {refusal<TaskInstanceId>("\n"), "TaskInstanceId cannot be empty"},
        {refusal<TenantId>("\r\n"), "TenantId cannot be empty"},
        {refusal<UserId>(""), "UserId cannot be empty"},
        {refusal<UserId>(" \t\n "), "UserId cannot be empty"},
        {refusal<UserId>("\xc2\xa0"), "UserId cannot be empty"},  // no-break space
        {refusal<UserId>("\xe2\x80\x83\xe3\x80\x80"), "UserId cannot be empty"},  // em and ideographic space
        {refusal<UserId>("\xe2\x80\x8b"), "accepted"},  // zero-width space is not white space
        {refusal<UserId>("dap"), "accepted"},
        {refusal<UserId>("\xff"), "accepted"},
    };
    for (const auto& [actual, expected] : rows) EXPECT_EQ(actual, expected);
}

TEST(Identifiers, KeepTheirTextExactlyAsSupplied) {
    // The surrounding spaces survive in as_str, so accepted text is not trimmed.
    const auto instance = TaskInstanceId::create(" ti-1 ");
    ASSERT_TRUE(instance);
    EXPECT_EQ(instance->as_str(), " ti-1 ");

    const auto process = ProcessId::from("vp-0123456789ab");
    ASSERT_TRUE(process);
    std::ostringstream shown;
    shown << *process;
    EXPECT_EQ(shown.str(), "vp-0123456789ab");
    EXPECT_EQ(process->to_string(), "vp-0123456789ab");
}

TEST(Identifiers, CompareByteForByteAndStayDistinctTypes) {
    // Equal text gives equal identifiers whichever constructor made them. A trailing space or a
    // change of case makes them unequal, and order follows the bytes.
    EXPECT_EQ(TenantId::from("acme").value(), TenantId::create("acme").value());
    EXPECT_NE(TenantId::from("acme").value(), TenantId::from("acme ").value());
    EXPECT_NE(TenantId::from("acme").value(), TenantId::from("Acme").value());
    EXPECT_LT(TenantId::from("a").value(), TenantId::from("b").value());
    // These compile-time checks keep one kind of identifier from being passed where another is
    // expected. A plain string cannot become a UserId without the checked constructors.
    static_assert(!std::is_convertible_v<TaskInstanceId, TaskDefinitionId>);
    static_assert(!std::is_convertible_v<TenantId, ProjectId>);
    static_assert(!std::is_convertible_v<std::string, UserId>);
}

}  // namespace
}  // namespace brambleknot::core
