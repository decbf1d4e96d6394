// DAP messages in both directions: the framer that reads them, the writer that frames them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace brambleknot::dap {

// Where the framer's bytes come from.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Reads at most `size` bytes into `data`; 0 means the input has ended.
    virtual Result<std::size_t> read(char* data, std::size_t size) = 0;
};

// Reads a file descriptor (standard input in the adapter), retrying interrupted reads.
class FdSource final : public ByteSource {
public:
    explicit FdSource(int fd) : fd_(fd) {}
    Result<std::size_t> read(char* data, std::size_t size) override;

private:
    int fd_;
};

// Serves bytes held in memory, at most `chunk` per read, then an optional error or the end.
class MemorySource final : public ByteSource {
public:
    explicit MemorySource(std::string bytes, std::size_t chunk = SIZE_MAX,
                          std::optional<std::string> error_at_end = std::nullopt);
    Result<std::size_t> read(char* data, std::size_t size) override;

private:
    std::string bytes_;
    std::size_t chunk_;
    std::size_t position_ = 0;
    std::optional<std::string> error_at_end_;
};

// A read-ahead buffer over a source; the framer reads lines and exact byte counts through it.
class BufferedReader {
public:
    static constexpr std::size_t kDefaultCapacity = 8192;

    explicit BufferedReader(ByteSource& source, std::size_t capacity = kDefaultCapacity);

    // Appends bytes up to and including the next "\n" (or up to the end); returns how many.
    Result<std::size_t> read_line(std::string& line);
    // Appends exactly `count` bytes, growing `out` only as bytes arrive.
    Status read_exact(std::string& out, std::uint64_t count);

private:
    Status fill();

    ByteSource& source_;
    std::vector<char> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

// One framed DAP message from the reader; nothing when the input has ended.
Result<std::optional<Json>> read_message(BufferedReader& reader);

// The lock held for the whole of every DAP message written by this process.
std::mutex& standard_output_lock();

// Writes every DAP message of the adapter, numbering them from 1. Used by the loop thread only.
class DapWriter {
public:
    // Writes frames to `fd` (the adapter's private copy of standard output).
    explicit DapWriter(int fd) : fd_(fd) {}
    DapWriter(const DapWriter&) = delete;
    DapWriter& operator=(const DapWriter&) = delete;

    // The "seq" the next message will carry.
    std::int64_t next_seq() const { return seq_; }

    // A response to `request` carrying `body`.
    Status response(const Json& request, bool success, Json body);
    // A failed response to `request` carrying `message` and no body.
    Status error_response(const Json& request, std::string_view message);
    // The event `name` carrying `body`.
    Status event(std::string_view name, Json body);
    // An "output" event of `category` ("console" or "stderr") with `text`.
    Status output(std::string_view category, std::string_view text);
    // Frames one complete message and writes it under the standard-output lock.
    Status write(const Json& message);

private:
    std::int64_t take_seq();

    int fd_;
    std::int64_t seq_ = 1;
};

// The body of the answer to "initialize".
Json initialize_capabilities();

}  // namespace brambleknot::dap
