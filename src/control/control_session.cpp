#include "control/control_session.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include <curl/curl.h>

#include "core/debug.hpp"
#include "core/text.hpp"

namespace brambleknot::control {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kHttpsScheme = "https://";
constexpr std::string_view kHttpScheme = "http://";

bool ascii_iequals(std::string_view left, std::string_view right) {
    return std::ranges::equal(left, right, [](char a, char b) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(a) == lower(b);
    });
}

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;

    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
    int family() const { return storage.ss_family; }
};

bool is_loopback_address(const sockaddr* address) {
    if (address->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
    }
    if (address->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        return IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr);
    }
    return false;
}

bool same_ip(const sockaddr* left, const sockaddr* right) {
    if (left->sa_family != right->sa_family) return false;
    if (left->sa_family == AF_INET) {
        return reinterpret_cast<const sockaddr_in*>(left)->sin_addr.s_addr ==
               reinterpret_cast<const sockaddr_in*>(right)->sin_addr.s_addr;
    }
    if (left->sa_family == AF_INET6) {
        return IN6_ARE_ADDR_EQUAL(&reinterpret_cast<const sockaddr_in6*>(left)->sin6_addr,
                                  &reinterpret_cast<const sockaddr_in6*>(right)->sin6_addr);
    }
    return false;
}

std::uint16_t port_of(const SocketAddress& address) {
    if (address.family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(address.get())->sin_port);
    return ntohs(reinterpret_cast<const sockaddr_in6*>(address.get())->sin6_port);
}

std::string ip_text(const SocketAddress& address) {
    char buffer[INET6_ADDRSTRLEN] = {};
    if (address.family() == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address.get())->sin_addr, buffer, sizeof buffer);
        return buffer;
    }
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address.get())->sin6_addr, buffer, sizeof buffer);
    return std::string("[") + buffer + "]";
}

// An IPv4 address in dotted-quad form or an IPv6 address (no brackets), with the given port.
std::optional<SocketAddress> ip_literal(std::string_view host, std::uint16_t port) {
    // inet_pton reads a C string: an embedded NUL would hide the rest of the host.
    if (host.find('\0') != std::string_view::npos) return std::nullopt;
    const std::string text(host);
    SocketAddress address;
    sockaddr_in v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        std::memcpy(&address.storage, &v4, sizeof v4);
        address.length = sizeof v4;
        return address;
    }
    sockaddr_in6 v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        std::memcpy(&address.storage, &v6, sizeof v6);
        address.length = sizeof v6;
        return address;
    }
    return std::nullopt;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

using Resolved = std::expected<std::vector<SocketAddress>, std::string>;

// Resolves "host:port" ("[v6]:port" too) with the system resolver; literals need no lookup.
Resolved resolve_socket_address(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos || text.find('\0') != std::string_view::npos) {
        return std::unexpected(std::string("invalid socket address"));
    }
    const std::string_view host = text.substr(0, colon);
    const auto port = parse_port(text.substr(colon + 1));
    if (!port) return std::unexpected(std::string("invalid port value"));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        auto literal = ip_literal(host.substr(1, host.size() - 2), *port);
        if (literal && literal->family() == AF_INET6) return std::vector<SocketAddress>{*literal};
    } else if (auto literal = ip_literal(host, *port); literal && literal->family() == AF_INET) {
        return std::vector<SocketAddress>{*literal};
    }

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string host_text(host);
    const std::string port_text = std::to_string(*port);
    const int rc = getaddrinfo(host_text.c_str(), port_text.c_str(), &hints, &found);
    if (rc != 0) {
        const std::string reason = rc == EAI_SYSTEM ? os_error_text(errno) : gai_strerror(rc);
        return std::unexpected("failed to look up address information: " + reason);
    }
    std::vector<SocketAddress> addresses;
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
        SocketAddress address;
        std::memcpy(&address.storage, entry->ai_addr, entry->ai_addrlen);
        address.length = entry->ai_addrlen;
        addresses.push_back(address);
    }
    freeaddrinfo(found);
    return addresses;
}

std::string_view strip_known_prefix(std::string_view text) {
    for (std::string_view prefix : {kHttpsScheme, kHttpScheme, kTcpPrefix}) {
        if (text.starts_with(prefix)) return text.substr(prefix.size());
    }
    return text;
}

struct LoopbackCheck {
    bool loopback = false;
    std::string authority;
    std::string host;
    // Set when the verdict came from the resolver: the addresses it judged, so a connection
    // uses exactly these and never a second, possibly different, lookup.
    std::optional<std::vector<SocketAddress>> resolved;
};

LoopbackCheck check_loopback(std::string_view endpoint) {
    LoopbackCheck check;
    const std::string_view text = strip_known_prefix(trim_white_space(endpoint));
    const std::string_view authority = text.substr(0, text.find('/'));
    std::string_view host = authority;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close != std::string_view::npos) host = authority.substr(1, close - 1);
    } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
    }
    check.authority = std::string(authority);
    check.host = std::string(host);

    if (ascii_iequals(host, "localhost")) {
        check.loopback = true;
        return check;
    }
    if (auto literal = ip_literal(host, 0)) {
        check.loopback = is_loopback_address(literal->get());
        return check;
    }
    auto resolved = resolve_socket_address(authority);
    if (!resolved) return check;
    check.loopback = std::ranges::all_of(*resolved, [](const SocketAddress& a) { return is_loopback_address(a.get()); });
    check.resolved = std::move(*resolved);
    return check;
}

std::unexpected<ControlTransportError> failure(ControlTransportError error) {
    return std::unexpected<ControlTransportError>(std::move(error));
}

// ---------------------------------------------------------------- response-loss hook

std::atomic<bool> response_loss_spent{false};

// The operation a request names: the wrapped inner request's type, the payload's type, or
// the request's own type, whichever exists first (whatever its JSON type).
const Json* request_operation(const Json& request) {
    if (const Json* payload = member(request, "payload")) {
        if (const Json* inner = member(*payload, "request")) {
            if (const Json* type = member(*inner, "type")) return type;
        }
        if (const Json* type = member(*payload, "type")) return type;
    }
    return member(request, "type");
}

// ---------------------------------------------------------------- HTTPS trust for tests

std::mutex extra_ca_mutex;
std::string extra_ca_file;

std::string current_extra_ca_file() {
    std::lock_guard lock(extra_ca_mutex);
    return extra_ca_file;
}

}  // namespace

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
    if (auto cause = source()) return Error(to_string(), {std::move(*cause)});
    return Error(to_string());
}

// ---------------------------------------------------------------- endpoint rules

ControlResult<std::string> endpoint_api_url(std::string_view endpoint, std::string_view path) {
    std::string_view base = trim_white_space(endpoint);
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    if (base.empty()) return failure(ControlTransportError::invalid_endpoint({}));
    if (!base.starts_with(kHttpsScheme) && !base.starts_with(kHttpScheme)) {
        return failure(ControlTransportError::invalid_endpoint(std::string(base)));
    }
    if (path.empty() || !path.starts_with('/')) {
        return failure(ControlTransportError::invalid_endpoint(std::string(path)));
    }
    if (base.ends_with(path)) return std::string(base);
    if (base.ends_with(kControlPath)) {
        base.remove_suffix(kControlPath.size());
    } else if (base.ends_with(kLegacyLoginPath)) {
        base.remove_suffix(kLegacyLoginPath.size());
    }
    return std::string(base) + std::string(path);
}

bool endpoint_is_loopback(std::string_view endpoint) { return check_loopback(endpoint).loopback; }

bool should_inject_response_loss(const Json& request) {
    const char* variable = std::getenv(kDropResponseVariable);
    if (variable == nullptr) return false;
    const std::string_view wanted(variable);
    if (lossy_utf8(wanted) != wanted) return false;
    const Json* operation = request_operation(request);
    if (operation == nullptr || !operation->is_string() || operation->get_ref<const std::string&>() != wanted) {
        return false;
    }
    bool spent = false;
    return response_loss_spent.compare_exchange_strong(spent, true);
}

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void trust_extra_ca_file_for_testing(std::string path) {
    std::lock_guard lock(extra_ca_mutex);
    extra_ca_file = std::move(path);
}

// ---------------------------------------------------------------- channels

struct ControlSession::TcpChannel {
    UniqueFd writer;
    UniqueFd reader;
    std::unique_ptr<char[]> buffer = std::make_unique<char[]>(kTcpReadBufferSize);
    std::size_t begin = 0;
    std::size_t end = 0;
};

struct ControlSession::HttpChannel {
    struct AgentDeleter {
        void operator()(CURL* agent) const { curl_easy_cleanup(agent); }
    };
    struct ListDeleter {
        void operator()(curl_slist* list) const { curl_slist_free_all(list); }
    };

    // What one exchange has seen so far; reset before each request.
    struct Exchange {
        std::string body;
        std::string reason;
        int status = 0;
        bool headers_done = false;
        bool lose = false;
        bool body_refused = false;
        bool too_large = false;
        bool connected = false;
        bool idle_timeout = false;
        curl_off_t downloaded = 0;
        curl_off_t uploaded = 0;
        Clock::time_point last_activity = Clock::now();
    };

    std::unique_ptr<CURL, AgentDeleter> agent;
    std::unique_ptr<curl_slist, ListDeleter> headers;
    std::unique_ptr<curl_slist, ListDeleter> pinned;
    std::string url;
    std::chrono::milliseconds io_timeout{0};
    // Plain HTTP only: the loopback addresses a connection may go to; nothing else is opened.
    bool guarded = false;
    std::vector<SocketAddress> allowed;
    Exchange exchange;
    char error_buffer[CURL_ERROR_SIZE] = {};
};

namespace {

using HttpChannel = ControlSession::HttpChannel;
using TcpChannel = ControlSession::TcpChannel;

// ---------------------------------------------------------------- TCP

int connect_blocking(int fd, const SocketAddress& address) {
    if (::connect(fd, address.get(), address.length) == 0) return 0;
    if (errno != EINTR) return errno;
    // An interrupted connect goes on in the background; wait for its outcome.
    pollfd watch{fd, POLLOUT, 0};
    while (::poll(&watch, 1, -1) < 0) {
        if (errno != EINTR) return errno;
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) < 0) return errno;
    return error;
}

ControlResult<ControlSession::TcpChannel> open_tcp(std::string_view trimmed, std::chrono::milliseconds io_timeout) {
    const std::string_view address = trimmed.starts_with(kTcpPrefix) ? trimmed.substr(kTcpPrefix.size()) : trimmed;
    LoopbackCheck check = check_loopback(address);
    if (!check.loopback) return failure(ControlTransportError::insecure_remote(std::string(trimmed)));

    std::vector<SocketAddress> candidates;
    if (check.resolved && check.authority == address) {
        candidates = std::move(*check.resolved);
    } else {
        auto resolved = resolve_socket_address(address);
        if (!resolved) return failure(ControlTransportError::io(resolved.error()));
        candidates = std::move(*resolved);
    }
    if (candidates.empty()) return failure(ControlTransportError::io("could not resolve to any addresses"));
    // Whatever a name resolves to, only loopback addresses are ever connected to.
    std::erase_if(candidates, [](const SocketAddress& a) { return !is_loopback_address(a.get()); });
    if (candidates.empty()) return failure(ControlTransportError::io("resolved to no loopback address"));

    UniqueFd stream;
    int last_error = 0;
    for (const SocketAddress& candidate : candidates) {
        UniqueFd fd(::socket(candidate.family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (fd.get() < 0) {
            last_error = errno;
            continue;
        }
        last_error = connect_blocking(fd.get(), candidate);
        if (last_error == 0) {
            stream = std::move(fd);
            break;
        }
    }
    if (stream.get() < 0) return failure(ControlTransportError::io(os_error_text(last_error)));

    if (io_timeout <= std::chrono::milliseconds::zero()) {
        return failure(ControlTransportError::io("a time-out must be longer than zero"));
    }
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(io_timeout).count();
    timeval limit{};
    limit.tv_sec = static_cast<time_t>(micros / 1000000);
    limit.tv_usec = static_cast<suseconds_t>(micros % 1000000);
    const int one = 1;
    if (::setsockopt(stream.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) < 0 ||
        ::setsockopt(stream.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) < 0 ||
        // Without it a request line can wait ~40 ms for a delayed acknowledgement on loopback.
        ::setsockopt(stream.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) < 0) {
        return failure(ControlTransportError::io(os_error_text(errno)));
    }
    UniqueFd reader(::fcntl(stream.get(), F_DUPFD_CLOEXEC, 0));
    if (reader.get() < 0) return failure(ControlTransportError::io(os_error_text(errno)));

    TcpChannel channel;
    channel.writer = std::move(stream);
    channel.reader = std::move(reader);
    return channel;
}

// Writes the whole line, normally with one system call.
std::optional<int> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return std::nullopt;
}

// Reads up to and including the first line feed, at most `limit` bytes; the rest stays buffered.
std::optional<int> read_line(TcpChannel& channel, std::size_t limit, std::string& line) {
    while (line.size() < limit) {
        if (channel.begin == channel.end) {
            const ssize_t count = ::read(channel.reader.get(), channel.buffer.get(), kTcpReadBufferSize);
            if (count < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            if (count == 0) return std::nullopt;
            channel.begin = 0;
            channel.end = static_cast<std::size_t>(count);
        }
        const char* start = channel.buffer.get() + channel.begin;
        const std::size_t take = std::min(channel.end - channel.begin, limit - line.size());
        const void* newline = std::memchr(start, '\n', take);
        const std::size_t used = newline ? static_cast<const char*>(newline) - start + 1 : take;
        line.append(start, used);
        channel.begin += used;
        if (newline) break;
    }
    return std::nullopt;
}

ControlResult<Json> parse_answer(std::string_view bytes) {
    auto parsed = parse_json(bytes);
    if (!parsed) return failure(ControlTransportError::json(parsed.error().message()));
    return std::move(*parsed);
}

ControlResult<Json> tcp_exchange(TcpChannel& channel, std::string body, bool lose) {
    body.push_back('\n');
    if (auto error = write_all(channel.writer.get(), body)) {
        return failure(ControlTransportError::io(os_error_text(*error)));
    }
    if (lose) return failure(ControlTransportError::closed());
    std::string line;
    if (auto error = read_line(channel, kFrameLimit + 1, line)) {
        return failure(ControlTransportError::io(os_error_text(*error)));
    }
    if (line.empty()) return failure(ControlTransportError::closed());
    if (line.size() > kFrameLimit) return failure(ControlTransportError::frame_too_large());
    return parse_answer(line);
}

// ---------------------------------------------------------------- HTTP

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& exchange = static_cast<HttpChannel*>(user)->exchange;
    const size_t length = size * count;
    std::string_view line(data, length);
    exchange.last_activity = Clock::now();
    if (line.starts_with("HTTP/")) {
        // A status line, e.g. "HTTP/1.1 204 No Content"; a later one replaces an interim one.
        exchange.headers_done = false;
        exchange.status = 0;
        exchange.reason.clear();
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        const auto space = line.find(' ');
        if (space != std::string_view::npos) {
            std::string_view rest = line.substr(space + 1);
            std::size_t digits = 0;
            while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9' && digits < 3) {
                exchange.status = exchange.status * 10 + (rest[digits] - '0');
                ++digits;
            }
            if (digits < rest.size() && rest[digits] == ' ') exchange.reason = lossy_utf8(rest.substr(digits + 1));
        }
    } else if (line == "\r\n" || line == "\n") {
        exchange.headers_done = true;
    }
    return length;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& exchange = static_cast<HttpChannel*>(user)->exchange;
    const size_t length = size * count;
    exchange.last_activity = Clock::now();
    if (exchange.lose || exchange.status != 200) {
        // Only a 200 answer is read; a lost or refused one stops here.
        exchange.body_refused = true;
        return 0;
    }
    const size_t room = kFrameLimit + 1 - exchange.body.size();
    exchange.body.append(data, std::min(length, room));
    if (exchange.body.size() > kFrameLimit) {
        exchange.too_large = true;
        return 0;
    }
    return length;
}

// Enforces the I/O time-out as an idle limit: no byte moved either way for that long.
int on_progress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
    auto& channel = *static_cast<HttpChannel*>(user);
    auto& exchange = channel.exchange;
    const auto now = Clock::now();
    if (!exchange.connected) {
        curl_off_t connect_time = 0;
        curl_easy_getinfo(channel.agent.get(), CURLINFO_CONNECT_TIME_T, &connect_time);
        // Before the connection stands, the connect time-out governs.
        if (connect_time <= 0 && uploaded == 0 && downloaded == 0) return 0;
        exchange.connected = true;
        exchange.last_activity = now;
    }
    if (downloaded != exchange.downloaded || uploaded != exchange.uploaded) {
        exchange.downloaded = downloaded;
        exchange.uploaded = uploaded;
        exchange.last_activity = now;
        return 0;
    }
    if (now - exchange.last_activity >= channel.io_timeout) {
        exchange.idle_timeout = true;
        return 1;
    }
    return 0;
}

curl_socket_t open_guarded_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
    const auto& channel = *static_cast<HttpChannel*>(user);
    if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
    const bool allowed = std::ranges::any_of(channel.allowed, [&](const SocketAddress& entry) {
        return same_ip(entry.get(), &address->addr);
    });
    if (!allowed || !is_loopback_address(&address->addr)) return CURL_SOCKET_BAD;
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

struct PlainHttpTarget {
    std::vector<SocketAddress> allowed;
    std::string pin;  // "host:port:address,..." for a name, so the client makes no lookup of its own
};

// The loopback addresses a plain-HTTP URL may reach, judged on the host the HTTP client itself
// will connect to; none when that host is not loopback.
std::optional<PlainHttpTarget> plain_http_target(const std::string& url, const LoopbackCheck& check) {
    struct UrlDeleter {
        void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
    };
    std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
    char* host_part = nullptr;
    char* port_part = nullptr;
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
        curl_url_get(parsed.get(), CURLUPART_HOST, &host_part, 0) != CURLUE_OK) {
        // The client will refuse this URL itself; nothing may be connected to meanwhile.
        return PlainHttpTarget{};
    }
    const std::string host(host_part);
    curl_free(host_part);
    if (curl_url_get(parsed.get(), CURLUPART_PORT, &port_part, CURLU_DEFAULT_PORT) != CURLUE_OK) {
        return PlainHttpTarget{};
    }
    const auto port = parse_port(port_part);
    curl_free(port_part);
    if (!port) return PlainHttpTarget{};

    std::string_view bare = host;
    if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
    if (auto literal = ip_literal(bare, *port)) {
        if (!is_loopback_address(literal->get())) return std::nullopt;
        return PlainHttpTarget{{*literal}, {}};
    }

    const bool localhost = ascii_iequals(bare, "localhost");
    std::vector<SocketAddress> addresses;
    const bool checked_same_name = check.resolved && ascii_iequals(bare, check.host) &&
                                   !check.resolved->empty() && port_of(check.resolved->front()) == *port;
    if (checked_same_name) {
        addresses = *check.resolved;
    } else {
        auto resolved = resolve_socket_address(std::string(bare) + ":" + std::to_string(*port));
        if (!resolved) {
            if (localhost) return PlainHttpTarget{};
            return std::nullopt;
        }
        const bool all_loopback =
            std::ranges::all_of(*resolved, [](const SocketAddress& a) { return is_loopback_address(a.get()); });
        if (!localhost && !all_loopback) return std::nullopt;
        addresses = std::move(*resolved);
    }
    std::erase_if(addresses, [](const SocketAddress& a) { return !is_loopback_address(a.get()); });

    PlainHttpTarget target;
    if (!addresses.empty()) {
        target.pin = std::string(bare) + ":" + std::to_string(*port) + ":";
        for (std::size_t i = 0; i < addresses.size(); ++i) {
            if (i > 0) target.pin += ",";
            target.pin += ip_text(addresses[i]);
        }
    }
    target.allowed = std::move(addresses);
    return target;
}

ControlResult<std::unique_ptr<HttpChannel>> open_http(std::string_view trimmed,
                                                      std::chrono::milliseconds connect_timeout,
                                                      std::chrono::milliseconds io_timeout) {
    auto url = endpoint_api_url(trimmed, kControlPath);
    if (!url) return failure(std::move(url.error()));

    global_init();
    auto channel = std::make_unique<HttpChannel>();
    channel->url = std::move(*url);
    channel->io_timeout = std::max(io_timeout, std::chrono::milliseconds(1));
    if (trimmed.starts_with(kHttpScheme)) {
        const LoopbackCheck check = check_loopback(trimmed);
        if (!check.loopback) return failure(ControlTransportError::insecure_remote(std::string(trimmed)));
        auto target = plain_http_target(channel->url, check);
        if (!target) return failure(ControlTransportError::insecure_remote(std::string(trimmed)));
        channel->guarded = true;
        channel->allowed = std::move(target->allowed);
        if (!target->pin.empty()) channel->pinned.reset(curl_slist_append(nullptr, target->pin.c_str()));
    }

    channel->agent.reset(curl_easy_init());
    if (!channel->agent) return failure(ControlTransportError::http("the HTTP client could not be created"));
    // "Expect:" sends the body at once instead of waiting for a "100 Continue" answer.
    for (const char* header : {"Content-Type: application/json", "Accept: application/json", "Expect:"}) {
        curl_slist* longer = curl_slist_append(channel->headers.get(), header);
        if (longer == nullptr) return failure(ControlTransportError::http("the HTTP client could not be created"));
        (void)channel->headers.release();
        channel->headers.reset(longer);
    }

    CURL* agent = channel->agent.get();
    HttpChannel* self = channel.get();
    const long connect_ms = static_cast<long>(std::max<std::int64_t>(connect_timeout.count(), 1));
    const std::string ca_file = current_extra_ca_file();
    CURLcode code = CURLE_OK;
    auto set = [&](CURLoption option, auto value) {
        if (code == CURLE_OK) code = curl_easy_setopt(agent, option, value);
    };
    set(CURLOPT_URL, channel->url.c_str());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    // An empty proxy overrides any proxy named in the environment.
    set(CURLOPT_PROXY, "");
    // A redirect could carry a wrapped session secret to another host.
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    if (!ca_file.empty()) set(CURLOPT_CAINFO, ca_file.c_str());
    set(CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
    set(CURLOPT_TCP_NODELAY, 1L);
    set(CURLOPT_POST, 1L);
    set(CURLOPT_HTTPHEADER, channel->headers.get());
    set(CURLOPT_HEADERFUNCTION, &on_header);
    set(CURLOPT_HEADERDATA, static_cast<void*>(self));
    set(CURLOPT_WRITEFUNCTION, &on_body);
    set(CURLOPT_WRITEDATA, static_cast<void*>(self));
    set(CURLOPT_XFERINFOFUNCTION, &on_progress);
    set(CURLOPT_XFERINFODATA, static_cast<void*>(self));
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_ERRORBUFFER, self->error_buffer);
    if (channel->guarded) {
        set(CURLOPT_OPENSOCKETFUNCTION, &open_guarded_socket);
        set(CURLOPT_OPENSOCKETDATA, static_cast<void*>(self));
        if (channel->pinned) set(CURLOPT_RESOLVE, channel->pinned.get());
    }
    if (code != CURLE_OK) return failure(ControlTransportError::http(curl_easy_strerror(code)));
    return channel;
}

ControlResult<Json> http_exchange(HttpChannel& channel, const std::string& body, bool lose) {
    channel.exchange = HttpChannel::Exchange{};
    channel.exchange.lose = lose;
    channel.error_buffer[0] = '\0';
    CURL* agent = channel.agent.get();
    curl_easy_setopt(agent, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(agent, CURLOPT_POSTFIELDS, body.data());
    const CURLcode code = curl_easy_perform(agent);
    curl_easy_setopt(agent, CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));
    const auto& exchange = channel.exchange;

    if (exchange.headers_done && exchange.status >= 400) {
        return failure(ControlTransportError::http(channel.url + ": status code " + std::to_string(exchange.status)));
    }
    const bool stopped_by_us = code == CURLE_WRITE_ERROR && (exchange.body_refused || exchange.too_large);
    if (code != CURLE_OK && !stopped_by_us) {
        std::string description;
        if (exchange.idle_timeout) {
            description = "no data moved for " + std::to_string(channel.io_timeout.count()) + " ms";
        } else {
            description = channel.error_buffer[0] != '\0' ? channel.error_buffer : curl_easy_strerror(code);
        }
        // Once a 200 status is in, what fails is the reading of its body.
        if (exchange.headers_done && exchange.status == 200) return failure(ControlTransportError::io(description));
        return failure(ControlTransportError::http(channel.url + ": " + description));
    }
    if (exchange.lose) return failure(ControlTransportError::closed());
    if (exchange.status != 200) {
        return failure(ControlTransportError::http("coordinator returned HTTP " + std::to_string(exchange.status) +
                                                   " " + exchange.reason));
    }
    if (exchange.too_large) return failure(ControlTransportError::frame_too_large());
    return parse_answer(exchange.body);
}

}  // namespace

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
    if (trimmed.starts_with(kHttpsScheme) || trimmed.starts_with(kHttpScheme)) {
        auto channel = open_http(trimmed, connect_timeout, io_timeout);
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
    std::string body = to_compact(request);
    if (body.size() > kFrameLimit) return failure(ControlTransportError::frame_too_large());
    const bool lose = should_inject_response_loss(request);
    if (http_) return http_exchange(*http_, body, lose);
    if (tcp_) return tcp_exchange(*tcp_, std::move(body), lose);
    return failure(ControlTransportError::closed());
}

}  // namespace brambleknot::control
