/*
 * Tests for spawn_child and ChildProcess, and for the registry of live children they share. The
 * tests cover what a child inherits: arguments, working directory, descriptors, process group,
 * death signal and signal dispositions. They also check which system error text each failed start
 * gives, how exit statuses are described, that stop kills the child's whole group, and that a
 * drained standard error keeps a bounded tail. The rest covers children reaped outside the
 * registry, reset_child_signal, KillOnStop and the order of stop_all_children. A child stays in
 * registered_children() from spawn until a wait or stop reaps it, and most tests check that the
 * registry ends empty.
 */
#include "runtime_client/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <stop_token>
#include <thread>

#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace brambleknot::runtime_client {
namespace {

using testing::TempDir;

// Runs the script through /bin/sh -c, so the whole script is one argument and the shell interprets
// it; the role defaults to Build.
ChildSpec shell(std::string script, ChildRole role = ChildRole::Build) {
    ChildSpec spec;
    spec.program = "/bin/sh";
    spec.arguments = {"-c", std::move(script)};
    spec.role = role;
    return spec;
}

// Reads until read returns 0 at end of file or -1 on error and keeps what came before either. On a
// pipe this blocks until every writer has closed its end.
std::string read_all(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t count = 0;
    while ((count = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(count));
    return text;
}

// What a child finds itself started with, reported as JSON into a file.
constexpr const char* kReportScript = R"(
import ctypes, json, os, sys
fds = {}
for name in os.listdir("/proc/self/fd"):
    try:
        fds[name] = os.readlink("/proc/self/fd/" + name)
    except OSError:
        pass  # the listing's own descriptor, closed by now
death = ctypes.c_int(0)
ctypes.CDLL(None).prctl(2, ctypes.byref(death))  # PR_GET_PDEATHSIG
json.dump({"args": sys.argv[2:], "cwd": os.getcwd(), "pid": os.getpid(), "pgid": os.getpgid(0),
           "fds": fds, "death_signal": death.value}, open(sys.argv[1], "w"))
)";

TEST(ChildProcessTest, StartsWithTheStreamsAndNothingElseOfTheAdapter) {
    testing::prefer_build_python();
    const TempDir folder;
    // The adapter ignores SIGPIPE, and a descriptor without close-on-exec must not leak either.
    ::signal(SIGPIPE, SIG_IGN);
    // Opened without O_CLOEXEC, so it would survive exec unless spawn_child closes it; the check
    // that only 0, 1 and 2 are open depends on this.
    const int leaked = ::open("/dev/null", O_RDONLY);
    // At 3 or above it cannot be mistaken for a standard stream in the child's descriptor list.
    ASSERT_GE(leaked, 3);
    struct Row {
        bool pipe_stdout;
        StderrMode stderr_mode;
        std::string stdout_target;  // a prefix of what descriptor 1 points at
        std::string stderr_target;
    };
    // Each row pairs a stdout choice with a stderr mode, and stdin is /dev/null in every row. The
    // targets are prefixes because a pipe reads back as "pipe:[inode]".
    const std::vector<Row> rows = {
        {false, StderrMode::Null, "/dev/null", "/dev/null"},
        {true, StderrMode::Drained, "pipe:", "pipe:"},
        {false, StderrMode::Drained, "/dev/null", "pipe:"},
    };
    // Spaces, $HOME, a glob, a semicolon, quotes and an empty string come back unchanged only if
    // no shell sits between the spawn and python3 and no empty argument is dropped.
    const std::vector<std::string> arguments = {"a b", "$HOME", "*", "; exit 7", "'\"", ""};
    for (const auto& row : rows) {
        const auto report = folder.path("report.json");
        ChildSpec spec;
        spec.program = "python3";  // found on PATH
        // With -c, sys.argv[1] is the report path, so the script's sys.argv[2:] is exactly the
        // appended arguments.
        spec.arguments = {"-c", kReportScript, report.string()};
        spec.arguments.insert(spec.arguments.end(), arguments.begin(), arguments.end());
        spec.working_directory = folder.path();
        spec.pipe_stdout = row.pipe_stdout;
        spec.stderr_mode = row.stderr_mode;
        auto child = spawn_child(spec);
        ASSERT_TRUE(child) << child.error().one_line();
        // Waiting first ensures the report file has been completely written before it is read.
        auto status = child->wait();
        ASSERT_TRUE(status && status->success()) << (status ? status->describe() : status.error().one_line());
        const Json seen = parse_json(read_all(UniqueFd(::open(report.c_str(), O_RDONLY)).get())).value();

        EXPECT_EQ(seen["args"], Json(arguments));
        EXPECT_EQ(seen["cwd"], folder.path().string());
        EXPECT_EQ(seen["pid"], child->id());
        // A pgid equal to the pid means the child leads a process group of its own, which stop
        // relies on to reach the child's descendants.
        EXPECT_EQ(seen["pgid"], child->id());
        // The child is set up to receive SIGKILL when its parent goes away.
        EXPECT_EQ(seen["death_signal"], SIGKILL);
        std::set<std::string> descriptors;
        // Only descriptor numbers are compared; the entry for the listing's own descriptor was
        // already skipped by the script.
        for (const auto& [fd, target] : seen["fds"].items()) descriptors.insert(fd);
        EXPECT_EQ(descriptors, (std::set<std::string>{"0", "1", "2"}));
        EXPECT_EQ(seen["fds"]["0"], "/dev/null");
        EXPECT_TRUE(seen["fds"]["1"].get<std::string>().starts_with(row.stdout_target)) << seen["fds"];
        EXPECT_TRUE(seen["fds"]["2"].get<std::string>().starts_with(row.stderr_target)) << seen["fds"];
        // take_stdout gives a descriptor only when stdout was piped, and take_stderr gives a drain
        // only in Drained mode.
        EXPECT_EQ(child->take_stdout().get() >= 0, row.pipe_stdout);
        EXPECT_EQ(child->take_stderr() != nullptr, row.stderr_mode == StderrMode::Drained);
    }
    ::close(leaked);

    // Python ignores SIGPIPE itself, so cat reports the dispositions it was started with.
    ChildSpec status_spec;
    status_spec.program = "cat";
    status_spec.arguments = {"/proc/self/status"};
    status_spec.pipe_stdout = true;
    auto cat = spawn_child(status_spec);
    ASSERT_TRUE(cat) << cat.error().one_line();
    const std::string status = read_all(cat->take_stdout().get());
    ASSERT_TRUE(cat->wait().value().success());
    // All zeros after SigBlk means the child starts with no signal blocked.
    EXPECT_NE(status.find("\nSigBlk:\t0000000000000000\n"), std::string::npos) << status;
    const auto ignored = status.find("\nSigIgn:\t");
    ASSERT_NE(ignored, std::string::npos);
    // SigIgn is followed by 16 hex digits that begin 9 characters after the match. Bit SIGPIPE-1
    // (bit 12, since SIGPIPE is 13) must be clear, so the ignore set above has been reset to the
    // default in the child.
    EXPECT_EQ(std::stoull(status.substr(ignored + 9, 16), nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u) << status;
    ::signal(SIGPIPE, SIG_DFL);
}

TEST(ChildProcessTest, AProgramThatCannotStartIsTheSystemsError) {
    const TempDir folder;
    // The shebang makes the file a valid script, so only its missing execute permission can stop
    // it from starting.
    const auto plain_file = folder.write("not-executable", "#!/bin/sh\n");
    struct Row {
        std::string program;
        std::filesystem::path working_directory;
        std::string error;
        std::vector<std::string> arguments = {};
    };
    using namespace std::string_literals;
    // A NUL would cut the text short for the system: the child would get a program, argument or
    // folder other than the one asked for, such as the parent of a project named with a NUL.
    const std::string nul = "nul byte found in provided data";
    // The rows cover an empty program, a NUL in the program, folder or an argument, an unknown
    // PATH name, a missing path, a directory, a file without execute permission, and a missing
    // working folder.
    const std::vector<Row> rows = {
        {"", {}, "No such file or directory (os error 2)"},
        {"/bin/sh\0-not-this"s, {}, nul},
        {"/bin/sh", folder.path().string() + "\0missing"s, nul},
        {"/bin/sh", {}, nul, {"-c", "exit 0", "--project", folder.path().string() + "\0/inner"s}},
        {"brambleknot-no-such-program", {}, "No such file or directory (os error 2)"},
        {folder.path("missing/program").string(), {}, "No such file or directory (os error 2)"},
        {folder.path().string(), {}, "Permission denied (os error 13)"},
        {plain_file.string(), {}, "Permission denied (os error 13)"},
        {"/bin/sh", folder.path("missing"), "No such file or directory (os error 2)"},
    };
    for (const auto& row : rows) {
        ChildSpec spec;
        spec.program = row.program;
        spec.working_directory = row.working_directory;
        spec.arguments = row.arguments;
        auto child = spawn_child(spec);
        ASSERT_FALSE(child) << row.program;
        EXPECT_EQ(child.error().one_line(), row.error) << row.program;
        // A failed start must leave nothing behind in the registry.
        EXPECT_TRUE(registered_children().empty()) << row.program;
    }
}

TEST(ChildProcessTest, ExitStatusesReadAsTheSystemTellsThem) {
    struct Row {
        std::string script;
        std::string description;
        bool success;
    };
    const std::vector<Row> rows = {
        {"exit 0", "exit status: 0", true},
        {"exit 3", "exit status: 3", false},
        {"kill -KILL $$", "signal: 9 (SIGKILL)", false},
        {"kill -TERM $$", "signal: 15 (SIGTERM)", false},
    };
    for (const auto& row : rows) {
        auto child = spawn_child(shell(row.script));
        ASSERT_TRUE(child) << child.error().one_line();
        std::optional<ExitStatus> ended;
        // try_wait only observes the exit and does not reap, so it is polled until a status
        // appears.
        ASSERT_TRUE(testing::poll_until([&] { return (ended = child->try_wait().value()).has_value(); }));
        // Seen without reaping: the child stays registered until it is waited for.
        EXPECT_EQ(registered_children(), std::vector<pid_t>{child->id()});
        auto waited = child->wait();
        ASSERT_TRUE(waited);
        // The later wait must give the same status that try_wait saw.
        EXPECT_EQ(*waited, *ended);
        EXPECT_EQ(waited->describe(), row.description);
        EXPECT_EQ(waited->success(), row.success);
        EXPECT_TRUE(registered_children().empty());
        // After reaping, try_wait keeps returning the status it had seen.
        EXPECT_EQ(child->try_wait().value(), ended);
    }
}

TEST(ChildProcessTest, StoppingKillsTheWholeGroupAndReapsTheChild) {
    testing::become_subreaper();
    // The shell starts sleep in the background, prints its pid and waits, so a grandchild is alive
    // in the same group.
    ChildSpec spec = shell("sleep 60 & echo $!; wait");
    spec.pipe_stdout = true;
    auto child = spawn_child(spec);
    ASSERT_TRUE(child) << child.error().one_line();
    const UniqueFd output = child->take_stdout();
    std::string line;
    char c = 0;
    while (::read(output.get(), &c, 1) == 1 && c != '\n') line.push_back(c);
    const pid_t grandchild = std::stoi(line);
    EXPECT_EQ(child->try_wait().value(), std::nullopt);

    const pid_t pid = child->id();
    child->stop();
    // A second stop, after the child is already killed and reaped, must do nothing harmful.
    child->stop();
    EXPECT_TRUE(testing::process_gone(pid));
    // The grandchild goes too, because the kill reaches the whole group.
    EXPECT_TRUE(testing::wait_until_gone(grandchild));
    // A wait after stop still reports the cached SIGKILL status.
    EXPECT_EQ(child->wait().value().describe(), "signal: 9 (SIGKILL)");
    EXPECT_TRUE(registered_children().empty());
}

TEST(ChildProcessTest, DrainedStandardErrorKeepsTheNewestBytesAndNeverBlocksTheChild) {
    testing::prefer_build_python();
    struct Row {
        std::string label;
        std::string unit;  // written repeatedly to standard error
        std::size_t count;
        std::size_t keep;
    };
    // First row: 10<<16 units of 16 bytes is 10 MiB, with 1 MiB kept. Keep 0 keeps nothing, and
    // npos keeps all 256 KiB. The last row repeats the two-byte é, so keeping 1001 bytes starts in
    // the middle of a character.
    const std::vector<Row> rows = {
        {"10 MiB into 1 MiB", "0123456789abcdef", 10 << 16, 1 << 20},
        {"nothing kept", "0123456789abcdef", 1 << 16, 0},
        {"all of it", "0123456789abcdef", 1 << 14, std::string::npos},
        {"a cut character", "\xc3\xa9", 1 << 16, 1001},
    };
    for (const auto& row : rows) {
        ChildSpec spec;
        spec.program = "python3";
        // surrogateescape writes the argument's bytes exactly as they were passed.
        spec.arguments = {"-c", "import sys; sys.stderr.buffer.write(sys.argv[1].encode('utf-8', 'surrogateescape') * "
                                "int(sys.argv[2]))",
                          row.unit, std::to_string(row.count)};
        spec.stderr_mode = StderrMode::Drained;
        spec.stderr_keep = row.keep;
        auto child = spawn_child(spec);
        ASSERT_TRUE(child) << child.error().one_line();
        // The child can only finish if the drain kept reading; a full pipe would have blocked its
        // write forever.
        ASSERT_TRUE(child->wait().value().success()) << row.label;

        std::string written;
        for (std::size_t i = 0; i < row.count; ++i) written += row.unit;
        // The newest min(keep, size) bytes: 0 keeps none, and npos keeps everything.
        std::string expected = written.substr(written.size() - std::min(row.keep, written.size()));
        // Drops leading UTF-8 continuation bytes (10xxxxxx) unless all the output was kept.
        // Example: 1001 of 131072 bytes starts at offset 130071, on 0xa9, so 1000 bytes remain.
        while (!expected.empty() && expected.size() < written.size() && (expected[0] & 0xC0) == 0x80) {
            expected.erase(0, 1);
        }
        const std::string kept = child->take_stderr()->wait_for_end(std::nullopt);
        EXPECT_EQ(kept.size(), expected.size()) << row.label;
        // Compared as a bool so a failure does not print megabytes of output.
        EXPECT_TRUE(kept == expected) << row.label;
    }
}

// Runs `step` on a thread of its own and gives its result if it ends within `bound`. A step
// that never ends is left behind with what it holds, so the test fails instead of hanging.
std::optional<std::string> ends_within(std::chrono::milliseconds bound, std::function<std::string()> step) {
    // Kept in a shared_ptr so a detached thread that outlives the call still has a promise to
    // fill.
    auto result = std::make_shared<std::promise<std::string>>();
    auto future = result->get_future();
    // Detached so a step that never returns is never joined.
    std::thread([result, step = std::move(step)] { result->set_value(step()); }).detach();
    if (future.wait_for(bound) != std::future_status::ready) return std::nullopt;
    return future.get();
}

// The SIGCHLD disposition of the whole process for one scope.
class ScopedChildSignal {
public:
    // Installs the handler and flags for SIGCHLD with an empty mask, saving the previous action
    // for the destructor.
    explicit ScopedChildSignal(int flags, void (*handler)(int) = SIG_DFL) {
        struct sigaction action {};
        action.sa_handler = handler;
        action.sa_flags = flags;
        ::sigemptyset(&action.sa_mask);
        ::sigaction(SIGCHLD, &action, &saved_);
    }
    ~ScopedChildSignal() { ::sigaction(SIGCHLD, &saved_, nullptr); }
    ScopedChildSignal(const ScopedChildSignal&) = delete;
    ScopedChildSignal& operator=(const ScopedChildSignal&) = delete;

private:
    // The action in force before construction, put back by the destructor.
    struct sigaction saved_ {};
};

// True also when the SigIgn line is missing, so a malformed status fails the check. The tested bit
// is SIGCHLD-1 (bit 16, since SIGCHLD is 17).
bool ignores_child_signal(const std::string& proc_status) {
    const auto at = proc_status.find("\nSigIgn:\t");
    return at == std::string::npos ||
           (std::stoull(proc_status.substr(at + 9, 16), nullptr, 16) & (1ull << (SIGCHLD - 1))) != 0;
}

// Three ways a child can be reaped behind the registry's back: the kernel discards it because
// SIGCHLD is ignored, the kernel discards it under SA_NOCLDWAIT, or the test calls waitpid itself.
enum class LostBy : std::uint8_t { IgnoredSignal, NoChildWaitFlag, StrayWait };

TEST(ChildProcessTest, AChildReapedBehindTheRegistrysBackEndsEveryWaitAsLost) {
    struct Row {
        std::string label;
        LostBy lost_by;
    };
    const std::vector<Row> rows = {
        {"SIGCHLD ignored", LostBy::IgnoredSignal},
        {"SIGCHLD with SA_NOCLDWAIT", LostBy::NoChildWaitFlag},
        {"a stray wait", LostBy::StrayWait},
    };
    const std::string lost = "No child processes (os error 10)";
    for (const auto& row : rows) {
        for (const bool stopping : {false, true}) {
            SCOPED_TRACE(row.label + (stopping ? ", stop" : ", wait"));
            // Set before the spawn, so when cat ends the kernel reaps it automatically and no
            // status remains to collect.
            std::optional<ScopedChildSignal> disposition;
            if (row.lost_by == LostBy::IgnoredSignal) disposition.emplace(0, SIG_IGN);
            if (row.lost_by == LostBy::NoChildWaitFlag) disposition.emplace(SA_NOCLDWAIT);
            ChildSpec spec;
            spec.program = "cat";
            spec.arguments = {"/proc/self/status"};
            spec.pipe_stdout = true;
            auto spawned = spawn_child(spec);
            ASSERT_TRUE(spawned) << spawned.error().one_line();
            // Shared so the step running on a possibly detached thread co-owns the child.
            auto child = std::make_shared<ChildProcess>(std::move(*spawned));
            // Whatever the adapter was given, its children start with the default.
            EXPECT_FALSE(ignores_child_signal(read_all(child->take_stdout().get())));
            if (row.lost_by == LostBy::StrayWait) {
                int status = 0;
                // Reaps the child here, so the registry's own wait finds no such child.
                ASSERT_EQ(::waitpid(child->id(), &status, 0), child->id());
            }

            // Runs the wait or stop on its own thread, bounded by 10 seconds, so a wait stuck on a
            // vanished child fails the test instead of hanging it.
            const auto ended = ends_within(std::chrono::seconds(10), [child, stopping]() -> std::string {
                if (stopping) {
                    child->stop();
                    return "stopped";
                }
                auto waited = child->wait();
                return waited ? waited->describe() : waited.error().one_line();
            });
            ASSERT_TRUE(ended) << "the wait did not end";
            // stop returns normally, while wait reports ECHILD as its error.
            EXPECT_EQ(*ended, stopping ? "stopped" : lost);
            EXPECT_TRUE(registered_children().empty());
            // Once lost, every later wait gives the same error.
            auto again = child->wait();
            ASSERT_FALSE(again);
            EXPECT_EQ(again.error().one_line(), lost);
        }
    }
}

TEST(ChildProcessTest, TheChildSignalResetKeepsEndedChildrenForTheRegistry) {
    // Both dispositions make the kernel discard exit statuses; reset_child_signal must undo either
    // one.
    for (const auto& [flags, handler] : {std::pair{0, SIG_IGN}, std::pair{SA_NOCLDWAIT, SIG_DFL}}) {
        const ScopedChildSignal disposition(flags, handler);
        reset_child_signal();
        struct sigaction now {};
        ::sigaction(SIGCHLD, nullptr, &now);
        EXPECT_EQ(now.sa_handler, SIG_DFL);
        EXPECT_EQ(now.sa_flags & SA_NOCLDWAIT, 0);
        auto child = spawn_child(shell("exit 3"));
        ASSERT_TRUE(child) << child.error().one_line();
        auto waited = child->wait();
        ASSERT_TRUE(waited) << waited.error().one_line();
        // The exit code 3 is only available if the status was kept for the wait.
        EXPECT_EQ(waited->describe(), "exit status: 3");
    }
}

TEST(ChildProcessTest, AStopRequestKillsTheWatchedChildrenFromTheRequestingThread) {
    // Watched before the request (the owner waiting meanwhile), and after it.
    for (const bool watched_first : {true, false}) {
        SCOPED_TRACE(watched_first ? "watched first" : "stop requested first");
        auto child = spawn_child(shell("sleep 60"));
        ASSERT_TRUE(child) << child.error().one_line();
        std::stop_source stop;
        KillOnStop kills(stop.get_token());
        // Watched first: this thread blocks in wait while another thread requests the stop, and
        // the kill must come from that request. Otherwise watching an already stopped token must
        // kill at once.
        if (watched_first) {
            kills.watch(*child);
            std::thread requester([&] { stop.request_stop(); });
            auto waited = child->wait();
            requester.join();
            ASSERT_TRUE(waited) << waited.error().one_line();
            EXPECT_EQ(waited->describe(), "signal: 9 (SIGKILL)");
        } else {
            stop.request_stop();
            kills.watch(*child);
            EXPECT_EQ(child->wait().value().describe(), "signal: 9 (SIGKILL)");
        }
    }
}

// Stops everything a process started; the exit code names the first check that failed.
int stop_all_scenario() {
    // Role and pid of each child in start order, so the expected stop order can be built from
    // them.
    std::vector<std::pair<ChildRole, pid_t>> started;
    for (ChildRole role : {ChildRole::Coordinator, ChildRole::Node, ChildRole::Build, ChildRole::Node}) {
        auto child = spawn_child(shell("sleep 60", role));
        if (!child) return 2;
        started.emplace_back(role, child->id());
        // Left running: only the registry knows it from here on.
        new ChildProcess(std::move(*child));
    }
    // Expected order: both Nodes in start order, then Build, then Coordinator.
    const std::vector<pid_t> expected = {started[1].second, started[3].second, started[2].second, started[0].second};
    // stop_all_children returns the pids in the order it stopped them; each exit code from 2 to 6
    // names the check that failed.
    if (stop_all_children() != expected) return 3;
    for (const auto& entry : started) {
        if (!testing::process_gone(entry.second)) return 4;
    }
    auto refused = spawn_child(shell("exit 0"));
    // After stop_all_children, every further spawn must fail with this text.
    if (refused || refused.error().one_line() != "the adapter is ending") return 5;
    return registered_children().empty() ? 0 : 6;
}

TEST(ChildProcessTest, StoppingAllStopsNodesFirstAndCoordinatorsLastThenRefusesToSpawn) {
    // The threadsafe style runs the scenario in a freshly started copy of the test binary rather
    // than a plain fork of this one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // In a process of its own: afterwards that process can start no child.
    EXPECT_EXIT(std::_Exit(stop_all_scenario()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace brambleknot::runtime_client
