// Test helper: an environment variable set or unset for one scope.
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>

namespace brambleknot::testing {

// Sets or unsets a variable for its lifetime, then restores the earlier value, or unsets the
// variable if it had none.
class ScopedVariable {
public:
    ScopedVariable(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
        // Copied before set() runs, since setenv may change the storage getenv pointed to.
        if (const char* old = ::getenv(name_.c_str())) saved_ = old;
        set(value);
    }
    ~ScopedVariable() { set(saved_); }
    // Copies are deleted so only one destructor restores the variable.
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    // nullopt unsets the variable; otherwise setenv overwrites any value.
    void set(const std::optional<std::string>& value) const {
        if (value) {
            ::setenv(name_.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }

    std::string name_;
    std::optional<std::string> saved_;
};

}  // namespace brambleknot::testing
