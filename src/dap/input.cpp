/*
 * Handles the adapter's raw process I/O. It reads DAP messages from a descriptor into a decoder,
 * turns decoded messages into loop events, and does the POSIX descriptor and signal setup around
 * them. `reserve_standard_descriptors` fills any closed descriptor 0–2 with `/dev/null` so later
 * opens cannot land there. `take_standard_output` then moves the output stream to a private
 * descriptor and points descriptor 1 at `/dev/null`. Termination signals travel through a
 * self-pipe: the handler writes the signal number, `take_termination_signal` reads it, and
 * `end_by_signal` raises it again with its default action. `DapInput` reads either a full chunk
 * or, while writing, only up to the room left below `kHeldWhileWriting`.
 */
#include "dap/input.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <exception>
#include <string>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brambleknot::dap {

Result<bool> reserve_standard_descriptors() {
    bool output_closed = false;
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        // A descriptor that `fcntl` accepts is open, and an error other than `EBADF` is not
        // treated as closed, so both are left alone.
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        // The lowest free number is the one just found closed.
        const int null_device = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        // If `open` lands on another number, that descriptor is closed again and reported as
        // `EBADF`; when `open` itself failed, its saved `errno` is reported.
        if (null_device != fd) {
            const int saved = errno;
            if (null_device >= 0) ::close(null_device);
            return fail(Error(os_error_text(null_device >= 0 ? EBADF : saved))
                            .context("failed to open /dev/null as descriptor " + std::to_string(fd)));
        }
        // Only a closed standard output is reported, for `take_standard_output` to act on.
        if (fd == STDOUT_FILENO) output_closed = true;
    }
    return output_closed;
}

void DapInput::read_available() { read_up_to(chunk_.size()); }

int DapInput::fd_while_writing() const {
    // -1 is returned in place of the descriptor once reading has ended or the buffered input has
    // reached `kHeldWhileWriting`.
    return reading_ended() || decoder_.buffered() >= kHeldWhileWriting ? -1 : fd_;
}

void DapInput::read_while_writing() {
    // A read of no bytes would look like the end of the input.
    if (decoder_.buffered() >= kHeldWhileWriting) return;
    // The read is capped at the room left. Example: with 100 bytes of room and a larger chunk, at
    // most 100 bytes are read.
    read_up_to(std::min(chunk_.size(), kHeldWhileWriting - decoder_.buffered()));
}

void DapInput::read_up_to(std::size_t size) {
    if (reading_ended()) return;
    const ssize_t n = ::read(fd_, chunk_.data(), size);
    if (n > 0) {
        try {
            // A decoder exception is kept in `read_error_` instead of propagating; `next_event`
            // reports it.
            decoder_.feed(std::string_view(chunk_.data(), static_cast<std::size_t>(n)));
        } catch (const std::exception& e) {
            read_error_ = e.what();
        }
    } else if (n == 0) {
        // A zero-byte read is the end of the input, and the decoder is told to finish any partial
        // message.
        decoder_.finish();
    } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
        read_error_ = os_error_text(errno);
    }
}

std::optional<AdapterEvent> DapInput::next_event() {
    if (done_) return std::nullopt;
    Result<std::optional<Json>> message;
    try {
        message = decoder_.read_message();
    } catch (const std::exception& e) {
        message = fail(e.what());
    }
    if (message && *message) return Request{std::move(**message)};
    // With no complete message yet, input still open and no read error, the caller gets nothing
    // and reading continues.
    if (message && !decoder_.finished() && !read_error_) return std::nullopt;
    // From here on every call returns nothing, so exactly one `InputFailed` or `InputClosed` is
    // delivered. A decoder failure is reported ahead of a read error.
    done_ = true;
    if (!message) return InputFailed{"DAP input failed: " + message.error().one_line()};
    if (read_error_) return InputFailed{"DAP input failed: " + *read_error_};
    return InputClosed{};
}

namespace {

// The handler can reach only global state; this stays -1 until `watch_termination_signals` sets
// it.
int signal_pipe_write = -1;

extern "C" void on_termination_signal(int signal_number) {
    // `errno` is saved and restored because the `write` in the handler could change the value the
    // interrupted code relies on. A byte that cannot be written to the non-blocking pipe is
    // dropped.
    const int saved = errno;
    const auto byte = static_cast<unsigned char>(signal_number);
    [[maybe_unused]] const ssize_t ignored = ::write(signal_pipe_write, &byte, 1);
    errno = saved;
}

constexpr int kTerminationSignals[] = {SIGTERM, SIGINT, SIGHUP};

}  // namespace

Result<int> watch_termination_signals() {
    int pipe_ends[2];
    // The non-blocking ends keep the handler from ever waiting, and let `take_termination_signal`
    // return once the pipe is empty.
    if (::pipe2(pipe_ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        return fail(Error(os_error_text(errno)).context("failed to watch termination signals"));
    }
    signal_pipe_write = pipe_ends[1];
    for (int signal_number : kTerminationSignals) {
        struct sigaction previous {};
        ::sigaction(signal_number, nullptr, &previous);
        // A signal that was ignored when the process started stays ignored.
        if (previous.sa_handler == SIG_IGN) continue;
        struct sigaction handler {};
        handler.sa_handler = on_termination_signal;
        sigemptyset(&handler.sa_mask);
        // `SA_RESTART` restarts system calls the signal interrupts instead of failing them with
        // `EINTR`.
        handler.sa_flags = SA_RESTART;
        ::sigaction(signal_number, &handler, nullptr);
    }
    return pipe_ends[0];
}

std::optional<int> take_termination_signal(int signal_fd) {
    unsigned char byte = 0;
    while (true) {
        const ssize_t n = ::read(signal_fd, &byte, 1);
        // Each call takes one signal number; an empty pipe (`EAGAIN`) or a closed one gives none.
        if (n == 1) return byte;
        if (n < 0 && errno == EINTR) continue;
        return std::nullopt;
    }
}

int take_standard_output(bool closed) {
    if (closed) return -1;
    int stream = -1;
    struct stat status {};
    // A pipe or character device is reopened through `/proc` to get a new open file description.
    // `O_NONBLOCK` then applies only to this adapter's descriptor and not to one shared with other
    // processes.
    if (::fstat(STDOUT_FILENO, &status) == 0 && (S_ISFIFO(status.st_mode) || S_ISCHR(status.st_mode))) {
        stream = ::open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    }
    // Otherwise (a regular file never waits; a socket is written without waiting anyway) the
    // same open file description serves.
    if (stream < 0) stream = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    // Descriptor 1 is pointed at `/dev/null`, so later writes to standard output no longer reach
    // the stream this function returns.
    const int null_device = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_device >= 0) {
        ::dup2(null_device, STDOUT_FILENO);
        ::close(null_device);
    }
    return stream;
}

void ignore_broken_pipes() {
    struct sigaction ignore {};
    // With `SIGPIPE` ignored, a write to a closed pipe fails with `EPIPE` instead of ending the
    // process.
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
}

[[noreturn]] void end_by_signal(int signal_number) {
    // The default action is restored and the signal unblocked so that `raise` ends the process by
    // that signal. `_exit(128 + signal)` is reached only if `raise` returns.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    ::sigaction(signal_number, &default_action, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signal_number);
    ::_exit(128 + signal_number);
}

}  // namespace brambleknot::dap
