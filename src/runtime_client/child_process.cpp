#include "runtime_client/child_process.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

extern char** environ;

namespace brambleknot::runtime_client {

namespace detail {

// A registered child. `reaped` and `lost` change only under the registry's lock.
struct ChildRecord {
    ChildRecord(pid_t child, ChildRole child_role, int pidfd) : pid(child), role(child_role), exit_fd(pidfd) {}

    const pid_t pid;
    const ChildRole role;
    // Lives as long as the record, so a poller never sees it closed under its feet.
    const UniqueFd exit_fd;
    std::optional<ExitStatus> reaped;
    // Reaped behind the registry's back (SIGCHLD ignored, or a stray wait): never signalled again.
    bool lost = false;
};

}  // namespace detail

using detail::ChildRecord;

// -- exit statuses

std::string ExitStatus::describe() const {
    if (signal_ == 0) return "exit status: " + std::to_string(code_);
    std::string text = "signal: " + std::to_string(signal_);
    if (const char* name = ::sigabbrev_np(signal_)) {
        text += " (SIG";
        text += name;
        text += ")";
    }
    if (core_dumped_) text += " (core dumped)";
    return text;
}

namespace {

ExitStatus status_from_wait(int status) {
    if (WIFSIGNALED(status)) return ExitStatus::signalled(WTERMSIG(status), WCOREDUMP(status));
    return ExitStatus::exited(WEXITSTATUS(status));
}

ExitStatus status_from_siginfo(const siginfo_t& info) {
    switch (info.si_code) {
        case CLD_KILLED:
            return ExitStatus::signalled(info.si_status);
        case CLD_DUMPED:
            return ExitStatus::signalled(info.si_status, true);
        default:
            return ExitStatus::exited(info.si_status);
    }
}

// -- the registry

struct Registry {
    std::mutex mutex;
    std::vector<std::shared_ptr<ChildRecord>> live;
    bool closing = false;
};

// Never destroyed: detached threads and the exit path may reach it during static destruction.
Registry& registry() {
    static Registry* const instance = new Registry;
    return *instance;
}

// Reaps the child if it has ended. Called with the registry's lock held.
std::optional<ExitStatus> reap_locked(Registry& reg, ChildRecord& record) {
    if (record.reaped || record.lost) return record.reaped;
    int status = 0;
    pid_t reaped = 0;
    do {
        reaped = ::waitpid(record.pid, &status, WNOHANG);
    } while (reaped < 0 && errno == EINTR);
    if (reaped == 0) return std::nullopt;
    if (reaped == record.pid) {
        record.reaped = status_from_wait(status);
    } else {
        record.lost = true;
    }
    std::erase_if(reg.live, [&](const auto& entry) { return entry.get() == &record; });
    return record.reaped;
}

Result<ExitStatus> wait_record(ChildRecord& record) {
    Registry& reg = registry();
    while (true) {
        {
            std::lock_guard lock(reg.mutex);
            if (record.reaped) return *record.reaped;
            if (record.lost) return fail(os_error_text(ECHILD));
        }
        // Waits without reaping, outside the lock; the reap itself happens under it.
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(record.pid), &info, WEXITED | WNOWAIT) != 0) {
            if (errno == EINTR) continue;
            if (errno != ECHILD) return fail(os_error_text(errno));
            // Reaped meanwhile, through the registry (then under its lock, so the status is
            // there now) or behind its back: then no later wait can ever find it.
            std::lock_guard lock(reg.mutex);
            if (record.reaped) return *record.reaped;
            if (!record.lost) {
                record.lost = true;
                std::erase_if(reg.live, [&](const auto& entry) { return entry.get() == &record; });
            }
            return fail(os_error_text(ECHILD));
        }
        std::lock_guard lock(reg.mutex);
        if (auto status = reap_locked(reg, record)) return *status;
        if (record.lost) return fail(os_error_text(ECHILD));
    }
}

void kill_record(ChildRecord& record) {
    Registry& reg = registry();
    std::lock_guard lock(reg.mutex);
    // An unreaped leader keeps its group's id from being reused, so this reaches only its group.
    if (!record.reaped && !record.lost) ::kill(-record.pid, SIGKILL);
}

// -- the spawner thread

// One fork request. Everything the child touches is prepared before the fork, so the child
// makes only async-signal-safe calls between fork and exec.
struct SpawnJob {
    const char* const* argv = nullptr;
    const char* const* candidates = nullptr;  // paths to try in order, null-terminated
    bool searched = false;                    // the candidates come from a PATH search
    const char* directory = nullptr;          // null: stay where the adapter is
    int sources[3] = {-1, -1, -1};            // become descriptors 0, 1 and 2
    int report_fd = -1;                       // the errno of a failed start goes here
    int max_fd = 0;                           // for the fallback when close_range is missing
    ChildRole role = ChildRole::Build;

    std::shared_ptr<ChildRecord> record;
    int error = 0;
    bool refused = false;
    bool done = false;
};

[[noreturn]] void report_and_exit(int report_fd, int error) {
    [[maybe_unused]] const ssize_t ignored = ::write(report_fd, &error, sizeof error);
    ::_exit(127);
}

[[noreturn]] void exec_child(const SpawnJob& job, pid_t parent) {
    ::setpgid(0, 0);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) report_and_exit(job.report_fd, errno);
    // The parent may have died before the request: then nobody would ever stop this child.
    if (::getppid() != parent) ::_exit(127);

    // The adapter ignores SIGPIPE, and ignored dispositions survive exec; an ignored SIGCHLD
    // would take the child's own children from its waits.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    ::sigemptyset(&default_action.sa_mask);
    ::sigaction(SIGPIPE, &default_action, nullptr);
    ::sigaction(SIGCHLD, &default_action, nullptr);
    // The adapter's own handlers (a termination signal written to its signal pipe) must not run
    // in the child before exec: a signal unblocked below would reach the adapter's loop as its own.
    for (int number = 1; number < NSIG; ++number) {
        struct sigaction current {};
        if (number == SIGKILL || number == SIGSTOP || ::sigaction(number, nullptr, &current) != 0) continue;
        if ((current.sa_flags & SA_SIGINFO) != 0 ||
            (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN)) {
            ::sigaction(number, &default_action, nullptr);
        }
    }
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    int sources[3] = {job.sources[0], job.sources[1], job.sources[2]};
    // A source among 0-2 other than its own target moves up first, so no dup2 overwrites it.
    for (int target = 0; target < 3; ++target) {
        if (sources[target] < 3 && sources[target] != target) {
            const int moved = ::fcntl(sources[target], F_DUPFD_CLOEXEC, 3);
            if (moved < 0) report_and_exit(job.report_fd, errno);
            sources[target] = moved;
        }
    }
    for (int target = 0; target < 3; ++target) {
        const int done = sources[target] == target ? ::fcntl(target, F_SETFD, 0) : ::dup2(sources[target], target);
        if (done < 0) report_and_exit(job.report_fd, errno);
    }
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        for (int fd = 3; fd < job.max_fd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    if (job.directory != nullptr && ::chdir(job.directory) != 0) report_and_exit(job.report_fd, errno);

    // The search rules of execvp, without its allocations.
    int error = ENOENT;
    bool denied = false;
    for (const char* const* candidate = job.candidates; *candidate != nullptr; ++candidate) {
        ::execve(*candidate, const_cast<char* const*>(job.argv), environ);
        error = errno;
        if (!job.searched) break;
        if (error == EACCES) {
            denied = true;
        } else if (error != ENOENT && error != ENOTDIR && error != ESTALE && error != ENODEV &&
                   error != ETIMEDOUT) {
            break;
        }
    }
    report_and_exit(job.report_fd, denied && job.searched ? EACCES : error);
}

void run_job(SpawnJob& job) {
    Registry& reg = registry();
    // Held across the fork: a child is registered before anyone can look for it, and
    // `stop_all_children` either sees it or this spawn is refused.
    std::lock_guard lock(reg.mutex);
    if (reg.closing) {
        job.refused = true;
        return;
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) exec_child(job, parent);
    if (pid < 0) {
        job.error = errno;
        return;
    }
    // Also here, so the group exists before the lock is released, whoever runs first.
    ::setpgid(pid, pid);
    job.record = std::make_shared<ChildRecord>(pid, job.role, static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    reg.live.push_back(job.record);
}

// Forks on behalf of every other thread. It never ends, so the children's death signal fires
// only when the process ends.
class Spawner {
public:
    // Runs the job on the spawner thread and waits for it.
    Status run(SpawnJob& job) {
        {
            std::lock_guard lock(mutex_);
            if (!started_) {
                try {
                    std::thread(&Spawner::serve, this).detach();
                } catch (const std::system_error&) {
                    return fail("failed to spawn thread");
                }
                started_ = true;
            }
            jobs_.push_back(&job);
        }
        wake_.notify_all();
        std::unique_lock lock(mutex_);
        finished_.wait(lock, [&] { return job.done; });
        return {};
    }

private:
    void serve() {
        // Termination signals go to the threads that watch for them, never here.
        sigset_t all;
        ::sigfillset(&all);
        ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
        while (true) {
            SpawnJob* job = nullptr;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return !jobs_.empty(); });
                job = jobs_.front();
                jobs_.pop_front();
            }
            run_job(*job);
            {
                std::lock_guard lock(mutex_);
                job->done = true;
            }
            finished_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable finished_;
    std::deque<SpawnJob*> jobs_;
    bool started_ = false;
};

Spawner& spawner() {
    static Spawner* const instance = new Spawner;
    return *instance;
}

// The paths to try for a program, in order: the program itself when it names a path, else
// each folder of PATH (an empty entry is the working directory), like execvp.
std::vector<std::string> exec_candidates(const std::string& program, bool& searched) {
    searched = program.find('/') == std::string::npos;
    if (!searched) return {program};
    if (program.empty()) return {};
    const char* path = std::getenv("PATH");
    const std::string_view folders = path != nullptr ? path : "/bin:/usr/bin";
    std::vector<std::string> candidates;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = std::min(folders.find(':', start), folders.size());
        const std::string_view folder = folders.substr(start, end - start);
        candidates.push_back(folder.empty() ? program : std::string(folder) + "/" + program);
        if (end == folders.size()) break;
        start = end + 1;
    }
    return candidates;
}

Result<std::pair<UniqueFd, UniqueFd>> make_pipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return fail(os_error_text(errno));
    return std::pair{UniqueFd(ends[0]), UniqueFd(ends[1])};
}

void drain_stderr(UniqueFd pipe, std::shared_ptr<StderrCapture> capture) {
    char buffer[65536];
    while (true) {
        const ssize_t count = ::read(pipe.get(), buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        capture->append(buffer, static_cast<std::size_t>(count));
    }
    pipe.reset();
    capture->finish();
}

}  // namespace

// -- drained standard error

void StderrCapture::append(const char* bytes, std::size_t count) {
    std::lock_guard lock(mutex_);
    if (keep_ == 0) {
        dropped_ = dropped_ || count > 0;
        return;
    }
    bytes_.append(bytes, count);
    // Trimmed in batches, so keeping the newest bytes costs amortised constant time per byte.
    if (bytes_.size() > keep_ && bytes_.size() - keep_ > keep_) {
        bytes_.erase(0, bytes_.size() - keep_);
        dropped_ = true;
    }
}

void StderrCapture::finish() {
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
    }
    ended_cv_.notify_all();
}

std::string StderrCapture::wait_for_end(std::optional<std::chrono::milliseconds> bound, int interrupt) {
    std::unique_lock lock(mutex_);
    if (interrupt >= 0) {
        // Looked at between short waits: nothing signals the condition when it becomes readable.
        constexpr auto kSlice = std::chrono::milliseconds(10);
        const auto deadline = bound ? std::optional(std::chrono::steady_clock::now() + *bound) : std::nullopt;
        while (!ended_ && (!deadline || std::chrono::steady_clock::now() < *deadline)) {
            pollfd readable{interrupt, POLLIN, 0};
            if (::poll(&readable, 1, 0) > 0) break;
            ended_cv_.wait_for(lock, kSlice, [&] { return ended_; });
        }
    } else if (bound) {
        ended_cv_.wait_for(lock, *bound, [&] { return ended_; });
    } else {
        ended_cv_.wait(lock, [&] { return ended_; });
    }
    std::size_t start = bytes_.size() > keep_ ? bytes_.size() - keep_ : 0;
    if (start > 0 || dropped_) {
        // Dropping older bytes may have cut a UTF-8 sequence; its remaining bytes go too.
        for (int i = 0; i < 3 && start < bytes_.size() && (static_cast<unsigned char>(bytes_[start]) & 0xC0) == 0x80;
             ++i) {
            ++start;
        }
    }
    return bytes_.substr(start);
}

// -- child processes

ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        stop();
        record_ = std::move(other.record_);
        stdout_ = std::move(other.stdout_);
        stderr_ = std::move(other.stderr_);
    }
    return *this;
}

ChildProcess::~ChildProcess() { stop(); }

pid_t ChildProcess::id() const { return record_ ? record_->pid : -1; }

int ChildProcess::exit_descriptor() const { return record_ ? record_->exit_fd.get() : -1; }

Result<std::optional<ExitStatus>> ChildProcess::try_wait() {
    if (!record_) return fail(os_error_text(ECHILD));
    Registry& reg = registry();
    std::lock_guard lock(reg.mutex);
    if (record_->reaped) return record_->reaped;
    if (record_->lost) return fail(os_error_text(ECHILD));
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(record_->pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        const int error = errno;
        if (error == ECHILD) {
            record_->lost = true;
            std::erase_if(reg.live, [&](const auto& entry) { return entry == record_; });
        }
        return fail(os_error_text(error));
    }
    if (info.si_pid == 0) return std::optional<ExitStatus>();
    return std::optional<ExitStatus>(status_from_siginfo(info));
}

Result<ExitStatus> ChildProcess::wait() {
    if (!record_) return fail(os_error_text(ECHILD));
    return wait_record(*record_);
}

void ChildProcess::kill() {
    if (record_) kill_record(*record_);
}

void ChildProcess::stop() {
    if (!record_) return;
    kill_record(*record_);
    [[maybe_unused]] auto ignored = wait_record(*record_);
    stdout_.reset();
    // The reader closes its end when the pipe ends, which the group's death brings about.
    stderr_.reset();
}

UniqueFd ChildProcess::take_stdout() { return std::move(stdout_); }

std::shared_ptr<StderrCapture> ChildProcess::take_stderr() { return std::move(stderr_); }

Result<ChildProcess> spawn_child(const ChildSpec& spec) {
    // The system reads each of these as a C string: a NUL would cut it short, and the child would
    // be given another program, argument or folder than the one asked for (a project path with a
    // NUL would name its parent folder's prefix).
    const auto holds_nul = [](std::string_view text) { return text.find('\0') != std::string_view::npos; };
    if (holds_nul(spec.program) || holds_nul(spec.working_directory.native()) ||
        std::ranges::any_of(spec.arguments, holds_nul)) {
        return fail(std::string(kNulInChildArgumentText));
    }
    bool searched = false;
    const std::vector<std::string> candidates = exec_candidates(spec.program, searched);
    std::vector<const char*> candidate_pointers;
    for (const auto& candidate : candidates) candidate_pointers.push_back(candidate.c_str());
    candidate_pointers.push_back(nullptr);
    std::vector<const char*> argv;
    argv.push_back(spec.program.c_str());
    for (const auto& argument : spec.arguments) argv.push_back(argument.c_str());
    argv.push_back(nullptr);
    const std::string directory = spec.working_directory.string();

    UniqueFd null_device(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (null_device.get() < 0) return fail(os_error_text(errno));
    auto report = make_pipe();
    if (!report) return fail(std::move(report.error()));
    std::optional<std::pair<UniqueFd, UniqueFd>> out;
    std::optional<std::pair<UniqueFd, UniqueFd>> err;
    if (spec.pipe_stdout) {
        auto made = make_pipe();
        if (!made) return fail(std::move(made.error()));
        out = std::move(*made);
    }
    if (spec.stderr_mode == StderrMode::Drained) {
        auto made = make_pipe();
        if (!made) return fail(std::move(made.error()));
        err = std::move(*made);
    }

    struct rlimit limit {};
    const rlim_t open_max = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 1024;

    SpawnJob job;
    job.argv = argv.data();
    job.candidates = candidate_pointers.data();
    job.searched = searched;
    job.directory = directory.empty() ? nullptr : directory.c_str();
    job.sources[0] = null_device.get();
    job.sources[1] = out ? out->second.get() : null_device.get();
    job.sources[2] = err ? err->second.get() : null_device.get();
    job.report_fd = report->second.get();
    job.max_fd = static_cast<int>(std::min<rlim_t>(open_max, 1 << 16));
    job.role = spec.role;
    if (auto ran = spawner().run(job); !ran) return fail(std::move(ran.error()));
    if (job.refused) return fail("the adapter is ending");
    if (!job.record) return fail(os_error_text(job.error));

    // The child holds its own copies now; the adapter keeps only its ends.
    null_device.reset();
    report->second.reset();
    if (out) out->second.reset();
    if (err) err->second.reset();

    ChildProcess child(job.record);
    int exec_error = 0;
    std::size_t got = 0;
    while (got < sizeof exec_error) {
        const ssize_t count =
            ::read(report->first.get(), reinterpret_cast<char*>(&exec_error) + got, sizeof exec_error - got);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        got += static_cast<std::size_t>(count);
    }
    if (got == sizeof exec_error) {
        [[maybe_unused]] auto reaped = child.wait();
        return fail(os_error_text(exec_error));
    }
    if (out) child.stdout_ = std::move(out->first);
    if (err) {
        auto capture = std::make_shared<StderrCapture>(spec.stderr_keep);
        try {
            std::thread(drain_stderr, std::move(err->first), capture).detach();
        } catch (const std::system_error&) {
            return fail("failed to spawn thread");  // `child` stops on the way out
        }
        child.stderr_ = std::move(capture);
    }
    return child;
}

KillOnStop::KillOnStop(const std::stop_token& stop) {
    if (stop.stop_possible()) callback_.emplace(stop, [this] { kill_all(); });
}

void KillOnStop::watch(const ChildProcess& child) {
    if (!child.record_) return;
    std::lock_guard lock(mutex_);
    children_.push_back(child.record_);
    if (stopped_) kill_record(*child.record_);
}

void KillOnStop::kill_all() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    for (const auto& record : children_) kill_record(*record);
}

StopDescriptor::StopDescriptor(const std::stop_token& stop)
    : fd_(stop.stop_possible() ? ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1) {
    if (fd_.get() < 0) return;
    callback_.emplace(stop, [fd = fd_.get()] {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t ignored = ::write(fd, &one, sizeof one);
    });
}

void reset_child_signal() {
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    ::sigemptyset(&default_action.sa_mask);
    ::sigaction(SIGCHLD, &default_action, nullptr);
}

std::vector<pid_t> stop_all_children() {
    Registry& reg = registry();
    std::vector<std::shared_ptr<ChildRecord>> running;
    {
        std::lock_guard lock(reg.mutex);
        reg.closing = true;
        running = reg.live;
    }
    std::stable_sort(running.begin(), running.end(),
                     [](const auto& a, const auto& b) { return a->role < b->role; });
    std::vector<pid_t> stopped;
    for (const auto& record : running) {
        kill_record(*record);
        [[maybe_unused]] auto ignored = wait_record(*record);
        stopped.push_back(record->pid);
    }
    return stopped;
}

std::vector<pid_t> registered_children() {
    Registry& reg = registry();
    std::lock_guard lock(reg.mutex);
    std::vector<pid_t> pids;
    for (const auto& record : reg.live) pids.push_back(record->pid);
    return pids;
}

}  // namespace brambleknot::runtime_client
