// The local bootstrap against the stand-ins, beside a floor: a bare program that makes the same
// process starts and requests (start the coordinator, read its first line, create_project,
// create_node_enrollment_grant, start the node, poll list_node_descriptors until it is listed).
// Runs are interleaved so that both see the same machine; prints medians, the 90th
// percentiles, their ratios and the load average.
//
//   local_bootstrap_compare [ROUNDS]
//
// The floor polls at the adapter's 50 ms and, as a second floor, every 5 ms, which shows what
// the attach poll interval costs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "runtime_client/local_runtime.hpp"

// Handed to posix_spawn, so each child inherits this process's environment, including the PATH and
// variables that main sets.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// The folder comes from the BRAMBLEKNOT_STANDINS macro given at build time.
std::string standin(const char* name) { return std::string(BRAMBLEKNOT_STANDINS) + "/" + name; }

// Standard input is always /dev/null, standard output goes to stdout_fd or /dev/null when it is
// negative, and standard error always goes to /dev/null. Plain posix_spawn does no PATH search, so
// arguments[0] must be a path to the file. The argv pointers borrow from arguments for the length
// of the call.
pid_t spawn(const std::vector<std::string>& arguments, int stdout_fd) {
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (stdout_fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // posix_spawn reports failure by its return value, not errno; pid is forced back to -1 so
    // callers see one failure value.
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// waitpid reaps the killed child so no zombie is left between rounds.
void stop(pid_t pid) {
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

// One line-framed request to 127.0.0.1:port, in the request envelope.
std::string request(int port, const std::string& operation, const std::string& owner, const std::string& rest) {
    // rest must be empty or start with a comma. For list_node_descriptors with rest "" the payload
    // is
    // {"actor_user":"dap","project":"project","tenant":"tenant","type":"list_node_descriptors"}.
    const std::string payload = "{" + owner + rest + R"(,"type":")" + operation + "\"}";
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    // A failed connect leaves the answer empty; the socket is closed on every path.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        const std::string line = R"({"authentication":{"kind":"none"},"operation":")" + operation + R"(","payload":)" + payload +
                                 R"(,"protocol_version":1,"request_id":"dap-1","type":"coordinator_request"})" "\n";
        if (::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
            char buffer[4096];
            ssize_t count = 0;
            // Reads until the answer holds a newline or the peer closes; any bytes after the first
            // newline stay in the string.
            while (answer.find('\n') == std::string::npos && (count = ::read(fd, buffer, sizeof buffer)) > 0) {
                answer.append(buffer, static_cast<std::size_t>(count));
            }
        }
    }
    ::close(fd);
    return answer;
}

std::string text_member(const std::string& json, const std::string& name) {
    const std::string key = "\"" + name + "\":";
    auto at = json.find(key);
    if (at == std::string::npos) return {};
    at = json.find('"', at + key.size());
    const auto end = json.find('"', at + 1);
    return json.substr(at + 1, end - at - 1);
}

// The floor: the same starts and requests, no adapter around them.
bool bare_bootstrap(std::chrono::milliseconds poll) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
    const pid_t coordinator =
        spawn({standin("coordinator.py"), "--listen", "127.0.0.1:0", "--allow-local-trusted-loopback"}, pipe_fds[1]);
    ::close(pipe_fds[1]);
    std::string line;
    char buffer[256];
    ssize_t count = 0;
    while (line.find('\n') == std::string::npos && (count = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) {
        line.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(pipe_fds[0]);
    const std::string listen = text_member(line, "listen");
    const int port = std::atoi(listen.substr(listen.rfind(':') + 1).c_str());
    const std::string owner = R"("actor_user":"dap","project":"project","tenant":"tenant")";
    // The create_project answer is not read; only the grant from the next request is used.
    request(port, "create_project", owner, R"(,"name":"DAP local services project")");
    const std::string grant =
        text_member(request(port, "create_node_enrollment_grant", owner, R"(,"ttl_seconds":60)"), "grant");
    const pid_t node = spawn({standin("node.py"), "--coordinator", listen, "--tenant", "tenant", "--project-id",
                              "project", "--node", "dap-node", "--enrollment-grant", grant, "--worker",
                              "--project-root", ".", "--assignment-poll-ms", "20"},
                             -1);
    bool attached = false;
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    // Polls until the descriptor list holds the node's id or 30 seconds pass; the sleep comes only
    // after a miss, so the measured time can run up to one interval past the node's listing.
    while (!attached && Clock::now() < deadline) {
        attached = request(port, "list_node_descriptors", owner, "").find(R"("id":"dap-node")") != std::string::npos;
        if (!attached) std::this_thread::sleep_for(poll);
    }
    // Both children are killed and reaped before returning, so the floor's timings include
    // stopping them, unlike the adapter's.
    stop(node);
    stop(coordinator);
    return attached;
}

// elapsed covers only start_local_services_runtime and is set even when it fails.
bool adapter_bootstrap(Clock::duration& elapsed) {
    const auto begun = Clock::now();
    auto started = brambleknot::runtime_client::start_local_services_runtime(brambleknot::model::AdapterState());
    elapsed = Clock::now() - begun;
    if (!started) std::fprintf(stderr, "adapter bootstrap failed: %s\n", started.error().one_line().c_str());
    return started.has_value();  // the session stops both children here, outside the timing
}

double milliseconds(Clock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

// Takes a copy so the caller's order is kept; the index is p times the last index, rounded. With
// 20 values and p = 0.9: 0.9 × 19 + 0.5 = 17.6, so index 17.
double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5)];
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// The interpreter itself, so that a version manager's shim does not weigh on every start.
void prefer_real_python() {
    // Asks the python3 found on PATH for its executable, then puts that folder first on PATH; the
    // last character, the newline, is cut off.
    std::FILE* pipe = ::popen("python3 -c 'import sys; print(sys.executable)'", "r");
    char path[4096] = {};
    if (pipe == nullptr) return;
    if (std::fgets(path, sizeof path, pipe) != nullptr) {
        std::string folder = std::filesystem::path(std::string(path).substr(0, std::strlen(path) - 1)).parent_path();
        const char* current = std::getenv("PATH");
        ::setenv("PATH", (folder + ":" + (current != nullptr ? current : "")).c_str(), 1);
    }
    ::pclose(pipe);
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
    prefer_real_python();
    // The same folder is reused on every run; it becomes the working directory so the node's
    // --project-root "." and the relative paths resolve there.
    const std::filesystem::path workspace = std::filesystem::temp_directory_path() / "brambleknot-bootstrap-bench";
    std::filesystem::create_directories(workspace);
    std::filesystem::current_path(workspace);
    ::setenv("BRAMBLEKNOT_COORDINATOR_BIN", standin("coordinator.py").c_str(), 1);
    ::setenv("BRAMBLEKNOT_NODE_BIN", standin("node.py").c_str(), 1);
    ::setenv("BRAMBLEKNOT_STANDIN_MAX_SECONDS", "120", 1);
    ::unsetenv("BRAMBLEKNOT_STANDIN_TIMELINE");

    // Taken before the warm-up, so it covers the whole run.
    std::printf("load average before: %s\n", load_average().c_str());
    std::vector<double> adapter, floor_50, floor_5;
    // Each variant records its own time in its own vector; the adapter's time is measured inside
    // adapter_bootstrap.
    const std::vector<std::function<bool()>> variants = {
        [&] {
            Clock::duration elapsed{};
            const bool ok = adapter_bootstrap(elapsed);
            adapter.push_back(milliseconds(elapsed));
            return ok;
        },
        [&] {
            const auto begun = Clock::now();
            const bool ok = bare_bootstrap(std::chrono::milliseconds(50));
            floor_50.push_back(milliseconds(Clock::now() - begun));
            return ok;
        },
        [&] {
            const auto begun = Clock::now();
            const bool ok = bare_bootstrap(std::chrono::milliseconds(5));
            floor_5.push_back(milliseconds(Clock::now() - begun));
            return ok;
        },
    };
    // One warm-up of each, then rounds with the order rotated.
    for (const auto& variant : variants) variant();
    // The warm-up times are dropped, and its results are not checked.
    adapter.clear();
    floor_50.clear();
    floor_5.clear();
    // Round r starts at variant r mod 3: round 1 runs the 50 ms floor, the 5 ms floor, then the
    // adapter.
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t i = 0; i < variants.size(); ++i) {
            // The first failure ends the program with 1 and prints no results.
            if (!variants[(i + static_cast<std::size_t>(round)) % variants.size()]()) {
                std::fprintf(stderr, "a bootstrap failed\n");
                return 1;
            }
        }
    }
    std::printf("load average after:  %s\n", load_average().c_str());
    std::printf("%-28s %10s %10s\n", "bootstrap (ms)", "median", "p90");
    std::printf("%-28s %10.1f %10.1f\n", "adapter", percentile(adapter, 0.5), percentile(adapter, 0.9));
    std::printf("%-28s %10.1f %10.1f\n", "floor, 50 ms polls", percentile(floor_50, 0.5), percentile(floor_50, 0.9));
    std::printf("%-28s %10.1f %10.1f\n", "floor, 5 ms polls", percentile(floor_5, 0.5), percentile(floor_5, 0.9));
    // These are ratios of the medians and of the 90th percentiles, not of paired runs.
    std::printf("ratio to the 50 ms floor: median %.2fx, p90 %.2fx\n", percentile(adapter, 0.5) / percentile(floor_50, 0.5),
                percentile(adapter, 0.9) / percentile(floor_50, 0.9));
    std::printf("ratio to the 5 ms floor:  median %.2fx, p90 %.2fx\n", percentile(adapter, 0.5) / percentile(floor_5, 0.5),
                percentile(adapter, 0.9) / percentile(floor_5, 0.9));
    return 0;
}
