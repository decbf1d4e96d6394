/*
 * Builds and prints error chains. context pushes the current message in front of the causes under
 * a new outer message, and one_line and render read the chain back outermost first. Also turns
 * errno values into text and writes buffers whole.
 */
#include "core/error.hpp"

#include <cerrno>
#include <cstring>

#include <unistd.h>

namespace brambleknot {

Error Error::context(std::string outer) const& { return Error(*this).context(std::move(outer)); }

Error Error::context(std::string outer) && {
    std::vector<std::string> chain;
    chain.reserve(causes_.size() + 1);
    // Error("read failed", {"EOF"}).context("load") has message "load" and causes {"read failed",
    // "EOF"}; one_line then gives "load: read failed: EOF".
    chain.push_back(std::move(message_));
    for (auto& cause : causes_) chain.push_back(std::move(cause));
    Error outer_error(std::move(outer), std::move(chain));
    outer_error.unreachable_ = unreachable_;
    return outer_error;
}

Error Error::unreachable() && {
    unreachable_ = true;
    return std::move(*this);
}

std::string Error::one_line() const {
    std::string text = message_;
    for (const auto& cause : causes_) {
        text += ": ";
        text += cause;
    }
    return text;
}

std::string Error::render() const {
    std::string text = message_;
    if (causes_.empty()) return text;
    text += "\n\nCaused by:";
    for (const auto& cause : causes_) {
        text += "\n    ";
        text += cause;
    }
    return text;
}

std::string os_error_text(int code) {
    char buffer[256];
    // This strerror_r returns the text it chose, which may lie in buffer or elsewhere, so its
    // return value is what gets copied.
    const char* text = strerror_r(code, buffer, sizeof buffer);
    return std::string(text) + " (os error " + std::to_string(code) + ")";
}

Status write_all(int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        // A write of zero bytes would make no progress, so it fails instead of looping forever.
        if (n == 0) return fail("failed to write whole buffer");
        done += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace brambleknot
