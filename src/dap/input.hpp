// The input side of the adapter: standard input framed on the loop thread, the termination
// signals, and the standard descriptors the process starts with.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "dap/channel.hpp"
#include "dap/dap_protocol.hpp"

namespace brambleknot::dap {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed (for reading as 0, for
// writing as 1 and 2), so that no pipe, eventfd or file the adapter opens later takes one of
// their numbers; a closed standard input then reads as the end of input. Returns whether
// standard output was closed. Runs before anything else opens a descriptor.
Result<bool> reserve_standard_descriptors();

// The DAP input, read by the loop thread whenever poll reports its descriptor ready, and by the
// writer while a frame waits to be written (DapWriter::read_while_waiting).
class DapInput {
public:
    // The most the input holds, read and not yet framed, while a frame waits to be written: far
    // above what an editor sends at once, and the most a client that does not read can make the
    // adapter keep.
    static constexpr std::size_t kHeldWhileWriting = std::size_t{64} << 20;

    explicit DapInput(int fd) : fd_(fd), chunk_(kReadSize) {}

    int fd() const { return fd_; }
    // Reads what the descriptor holds now, or sees its end; after poll this does not wait. Bytes
    // that cannot be stored for want of memory end the input as a read error does.
    void read_available();
    // While a frame waits to be written: the descriptor to wait on, or -1 once the input has
    // ended or holds kHeldWhileWriting bytes not yet framed.
    int fd_while_writing() const;
    // Reads as read_available does, never past kHeldWhileWriting bytes not yet framed.
    void read_while_writing();
    // The next event from what has been read: a `Request` per framed message, then exactly one
    // `InputClosed` or `InputFailed` ("DAP input failed: " and the error's one-line text).
    // Nothing while more bytes are needed.
    std::optional<AdapterEvent> next_event();

private:
    static constexpr std::size_t kReadSize = std::size_t{1} << 16;

    bool reading_ended() const { return decoder_.finished() || read_error_.has_value(); }
    void read_up_to(std::size_t size);

    int fd_;
    FrameDecoder decoder_;
    std::vector<char> chunk_;
    std::optional<std::string> read_error_;
    bool done_ = false;
};

// Installs the handler of SIGTERM, SIGINT and SIGHUP, which only writes the signal's number into
// a pipe, and returns the pipe's non-blocking read end for the loop and the writer to watch. A
// signal ignored when the adapter started (as under nohup) stays ignored.
Result<int> watch_termination_signals();

// The next termination signal written to the pipe, if one is waiting; never waits.
std::optional<int> take_termination_signal(int signal_fd);

// Moves the DAP stream to a private close-on-exec descriptor and points descriptor 1 at
// /dev/null, so that nothing else in the process, and no child, can write into the stream. A
// pipe or terminal is opened anew for non-blocking writes (an open file description of its
// own, so whoever shares the original keeps its flags). Returns -1 when standard output was
// closed: every write then fails.
int take_standard_output(bool closed);

// A closed standard output then shows as a failed write. Ignored dispositions survive exec, so
// whoever starts a child process restores SIGPIPE's default for it.
void ignore_broken_pipes();

// Ends the process by the signal, with its default disposition.
[[noreturn]] void end_by_signal(int signal_number);

}  // namespace brambleknot::dap
