/*
 * Builds the shared endpoint rules from socket helpers. check_loopback strips a known scheme, cuts
 * the authority and host out of the endpoint and decides loopback in order: the name localhost,
 * then an IP literal, then a system lookup whose every address must be loopback. It keeps the
 * looked-up addresses so later connections can reuse them. endpoint_api_url turns a trimmed
 * HTTP(S) endpoint into its control URL.
 */
#include "control/endpoint.hpp"

#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/text.hpp"

namespace brambleknot::control {

// Lengths must match, and only the ASCII letters A to Z are case-folded; every other byte must
// match exactly.
bool ascii_iequals(std::string_view left, std::string_view right) {
    return std::ranges::equal(left, right, [](char a, char b) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(a) == lower(b);
    });
}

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

// Only the address is compared, never the port.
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
    // Any family other than AF_INET is read as sockaddr_in6.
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
    // The brackets let the text be joined with ":port" as in a URL or a resolve pin.
    return std::string("[") + buffer + "]";
}

// IPv4 is tried before IPv6; a name or a bracketed text gives nullopt.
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
    // Five digits at most keeps the value at 99999 at most, so it cannot overflow before the range
    // check; "65536" fails there. Leading zeros pass, e.g. "00080" gives 80.
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

Resolved resolve_socket_address(std::string_view text) {
    // The last colon splits off the port, so the colons of an IPv6 host stay in the host:
    // "[::1]:8080" gives "[::1]" and "8080".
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
        // EAI_SYSTEM carries its reason in errno rather than in the return code.
        const std::string reason = rc == EAI_SYSTEM ? os_error_text(errno) : gai_strerror(rc);
        return std::unexpected("failed to look up address information: " + reason);
    }
    std::vector<SocketAddress> addresses;
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        // Entries of other families are skipped, so a successful lookup can still return an empty
        // list.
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
    // At most one prefix is removed; text with no known scheme is used as it stands.
    for (std::string_view prefix : {kHttpsScheme, kHttpScheme, kTcpPrefix}) {
        if (text.starts_with(prefix)) return text.substr(prefix.size());
    }
    return text;
}

LoopbackCheck check_loopback(std::string_view endpoint) {
    LoopbackCheck check;
    const std::string_view text = strip_known_prefix(trim_white_space(endpoint));
    const std::string_view authority = text.substr(0, text.find('/'));
    std::string_view host = authority;
    // The host is the text inside the brackets; without a closing bracket the whole authority
    // stays the host.
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close != std::string_view::npos) host = authority.substr(1, close - 1);
    } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
    }
    check.authority = std::string(authority);
    check.host = std::string(host);

    // localhost is loopback with no lookup, so nothing is resolved.
    if (ascii_iequals(host, "localhost")) {
        check.loopback = true;
        return check;
    }
    // The port does not matter for this verdict, so 0 is passed.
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

// Only the verdict is returned; the looked-up addresses are dropped.
bool endpoint_is_loopback(std::string_view endpoint) { return check_loopback(endpoint).loopback; }

}  // namespace brambleknot::control
