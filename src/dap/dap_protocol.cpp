#include "dap/dap_protocol.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <unistd.h>


#include "core/text.hpp"

namespace brambleknot::dap {

namespace {

constexpr std::string_view kLengthHeader = "Content-Length:";
// Bodies larger than the read-ahead buffer are read straight into the body, this much at a time,
// so an announced length is never allocated before its bytes arrive.
constexpr std::size_t kDirectReadStep = std::size_t{1} << 20;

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

std::string request_command(const Json& request) {
    return string_member(request, "command").value_or("<unknown>");
}

}  // namespace

Result<std::size_t> FdSource::read(char* data, std::size_t size) {
    while (true) {
        const ssize_t n = ::read(fd_, data, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return fail(os_error_text(errno));
    }
}

MemorySource::MemorySource(std::string bytes, std::size_t chunk,
                           std::optional<std::string> error_at_end)
    : bytes_(std::move(bytes)), chunk_(std::max<std::size_t>(chunk, 1)),
      error_at_end_(std::move(error_at_end)) {}

Result<std::size_t> MemorySource::read(char* data, std::size_t size) {
    const std::size_t left = bytes_.size() - position_;
    if (left == 0) {
        if (error_at_end_) return fail(*error_at_end_);
        return 0;
    }
    const std::size_t n = std::min({size, chunk_, left});
    std::memcpy(data, bytes_.data() + position_, n);
    position_ += n;
    return n;
}

BufferedReader::BufferedReader(ByteSource& source, std::size_t capacity)
    : source_(source), buffer_(std::max<std::size_t>(capacity, 1)) {}

Status BufferedReader::fill() {
    auto n = source_.read(buffer_.data(), buffer_.size());
    if (!n) return std::unexpected(std::move(n.error()));
    begin_ = 0;
    end_ = *n;
    return {};
}

Result<std::size_t> BufferedReader::read_line(std::string& line) {
    std::size_t total = 0;
    while (true) {
        if (begin_ == end_) {
            if (auto filled = fill(); !filled) return std::unexpected(std::move(filled.error()));
            if (begin_ == end_) return total;
        }
        const char* start = buffer_.data() + begin_;
        const auto* newline = static_cast<const char*>(std::memchr(start, '\n', end_ - begin_));
        const std::size_t take = newline != nullptr ? static_cast<std::size_t>(newline - start) + 1
                                                    : end_ - begin_;
        line.append(start, take);
        begin_ += take;
        total += take;
        if (newline != nullptr) return total;
    }
}

Status BufferedReader::read_exact(std::string& out, std::uint64_t count) {
    std::uint64_t remaining = count;
    while (remaining > 0) {
        if (begin_ < end_) {
            const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, end_ - begin_));
            out.append(buffer_.data() + begin_, take);
            begin_ += take;
            remaining -= take;
            continue;
        }
        if (remaining >= buffer_.size()) {
            const auto step = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kDirectReadStep));
            const std::size_t old_size = out.size();
            out.resize(old_size + step);
            auto n = source_.read(out.data() + old_size, step);
            out.resize(old_size + (n ? *n : 0));
            if (!n) return std::unexpected(std::move(n.error()));
            if (*n == 0) return fail("failed to fill whole buffer");
            remaining -= *n;
            continue;
        }
        if (auto filled = fill(); !filled) return filled;
        if (begin_ == end_) return fail("failed to fill whole buffer");
    }
    return {};
}

Result<std::optional<Json>> read_message(BufferedReader& reader) {
    std::optional<std::uint64_t> length;
    std::string line;
    while (true) {
        line.clear();
        auto read = reader.read_line(line);
        if (!read) return std::unexpected(std::move(read.error()));
        if (*read == 0) return std::optional<Json>();
        if (!is_valid_utf8(line)) return fail("stream did not contain valid UTF-8");
        std::string_view header = line;
        while (!header.empty() && (header.back() == '\r' || header.back() == '\n')) {
            header.remove_suffix(1);
        }
        if (header.empty()) break;
        if (header.starts_with(kLengthHeader)) {
            auto value = parse_length(trim_white_space(header.substr(kLengthHeader.size())));
            if (!value) return std::unexpected(std::move(value.error()));
            length = *value;
        }
    }
    if (!length) return fail("DAP message missing Content-Length");
    std::string body;
    if (auto filled = reader.read_exact(body, *length); !filled) {
        return std::unexpected(std::move(filled.error()));
    }
    auto message = parse_json(body);
    if (!message) return std::unexpected(std::move(message.error()));
    return std::optional<Json>(std::move(*message));
}

std::mutex& standard_output_lock() {
    static std::mutex lock;
    return lock;
}

std::int64_t DapWriter::take_seq() { return seq_++; }

Status DapWriter::response(const Json& request, bool success, Json body) {
    Json message = Json::object();
    message["body"] = std::move(body);
    message["command"] = request_command(request);
    message["request_seq"] = request_seq(request);
    message["seq"] = take_seq();
    message["success"] = success;
    message["type"] = "response";
    return write(message);
}

Status DapWriter::error_response(const Json& request, std::string_view text) {
    Json message = Json::object();
    message["command"] = request_command(request);
    message["message"] = text;
    message["request_seq"] = request_seq(request);
    message["seq"] = take_seq();
    message["success"] = false;
    message["type"] = "response";
    return write(message);
}

Status DapWriter::event(std::string_view name, Json body) {
    Json message = Json::object();
    message["body"] = std::move(body);
    message["event"] = name;
    message["seq"] = take_seq();
    message["type"] = "event";
    return write(message);
}

Status DapWriter::output(std::string_view category, std::string_view text) {
    Json body = Json::object();
    body["category"] = category;
    body["output"] = text;
    return event("output", std::move(body));
}

Status DapWriter::write(const Json& message) {
    const std::string json = to_compact(message);
    const std::string length = std::to_string(json.size());
    std::string frame;
    frame.reserve(kLengthHeader.size() + 1 + length.size() + 4 + json.size());
    frame.append(kLengthHeader).append(" ").append(length).append("\r\n\r\n").append(json);
    std::lock_guard<std::mutex> hold(standard_output_lock());
    return write_all(fd_, frame);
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
