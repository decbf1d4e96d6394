#include "dap/dap_protocol.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/text.hpp"
#include "dap/input.hpp"

namespace brambleknot::dap {

namespace {

constexpr std::string_view kLengthHeader = "Content-Length:";
// Bytes already framed are dropped from the front of the buffer once they are this many and
// at least half of it.
constexpr std::size_t kCompactAbove = std::size_t{1} << 16;

// Decimal unsigned 64-bit text with at most one leading "+", failing with the texts users know.
Result<std::uint64_t> parse_length(std::string_view text) {
    if (text.empty()) return fail("cannot parse integer from empty string");
    if (text.size() == 1 && (text[0] == '+' || text[0] == '-')) {
        return fail("invalid digit found in string");
    }
    if (text[0] == '+') text.remove_prefix(1);
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return fail("invalid digit found in string");
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return fail("number too large to fit in target type");
        value = value * 10 + digit;
    }
    return value;
}

std::int64_t request_seq(const Json& request) { return int_member(request, "seq").value_or(0); }

std::string_view request_command(const Json& request) {
    const Json* command = member(request, "command");
    if (command == nullptr || !command->is_string()) return "<unknown>";
    return command->get_ref<const std::string&>();
}

// Room kept in front of a message's JSON for its frame header ("Content-Length: ", at most 20
// digits, a blank line), which is written into it once the length is known.
constexpr std::size_t kHeaderRoom = kLengthHeader.size() + 1 + 20 + 4;

// A message buffer grown past this is released once written, so one huge answer does not keep
// its memory for the rest of the session.
constexpr std::size_t kKeptBufferBytes = std::size_t{16} << 20;

// `text` as a JSON string, exactly as to_compact writes it.
void append_string(std::string& out, std::string_view text) {
    const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
        return c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
    });
    if (!plain) {
        out += to_compact(Json(text));
        return;
    }
    out += '"';
    out += text;
    out += '"';
}

void append_numbers(std::string& out, std::int64_t request_seq, std::int64_t seq) {
    out += R"(,"request_seq":)";
    out += std::to_string(request_seq);
    out += R"(,"seq":)";
    out += std::to_string(seq);
}

// The value of a length header without the white space around it. Bytes of ASCII white space
// are dropped at once; only a value whose ends are then not ASCII needs the Unicode lookups.
std::string_view length_value(std::string_view text) {
    auto ascii_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (!text.empty() && ascii_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && ascii_space(text.back())) text.remove_suffix(1);
    if (text.empty() || (static_cast<unsigned char>(text.front()) < 0x80 &&
                         static_cast<unsigned char>(text.back()) < 0x80)) {
        return text;
    }
    return trim_white_space(text);
}

}  // namespace

void FrameDecoder::feed(std::string_view bytes) {
    compact();
    buffer_.append(bytes);
}

void FrameDecoder::compact() {
    if (taken_ == buffer_.size()) {
        buffer_.clear();
    } else if (taken_ < kCompactAbove || taken_ < buffer_.size() / 2) {
        return;
    } else {
        buffer_.erase(0, taken_);
    }
    scanned_ -= std::min(scanned_, taken_);
    taken_ = 0;
}

Result<std::optional<Json>> FrameDecoder::read_message() {
    while (!in_body_) {
        const std::size_t from = std::max(taken_, scanned_);
        const auto* start = buffer_.data() + from;
        const auto* newline = static_cast<const char*>(std::memchr(start, '\n', buffer_.size() - from));
        std::size_t line_end = 0;
        if (newline != nullptr) {
            line_end = static_cast<std::size_t>(newline - buffer_.data()) + 1;
        } else if (!finished_) {
            scanned_ = buffer_.size();
            return std::optional<Json>();
        } else if (taken_ == buffer_.size()) {
            // Nothing at all was left to read: the input has ended, header lines read or not.
            return std::optional<Json>();
        } else {
            line_end = buffer_.size();
        }
        const std::string_view line(buffer_.data() + taken_, line_end - taken_);
        taken_ = line_end;
        scanned_ = line_end;
        if (!is_valid_utf8(line)) return fail("stream did not contain valid UTF-8");
        std::string_view header = line;
        while (!header.empty() && (header.back() == '\r' || header.back() == '\n')) header.remove_suffix(1);
        if (header.empty()) {
            if (!length_) return fail("DAP message missing Content-Length");
            in_body_ = true;
        } else if (header.starts_with(kLengthHeader)) {
            auto value = parse_length(length_value(header.substr(kLengthHeader.size())));
            if (!value) return std::unexpected(std::move(value.error()));
            length_ = *value;
        }
    }
    // The announced length is never allocated up front: the body is only what has arrived.
    const std::uint64_t length = *length_;
    if (buffer_.size() - taken_ < length) {
        if (finished_) return fail("failed to fill whole buffer");
        return std::optional<Json>();
    }
    const std::string_view body(buffer_.data() + taken_, static_cast<std::size_t>(length));
    taken_ += body.size();
    scanned_ = taken_;
    in_body_ = false;
    length_.reset();
    auto message = parse_json(body);
    if (!message) return std::unexpected(std::move(message.error()));
    return std::optional<Json>(std::move(*message));
}

std::mutex& standard_output_lock() {
    static std::mutex lock;
    return lock;
}

DapWriter::DapWriter(int fd, int interrupt_fd) : fd_(fd), interrupt_fd_(interrupt_fd) {
    struct stat status {};
    socket_ = fd >= 0 && ::fstat(fd, &status) == 0 && S_ISSOCK(status.st_mode);
}

std::int64_t DapWriter::take_seq() { return seq_++; }

std::string& DapWriter::message_buffer() {
    buffer_.assign(kHeaderRoom, ' ');
    return buffer_;
}

// Messages are written member by member, in ascending byte order of the names, straight into
// the buffer that goes out: no tree is built around a body.
Status DapWriter::response(const Json& request, bool success, Json body) {
    std::string& out = message_buffer();
    out += R"({"body":)";
    const std::size_t body_start = out.size();
    out += to_compact(body);
    hide_secrets(out, body_start);
    out += R"(,"command":)";
    append_string(out, request_command(request));
    append_numbers(out, request_seq(request), take_seq());
    out += success ? R"(,"success":true,"type":"response"})" : R"(,"success":false,"type":"response"})";
    return write_message(out);
}

Status DapWriter::serialized_response(const Json& request, const std::function<void(std::string&)>& append_body) {
    std::string& out = message_buffer();
    out += R"({"body":)";
    const std::size_t body_start = out.size();
    append_body(out);
    hide_secrets(out, body_start);
    out += R"(,"command":)";
    append_string(out, request_command(request));
    append_numbers(out, request_seq(request), take_seq());
    out += R"(,"success":true,"type":"response"})";
    return write_message(out);
}

Status DapWriter::error_response(const Json& request, std::string_view text) {
    std::string& out = message_buffer();
    out += R"({"command":)";
    append_string(out, request_command(request));
    out += R"(,"message":)";
    const std::size_t message_start = out.size();
    append_string(out, text);
    hide_secrets(out, message_start);
    append_numbers(out, request_seq(request), take_seq());
    out += R"(,"success":false,"type":"response"})";
    return write_message(out);
}

Status DapWriter::event(std::string_view name, Json body) {
    std::string& out = message_buffer();
    out += R"({"body":)";
    const std::size_t body_start = out.size();
    out += to_compact(body);
    hide_secrets(out, body_start);
    out += R"(,"event":)";
    append_string(out, name);
    out += R"(,"seq":)";
    out += std::to_string(take_seq());
    out += R"(,"type":"event"})";
    return write_message(out);
}

Status DapWriter::output(std::string_view category, std::string_view text) {
    Json body = Json::object();
    body["category"] = category;
    body["output"] = text;
    return event("output", std::move(body));
}

Status DapWriter::write(const Json& message) {
    std::string& out = message_buffer();
    if (secrets_.empty() || !message.is_object()) {
        out += to_compact(message);
        return write_message(out);
    }
    // Member by member, byte for byte as to_compact writes them.
    char separator = '{';
    for (const auto& [name, value] : message.items()) {
        out += separator;
        separator = ',';
        append_string(out, name);
        out += ':';
        const std::size_t value_start = out.size();
        out += to_compact(value);
        if (name == "body" || name == "message") hide_secrets(out, value_start);
    }
    out += separator == '{' ? "{}" : "}";
    return write_message(out);
}

Status DapWriter::write_message(std::string& buffer) {
    char header[kHeaderRoom];
    char* end = std::copy(kLengthHeader.begin(), kLengthHeader.end(), header);
    *end++ = ' ';
    end = std::to_chars(end, header + kHeaderRoom, buffer.size() - kHeaderRoom).ptr;
    end = std::copy_n("\r\n\r\n", 4, end);
    const auto size = static_cast<std::size_t>(end - header);
    const std::size_t start = kHeaderRoom - size;
    std::memcpy(buffer.data() + start, header, size);
    Status written;
    {
        std::lock_guard<std::mutex> hold(standard_output_lock());
        written = write_frame(std::string_view(buffer).substr(start));
    }
    if (buffer.capacity() > kKeptBufferBytes) std::string().swap(buffer);
    return written;
}

Status DapWriter::write_frame(std::string_view frame) {
    std::size_t done = 0;
    while (done < frame.size()) {
        // A socket is written without waiting whatever its flags, since they belong to whoever
        // else holds it; MSG_NOSIGNAL keeps a closed peer a plain error.
        const ssize_t n = socket_ ? ::send(fd_, frame.data() + done, frame.size() - done,
                                           MSG_DONTWAIT | MSG_NOSIGNAL)
                                  : ::write(fd_, frame.data() + done, frame.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0) return fail("failed to write whole buffer");
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(os_error_text(errno));
        // The reader is behind: wait until it takes more, or until a termination signal, which
        // ends the process with this frame cut short. Meanwhile the input is read on.
        pollfd waits[3] = {{fd_, POLLOUT, 0},
                           {interrupt_fd_, POLLIN, 0},
                           {input_ != nullptr ? input_->fd_while_writing() : -1, POLLIN, 0}};
        while (::poll(waits, 3, -1) < 0) {
            if (errno != EINTR) return fail(os_error_text(errno));
        }
        if ((waits[1].revents & POLLIN) != 0) return fail("a termination signal arrived while writing");
        if (waits[2].revents != 0) input_->read_while_writing();
    }
    return {};
}

Json initialize_capabilities() {
    Json capabilities = Json::object();
    capabilities["supportsConfigurationDoneRequest"] = true;
    capabilities["supportsEvaluateForHovers"] = true;
    capabilities["supportsRestartFrame"] = true;
    capabilities["supportsRestartRequest"] = true;
    capabilities["supportsStepBack"] = false;
    capabilities["supportsTerminateRequest"] = true;
    return capabilities;
}

}  // namespace brambleknot::dap
