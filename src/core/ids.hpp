// The identifiers a coordinator names: six distinct types of one shape.
#pragma once

#include <compare>
#include <ostream>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/text.hpp"

namespace brambleknot::core {

// One identifier text, stored exactly as supplied; never empty or only white space.
template <class Tag>
class Identifier {
public:
    // Refuses empty or white-space-only text with "<Type> cannot be empty".
    static Result<Identifier> create(std::string value) {
        // Only the check trims: " x " is stored as " x ", spaces and all.
        if (trim_white_space(value).empty()) {
            return fail(std::string(Tag::name) + " cannot be empty");
        }
        return Identifier(std::move(value));
    }
    // Copies the view and goes through the same check.
    static Result<Identifier> from(std::string_view value) { return create(std::string(value)); }

    // to_string returns the same stored text as as_str.
    const std::string& as_str() const { return value_; }
    const std::string& to_string() const { return value_; }

    // Ordering and equality compare the stored text as std::string does, so "a" and "a " differ.
    // Ids of different tags are different types and never compare.
    auto operator<=>(const Identifier&) const = default;
    bool operator==(const Identifier&) const = default;

private:
    // Private, so every Identifier has passed the check in create.
    explicit Identifier(std::string value) : value_(std::move(value)) {}
    std::string value_;
};

template <class Tag>
std::ostream& operator<<(std::ostream& out, const Identifier<Tag>& id) {
    return out << id.as_str();
}

// Each tag's name only supplies the type name in the error text.
struct ProcessIdTag { static constexpr std::string_view name = "ProcessId"; };
struct ProjectIdTag { static constexpr std::string_view name = "ProjectId"; };
struct TaskDefinitionIdTag { static constexpr std::string_view name = "TaskDefinitionId"; };
struct TaskInstanceIdTag { static constexpr std::string_view name = "TaskInstanceId"; };
struct TenantIdTag { static constexpr std::string_view name = "TenantId"; };
struct UserIdTag { static constexpr std::string_view name = "UserId"; };

using ProcessId = Identifier<ProcessIdTag>;
using ProjectId = Identifier<ProjectIdTag>;
using TaskDefinitionId = Identifier<TaskDefinitionIdTag>;
using TaskInstanceId = Identifier<TaskInstanceIdTag>;
using TenantId = Identifier<TenantIdTag>;
using UserId = Identifier<UserIdTag>;

}  // namespace brambleknot::core
