/*
 * Exercises ControlSession and its helpers against a scripted local server (Standin). The tests
 * cover error texts and kinds, endpoint parsing and the loopback rule, transport choice, TCP line
 * framing and HTTP answers, the 1048576-byte frame limit in both directions, time-outs against
 * coordinators that trickle or stall, TLS trust, a missing HTTP client library, and the
 * response-loss hook. Exchange tests script one answer step per operation, send one envelope per
 * row, then read the server's records to prove which requests arrived, and that each arrived only
 * once. Tests that change process-wide state run in forked children, so the parent test process
 * keeps its own.
 */
#include "control/control_session.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "control/curl_library.hpp"
#include "control/endpoint.hpp"
#include "core/wire.hpp"
#include "support/standin.hpp"

namespace brambleknot::control {
namespace {

using Kind = ControlTransportError::Kind;
using testing::Standin;
using testing::StandinOptions;

// Only "type" is set in the payload; the scripted server picks its answer step by that operation
// name.
Json envelope(std::string_view operation) {
    Json payload = Json::object();
    payload["type"] = std::string(operation);
    return core::coordinator_wire_request("test-1", std::move(payload));
}

// An envelope whose compact text is exactly `size` bytes.
Json envelope_of_size(std::string_view operation, std::size_t size) {
    // The envelope is measured with an empty pad first, so the pad adds exactly the missing bytes.
    // If that base compacts to 80 bytes, a size of 100 gives 20 x's. Callers pass sizes no smaller
    // than the base.
    Json request = envelope(operation);
    request["payload"]["pad"] = "";
    const std::size_t base = to_compact(request).size();
    request["payload"]["pad"] = std::string(size - base, 'x');
    return request;
}

// The compact text of {"pad": "x...", "type": "ok"}, exactly `size` bytes long.
std::string answer_of_size(std::size_t size) {
    Json answer = {{"pad", ""}, {"type", "ok"}};
    // An x needs no escaping, so each one adds exactly one byte to the compact text; the pad is
    // sized against the text with an empty pad.
    answer["pad"] = std::string(size - to_compact(answer).size(), 'x');
    return to_compact(answer);
}

// A loopback port that refuses connections: bound, never listening, kept for the test.
class RefusingPort {
public:
    // Binding to port 0 lets the OS pick a free loopback port, which getsockname reads back. Since
    // listen is never called, connects to it are refused.
    RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    // The socket stays bound until destruction, so no other process can take the port and answer
    // while the test runs.
    ~RefusingPort() { ::close(fd_); }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    int fd_;
    std::uint16_t port_ = 0;
};

// Runs `body` in a forked child (a fresh copy of the process-wide hook flag); its exit status.
int in_child(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    // _exit skips the exit handlers inherited from the parent's test framework. The body's return
    // value becomes the exit status, of which only the low 8 bits survive.
    if (pid == 0) ::_exit(body());
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal yields -1, which no caller expects, so a crash fails the
    // comparison.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Stand-in options with these per-operation answer steps.
StandinOptions scripted(Json operations) {
    StandinOptions options;
    options.script = {{"operations", std::move(operations)}};
    return options;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    // The search resumes after the inserted text, so a replacement that contains `from` is not
    // replaced again. For example, "{port}" becomes "8080" twice in "a{port}b{port}".
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Each row pins all four renderings of one error kind. Only Io and Json carry a source, which
// one_line appends after ": ", hence the doubled text in those rows.
TEST(ControlTransportErrorTest, TextsDebugFormsAndChains) {
    struct Row {
        ControlTransportError error;
        std::string text;
        std::string debug;
        std::string one_line;
    };
    const std::vector<Row> rows = {
        {ControlTransportError::invalid_endpoint("http:"), "invalid coordinator endpoint: http:",
         R"(InvalidEndpoint("http:"))", "invalid coordinator endpoint: http:"},
        {ControlTransportError::insecure_remote("http://10.1.2.3:8080"),
         "insecure remote coordinator endpoint is forbidden: http://10.1.2.3:8080",
         R"(InsecureRemote("http://10.1.2.3:8080"))",
         "insecure remote coordinator endpoint is forbidden: http://10.1.2.3:8080"},
        {ControlTransportError::io("reset \"now\""), "coordinator transport I/O failed: reset \"now\"",
         R"(Io("reset \"now\""))", "coordinator transport I/O failed: reset \"now\": reset \"now\""},
        {ControlTransportError::json("bad\n"), "coordinator transport JSON failed: bad\n", R"(Json("bad\n"))",
         "coordinator transport JSON failed: bad\n: bad\n"},
        {ControlTransportError::http("coordinator returned HTTP 204 No Content"),
         "coordinator HTTP request failed: coordinator returned HTTP 204 No Content",
         R"(Http("coordinator returned HTTP 204 No Content"))",
         "coordinator HTTP request failed: coordinator returned HTTP 204 No Content"},
        {ControlTransportError::frame_too_large(), "coordinator control frame exceeds 1048576 bytes", "FrameTooLarge",
         "coordinator control frame exceeds 1048576 bytes"},
        {ControlTransportError::closed(), "coordinator closed the local control session without a response", "Closed",
         "coordinator closed the local control session without a response"},
        {ControlTransportError::unavailable_in_wasm(),
         "coordinator network transport is unavailable inside a Wasm guest", "UnavailableInWasm",
         "coordinator network transport is unavailable inside a Wasm guest"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.error.to_string(), row.text);
        EXPECT_EQ(row.error.debug_string(), row.debug);
        // to_error must keep the transport text as its message, since runtime callers only ever
        // see the converted Error.
        const Error error = row.error.to_error();
        EXPECT_EQ(error.message(), row.text);
        EXPECT_EQ(error.one_line(), row.one_line);
        // The cause count must be exactly one for Io and Json and zero otherwise; the row's debug
        // form names the failing kind.
        const bool has_source = row.error.kind() == Kind::Io || row.error.kind() == Kind::Json;
        EXPECT_EQ(error.causes().size(), has_source ? 1u : 0u) << row.debug;
    }
}

// The rows trace the normalisation. Surrounding ASCII and Unicode whitespace is trimmed and
// trailing slashes are dropped. A trailing /api/v1/control or /api/v1/login is replaced by the
// path, while any other path is kept as a base. An uppercase scheme, an address without a scheme,
// or a path that is empty or lacks its leading slash is an invalid endpoint.
TEST(EndpointTest, ApiUrl) {
    struct Row {
        std::string endpoint;
        std::string path;
        std::string expected;  // the URL, or the error text
    };
    const std::vector<Row> rows = {
        {"https://10.0.0.7/", "/api/v1/control", "https://10.0.0.7/api/v1/control"},
        {"https://10.0.0.7/api/v1/login", "/api/v1/control", "https://10.0.0.7/api/v1/control"},
        {"http://127.0.0.1:8080/api/v1/control/", "/api/v1/control", "http://127.0.0.1:8080/api/v1/control"},
        {" \t\u00a0http://localhost:9000//\u2003\n", "/api/v1/control", "http://localhost:9000/api/v1/control"},
        {"https://h/base", "/api/v1/control", "https://h/base/api/v1/control"},
        {"https://h/api/v1/control", "/other", "https://h/other"},
        {"https://h/api/v1/login", "/other", "https://h/other"},
        {"https://h/api/v1/login/api/v1/control", "/api/v1/control", "https://h/api/v1/login/api/v1/control"},
        {"http://", "/api/v1/control", "invalid coordinator endpoint: http:"},
        {"  / ", "/api/v1/control", "invalid coordinator endpoint: "},
        {"127.0.0.1:7000", "/api/v1/control", "invalid coordinator endpoint: 127.0.0.1:7000"},
        {"HTTP://h", "/api/v1/control", "invalid coordinator endpoint: HTTP://h"},
        {"https://h", "api", "invalid coordinator endpoint: api"},
        {"https://h", "", "invalid coordinator endpoint: "},
    };
    for (const auto& row : rows) {
        auto url = endpoint_api_url(row.endpoint, row.path);
        // The URL or the error text is compared as one string, so the single expected column
        // covers both outcomes.
        EXPECT_EQ(url ? *url : url.error().to_string(), row.expected) << row.endpoint;
        if (!url) {
            // Every failure here must be InvalidEndpoint; no other kind may come from URL
            // building.
            EXPECT_EQ(url.error().kind(), Kind::InvalidEndpoint);
        }
    }
}

TEST(EndpointTest, Loopback) {
    // Only literals, "localhost" and numeric forms: nothing here makes a name lookup.
    const std::vector<std::pair<std::string, bool>> rows = {
        {"127.0.0.1:7000", true},
        {"127.255.1.2:1", true},
        {"localhost:7000", true},
        {"LocalHost:7000", true},
        {"localhost", true},
        {"[::1]:7000", true},
        {"brambleknot+tcp://127.0.0.1:7000", true},
        {"  http://localhost/x ", true},
        {"https://[::1]/api", true},
        {"127.0.0.1", true},
        {"127.1:80", true},
        {"10.1.2.3:7000", false},
        {"128.0.0.1:80", false},
        {"[::ffff:127.0.0.1]:7000", false},
        {"[::2]:7000", false},
        {"10.1:80", false},
        {"", false},
        {"ftp://127.0.0.1", false},
        {"HTTP://127.0.0.1:80", false},
    };
    for (const auto& [endpoint, expected] : rows) EXPECT_EQ(endpoint_is_loopback(endpoint), expected) << endpoint;
}

TEST(ControlSessionTest, ConnectChoosesTransportAndRefusesRemotePlainText) {
    // One "ping" step serves every row that makes a round trip; rows that must fail at connect
    // never reach the server.
    Standin standin(scripted({{"ping", {{"answer", {{"type", "pong"}}}}}}));
    ASSERT_TRUE(standin.ok()) << standin.error();
    const std::string port = std::to_string(standin.port());
    struct Row {
        std::string endpoint;
        // "tcp" (with a round trip), "tcp or io", "http <url>", "http+ <url>" (with a round
        // trip), or the error text.
        std::string expected;
    };
    const std::vector<Row> rows = {
        {"127.0.0.1:{port}", "tcp"},
        {"localhost:{port}", "tcp"},
        {"LOCALHOST:{port}", "tcp"},
        {" brambleknot+tcp://127.0.0.1:{port} ", "tcp"},
        {"[::1]:{port}", "tcp or io"},
        {"  http://localhost:{port}/ ", "http+ http://localhost:{port}/api/v1/control"},
        {"http://127.0.0.1:{port}/api/v1/login", "http+ http://127.0.0.1:{port}/api/v1/control"},
        {"https://10.1.2.3:8080", "http https://10.1.2.3:8080/api/v1/control"},
        {"http://10.1.2.3:8080", "insecure remote coordinator endpoint is forbidden: http://10.1.2.3:8080"},
        {"10.1.2.3:7000", "insecure remote coordinator endpoint is forbidden: 10.1.2.3:7000"},
        {"brambleknot+tcp://10.1.2.3:7000",
         "insecure remote coordinator endpoint is forbidden: brambleknot+tcp://10.1.2.3:7000"},
        {"", "insecure remote coordinator endpoint is forbidden: "},
        {"ftp://127.0.0.1", "insecure remote coordinator endpoint is forbidden: ftp://127.0.0.1"},
        {"HTTP://127.0.0.1:80", "insecure remote coordinator endpoint is forbidden: HTTP://127.0.0.1:80"},
        // The client would read "localhost:1" as a user name and connect to 10.1.2.3.
        {"http://localhost:1@10.1.2.3/",
         "insecure remote coordinator endpoint is forbidden: http://localhost:1@10.1.2.3/"},
        {"http://", "invalid coordinator endpoint: http:"},
        {"127.0.0.1", "coordinator transport I/O failed: invalid socket address"},
        {"127.0.0.1:99999", "coordinator transport I/O failed: invalid port value"},
    };
    for (const auto& row : rows) {
        // The server's port is known only at run time, so it is put into both the endpoint and the
        // expected text.
        const std::string endpoint = replace_all(row.endpoint, "{port}", port);
        const std::string expected = replace_all(row.expected, "{port}", port);
        auto session = ControlSession::connect(endpoint);
        // [::1] may be unusable where IPv6 is off, so an Io failure is accepted there instead of a
        // round trip.
        if (expected == "tcp or io" && !session) {
            EXPECT_EQ(session.error().kind(), Kind::Io) << endpoint;
            continue;
        }
        if (expected.starts_with("tcp")) {
            ASSERT_TRUE(session) << endpoint << ": " << session.error().to_string();
            EXPECT_FALSE(session->is_http());
            auto answer = session->request(envelope("ping"));
            ASSERT_TRUE(answer) << endpoint << ": " << answer.error().to_string();
            EXPECT_EQ(*answer, Json({{"type", "pong"}}));
        } else if (expected.starts_with("http")) {
            ASSERT_TRUE(session) << endpoint << ": " << session.error().to_string();
            EXPECT_TRUE(session->is_http());
            // The text after the first space of the expectation is the control URL that the
            // session must have derived.
            EXPECT_EQ(session->url(), expected.substr(expected.find(' ') + 1));
            if (expected.starts_with("http+")) {
                auto answer = session->request(envelope("ping"));
                ASSERT_TRUE(answer) << endpoint << ": " << answer.error().to_string();
                EXPECT_EQ(*answer, Json({{"type", "pong"}}));
            }
        } else {
            // Connect must fail for every other row, with exactly the expected text.
            ASSERT_FALSE(session) << endpoint;
            EXPECT_EQ(session.error().to_string(), expected);
        }
    }
    // Only the round trips above ever reached the stand-in.
    EXPECT_EQ(standin.records().size(), 6u);
}

// The first constructor expects an answer, the second an error of a kind and text. `answer` is
// empty exactly when an error is expected.
struct ExchangeRow {
    ExchangeRow(std::string operation, Json step, Json answer)
        : operation(std::move(operation)), step(std::move(step)), answer(std::move(answer)) {}
    ExchangeRow(std::string operation, Json step, Kind kind, std::string text, bool prefix_only = false)
        : operation(std::move(operation)), step(std::move(step)), kind(kind), text(std::move(text)),
          prefix_only(prefix_only) {}

    std::string operation;
    Json step;
    std::optional<Json> answer;  // the answer expected, or else the error below
    Kind kind = Kind::Closed;
    std::string text;  // exact error text; "{url}" stands for the control URL
    bool prefix_only = false;  // for texts that end in a library's own wording
};

// Every row shares one scripted server keyed by operation name, so operation names must be unique
// within a table. Each row opens its own session.
void run_exchanges(const std::vector<ExchangeRow>& rows, bool http) {
    Json operations = Json::object();
    for (const auto& row : rows) operations[row.operation] = row.step;
    Standin standin(scripted(operations));
    ASSERT_TRUE(standin.ok()) << standin.error();
    const std::string endpoint = (http ? "http://" : "") + standin.address();
    const std::string url = "http://" + standin.address() + "/api/v1/control";
    for (const auto& row : rows) {
        // Only the slow row waits on the I/O time-out; the others keep the normal one.
        const auto io_timeout = row.operation == "slow" ? std::chrono::milliseconds(300) : kIoTimeout;
        auto session = ControlSession::connect_with_timeouts(endpoint, kConnectTimeout, io_timeout);
        ASSERT_TRUE(session) << session.error().to_string();
        auto answer = session->request(envelope(row.operation));
        if (row.answer) {
            ASSERT_TRUE(answer) << row.operation << ": " << answer.error().to_string();
            EXPECT_EQ(*answer, *row.answer) << row.operation;
            continue;
        }
        ASSERT_FALSE(answer) << row.operation;
        EXPECT_EQ(answer.error().kind(), row.kind) << row.operation << ": " << answer.error().to_string();
        const std::string text = replace_all(row.text, "{url}", url);
        // Rows marked prefix_only end in a parser's or library's wording, so only their fixed
        // start is compared.
        if (row.prefix_only) {
            EXPECT_TRUE(answer.error().to_string().starts_with(text)) << answer.error().to_string();
        } else {
            EXPECT_EQ(answer.error().to_string(), text) << row.operation;
        }
    }
    // Every row's request arrived exactly once: nothing was retried or redirected.
    std::vector<std::string> seen;
    // The comparison keeps order. Rows are sent one after another, so the records must list each
    // operation exactly once, in table order.
    for (const auto& record : standin.records()) seen.push_back(record.value("operation", ""));
    std::vector<std::string> sent;
    for (const auto& row : rows) sent.push_back(row.operation);
    EXPECT_EQ(seen, sent);
}

// TCP frames are lines that end in a newline, and the newline counts toward the limit. kFrameLimit
// - 1 bytes plus the newline fit. kFrameLimit bytes before a newline are too many, yet kFrameLimit
// bytes ended by closing the stream are accepted. Only the first line is read, and a close before
// any byte is Closed.
TEST(ControlSessionTest, TcpExchanges) {
    const std::string largest = answer_of_size(kFrameLimit - 1);
    const std::string over = answer_of_size(kFrameLimit);
    const std::vector<ExchangeRow> rows = {
        {"ok", {{"answer", {{"type", "ok"}}}}, Json{{"type", "ok"}}},
        {"error_answer", {{"error", "boom"}}, Json{{"message", "boom"}, {"type", "error"}}},
        {"close", {{"close", true}}, Kind::Closed,
         "coordinator closed the local control session without a response"},
        {"partial", {{"raw", "{\"type\":\"o"}}, Kind::Json, "coordinator transport JSON failed: ", true},
        {"no_newline", {{"raw", "{\"type\":\"ok\"}"}}, Json{{"type", "ok"}}},
        {"garbage", {{"raw", "garbage\n"}}, Kind::Json, "coordinator transport JSON failed: ", true},
        {"byte_order_mark", {{"raw", "\xEF\xBB\xBF{\"type\":\"ok\"}\n"}}, Kind::Json,
         "coordinator transport JSON failed: ", true},
        {"empty_line", {{"raw", "\n"}}, Kind::Json, "coordinator transport JSON failed: ", true},
        {"two_lines", {{"raw", "{\"a\":1}\n{\"b\":2}\n"}}, Json{{"a", 1}}},
        {"largest_line", {{"raw", largest + "\n"}}, parse_json(largest).value()},
        {"over_line", {{"raw", over + "\n"}}, Kind::FrameTooLarge,
         "coordinator control frame exceeds 1048576 bytes"},
        {"limit_without_newline", {{"raw", over}}, parse_json(over).value()},
        {"huge_line", {{"raw", "x"}, {"repeat", 2 * kFrameLimit}}, Kind::FrameTooLarge,
         "coordinator control frame exceeds 1048576 bytes"},
        {"slow", {{"delay_ms", 5000}, {"answer", {{"type", "late"}}}}, Kind::Io,
         "coordinator transport I/O failed: Resource temporarily unavailable (os error 11)"},
    };
    run_exchanges(rows, false);
}

// HTTP bodies need no newline, so the limit applies to the body itself: kFrameLimit bytes pass and
// one more fails. Any status other than 200 is an Http error. 204, 202 and 302 are reported by
// status line and reason, without following the redirect; 500 and 404 are reported with the
// client's status-code text.
TEST(ControlSessionTest, HttpExchanges) {
    const std::string largest = answer_of_size(kFrameLimit);
    const std::string over = answer_of_size(kFrameLimit + 1);
    const std::vector<ExchangeRow> rows = {
        {"ok", {{"answer", {{"type", "ok"}}}}, Json{{"type", "ok"}}},
        {"no_content", {{"status", 204}, {"raw", ""}}, Kind::Http,
         "coordinator HTTP request failed: coordinator returned HTTP 204 No Content"},
        {"own_reason", {{"status", 202}, {"reason", "Taken In"}, {"answer", Json::object()}}, Kind::Http,
         "coordinator HTTP request failed: coordinator returned HTTP 202 Taken In"},
        {"redirect", {{"status", 302}, {"headers", {{"Location", "/api/v1/control"}}}, {"raw", ""}}, Kind::Http,
         "coordinator HTTP request failed: coordinator returned HTTP 302 Found"},
        {"server_error", {{"status", 500}, {"answer", {{"type", "error"}}}}, Kind::Http,
         "coordinator HTTP request failed: {url}: status code 500"},
        {"not_found", {{"status", 404}, {"raw", "x"}}, Kind::Http,
         "coordinator HTTP request failed: {url}: status code 404"},
        {"empty_body", {{"raw", ""}}, Kind::Json, "coordinator transport JSON failed: ", true},
        {"not_json", {{"raw", "<html>"}}, Kind::Json, "coordinator transport JSON failed: ", true},
        {"byte_order_mark", {{"raw", "\xEF\xBB\xBF{\"type\":\"ok\"}"}}, Kind::Json,
         "coordinator transport JSON failed: ", true},
        {"largest_body", {{"raw", largest}}, parse_json(largest).value()},
        {"over_body", {{"raw", over}}, Kind::FrameTooLarge,
         "coordinator control frame exceeds 1048576 bytes"},
        {"close", {{"close", true}}, Kind::Http, "coordinator HTTP request failed: {url}: ", true},
        // A failure while reading the body of a 200 answer is an I/O failure, not an HTTP one.
        {"cut_short", {{"raw", "{\"type\""}, {"content_length", 100}}, Kind::Io,
         "coordinator transport I/O failed: ", true},
        {"slow", {{"delay_ms", 5000}, {"answer", {{"type", "late"}}}}, Kind::Http,
         "coordinator HTTP request failed: {url}: the answer was not received in full within 300 ms"},
    };
    run_exchanges(rows, true);
}

// Both transports refuse an oversize request before sending any of it, and accept one of exactly
// kFrameLimit bytes.
TEST(ControlSessionTest, RequestFrameLimitBothTransports) {
    Standin standin(scripted({{"*", {{"answer", {{"type", "ok"}}}}}}));
    ASSERT_TRUE(standin.ok()) << standin.error();
    for (const std::string scheme : {"", "http://"}) {
        auto session = ControlSession::connect(scheme + standin.address());
        ASSERT_TRUE(session) << session.error().to_string();
        auto too_large = session->request(envelope_of_size("over", kFrameLimit + 1));
        ASSERT_FALSE(too_large);
        EXPECT_EQ(too_large.error().to_string(), "coordinator control frame exceeds 1048576 bytes");
        auto largest = session->request(envelope_of_size("largest", kFrameLimit));
        ASSERT_TRUE(largest) << largest.error().to_string();
        EXPECT_EQ(*largest, Json({{"type", "ok"}}));
    }
    const auto records = standin.records();
    // One record per transport, TCP first, shows that the 1048576-byte requests arrived whole on
    // both.
    ASSERT_EQ(records.size(), 2u);  // nothing of the oversize requests was sent
    for (const auto& record : records) {
        EXPECT_EQ(record["operation"], "largest");
        EXPECT_EQ(record["bytes"], kFrameLimit);
    }
    EXPECT_EQ(records[0]["transport"], "tcp");
    EXPECT_EQ(records[1]["transport"], "http");
}

TEST(ControlSessionTest, HttpRequestShapeIgnoresProxyVariables) {
    // The proxy variables point at the refusing port, so a session that honoured them would fail
    // instead of reaching the server.
    RefusingPort proxy;
    Standin standin(scripted({{"*", {{"answer", {{"type", "ok"}}}}}}));
    ASSERT_TRUE(standin.ok()) << standin.error();
    ::setenv("http_proxy", ("http://" + proxy.address()).c_str(), 1);
    ::setenv("HTTP_PROXY", ("http://" + proxy.address()).c_str(), 1);
    ::setenv("ALL_PROXY", ("http://" + proxy.address()).c_str(), 1);
    auto session = ControlSession::connect("http://" + standin.address());
    ASSERT_TRUE(session);
    // The largest request: an HTTP client may otherwise wait for "100 Continue" before sending it.
    auto answer = session->request(envelope_of_size("big", kFrameLimit));
    ::unsetenv("http_proxy");
    ::unsetenv("HTTP_PROXY");
    ::unsetenv("ALL_PROXY");
    ASSERT_TRUE(answer) << answer.error().to_string();
    const auto records = standin.records();
    ASSERT_EQ(records.size(), 1u);
    const Json& http = records[0]["http"];
    EXPECT_EQ(http["method"], "POST");
    EXPECT_EQ(http["path"], "/api/v1/control");
    EXPECT_EQ(http["headers"]["content-type"], "application/json");
    EXPECT_EQ(http["headers"]["accept"], "application/json");
    EXPECT_EQ(http["headers"]["content-length"], std::to_string(kFrameLimit));
    // No Expect header may be sent, and content-length must match the full body of kFrameLimit
    // bytes.
    EXPECT_FALSE(http["headers"].contains("expect"));
}

TEST(ControlSessionTest, RefusedConnections) {
    RefusingPort port;
    // TCP connects eagerly, so a refusal surfaces from connect itself with the errno text. The Io
    // error repeats that text as its source in one_line.
    auto tcp = ControlSession::connect(port.address());
    ASSERT_FALSE(tcp);
    EXPECT_EQ(tcp.error().to_string(), "coordinator transport I/O failed: Connection refused (os error 111)");
    EXPECT_EQ(tcp.error().to_error().one_line(),
              "coordinator transport I/O failed: Connection refused (os error 111): Connection refused (os error 111)");

    // HTTP connects lazily: the refusal comes with the request.
    auto http = ControlSession::connect("http://" + port.address());
    ASSERT_TRUE(http);
    auto answer = http->request(envelope("ping"));
    ASSERT_FALSE(answer);
    // The lazy HTTP refusal is an Http error naming the control URL, not an Io one.
    EXPECT_EQ(answer.error().kind(), Kind::Http);
    EXPECT_TRUE(answer.error().to_string().starts_with("coordinator HTTP request failed: http://" + port.address() +
                                                       "/api/v1/control: "))
        << answer.error().to_string();
}

// A TCP session keeps unread bytes buffered. The second line of the first answer answers the
// second request, and only the third request gets the server's own answer for "second".
TEST(ControlSessionTest, BytesAfterTheFirstLineStayForTheNextExchange) {
    Standin standin(scripted({{"first", {{"raw", "{\"n\":1}\n{\"n\":2}\n"}, {"keep_open", true}}},
                              {"second", {{"answer", {{"n", 3}}}}}}));
    ASSERT_TRUE(standin.ok()) << standin.error();
    auto session = ControlSession::connect(standin.address());
    ASSERT_TRUE(session);
    EXPECT_EQ(session->request(envelope("first")).value(), Json({{"n", 1}}));
    EXPECT_EQ(session->request(envelope("second")).value(), Json({{"n", 2}}));
    EXPECT_EQ(session->request(envelope("second")).value(), Json({{"n", 3}}));
}

// 8 threads each open 5 sessions, alternating TCP and HTTP by thread parity. They must produce 40
// answers and 40 records, so no request is lost when sessions run concurrently.
TEST(ControlSessionTest, ManySessionsAtOnce) {
    Standin standin(scripted({{"*", {{"answer", {{"type", "ok"}}}}}}));
    ASSERT_TRUE(standin.ok()) << standin.error();
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            const std::string endpoint = (i % 2 == 0 ? "" : "http://") + standin.address();
            for (int n = 0; n < 5; ++n) {
                auto session = ControlSession::connect(endpoint);
                if (session && session->request(envelope("many")).has_value()) ++answered;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(answered.load(), 40);
    EXPECT_EQ(standin.records().size(), 40u);
}

TEST(ControlSessionTest, HttpsVerifiesTheServerAndTestsCanTrustACertificate) {
    testing::TempDir folder;
    auto certificate = testing::make_test_certificate(folder.path());
    ASSERT_TRUE(certificate) << "openssl could not make a certificate";
    StandinOptions options = scripted({{"*", {{"answer", {{"type", "ok"}}}}}});
    options.tls = certificate;
    Standin standin(std::move(options));
    ASSERT_TRUE(standin.ok()) << standin.error();
    const std::string endpoint = "https://" + standin.address();

    // Without trust, the TLS handshake fails before any request is recorded, and the error text
    // must mention the certificate.
    auto untrusted = ControlSession::connect(endpoint);
    ASSERT_TRUE(untrusted);
    auto refused = untrusted->request(envelope("secure"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), Kind::Http);
    EXPECT_TRUE(refused.error().to_string().starts_with("coordinator HTTP request failed: " + endpoint +
                                                        "/api/v1/control: "))
        << refused.error().to_string();
    EXPECT_NE(refused.error().to_string().find("certificate"), std::string::npos) << refused.error().to_string();
    EXPECT_TRUE(standin.records().empty());

    // Trust applies when a session is connected: it is reset to empty before the request is sent,
    // and that request still succeeds.
    trust_extra_ca_file_for_testing(certificate->certificate.string());
    auto trusted = ControlSession::connect(endpoint);
    trust_extra_ca_file_for_testing("");
    ASSERT_TRUE(trusted);
    auto answer = trusted->request(envelope("secure"));
    ASSERT_TRUE(answer) << answer.error().to_string();
    EXPECT_EQ(*answer, Json({{"type", "ok"}}));
    const auto records = standin.records();
    ASSERT_EQ(records.size(), 1u);
    // The record confirms that the one accepted request came over TLS.
    EXPECT_EQ(records[0]["transport"], "https");
}

// use_curl_library_for_testing changes which library file is loaded. A missing file, or a library
// without curl_global_init, makes every HTTP(S) connect an Io error that carries the loader's
// reason. Endpoint rules and TCP keep working, and an empty name restores HTTP.
TEST(ControlSessionTest, WithoutTheHttpClientLibraryHttpFailsAndTheRestStands) {
    Standin standin(scripted({{"*", {{"answer", {{"type", "ok"}}}}}}));
    ASSERT_TRUE(standin.ok()) << standin.error();
    struct Row {
        std::string file;
        std::string reason_end;  // how the loader's reason ends
    };
    const std::vector<Row> rows = {
        {"libbrambleknot-absent.so.0",
         "libbrambleknot-absent.so.0: cannot open shared object file: No such file or directory"},
        {"libm.so.6", "libm.so.6: undefined symbol: curl_global_init"},
    };
    for (const auto& row : rows) {
        use_curl_library_for_testing(row.file);
        const std::string prefix =
            "coordinator transport I/O failed: cannot load the HTTP client library " + row.file + ": ";
        // Every HTTP(S) session fails the same way, the first and every later one.
        const std::vector<std::string> endpoints = {"https://" + standin.address(), "http://" + standin.address(),
                                                    "http://localhost:1"};
        for (const auto& endpoint : endpoints) {
            auto session = ControlSession::connect(endpoint);
            ASSERT_FALSE(session) << endpoint;
            EXPECT_EQ(session.error().kind(), Kind::Io);
            EXPECT_TRUE(session.error().to_string().starts_with(prefix)) << session.error().to_string();
            EXPECT_TRUE(session.error().to_string().ends_with(row.reason_end)) << session.error().to_string();
        }
        // The endpoint rules and the TCP transport do not need the library.
        EXPECT_EQ(ControlSession::connect("http://10.1.2.3:8080").error().kind(), Kind::InsecureRemote);
        EXPECT_EQ(ControlSession::connect("http://").error().kind(), Kind::InvalidEndpoint);
        auto tcp = ControlSession::connect(standin.address());
        ASSERT_TRUE(tcp);
        EXPECT_EQ(tcp->request(envelope("tcp")).value(), Json({{"type", "ok"}}));
    }

    use_curl_library_for_testing("");
    auto http = ControlSession::connect("http://" + standin.address());
    ASSERT_TRUE(http) << http.error().to_string();
    EXPECT_EQ(http->request(envelope("http")).value(), Json({{"type", "ok"}}));
    // Two TCP requests from the rows plus the final HTTP one make three records.
    EXPECT_EQ(standin.records().size(), 3u);
}

// ---------------------------------------------------------------- hostile coordinators

// Runs `body` in a forked child inside a network of its own whose connections buffer only a few
// KiB each way: the machine's loopback buffers take megabytes, more than the largest request, so
// only there does a coordinator that reads slowly hold up the writer. The child's JSON result, or
// {"unavailable": reason} when no such network can be made here.
Json in_small_buffer_network(const std::function<Json()>& body) {
    int result_pipe[2];
    // The pipe carries the child's JSON result back to the parent; its other end is closed on each
    // side after the fork.
    if (::pipe2(result_pipe, O_CLOEXEC) != 0) return {{"unavailable", "pipe failed"}};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(result_pipe[0]);
        // report writes the result and exits at once, so each failed setup step ends the child
        // with its own reason.
        auto report = [&](const Json& result) {
            const std::string text = to_compact(result);
            (void)!::write(result_pipe[1], text.data(), text.size());
            ::_exit(0);
        };
        // A new network namespace gives the child its own loopback and its own TCP buffer
        // settings, leaving the machine's untouched. Creating one needs privileges that may be
        // missing, which gives the "unavailable" result.
        if (::unshare(CLONE_NEWNET) != 0) report({{"unavailable", "no network namespace: " + os_error_text(errno)}});
        const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq loopback{};
        std::strncpy(loopback.ifr_name, "lo", IFNAMSIZ - 1);
        // The loopback of a fresh namespace starts down; its interface flags are read and then
        // written back with IFF_UP set.
        if (::ioctl(probe, SIOCGIFFLAGS, &loopback) != 0) report({{"unavailable", "no loopback interface"}});
        loopback.ifr_flags = static_cast<short>(loopback.ifr_flags | IFF_UP);
        if (::ioctl(probe, SIOCSIFFLAGS, &loopback) != 0) report({{"unavailable", "the loopback stays down"}});
        ::close(probe);
        // Setting min, default and max to 4096 in both directions caps each socket's buffers at a
        // few KiB, far below a kFrameLimit request.
        for (const char* setting : {"/proc/sys/net/ipv4/tcp_wmem", "/proc/sys/net/ipv4/tcp_rmem"}) {
            if (!testing::write_file(setting, "4096 4096 4096")) {
                report({{"unavailable", std::string("cannot set ") + setting}});
            }
        }
        report(body());
    }
    ::close(result_pipe[1]);
    std::string text;
    char chunk[4096];
    // Reading runs until EOF, which comes once the child has exited and closed its end. EINTR is
    // retried; any other error stops reading.
    for (ssize_t count; (count = ::read(result_pipe[0], chunk, sizeof chunk)) != 0;) {
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) break;
        text.append(chunk, static_cast<std::size_t>(count));
    }
    ::close(result_pipe[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    auto result = parse_json(text);
    // A child that died without writing, or wrote text that is not JSON, yields {"crashed": text}.
    return result ? *result : Json{{"crashed", text}};
}

struct HostileRow {
    std::string name;
    std::string scheme;  // "", "http://" or "https://"
    Json script;         // the stand-in's; each row's one request is named "hostile"
    std::string tail;    // what follows the stand-in's address in the endpoint
    bool large_request;  // the largest request, in a network of small buffers
    Kind kind;
    std::string text;  // "{url}" stands for the control URL
    bool sent;         // whether the whole request reached the stand-in
};

// Every hostile exchange must end near this I/O time-out; the rows' expected texts quote it as 300
// ms.
constexpr auto kHostileIoTimeout = std::chrono::milliseconds(300);

// One request of the row against a fresh stand-in: the error's kind and text (or the answer),
// how long the exchange took and how many whole requests the stand-in saw.
Json play_hostile(const HostileRow& row, const std::optional<testing::TestCertificate>& certificate) {
    StandinOptions options;
    options.script = row.script;
    if (row.scheme == "https://") options.tls = certificate;
    Standin standin(std::move(options));
    if (!standin.ok()) return {{"setup", standin.error()}};
    const std::string endpoint = row.scheme + standin.address() + row.tail;
    // Trust is set only around connect, where it takes effect, and cleared before the request is
    // sent.
    if (row.scheme == "https://") trust_extra_ca_file_for_testing(certificate->certificate.string());
    auto session = ControlSession::connect_with_timeouts(endpoint, kConnectTimeout, kHostileIoTimeout);
    trust_extra_ca_file_for_testing("");
    // The URL is recorded so that "{url}" in the expected text becomes the session's own control
    // URL; it is empty when connect failed.
    Json outcome = {{"url", session ? session->url() : ""}};
    // Timing starts after connect, so elapsed_ms measures only the request.
    const auto start = Clock::now();
    // A connect failure is passed through as the answer, so connect-time errors such as the NUL
    // over TCP are checked by the same code.
    ControlResult<Json> answer = session ? session->request(row.large_request ? envelope_of_size("hostile", kFrameLimit)
                                                                              : envelope("hostile"))
                                         : std::unexpected(session.error());
    outcome["elapsed_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    if (answer) {
        outcome["answer"] = *answer;
    } else {
        // The kind is stored as an int so that the outcome can travel as JSON through the child's
        // pipe.
        outcome["kind"] = static_cast<int>(answer.error().kind());
        outcome["text"] = answer.error().to_string();
    }
    // Only the requests that reached the stand-in whole: one that a time-out cut short is recorded
    // too, as text that is not JSON, once the stand-in has read up to its end.
    const std::vector<Json> records = standin.records();
    outcome["records"] = std::ranges::count_if(records, [](const Json& record) { return record["problem"].is_null(); });
    return outcome;
}

TEST(ControlSessionTest, HostileCoordinators) {
    testing::TempDir folder;
    const auto certificate = testing::make_test_certificate(folder.path());
    ASSERT_TRUE(certificate) << "openssl could not make a certificate";
    // A script whose every request takes this step.
    const auto every = [](Json step) { return Json{{"operations", {{"*", std::move(step)}}}}; };
    // An answer that takes 10 s when trickled at 50 ms a byte.
    const Json late = {{"type", "late"}, {"pad", std::string(180, 'x')}};
    const Json answered = every({{"answer", {{"type", "ok"}}}});
    const Json trickled = every({{"answer", late}, {"trickle_ms", 50}});
    // About 100 KiB/s: every read of the request moves on, the whole takes about 10 s.
    Json slow_reader = answered;
    slow_reader["intake"] = {{"bytes", 1024}, {"every_ms", 10}};
    // A complete 2-byte answer sent at 200 ms a byte. Each byte comes within the 300 ms time-out,
    // so only a bound on the whole answer, not on each read, stops it.
    const std::string trickled_head = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}";
    // Status line and one header with no blank line after them. The server stops inside the header
    // block, and a 200 and a 500 must give the same cut_inside error, not a status error.
    const std::string cut_200 = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
    const std::string cut_500 = "HTTP/1.1 500 Internal Server Error\r\nContent-Type: application/json\r\n";
    const std::string timed_out = "coordinator transport I/O failed: Resource temporarily unavailable (os error 11)";
    const std::string cut_inside = "coordinator HTTP request failed: {url}: the coordinator closed the connection "
                                   "inside the answer's header block";
    const std::string malformed = "coordinator HTTP request failed: {url}: URL using bad/illegal format or missing URL";
    using namespace std::string_literals;
    // Before the NUL the endpoint is complete: cut short there, the request would be answered.
    const std::string nul_tail = "/api/v1/control\0/elsewhere"s;
    // `sent` is false where no whole request reached the server: the slow-reader rows, whose large
    // request never finishes, and the rows whose URL or address is refused.
    const std::vector<HostileRow> rows = {
        {"trickled answer", "", trickled, "", false, Kind::Io, timed_out, true},
        {"trickled answer", "http://", trickled, "", false, Kind::Io,
         "coordinator transport I/O failed: the answer was not received in full within 300 ms", true},
        {"trickled head", "http://", every({{"raw_http", trickled_head}, {"trickle_ms", 200}}), "", false, Kind::Http,
         "coordinator HTTP request failed: {url}: the answer was not received in full within 300 ms", true},
        {"slow reader", "", slow_reader, "", true, Kind::Io, timed_out, false},
        {"slow reader", "http://", slow_reader, "", true, Kind::Http,
         "coordinator HTTP request failed: {url}: the request was not sent in full within 300 ms", false},
        {"head cut, 200", "http://", every({{"raw_http", cut_200}}), "", false, Kind::Http, cut_inside, true},
        {"head cut, 500", "http://", every({{"raw_http", cut_500}}), "", false, Kind::Http, cut_inside, true},
        // The client itself fails this one, on the announced body it never got.
        {"head cut after the length", "http://",
         every({{"raw_http", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 2\r\n"}}), "", false, Kind::Http,
         cut_inside, true},
        {"head cut, 200", "https://", every({{"raw_http", cut_200}}), "", false, Kind::Http, cut_inside, true},
        // A NUL is refused as an unparsable URL is.
        {"blank in the path", "http://", answered, "/a b", false, Kind::Http, malformed, false},
        {"NUL", "http://", answered, nul_tail, false, Kind::Http, malformed, false},
        {"NUL", "https://", answered, nul_tail, false, Kind::Http, malformed, false},
        {"NUL", "", answered, "\0/elsewhere"s, false, Kind::Io,
         "coordinator transport I/O failed: invalid socket address", false},
    };
    for (const auto& row : rows) {
        const std::string label = row.name + " over " + (row.scheme.empty() ? "tcp" : row.scheme);
        // Only the large-request rows run in the small-buffer namespace, where a slow reader
        // really blocks the writer.
        const Json outcome = row.large_request ? in_small_buffer_network([&] { return play_hostile(row, certificate); })
                                               : play_hostile(row, certificate);
        // An outcome without "kind" may be an answer, a setup failure, an unavailable namespace or
        // a crashed child; each one fails the row.
        if (!outcome.contains("kind")) {
            ADD_FAILURE() << label << " gave no error: " << outcome.dump();
            continue;
        }
        EXPECT_EQ(outcome["kind"], static_cast<int>(row.kind)) << label;
        EXPECT_EQ(outcome["text"], replace_all(row.text, "{url}", outcome["url"].get<std::string>())) << label;
        EXPECT_EQ(outcome["records"], row.sent ? 1 : 0) << label;
        // Bounded by the time-out, with room for the HTTP client's once-a-second idle checks.
        EXPECT_LT(outcome["elapsed_ms"].get<std::int64_t>(), 3000) << label;
    }
}

// The operation is taken from payload.request.type, else payload.type, else the top-level type.
// The first member present decides, it is matched case-sensitively, and only the first match in
// each process fires.
TEST(ResponseLossTest, ChoosesTheOperationAndFiresOncePerProcess) {
    struct Row {
        std::optional<std::string> variable;
        Json request;
        bool first;  // the second matching request is never lost
    };
    const std::vector<Row> rows = {
        {std::nullopt, {{"payload", {{"type", "start_process"}}}}, false},
        {"start_process", {{"payload", {{"type", "start_process"}}}}, true},
        {"start_process", {{"payload", {{"type", "authenticated"}, {"request", {{"type", "start_process"}}}}}}, true},
        {"start_process", {{"type", "start_process"}}, true},
        {"start_process", {{"payload", {{"type", "start_process"}, {"request", {{"kind", "x"}}}}}}, true},
        // The first member that exists decides, even when it is not a text.
        {"start_process", {{"payload", {{"type", "start_process"}, {"request", {{"type", 7}}}}}}, false},
        {"start_process", {{"payload", {{"type", "other"}}}, {"type", "start_process"}}, false},
        {"start_process", {{"payload", {{"type", "Start_Process"}}}}, false},
        {"\xff", {{"type", "\xff"}}, false},
    };
    for (const auto& row : rows) {
        // Each row runs in its own child, so the once-per-process flag starts fresh every time.
        const int status = in_child([&] {
            if (row.variable) ::setenv(kDropResponseVariable, row.variable->c_str(), 1);
            else ::unsetenv(kDropResponseVariable);
            const bool first = should_inject_response_loss(row.request);
            const bool second = should_inject_response_loss(row.request);
            // Bit 0 flags a wrong first result and bit 1 a second loss; status 0 means both checks
            // held.
            return (first == row.first ? 0 : 1) | (second ? 2 : 0);
        });
        EXPECT_EQ(status, 0) << to_compact(row.request);
    }

    // Two threads that match at once cannot both lose an answer.
    const int status = in_child([] {
        ::setenv(kDropResponseVariable, "start_process", 1);
        std::atomic<int> lost{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i) {
            threads.emplace_back([&] {
                if (should_inject_response_loss({{"type", "start_process"}})) ++lost;
            });
        }
        for (auto& thread : threads) thread.join();
        return lost.load();
    });
    // Exactly one of the 8 concurrent matches may fire.
    EXPECT_EQ(status, 1);
}

// The client sees Closed for the dropped answer and the real answer on a new session. The server
// records both requests for each scheme, 4 start_process records in all, so the lost request was
// still carried out.
TEST(ResponseLossTest, TheLostRequestIsCarriedOutAndTheNextAnswered) {
    Standin standin(scripted({{"*", {{"answer", {{"type", "ok"}}}}}}));
    ASSERT_TRUE(standin.ok()) << standin.error();
    for (const std::string scheme : {"", "http://"}) {
        const std::string endpoint = scheme + standin.address();
        const int status = in_child([&] {
            ::setenv(kDropResponseVariable, "start_process", 1);
            auto session = ControlSession::connect(endpoint);
            if (!session) return 10;
            auto lost = session->request(envelope("start_process"));
            // The dropped answer must look like a server that closed without responding, with
            // exactly the Closed text.
            if (lost || lost.error().to_string() != "coordinator closed the local control session without a response") {
                return 11;
            }
            auto again = ControlSession::connect(endpoint);
            if (!again) return 12;
            auto answered = again->request(envelope("start_process"));
            return answered && *answered == Json({{"type", "ok"}}) ? 0 : 13;
        });
        EXPECT_EQ(status, 0) << endpoint;
    }
    const auto records = standin.records();
    ASSERT_EQ(records.size(), 4u);
    for (const auto& record : records) EXPECT_EQ(record["operation"], "start_process");
}

}  // namespace
}  // namespace brambleknot::control
