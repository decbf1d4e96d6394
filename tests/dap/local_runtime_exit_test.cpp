// No child of the local runtime outlives the adapter, whichever way the adapter ends.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>

#include "core/json.hpp"
#include "support/environment.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

// Passed to posix_spawn so the driver inherits the test's environment, including the
// ScopedVariable settings made before it starts.
extern char** environ;

namespace brambleknot::dap {
namespace {

using testing::ScopedVariable;
using testing::TempDir;

std::string standin(std::string_view name) { return std::string(BRAMBLEKNOT_STANDINS) + "/" + std::string(name); }

// The driver program with a pipe to its standard input and one from its standard error.
struct Driver {
    explicit Driver(const std::string& mode) {
        int input[2];
        int errors[2];
        // If a pipe cannot be made, pid stays -1 and the test's ASSERT_GT reports it. O_CLOEXEC
        // leaves the child only the ends duplicated onto 0 and 2, so closing the parent's write
        // end really ends the adapter's input.
        if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(errors, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], 0);
        // The adapter's DAP answers go to standard output, which this test never reads.
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, errors[1], 2);
        const std::string program = BRAMBLEKNOT_EXIT_DRIVER;
        std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>(mode.c_str()), nullptr};
        if (::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(input[0]);
        ::close(errors[1]);
        // The parent keeps the write end of the driver's stdin and the read end of its stderr.
        stdin_fd = input[1];
        stderr_fd = errors[0];
    }
    // A driver the test never reaped is killed and reaped here, so none outlives the test.
    ~Driver() {
        if (stdin_fd >= 0) ::close(stdin_fd);
        if (stderr_fd >= 0) ::close(stderr_fd);
        if (pid > 0 && !reaped) {
            ::kill(pid, SIGKILL);
            wait();
        }
    }

    // Reads one byte at a time up to a newline, returning the line without it. On end of file or
    // an error it returns what it has, so a driver that dies early never yields "attached".
    std::string read_line() const {
        std::string line;
        char c = 0;
        while (::read(stderr_fd, &c, 1) == 1 && c != '\n') line.push_back(c);
        return line;
    }
    void write(std::string_view bytes) const { [[maybe_unused]] auto n = ::write(stdin_fd, bytes.data(), bytes.size()); }
    // Closing the only write end gives the adapter end of input.
    void close_input() {
        ::close(stdin_fd);
        stdin_fd = -1;
    }
    // Retries waitpid when a signal interrupts it, and marks the driver reaped so the destructor
    // sends no kill to a pid already collected.
    int wait() {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        reaped = true;
        return status;
    }

    pid_t pid = -1;
    int stdin_fd = -1;
    int stderr_fd = -1;
    bool reaped = false;
};

// Frames a body the way DAP does, with its byte count. For example, "{}" becomes "Content-Length:
// 2\r\n\r\n{}".
std::string frame(std::string_view body) {
    return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

using Variables = std::map<std::string, std::string>;

TEST(LocalRuntimeExitTest, NoChildOutlivesTheAdapterWhicheverWayItEnds) {
    testing::prefer_build_python();
    // Makes this test the parent of the runtime's children once the driver dies, so it can reap
    // them.
    testing::become_subreaper();
    const auto close_input = [](Driver& driver) { driver.close_input(); };
    const auto kill_with = [](int signal_number) {
        return [signal_number](Driver& driver) { ::kill(driver.pid, signal_number); };
    };
    struct Row {
        std::string way;
        std::string mode;
        // The adapter ends once the node has attached, or once this stand-in event shows the
        // worker still starting the runtime.
        std::optional<std::pair<std::string, std::string>> starting;
        Variables variables;
        std::function<void(Driver&)> end;
        int exit_code;
        int exit_signal;
        bool stopped_by_adapter;  // else by the kernel's death signal
    };
    const Variables hanging_coordinator = {{"BRAMBLEKNOT_STANDIN_SCENARIO", "hang.json"}};
    const Variables silent_node = {{"BRAMBLEKNOT_STANDIN_NODE_NEVER_REGISTER", "1"}};
    // Malformed framing ends the adapter with code 1. SIGTERM still lets the adapter stop its
    // children, while SIGKILL and the abort from an uncaught exception leave them to the kernel.
    const std::vector<Row> rows = {
        {"end of input", "loop", std::nullopt, {}, close_input, 0, 0, true},
        {"disconnect", "loop", std::nullopt, {},
         [](Driver& driver) { driver.write(frame(R"({"command":"disconnect","seq":1,"type":"request"})")); }, 0, 0,
         true},
        {"malformed input", "loop", std::nullopt, {},
         [](Driver& driver) { driver.write("Content-Length: x\r\n\r\n"); }, 1, 0, true},
        {"SIGTERM", "loop", std::nullopt, {}, kill_with(SIGTERM), 0, SIGTERM, true},
        {"SIGKILL", "loop", std::nullopt, {}, kill_with(SIGKILL), 0, SIGKILL, false},
        {"uncaught exception", "throw", std::nullopt, {}, [](Driver&) {}, 0, SIGABRT, false},
        {"end of input while the coordinator starts", "loop", std::pair{"coordinator", "started"},
         hanging_coordinator, close_input, 0, 0, true},
        {"end of input while the node attaches", "loop", std::pair{"node", "idle"}, silent_node, close_input, 0, 0,
         true},
        {"SIGKILL while the node attaches", "loop", std::pair{"node", "idle"}, silent_node, kill_with(SIGKILL), 0,
         SIGKILL, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.way);
        const TempDir workspace;
        const testing::ScopedCurrentDirectory in_workspace(workspace.path());
        workspace.write("hang.json", R"({"startup": {"hang": true}})");
        const auto timeline = workspace.path("timeline.jsonl");
        Variables environment = {
            {"BRAMBLEKNOT_COORDINATOR_BIN", standin("coordinator.py")},
            {"BRAMBLEKNOT_NODE_BIN", standin("node.py")},
            {"BRAMBLEKNOT_STANDIN_TIMELINE", timeline.string()},
            {"BRAMBLEKNOT_STANDIN_MAX_SECONDS", "120"},
        };
        // A row's variables override the defaults.
        for (const auto& [name, value] : row.variables) environment[name] = value;
        std::vector<std::unique_ptr<ScopedVariable>> scoped;
        // The settings are held until the row ends, and they are made before the driver starts so
        // it inherits them.
        for (const auto& [name, value] : environment) scoped.push_back(std::make_unique<ScopedVariable>(name, value));

        Driver driver(row.mode);
        ASSERT_GT(driver.pid, 0);
        // The end is sent only once the runtime has reached the stage that the row tests.
        if (row.starting) {
            ASSERT_TRUE(testing::wait_for_timeline_event(timeline, row.starting->first, row.starting->second));
        } else {
            ASSERT_EQ(driver.read_line(), "attached");
        }
        row.end(driver);
        const int status = driver.wait();
        if (row.exit_signal != 0) {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == row.exit_signal) << status;
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == row.exit_code) << status;
        }

        const std::vector<pid_t> children = testing::started_pids(testing::read_timeline(timeline));
        // A coordinator that is still starting has spawned only itself; otherwise the coordinator
        // and the node make two children.
        EXPECT_EQ(children.size(), row.starting && row.starting->first == "coordinator" ? 1u : 2u);
        for (pid_t pid : children) {
            // The adapter reaps its children before it ends; after a SIGKILL or an abort the
            // kernel kills them and this test, their new parent, reaps them.
            if (row.stopped_by_adapter) {
                // When the adapter itself stopped them, they are already gone by the time its wait
                // returns.
                EXPECT_TRUE(testing::process_gone(pid)) << pid;
            }
            // Otherwise the test allows them time to die and be reaped before counting any as
            // outliving the adapter.
            if (!testing::wait_until_gone(pid)) {
                ADD_FAILURE() << pid << " outlived the adapter";
                ::kill(pid, SIGKILL);  // still there, so still the stand-in: nothing is left behind
                testing::wait_until_gone(pid);
            }
        }
    }
}

}  // namespace
}  // namespace brambleknot::dap
