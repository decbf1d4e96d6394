// The two channels of a control session, one per transport. Each opens its connection under
// the endpoint rules and performs one exchange at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/control_session.hpp"
#include "control/curl_library.hpp"
#include "control/endpoint.hpp"

namespace brambleknot::control {

struct ControlSession::TcpChannel {
    UniqueFd writer;
    UniqueFd reader;
    // Bounds the writing of a whole request, and then the reading of its whole answer.
    std::chrono::milliseconds io_timeout{0};
    std::unique_ptr<char[]> buffer = std::make_unique<char[]>(kTcpReadBufferSize);
    std::size_t begin = 0;
    std::size_t end = 0;
};

struct ControlSession::HttpChannel {
    struct AgentDeleter {
        const CurlApi* curl = nullptr;
        void operator()(CURL* agent) const { curl->easy_cleanup(agent); }
    };
    struct ListDeleter {
        const CurlApi* curl = nullptr;
        void operator()(curl_slist* list) const { curl->slist_free_all(list); }
    };

    // The part of an exchange that a time-out bounds, once the connection stands.
    enum class Phase : std::uint8_t { Connecting, Request, Answer };

    // What one exchange has seen so far; reset before each request.
    struct Exchange {
        std::string body;
        std::string reason;
        int status = 0;
        bool headers_done = false;
        bool lose = false;
        bool body_refused = false;
        bool too_large = false;
        curl_off_t request_size = 0;
        Phase phase = Phase::Connecting;
        Clock::time_point phase_start = Clock::now();
        // The phase whose time-out ended the exchange, if one did.
        std::optional<Phase> timed_out;
    };

    explicit HttpChannel(const CurlApi& loaded) : curl(&loaded), agent(nullptr, {curl}), headers(nullptr, {curl}),
                                                   pinned(nullptr, {curl}) {}

    const CurlApi* curl;
    std::unique_ptr<CURL, AgentDeleter> agent;
    std::unique_ptr<curl_slist, ListDeleter> headers;
    std::unique_ptr<curl_slist, ListDeleter> pinned;
    std::string url;
    std::chrono::milliseconds io_timeout{0};
    // HTTPS: the connection stands only once its TLS handshake is done.
    bool tls = false;
    // Plain HTTP only: the loopback addresses a connection may go to; nothing else is opened.
    bool guarded = false;
    std::vector<SocketAddress> allowed;
    Exchange exchange;
    char error_buffer[CURL_ERROR_SIZE] = {};
};

// Connects to a loopback "host:port" (after any "brambleknot+tcp://"); reads and writes time out.
ControlResult<ControlSession::TcpChannel> open_tcp(std::string_view trimmed, std::chrono::milliseconds io_timeout);
// Writes the request line and reads one answer line; `lose` drops the answer (the test hook).
ControlResult<Json> tcp_exchange(ControlSession::TcpChannel& channel, std::string body, bool lose);

// Prepares the HTTP(S) client for the control URL of the endpoint.
ControlResult<std::unique_ptr<ControlSession::HttpChannel>> open_http(std::string_view trimmed,
                                                                      std::chrono::milliseconds connect_timeout,
                                                                      std::chrono::milliseconds io_timeout);
// POSTs the body and reads the answer; `lose` drops the answer (the test hook).
ControlResult<Json> http_exchange(ControlSession::HttpChannel& channel, const std::string& body, bool lose);

// An answer's bytes as JSON, or the JSON error.
ControlResult<Json> parse_answer(std::string_view bytes);
// The extra CA file that tests add for HTTPS; empty when none.
std::string current_extra_ca_file();

}  // namespace brambleknot::control
