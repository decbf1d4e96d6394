// The adapter's child processes: the one way it starts a program, watches it and stops it.
//
// Invariants every spawn keeps:
// - The program runs from an argument vector, never through a shell, in a working directory
//   of the caller's choice, with /dev/null as standard input (the adapter's own carries the
//   DAP stream) and no other descriptor of the adapter: everything else is closed on exec.
// - Each child leads a process group of its own; killing a child kills its group, so a program
//   started through the build tool takes its own children with it.
// - Children are forked by one spawner thread that lives as long as the process and asks the
//   kernel to kill each child when it ends (the death signal follows the forking thread, not
//   the process), so even a SIGKILL of the adapter leaves no child running.
// - A process-wide registry holds every child from its fork until it is reaped; reaping goes
//   through the registry, and a group is only signalled while its leader is unreaped, so a
//   signal never reaches a recycled process id. `stop_all_children` is every way out.
// - A drained standard error is read from the moment of spawn by a reader thread of its own,
//   so a chatty child never blocks on a full pipe.
// - The kernel keeps every ended child for the registry to reap. A child reaped behind the
//   registry's back (SIGCHLD ignored, or a stray wait) is lost: every wait for it ends with
//   the system's ECHILD error, and it is never signalled again.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "control/endpoint.hpp"
#include "core/error.hpp"

namespace brambleknot::runtime_client {

using control::UniqueFd;

// What a child is to the adapter; the adapter's exit stops nodes first and coordinators last.
enum class ChildRole : std::uint8_t { Node, Build, Coordinator };

// How a child ended.
class ExitStatus {
public:
    static ExitStatus exited(int code) { return ExitStatus(code, 0, false); }
    static ExitStatus signalled(int signal, bool core_dumped = false) { return ExitStatus(0, signal, core_dumped); }

    bool success() const { return signal_ == 0 && code_ == 0; }
    std::optional<int> code() const { return signal_ == 0 ? std::optional<int>(code_) : std::nullopt; }
    std::optional<int> signal() const { return signal_ != 0 ? std::optional<int>(signal_) : std::nullopt; }
    // "exit status: 3", or "signal: 9 (SIGKILL)" with " (core dumped)" when it dumped core.
    std::string describe() const;

    bool operator==(const ExitStatus&) const = default;

private:
    ExitStatus(int code, int signal, bool core_dumped) : code_(code), signal_(signal), core_dumped_(core_dumped) {}
    int code_;
    int signal_;
    bool core_dumped_;
};

// A drained standard error: the newest bytes up to a bound, filled by the pipe's reader thread.
class StderrCapture {
public:
    explicit StderrCapture(std::size_t keep) : keep_(keep) {}

    // Waits until the reader has seen the end of the pipe, at most `bound` (none: no limit), and
    // no longer once `interrupt` (a descriptor, when not -1) is readable; returns what is kept so
    // far. When older bytes were dropped, the text starts at the first whole UTF-8 sequence that
    // remains.
    std::string wait_for_end(std::optional<std::chrono::milliseconds> bound, int interrupt = -1);

    // -- the reader's side
    void append(const char* bytes, std::size_t count);
    void finish();

private:
    std::mutex mutex_;
    std::condition_variable ended_cv_;
    const std::size_t keep_;
    std::string bytes_;
    bool dropped_ = false;
    bool ended_ = false;
};

// What becomes of a child's standard error.
enum class StderrMode : std::uint8_t {
    Null,     // /dev/null
    Drained,  // a pipe read from the start; the newest `stderr_keep` bytes are kept
};

// Everything a spawn needs besides the environment, which the child inherits.
// The refusal of a program, argument or working directory holding a NUL byte.
inline constexpr std::string_view kNulInChildArgumentText = "nul byte found in provided data";

struct ChildSpec {
    std::string program;  // a path, or a bare name searched on PATH like execvp does
    std::vector<std::string> arguments;
    std::filesystem::path working_directory;
    ChildRole role = ChildRole::Build;
    bool pipe_stdout = false;  // a pipe for the caller to read; else /dev/null
    StderrMode stderr_mode = StderrMode::Null;
    std::size_t stderr_keep = 0;
};

namespace detail {
struct ChildRecord;
}

// One running (or ended, not yet reaped) child. Dropping it stops the child.
class ChildProcess {
public:
    ChildProcess(ChildProcess&&) noexcept;
    ChildProcess& operator=(ChildProcess&&) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    pid_t id() const;
    // How the child ended, without waiting; nothing while it runs. The child stays unreaped,
    // so its process group can still be killed.
    Result<std::optional<ExitStatus>> try_wait();
    // Waits until the child has ended and reaps it.
    Result<ExitStatus> wait();
    // The KILL signal to the child's process group; failures are ignored. Safe from any thread
    // while another one waits on the child or reads its pipes, as long as the object itself is
    // neither moved nor destroyed meanwhile (KillOnStop has no such condition).
    void kill();
    // Kills, waits and closes the adapter's ends of the pipes. Safe to call more than once.
    void stop();

    // The read end of the standard-output pipe, handed over once; empty when there is none.
    UniqueFd take_stdout();
    // The drained standard error, handed over once; null when there is none.
    std::shared_ptr<StderrCapture> take_stderr();
    // A descriptor that polls readable once the child has ended (a pidfd); -1 when the system
    // has none to give.
    int exit_descriptor() const;

private:
    friend Result<ChildProcess> spawn_child(const ChildSpec& spec);
    friend class KillOnStop;
    explicit ChildProcess(std::shared_ptr<detail::ChildRecord> record) : record_(std::move(record)) {}

    std::shared_ptr<detail::ChildRecord> record_;
    UniqueFd stdout_;
    std::shared_ptr<StderrCapture> stderr_;
};

// Starts a child as `spec` describes it. Fails with the operating system's error when the program
// cannot be started (not found, not executable, working directory missing), with "failed to
// spawn thread" when the spawner or a reader thread cannot start, and with
// "the adapter is ending" once `stop_all_children` has run.
Result<ChildProcess> spawn_child(const ChildSpec& spec);

// Kills the children handed to it, from the thread that requests the stop, as soon as a stop is
// requested; a child handed over after the request is killed at once. Their owner goes on
// using them meanwhile: this holds the children's records, not the objects, and a group is only
// signalled while its leader is unreaped. Does nothing when the token cannot be stopped.
class KillOnStop {
public:
    explicit KillOnStop(const std::stop_token& stop);
    KillOnStop(const KillOnStop&) = delete;
    KillOnStop& operator=(const KillOnStop&) = delete;

    void watch(const ChildProcess& child);

private:
    void kill_all();

    std::mutex mutex_;
    std::vector<std::shared_ptr<detail::ChildRecord>> children_;
    bool stopped_ = false;
    // Last: it may run at construction, and goes first at destruction.
    std::optional<std::stop_callback<std::function<void()>>> callback_;
};

// An event descriptor that becomes readable once a stop is requested, for waits that poll;
// -1 when the token cannot be stopped (or the system gives no descriptor).
class StopDescriptor {
public:
    explicit StopDescriptor(const std::stop_token& stop);
    StopDescriptor(const StopDescriptor&) = delete;
    StopDescriptor& operator=(const StopDescriptor&) = delete;

    int get() const { return fd_.get(); }

private:
    UniqueFd fd_;
    std::optional<std::stop_callback<std::function<void()>>> callback_;
};

// Gives SIGCHLD its default disposition, without SA_NOCLDWAIT, so that the kernel keeps ended
// children for the registry to reap. An ignored disposition survives exec, and some shells and
// launchers pass one on; the adapter calls this at start-up.
void reset_child_signal();

// Kills and reaps every child still registered, nodes first, then builds, then coordinators,
// and refuses every later spawn. Called on every way out of the adapter. Returns the process
// ids in the order they were stopped.
std::vector<pid_t> stop_all_children();

// The process ids of the registered children, in spawn order (for tests).
std::vector<pid_t> registered_children();

}  // namespace brambleknot::runtime_client
