// The one error value of the code base: a message and the chain of its causes.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brambleknot {

class Error {
public:
    explicit Error(std::string message) : message_(std::move(message)) {}
    Error(std::string message, std::vector<std::string> causes)
        : message_(std::move(message)), causes_(std::move(causes)) {}

    // Wraps this error under a new outer message; the old chain becomes its causes.
    [[nodiscard]] Error context(std::string outer) const&;
    [[nodiscard]] Error context(std::string outer) &&;

    const std::string& message() const { return message_; }
    const std::vector<std::string>& causes() const { return causes_; }

    // Marks the error of a peer that could not be reached at all: nothing was delivered to it,
    // so nothing it might have done needs undoing. Kept through `context`.
    [[nodiscard]] Error unreachable() &&;
    bool is_unreachable() const { return unreachable_; }

    // The message and every cause joined by ": ".
    std::string one_line() const;
    // The message, then (only with causes) a blank line, "Caused by:" and one indented line per cause.
    std::string render() const;

    // Errors are equal by their texts.
    bool operator==(const Error& other) const { return message_ == other.message_ && causes_ == other.causes_; }

private:
    std::string message_;
    std::vector<std::string> causes_;
    bool unreachable_ = false;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

// The text of an operating-system error number: "<description> (os error <n>)".
std::string os_error_text(int code);

// Writes every byte to a file descriptor, retrying after interruptions.
Status write_all(int fd, std::string_view bytes);

}  // namespace brambleknot
