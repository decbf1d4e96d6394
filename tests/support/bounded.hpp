// Test support: running a step that must not hang in a child process with a deadline, a writer
// that releases a reader stuck on a FIFO after a deadline, and counting how often a file is
// opened (inotify), so tests see hangs and repeated reads without timing anything.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace brambleknot::testing {

// Runs `step` in a forked child that the kernel kills after `seconds`, and returns the text the
// step returned, or none when the child did not finish (it hung, or died). In the child,
// standard input is a pipe nobody writes to, as an adapter's is, whatever the test runner's
// (a terminal, a file, /dev/null). The caller must be single-threaded, as GoogleTest's own
// thread is.
inline std::optional<std::string> run_bounded(const std::function<std::string()>& step, unsigned seconds = 10) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    const pid_t child = ::fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
        ::close(fds[0]);
        int input[2];
        if (::pipe(input) != 0 || ::dup2(input[0], 0) < 0) ::_exit(2);
        ::signal(SIGALRM, SIG_DFL);
        ::alarm(seconds);
        const std::string text = step();
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(fds[1], text.data() + done, text.size() - done);
            if (n <= 0) ::_exit(2);
            done += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    // The alarm ends the child, and with it the pipe's only writer, so this read ends too.
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return text;
}

// Opens a FIFO for writing, and closes it again, once `seconds` have passed without the scope
// ending: a reader that wrongly waits on the FIFO then sees its end instead of hanging.
class FifoWriterAfter {
public:
    explicit FifoWriterAfter(std::filesystem::path fifo, unsigned seconds = 30)
        : thread_([this, fifo = std::move(fifo), seconds] {
              std::unique_lock lock(mutex_);
              if (done_.wait_for(lock, std::chrono::seconds(seconds), [this] { return ended_; })) return;
              const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
              if (fd >= 0) ::close(fd);
          }) {}
    ~FifoWriterAfter() {
        {
            std::lock_guard lock(mutex_);
            ended_ = true;
        }
        done_.notify_one();
        thread_.join();
    }
    FifoWriterAfter(const FifoWriterAfter&) = delete;
    FifoWriterAfter& operator=(const FifoWriterAfter&) = delete;

private:
    std::mutex mutex_;
    std::condition_variable done_;
    bool ended_ = false;
    std::thread thread_;
};

// Counts the opens of one file from its construction on.
class OpenCounter {
public:
    explicit OpenCounter(const std::filesystem::path& file) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd_ < 0) throw std::runtime_error("inotify_init1 failed");
        // Closes are watched too: an open then always follows another kind of event, so the
        // kernel never merges two opens into one event.
        if (::inotify_add_watch(fd_, file.c_str(), IN_OPEN | IN_CLOSE) < 0) {
            ::close(fd_);
            throw std::runtime_error("inotify_add_watch failed for " + file.string());
        }
    }
    ~OpenCounter() { ::close(fd_); }
    OpenCounter(const OpenCounter&) = delete;
    OpenCounter& operator=(const OpenCounter&) = delete;

    // The opens since the last call (or since construction). Events are queued when the open
    // happens, so every open made before this call is counted.
    int take() {
        int opens = 0;
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n <= 0) break;
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if ((event->mask & IN_OPEN) != 0) ++opens;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return opens;
    }

private:
    int fd_;
};

}  // namespace brambleknot::testing
