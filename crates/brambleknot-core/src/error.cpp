/*
 * Adds outer context to errors and renders them. Wrapping moves the current message to the front
 * of the cause list under the new message; one_line joins all causes with ": ", and render lists
 * them under "Caused by:".
 */
#include "error.hpp"

namespace brambleknot {

// Copies first, so the error it is called on stays unchanged.
Error Error::context(std::string outer) const& { return Error(*this).context(std::move(outer)); }

Error Error::context(std::string outer) && {
    std::vector<std::string> chain;
    chain.reserve(causes_.size() + 1);
    chain.push_back(std::move(message_));
    for (auto& cause : causes_) chain.push_back(std::move(cause));
    return Error(std::move(outer), std::move(chain));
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

}  // namespace brambleknot
