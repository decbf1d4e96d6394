#include "dap/input.hpp"

#include <cerrno>
#include <csignal>
#include <exception>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace brambleknot::dap {

Status spawn_input_reader(EventSender sender, std::unique_ptr<ByteSource> source) {
    return spawn_detached([sender = std::move(sender), source = std::move(source)]() {
        BufferedReader reader(*source);
        while (true) {
            Result<std::optional<Json>> message;
            try {
                message = read_message(reader);
            } catch (const std::exception& e) {
                message = fail(e.what());
            }
            if (!message) {
                sender.send(InputFailed{"DAP input failed: " + message.error().one_line()});
                return;
            }
            if (!*message) {
                sender.send(InputClosed{});
                return;
            }
            if (!sender.send(Request{std::move(**message)})) return;
        }
    });
}

namespace {

int signal_pipe_write = -1;

extern "C" void on_termination_signal(int signal_number) {
    const int saved = errno;
    const auto byte = static_cast<unsigned char>(signal_number);
    [[maybe_unused]] const ssize_t ignored = ::write(signal_pipe_write, &byte, 1);
    errno = saved;
}

constexpr int kTerminationSignals[] = {SIGTERM, SIGINT, SIGHUP};

}  // namespace

int take_standard_output() {
    const int stream = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    const int null_device = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_device == STDOUT_FILENO) {
        ::fcntl(STDOUT_FILENO, F_SETFD, 0);
    } else if (null_device >= 0) {
        ::dup2(null_device, STDOUT_FILENO);
        ::close(null_device);
    }
    return stream;
}

void ignore_broken_pipes() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
}

Status watch_termination_signals(EventSender sender) {
    int pipe_ends[2];
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0) {
        return fail(Error(os_error_text(errno)).context("failed to watch termination signals"));
    }
    ::fcntl(pipe_ends[1], F_SETFL, O_NONBLOCK);
    const int read_end = pipe_ends[0];
    auto started = spawn_detached([sender = std::move(sender), read_end]() {
        while (true) {
            unsigned char byte = 0;
            const ssize_t n = ::read(read_end, &byte, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            if (!sender.send(SignalReceived{byte})) return;
        }
    });
    if (!started) {
        ::close(pipe_ends[0]);
        ::close(pipe_ends[1]);
        return started;
    }
    signal_pipe_write = pipe_ends[1];
    for (int signal_number : kTerminationSignals) {
        struct sigaction previous {};
        ::sigaction(signal_number, nullptr, &previous);
        if (previous.sa_handler == SIG_IGN) continue;
        struct sigaction handler {};
        handler.sa_handler = on_termination_signal;
        sigemptyset(&handler.sa_mask);
        handler.sa_flags = SA_RESTART;
        ::sigaction(signal_number, &handler, nullptr);
    }
    return {};
}

[[noreturn]] void end_by_signal(int signal_number) {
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
