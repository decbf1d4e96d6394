#include "control/channels.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/text.hpp"

namespace brambleknot::control {

using HttpChannel = ControlSession::HttpChannel;

namespace {

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& exchange = static_cast<HttpChannel*>(user)->exchange;
    const size_t length = size * count;
    std::string_view line(data, length);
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

// Bounds the whole request by the I/O time-out from the moment the connection stands, and the
// whole answer by the same time-out from the moment the request is sent: a peer that moves a byte
// now and then gains nothing. The client calls this at least about once a second.
int on_progress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
    using Phase = HttpChannel::Phase;
    auto& channel = *static_cast<HttpChannel*>(user);
    auto& exchange = channel.exchange;
    const auto now = Clock::now();
    if (exchange.phase == Phase::Connecting) {
        curl_off_t connect_time = 0;
        channel.curl->easy_getinfo(channel.agent.get(),
                                   channel.tls ? CURLINFO_APPCONNECT_TIME_T : CURLINFO_CONNECT_TIME_T, &connect_time);
        // Before the connection stands, the connect time-out governs.
        if (connect_time <= 0 && uploaded == 0 && downloaded == 0) return 0;
        exchange.phase = Phase::Request;
        exchange.phase_start = now;
    }
    if (exchange.phase == Phase::Request && uploaded >= exchange.request_size) {
        exchange.phase = Phase::Answer;
        exchange.phase_start = now;
    }
    if (now - exchange.phase_start >= channel.io_timeout) {
        exchange.timed_out = exchange.phase;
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
std::optional<PlainHttpTarget> plain_http_target(const CurlApi& curl, const std::string& url,
                                                 const LoopbackCheck& check) {
    struct UrlDeleter {
        const CurlApi* curl;
        void operator()(CURLU* handle) const { curl->url_cleanup(handle); }
    };
    std::unique_ptr<CURLU, UrlDeleter> parsed(curl.url(), UrlDeleter{&curl});
    char* host_part = nullptr;
    char* port_part = nullptr;
    if (!parsed || curl.url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
        curl.url_get(parsed.get(), CURLUPART_HOST, &host_part, 0) != CURLUE_OK) {
        // The client will refuse this URL itself; nothing may be connected to meanwhile.
        return PlainHttpTarget{};
    }
    const std::string host(host_part);
    curl.free(host_part);
    if (curl.url_get(parsed.get(), CURLUPART_PORT, &port_part, CURLU_DEFAULT_PORT) != CURLUE_OK) {
        return PlainHttpTarget{};
    }
    const auto port = parse_port(port_part);
    curl.free(port_part);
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

}  // namespace

ControlResult<std::unique_ptr<HttpChannel>> open_http(std::string_view trimmed,
                                                      std::chrono::milliseconds connect_timeout,
                                                      std::chrono::milliseconds io_timeout) {
    auto url = endpoint_api_url(trimmed, kControlPath);
    if (!url) return failure(std::move(url.error()));

    const bool plain = trimmed.starts_with(kHttpScheme);
    std::optional<LoopbackCheck> check;
    if (plain) {
        check = check_loopback(trimmed);
        if (!check->loopback) return failure(ControlTransportError::insecure_remote(std::string(trimmed)));
    }
    // The endpoint rules are judged before the library is needed, so they hold without it.
    auto loaded = load_curl();
    if (!loaded) return failure(std::move(loaded.error()));
    const CurlApi& curl = **loaded;

    auto channel = std::make_unique<HttpChannel>(curl);
    channel->url = std::move(*url);
    channel->io_timeout = std::max(io_timeout, std::chrono::milliseconds(1));
    channel->tls = trimmed.starts_with(kHttpsScheme);
    if (plain) {
        auto target = plain_http_target(curl, channel->url, *check);
        if (!target) return failure(ControlTransportError::insecure_remote(std::string(trimmed)));
        channel->guarded = true;
        channel->allowed = std::move(target->allowed);
        if (!target->pin.empty()) channel->pinned.reset(curl.slist_append(nullptr, target->pin.c_str()));
    }

    channel->agent.reset(curl.easy_init());
    if (!channel->agent) return failure(ControlTransportError::http("the HTTP client could not be created"));
    // "Expect:" sends the body at once instead of waiting for a "100 Continue" answer.
    for (const char* header : {"Content-Type: application/json", "Accept: application/json", "Expect:"}) {
        curl_slist* longer = curl.slist_append(channel->headers.get(), header);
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
        if (code == CURLE_OK) code = curl.easy_setopt(agent, option, value);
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
    if (code != CURLE_OK) return failure(ControlTransportError::http(curl.easy_strerror(code)));
    return channel;
}

ControlResult<Json> http_exchange(HttpChannel& channel, const std::string& body, bool lose) {
    const CurlApi& curl = *channel.curl;
    // The client reads the URL as a C string: a NUL would send the request to a shorter URL.
    if (channel.url.find('\0') != std::string::npos) {
        return failure(ControlTransportError::http(channel.url + ": " + curl.easy_strerror(CURLE_URL_MALFORMAT)));
    }
    channel.exchange = HttpChannel::Exchange{};
    channel.exchange.lose = lose;
    channel.exchange.request_size = static_cast<curl_off_t>(body.size());
    channel.error_buffer[0] = '\0';
    CURL* agent = channel.agent.get();
    curl.easy_setopt(agent, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl.easy_setopt(agent, CURLOPT_POSTFIELDS, body.data());
    const CURLcode code = curl.easy_perform(agent);
    curl.easy_setopt(agent, CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));
    const auto& exchange = channel.exchange;

    if (exchange.headers_done && exchange.status >= 400) {
        return failure(ControlTransportError::http(channel.url + ": status code " + std::to_string(exchange.status)));
    }
    const bool stopped_by_us = code == CURLE_WRITE_ERROR && (exchange.body_refused || exchange.too_large);
    // A close inside the header block: the client takes it for the end of a complete answer, or
    // reports the body that an announced length promised.
    if (!exchange.headers_done && (code == CURLE_OK || code == CURLE_PARTIAL_FILE)) {
        return failure(ControlTransportError::http(
            channel.url + ": the coordinator closed the connection inside the answer's header block"));
    }
    if (code != CURLE_OK && !stopped_by_us) {
        std::string description;
        if (exchange.timed_out) {
            const std::string within = " in full within " + std::to_string(channel.io_timeout.count()) + " ms";
            description = exchange.timed_out == HttpChannel::Phase::Request ? "the request was not sent" + within
                                                                            : "the answer was not received" + within;
        } else {
            description = channel.error_buffer[0] != '\0' ? channel.error_buffer : curl.easy_strerror(code);
        }
        // Once a 200 status is in, what fails is the reading of its body.
        if (exchange.headers_done && exchange.status == 200) return failure(ControlTransportError::io(description));
        ControlTransportError error = ControlTransportError::http(channel.url + ": " + description);
        // No connection stood: the coordinator cannot have received anything.
        if (code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST) {
            return failure(std::move(error).unreachable());
        }
        return failure(std::move(error));
    }
    if (exchange.lose) return failure(ControlTransportError::closed());
    if (exchange.status != 200) {
        return failure(ControlTransportError::http("coordinator returned HTTP " + std::to_string(exchange.status) +
                                                   " " + exchange.reason));
    }
    if (exchange.too_large) return failure(ControlTransportError::frame_too_large());
    return parse_answer(exchange.body);
}

}  // namespace brambleknot::control
