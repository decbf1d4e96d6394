/*
 * Opens a control connection over TCP to a loopback address and exchanges newline-terminated JSON
 * lines on it. open_tcp strips the prefix, refuses targets that check_loopback rejects, resolves
 * the address, keeps only loopback results and tries each in turn with a blocking connect. It then
 * sets TCP_NODELAY and duplicates the socket, so the channel holds separate writer and reader
 * descriptors. tcp_exchange writes one request line and reads one answer line, each under its own
 * deadline. Bytes received past the answer's line feed stay in the channel buffer between begin
 * and end, where the next read_line finds them first.
 */
#include "control/channels.hpp"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>

#include "core/text.hpp"

namespace brambleknot::control {

using TcpChannel = ControlSession::TcpChannel;

namespace {

// Returns 0 on success and otherwise an errno value. After an EINTR, poll waits for writability
// and SO_ERROR then yields the final outcome, 0 when the connection was made.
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

}  // namespace

ControlResult<ControlSession::TcpChannel> open_tcp(std::string_view trimmed, std::chrono::milliseconds io_timeout) {
    const std::string_view address = trimmed.starts_with(kTcpPrefix) ? trimmed.substr(kTcpPrefix.size()) : trimmed;
    LoopbackCheck check = check_loopback(address);
    if (!check.loopback) return failure(ControlTransportError::insecure_remote(std::string(trimmed)));

    std::vector<SocketAddress> candidates;
    // Addresses that check_loopback already resolved are reused only when its authority is exactly
    // the stripped address; any other case resolves again.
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
    // Each candidate overwrites last_error, so a total failure reports the error of the last
    // address tried.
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
    // stream is still negative here only when no candidate connected.
    if (stream.get() < 0) return failure(ControlTransportError::io(os_error_text(last_error)));

    // wait_ready returns EAGAIN at once for a deadline that is not in the future, so a
    // non-positive time-out would fail every exchange.
    if (io_timeout <= std::chrono::milliseconds::zero()) {
        return failure(ControlTransportError::io("a time-out must be longer than zero"));
    }
    const int one = 1;
    // Without it a request line can wait ~40 ms for a delayed acknowledgement on loopback.
    if (::setsockopt(stream.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) < 0) {
        return failure(ControlTransportError::io(os_error_text(errno)));
    }
    // The duplicate is a second close-on-exec descriptor for the same socket and becomes the
    // channel's reader.
    UniqueFd reader(::fcntl(stream.get(), F_DUPFD_CLOEXEC, 0));
    if (reader.get() < 0) return failure(ControlTransportError::io(os_error_text(errno)));

    TcpChannel channel;
    channel.writer = std::move(stream);
    channel.reader = std::move(reader);
    channel.io_timeout = io_timeout;
    return channel;
}

namespace {

// Waits until the socket is ready for `events`; past the deadline EAGAIN, the error a socket
// time-out reports.
std::optional<int> wait_ready(int fd, short events, Clock::time_point deadline) {
    while (true) {
        // Rounds up, so 0.3 ms left becomes a 1 ms poll instead of a 0 ms poll that returns at
        // once. The later clamp fits the count into poll's int argument.
        const std::int64_t left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return EAGAIN;
        pollfd watch{fd, events, 0};
        const int ready = ::poll(&watch, 1, static_cast<int>(std::min<std::int64_t>(left, INT_MAX)));
        if (ready > 0) return std::nullopt;
        // A poll time-out (ready == 0) or EINTR loops back to recompute the time left, and the
        // next pass returns EAGAIN once the deadline has passed.
        if (ready < 0 && errno != EINTR) return errno;
    }
}

// Writes the whole line by the deadline, normally with one system call.
std::optional<int> write_all(int fd, std::string_view bytes, Clock::time_point deadline) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of SIGPIPE. MSG_DONTWAIT
        // keeps send from blocking, so the deadline is enforced through wait_ready, and a partial
        // write just trims the prefix and loops.
        const ssize_t written = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (written >= 0) {
            bytes.remove_prefix(static_cast<std::size_t>(written));
        } else if (errno == EAGAIN) {
            if (auto error = wait_ready(fd, POLLOUT, deadline)) return error;
        } else if (errno != EINTR) {
            return errno;
        }
    }
    return std::nullopt;
}

// Reads up to and including the first line feed, at most `limit` bytes, by the deadline; the
// rest stays buffered.
std::optional<int> read_line(TcpChannel& channel, std::size_t limit, std::string& line, Clock::time_point deadline) {
    while (line.size() < limit) {
        if (channel.begin == channel.end) {
            if (auto error = wait_ready(channel.reader.get(), POLLIN, deadline)) return error;
            const ssize_t count = ::recv(channel.reader.get(), channel.buffer.get(), kTcpReadBufferSize, MSG_DONTWAIT);
            if (count < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                return errno;
            }
            // The peer closed: this returns without error, and line keeps whatever was read so
            // far, possibly nothing.
            if (count == 0) return std::nullopt;
            channel.begin = 0;
            channel.end = static_cast<std::size_t>(count);
        }
        const char* start = channel.buffer.get() + channel.begin;
        // Bounded by both buffered bytes and room left: with limit 10, 8 bytes in line and 5
        // buffered, take is 2.
        const std::size_t take = std::min(channel.end - channel.begin, limit - line.size());
        const void* newline = std::memchr(start, '\n', take);
        // used includes the line feed itself, so the line keeps its terminator and begin moves
        // past it.
        const std::size_t used = newline ? static_cast<const char*>(newline) - start + 1 : take;
        line.append(start, used);
        channel.begin += used;
        if (newline) break;
    }
    return std::nullopt;
}

}  // namespace

ControlResult<Json> tcp_exchange(TcpChannel& channel, std::string body, bool lose) {
    // The line feed frames the request for the peer.
    body.push_back('\n');
    // The write time-out bounds the whole request, the read time-out the whole answer after it.
    if (auto error = write_all(channel.writer.get(), body, Clock::now() + channel.io_timeout)) {
        return failure(ControlTransportError::io(os_error_text(*error)));
    }
    // With lose set, the request is sent but no answer is read, and the result reports a closed
    // channel.
    if (lose) return failure(ControlTransportError::closed());
    std::string line;
    // Reading one byte past kFrameLimit lets an over-long answer be told apart: such a line fills
    // the limit without a line feed.
    if (auto error = read_line(channel, kFrameLimit + 1, line, Clock::now() + channel.io_timeout)) {
        return failure(ControlTransportError::io(os_error_text(*error)));
    }
    // Empty means the peer closed before sending any byte of an answer.
    if (line.empty()) return failure(ControlTransportError::closed());
    if (line.size() > kFrameLimit) return failure(ControlTransportError::frame_too_large());
    return parse_answer(line);
}

// Parse failures become a JSON transport error that carries the parser's message.
ControlResult<Json> parse_answer(std::string_view bytes) {
    auto parsed = parse_json(bytes);
    if (!parsed) return failure(ControlTransportError::json(parsed.error().message()));
    return std::move(*parsed);
}

}  // namespace brambleknot::control
