// What the end-to-end benchmark programs (bench/e2e) share: failing loudly, counts from the environment,
// whole writes, percentiles, and the machine's load beside every figure.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

extern char** environ;

namespace bench_support {

[[noreturn]] inline void die(const std::string& text) {
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, text.c_str());
    std::exit(2);
}

// A count from the environment variable `name`, or `fallback` when it is unset or empty.
inline std::size_t env_count(const char* name, std::size_t fallback) {
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : fallback;
}

inline void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) die(std::string("write failed: ") + std::strerror(errno));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

inline double percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    const auto index =
        std::min(values.size() - 1, static_cast<std::size_t>(fraction * static_cast<double>(values.size())));
    return values[index];
}

// A program started with its standard input and output on pipes and its standard error
// discarded, in `folder` when one is given.
struct PipedProgram {
    pid_t pid = 0;
    int input = -1;   // the program's standard input
    int output = -1;  // the program's standard output
};

inline PipedProgram spawn_over_pipes(const std::string& path, const char* folder = nullptr) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) die("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (folder != nullptr) posix_spawn_file_actions_addchdir_np(&actions, folder);
    std::string program = path;
    char* argv[] = {program.data(), nullptr};
    PipedProgram started;
    if (posix_spawn(&started.pid, program.c_str(), &actions, nullptr, argv, environ) != 0) die("cannot start " + path);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    started.input = in[1];
    started.output = out[0];
    return started;
}

// Busy and total jiffies of all cores, from /proc/stat.
struct CpuTimes {
    double busy = 0;
    double total = 0;
};

inline CpuTimes cpu_times() {
    std::ifstream stat("/proc/stat");
    std::string cpu;
    stat >> cpu;
    CpuTimes times;
    double value = 0;
    for (int i = 0; i < 8 && stat >> value; ++i) {
        times.total += value;
        if (i != 3 && i != 4) times.busy += value;  // idle and iowait
    }
    return times;
}

inline double load_average() {
    std::ifstream loadavg("/proc/loadavg");
    double one = 0;
    loadavg >> one;
    return one;
}

// The load a figure was measured under: the load average at its end, and how busy the cores
// were since the watch began.
struct Load {
    double average = 0;
    double busy_percent = 0;
};

class LoadWatch {
public:
    LoadWatch() : start_(cpu_times()) {}
    Load done() const {
        const CpuTimes end = cpu_times();
        const double total = end.total - start_.total;
        return {load_average(), total > 0 ? 100.0 * (end.busy - start_.busy) / total : 0.0};
    }

private:
    CpuTimes start_;
};

}  // namespace bench_support
