/*
 * Implements the control session over an HTTP(S) channel or a TCP channel, the transport errors it
 * reports, and two test hooks. connect_with_timeouts trims the endpoint and opens the HTTP channel
 * for http and https schemes, the TCP channel otherwise. request then serializes within the frame
 * limit, consults the response-loss hook and hands the body to whichever channel is open. The loss
 * hook, driven by an environment variable, drops one answer for a named operation once per
 * process; the extra CA file is process-wide state behind a mutex.
 */
#include "control/control_session.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "control/channels.hpp"
#include "core/debug.hpp"
#include "core/text.hpp"

namespace brambleknot::control {
namespace {

// ---------------------------------------------------------------- response-loss hook

std::atomic<bool> response_loss_spent{false};

// The operation a request names: the wrapped inner request's type, the payload's type, or
// the request's own type, whichever exists first (whatever its JSON type).
const Json* request_operation(const Json& request) {
    // A payload that has neither an inner request type nor its own type falls back to the outer
    // type; {"type":"a","payload":{"type":"b"}} yields "b".
    if (const Json* payload = member(request, "payload")) {
        if (const Json* inner = member(*payload, "request")) {
            if (const Json* type = member(*inner, "type")) return type;
        }
        if (const Json* type = member(*payload, "type")) return type;
    }
    return member(request, "type");
}

// ---------------------------------------------------------------- HTTPS trust for tests

struct ExtraCa {
    // Guards file, which the test setter writes and current_extra_ca_file reads, possibly from
    // different threads.
    std::mutex mutex;
    std::string file;
};

// Never destroyed: a worker may still be in an exchange while the process ends.
ExtraCa& extra_ca() {
    static ExtraCa* const instance = new ExtraCa;
    return *instance;
}

}  // namespace

std::string current_extra_ca_file() {
    // Returns a copy taken under the lock, so a later change by a test does not alter a path
    // already handed out.
    std::lock_guard lock(extra_ca().mutex);
    return extra_ca().file;
}

// ---------------------------------------------------------------- errors

ControlTransportError ControlTransportError::invalid_endpoint(std::string detail) {
    return {Kind::InvalidEndpoint, std::move(detail)};
}
ControlTransportError ControlTransportError::insecure_remote(std::string endpoint) {
    return {Kind::InsecureRemote, std::move(endpoint)};
}
ControlTransportError ControlTransportError::io(std::string cause) { return {Kind::Io, std::move(cause)}; }
ControlTransportError ControlTransportError::json(std::string cause) { return {Kind::Json, std::move(cause)}; }
ControlTransportError ControlTransportError::http(std::string detail) { return {Kind::Http, std::move(detail)}; }
ControlTransportError ControlTransportError::frame_too_large() { return {Kind::FrameTooLarge, {}}; }
ControlTransportError ControlTransportError::closed() { return {Kind::Closed, {}}; }
ControlTransportError ControlTransportError::unavailable_in_wasm() { return {Kind::UnavailableInWasm, {}}; }

std::optional<std::string> ControlTransportError::source() const {
    // Only I/O and JSON errors report data_ as a separate cause; for the other kinds it is part of
    // the message or empty.
    if (kind_ == Kind::Io || kind_ == Kind::Json) return data_;
    return std::nullopt;
}

std::string ControlTransportError::to_string() const {
    switch (kind_) {
        case Kind::InvalidEndpoint: return "invalid coordinator endpoint: " + data_;
        case Kind::InsecureRemote: return "insecure remote coordinator endpoint is forbidden: " + data_;
        case Kind::Io: return "coordinator transport I/O failed: " + data_;
        case Kind::Json: return "coordinator transport JSON failed: " + data_;
        case Kind::Http: return "coordinator HTTP request failed: " + data_;
        case Kind::FrameTooLarge: return "coordinator control frame exceeds 1048576 bytes";
        case Kind::Closed: return "coordinator closed the local control session without a response";
        case Kind::UnavailableInWasm: return "coordinator network transport is unavailable inside a Wasm guest";
    }
    return {};
}

std::string ControlTransportError::debug_string() const {
    switch (kind_) {
        case Kind::InvalidEndpoint: return "InvalidEndpoint(" + core::debug_quote(data_) + ")";
        case Kind::InsecureRemote: return "InsecureRemote(" + core::debug_quote(data_) + ")";
        case Kind::Io: return "Io(" + core::debug_quote(data_) + ")";
        case Kind::Json: return "Json(" + core::debug_quote(data_) + ")";
        case Kind::Http: return "Http(" + core::debug_quote(data_) + ")";
        case Kind::FrameTooLarge: return "FrameTooLarge";
        case Kind::Closed: return "Closed";
        case Kind::UnavailableInWasm: return "UnavailableInWasm";
    }
    return {};
}

Error ControlTransportError::to_error() const {
    // For Io and Json errors the source text becomes the error's single cause.
    Error error = source() ? Error(to_string(), {std::move(*source())}) : Error(to_string());
    return unreachable_ ? std::move(error).unreachable() : error;
}

bool should_inject_response_loss(const Json& request) {
    const char* variable = std::getenv(kDropResponseVariable);
    // With the variable unset the hook is off and no loss is spent.
    if (variable == nullptr) return false;
    const std::string_view wanted(variable);
    // A value that lossy_utf8 would change disables the hook.
    if (lossy_utf8(wanted) != wanted) return false;
    const Json* operation = request_operation(request);
    // A missing or non-string operation never matches.
    if (operation == nullptr || !operation->is_string() || operation->get_ref<const std::string&>() != wanted) {
        return false;
    }
    bool spent = false;
    // The exchange succeeds for exactly one matching request across all threads; every later match
    // sees true already set and returns false.
    return response_loss_spent.compare_exchange_strong(spent, true);
}

void trust_extra_ca_file_for_testing(std::string path) {
    std::lock_guard lock(extra_ca().mutex);
    extra_ca().file = std::move(path);
}

// ---------------------------------------------------------------- session

ControlSession::ControlSession(ControlSession&&) noexcept = default;
ControlSession& ControlSession::operator=(ControlSession&&) noexcept = default;
ControlSession::~ControlSession() = default;

const std::string& ControlSession::url() const {
    static const std::string none;
    return http_ ? http_->url : none;
}

ControlResult<ControlSession> ControlSession::connect(std::string_view endpoint) {
    return connect_with_timeouts(endpoint, kConnectTimeout, kIoTimeout);
}

ControlResult<ControlSession> ControlSession::connect_with_timeouts(std::string_view endpoint,
                                                                    std::chrono::milliseconds connect_timeout,
                                                                    std::chrono::milliseconds io_timeout) {
    const std::string_view trimmed = trim_white_space(endpoint);
    ControlSession session;
    // Every endpoint without an http or https prefix goes to the TCP opener, which applies its own
    // rules to the rest.
    if (trimmed.starts_with(kHttpsScheme) || trimmed.starts_with(kHttpScheme)) {
        auto channel = open_http(trimmed, connect_timeout, io_timeout);
        // The channel's own transport error is passed on unchanged.
        if (!channel) return failure(std::move(channel.error()));
        session.http_ = std::move(*channel);
    } else {
        auto channel = open_tcp(trimmed, io_timeout);
        if (!channel) return failure(std::move(channel.error()));
        session.tcp_ = std::make_unique<TcpChannel>(std::move(*channel));
    }
    return session;
}

ControlResult<Json> ControlSession::request(const Json& request) {
    // An oversize request is refused without its whole text ever being built.
    std::optional<std::string> text = to_compact_within(request, kFrameLimit);
    if (!text) return failure(ControlTransportError::frame_too_large());
    std::string body = std::move(*text);
    // The hook is decided before sending, so a matching request still goes out and only its answer
    // is dropped.
    const bool lose = should_inject_response_loss(request);
    if (http_) return http_exchange(*http_, body, lose);
    if (tcp_) return tcp_exchange(*tcp_, std::move(body), lose);
    // A session with neither channel, such as one that has been moved from, reports Closed.
    return failure(ControlTransportError::closed());
}

}  // namespace brambleknot::control
