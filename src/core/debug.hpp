// The run state of one virtual thread.
#pragma once

#include <string>
#include <string_view>

namespace brambleknot::core {

class DebugRuntimeState {
public:
    enum class Kind { Running, Frozen, Completed, Failed };

    static DebugRuntimeState running() { return DebugRuntimeState(Kind::Running, {}); }
    static DebugRuntimeState frozen() { return DebugRuntimeState(Kind::Frozen, {}); }
    static DebugRuntimeState completed() { return DebugRuntimeState(Kind::Completed, {}); }
    static DebugRuntimeState failed(std::string message) {
        return DebugRuntimeState(Kind::Failed, std::move(message));
    }

    Kind kind() const { return kind_; }
    bool is_running() const { return kind_ == Kind::Running; }
    bool is_frozen() const { return kind_ == Kind::Frozen; }
    bool is_completed() const { return kind_ == Kind::Completed; }
    bool is_failed() const { return kind_ == Kind::Failed; }
    // The failure message; empty for the other states.
    const std::string& message() const { return message_; }

    // "Running", "Frozen", "Completed" or Failed("<message in debug quoting>").
    std::string debug_text() const;

    bool operator==(const DebugRuntimeState&) const = default;

private:
    DebugRuntimeState(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
    Kind kind_;
    std::string message_;
};

// Double-quoted text with backslash escapes for quotes, controls and unprintable characters.
std::string debug_quote(std::string_view text);

}  // namespace brambleknot::core
