// One exchange with a coordinator's control endpoint: JSON over HTTP(S), or one JSON document
// per line over a loopback TCP connection. Knows nothing about operations or payloads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"

namespace brambleknot::control {

inline constexpr std::string_view kControlPath = "/api/v1/control";
// The older path that the control path replaces when an endpoint still ends with it.
inline constexpr std::string_view kLegacyLoginPath = "/api/v1/login";
inline constexpr std::string_view kTcpPrefix = "brambleknot+tcp://";
// The largest request body or answer, in bytes; reads stop one byte past it.
inline constexpr std::size_t kFrameLimit = 1048576;
inline constexpr std::size_t kTcpReadBufferSize = 8192;
inline constexpr std::chrono::milliseconds kConnectTimeout{10000};
inline constexpr std::chrono::milliseconds kIoTimeout{30000};
// Names one operation whose first answer in the process is dropped (a test hook).
inline constexpr const char* kDropResponseVariable = "BRAMBLEKNOT_TEST_DROP_RESPONSE_AFTER_OPERATION";

// The error of every control transport operation.
class ControlTransportError {
public:
    enum class Kind : std::uint8_t {
        InvalidEndpoint,
        InsecureRemote,
        Io,
        Json,
        Http,
        FrameTooLarge,
        Closed,
        UnavailableInWasm,
    };

    static ControlTransportError invalid_endpoint(std::string detail);
    static ControlTransportError insecure_remote(std::string endpoint);
    static ControlTransportError io(std::string cause);
    static ControlTransportError json(std::string cause);
    static ControlTransportError http(std::string detail);
    static ControlTransportError frame_too_large();
    static ControlTransportError closed();
    static ControlTransportError unavailable_in_wasm();

    Kind kind() const { return kind_; }
    // The detail of InvalidEndpoint, InsecureRemote and Http, or the cause text of Io and Json.
    const std::string& data() const { return data_; }
    // The cause in an error chain: set for Io and Json only.
    std::optional<std::string> source() const;
    // The display text, e.g. "coordinator closed the local control session without a response".
    std::string to_string() const;
    // The variant name, with its data in debug quoting for variants that carry data.
    std::string debug_string() const;
    // The display text as message and the source, if any, as the one cause; an error of a
    // coordinator that was never reached stays marked so.
    Error to_error() const;

    // Marks an error raised before the coordinator was reached (no connection stood): nothing
    // of the request can have arrived.
    [[nodiscard]] ControlTransportError unreachable() && {
        unreachable_ = true;
        return std::move(*this);
    }
    bool is_unreachable() const { return unreachable_; }

    // Errors are equal by their kind and data.
    bool operator==(const ControlTransportError& other) const {
        return kind_ == other.kind_ && data_ == other.data_;
    }

private:
    ControlTransportError(Kind kind, std::string data) : kind_(kind), data_(std::move(data)) {}
    Kind kind_;
    std::string data_;
    bool unreachable_ = false;
};

template <class T>
using ControlResult = std::expected<T, ControlTransportError>;

// One open channel to one control endpoint; used by one thread at a time.
class ControlSession {
public:
    // connect_with_timeouts with the 10-second connect and 30-second I/O time-outs.
    static ControlResult<ControlSession> connect(std::string_view endpoint);
    // HTTP(S) for "http://" and "https://" endpoints, else loopback TCP; the connect time-out
    // applies to HTTP(S) only, the I/O time-out to reads and writes on both.
    static ControlResult<ControlSession> connect_with_timeouts(std::string_view endpoint,
                                                               std::chrono::milliseconds connect_timeout,
                                                               std::chrono::milliseconds io_timeout);

    // Sends one request and reads its answer.
    ControlResult<Json> request(const Json& request);

    bool is_http() const { return http_ != nullptr; }
    // The control URL of an HTTP(S) session; empty for TCP.
    const std::string& url() const;

    ControlSession(ControlSession&&) noexcept;
    ControlSession& operator=(ControlSession&&) noexcept;
    ~ControlSession();

    struct HttpChannel;
    struct TcpChannel;

private:
    ControlSession() = default;
    std::unique_ptr<HttpChannel> http_;
    std::unique_ptr<TcpChannel> tcp_;
};

// The control URL of an HTTP(S) endpoint: the trimmed base without trailing "/" and path.
ControlResult<std::string> endpoint_api_url(std::string_view endpoint, std::string_view path);
// Whether the endpoint's host is a loopback host (localhost, 127.0.0.0/8, ::1, or a name
// that resolves only to such addresses).
bool endpoint_is_loopback(std::string_view endpoint);
// Whether the answer to this request is to be lost; true at most once per process.
bool should_inject_response_loss(const Json& request);

// Tests only: also trusts the certificates in this PEM file for HTTPS (empty: none).
void trust_extra_ca_file_for_testing(std::string path);

}  // namespace brambleknot::control
