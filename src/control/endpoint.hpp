// The endpoint rules of the control transport, shared by its TCP and HTTP channels: socket
// addresses, name resolution, and the loopback verdict that plain HTTP and TCP depend on.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "control/control_session.hpp"

namespace brambleknot::control {

using Clock = std::chrono::steady_clock;

inline constexpr std::string_view kHttpsScheme = "https://";
inline constexpr std::string_view kHttpScheme = "http://";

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

bool ascii_iequals(std::string_view left, std::string_view right);
bool is_loopback_address(const sockaddr* address);
bool same_ip(const sockaddr* left, const sockaddr* right);
std::uint16_t port_of(const SocketAddress& address);
// The address in URL form: dotted quad, or the IPv6 text in brackets.
std::string ip_text(const SocketAddress& address);
// An IPv4 address in dotted-quad form or an IPv6 address (no brackets), with the given port.
std::optional<SocketAddress> ip_literal(std::string_view host, std::uint16_t port);
// A decimal port number of at most five digits, 65535 at most.
std::optional<std::uint16_t> parse_port(std::string_view text);

using Resolved = std::expected<std::vector<SocketAddress>, std::string>;
// Resolves "host:port" ("[v6]:port" too) with the system resolver; literals need no lookup.
Resolved resolve_socket_address(std::string_view text);

struct LoopbackCheck {
    bool loopback = false;
    std::string authority;
    std::string host;
    // Set when the verdict came from the resolver: the addresses it judged, so a connection
    // uses exactly these and never a second, possibly different, lookup.
    std::optional<std::vector<SocketAddress>> resolved;
};

// Whether the endpoint's host is loopback: localhost, a loopback literal, or a name whose every
// address is loopback.
LoopbackCheck check_loopback(std::string_view endpoint);

inline std::unexpected<ControlTransportError> failure(ControlTransportError error) {
    return std::unexpected<ControlTransportError>(std::move(error));
}

}  // namespace brambleknot::control
