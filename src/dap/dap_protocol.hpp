// DAP messages in both directions: the framer that reads them, the writer that frames them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/redaction.hpp"

namespace brambleknot::dap {

// Frames DAP messages out of a byte stream as its bytes arrive: headers up to a blank line, the
// last "Content-Length" of the block, then exactly that many bytes of one JSON value.
class FrameDecoder {
public:
    // Appends bytes read from the stream.
    void feed(std::string_view bytes);
    // The stream has ended: bytes after the last line feed are its last line.
    void finish() { finished_ = true; }
    bool finished() const { return finished_; }
    // The bytes fed and not yet taken by a message.
    std::size_t buffered() const { return buffer_.size() - taken_; }

    // The next message. Nothing when more bytes are needed, or, once the stream has finished,
    // when the input has ended (even inside a header block). After an error nothing more can
    // be read.
    Result<std::optional<Json>> read_message();

private:
    // Drops the bytes already taken once that is worth a move.
    void compact();

    std::string buffer_;
    std::size_t taken_ = 0;
    // Where the search for the next line feed goes on, so a long line is scanned once.
    std::size_t scanned_ = 0;
    std::optional<std::uint64_t> length_;
    bool in_body_ = false;
    bool finished_ = false;
};

// The lock held for the whole of every DAP message written by this process.
std::mutex& standard_output_lock();

class DapInput;

// Writes every DAP message of the adapter, numbering them from 1. Used by the loop thread only.
// It is where text from outside becomes visible to the editor, so it hides the secrets it has
// been given (however a text spells them, SecretRedactor) inside the string values of every body
// and failed-response message it writes; member names and the envelope are written as they are.
class DapWriter {
public:
    // Writes frames to `fd` (the adapter's private copy of standard output). When `fd` is
    // non-blocking or a socket, a full stream is waited for with poll, and a waiting write gives
    // up with an error as soon as `interrupt_fd` (the termination-signal pipe) is readable.
    explicit DapWriter(int fd, int interrupt_fd = -1);
    DapWriter(const DapWriter&) = delete;
    DapWriter& operator=(const DapWriter&) = delete;

    // The "seq" the next message will carry.
    std::int64_t next_seq() const { return seq_; }

    // While a frame waits for the reader, `input` (the loop's; null for none) goes on taking in
    // what the client writes, up to its bound, so a client that writes before it reads is not
    // left waiting on the adapter while the adapter waits on it. It must outlive its use here.
    void read_while_waiting(DapInput* input) { input_ = input; }

    // Hides `secret`, when set and not empty, in every message written from now on, for as long
    // as the writer lives.
    void hide_secret(const std::optional<std::string>& secret) {
        if (secret) secrets_.add(*secret);
    }

    // A response to `request` carrying `body`.
    Status response(const Json& request, bool success, Json body);
    // A success response to `request` whose body `append_body` appends to the message's text
    // as compact JSON with its members in name order: for bodies too large to build as a tree
    // first, and written straight into the buffer that goes out.
    Status serialized_response(const Json& request, const std::function<void(std::string&)>& append_body);
    // A failed response to `request` carrying `message` and no body.
    Status error_response(const Json& request, std::string_view message);
    // The event `name` carrying `body`.
    Status event(std::string_view name, Json body);
    // An "output" event of `category` ("console" or "stderr") with `text`.
    Status output(std::string_view category, std::string_view text);
    // Frames one complete message and writes it under the standard-output lock; the secrets are
    // hidden in the string values of its "body" and "message" members.
    Status write(const Json& message);

private:
    std::int64_t take_seq();
    // The buffer of the next message, holding the room for its header. One buffer serves every
    // message, so a large answer repeated on every stop does not map fresh pages each time.
    std::string& message_buffer();

    // Hides the secrets in the JSON value that `buffer` holds from `from` to its end.
    void hide_secrets(std::string& buffer, std::size_t from) const {
        if (!secrets_.empty()) secrets_.redact_json(buffer, from);
    }
    // Frames the JSON in `buffer`, which begins with the room for the header, and writes it.
    Status write_message(std::string& buffer);
    Status write_frame(std::string_view frame);

    int fd_;
    int interrupt_fd_;
    DapInput* input_ = nullptr;
    bool socket_ = false;
    std::int64_t seq_ = 1;
    std::string buffer_;
    SecretRedactor secrets_;
};

// The body of the answer to "initialize".
Json initialize_capabilities();

}  // namespace brambleknot::dap
