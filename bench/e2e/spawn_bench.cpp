// Spawn to the answer of `initialize`: the adapter against the frame-echo floor, interleaved.
//
// Each run starts every program in turn (posix_spawn, standard input and output on pipes,
// standard error on the null device), writes one `initialize` frame and stops the clock when
// the whole answer frame is in; then it closes the input and reaps the program, untimed. The
// order of the programs alternates from run to run. It prints the median and p90 of each
// program, their ratios to the first program (the floor), and the load average beside them.
//
//   spawn_bench [--runs N] [--load N] [--load-seconds S] [[LABEL=]PROGRAM ...]
//
// Without programs it compares the adapter and the floor of this build. --load N keeps N
// busy loops running for the measurement (each ends by itself after S seconds, 120 by
// default, or with the benchmark, whichever comes first).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kRequest =
    R"({"arguments":{"adapterID":"brambleknot","clientID":"bench"},"command":"initialize","seq":1,"type":"request"})";
constexpr int kWarmUpRuns = 3;
constexpr int kAnswerTimeoutMs = 10000;

struct Program {
    std::string label;
    std::string path;
    std::vector<double> micros;
};

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "spawn_bench: %s\n", what.c_str());
    std::exit(1);
}

std::string os_error(const char* what, int error) { return std::string(what) + ": " + std::strerror(error); }

// The number of bytes of the first frame in `data` once it is complete; nothing before.
std::optional<std::size_t> complete_frame(std::string_view data) {
    const auto end = data.find("\r\n\r\n");
    if (end == std::string_view::npos) return std::nullopt;
    const auto at = data.find("Content-Length: ");
    if (at == std::string_view::npos || at > end) fail("an answer without a length header");
    std::size_t length = 0;
    const char* digits = data.data() + at + 16;
    if (std::from_chars(digits, data.data() + end, length).ec != std::errc{}) fail("an unreadable length header");
    const std::size_t total = end + 4 + length;
    if (data.size() < total) return std::nullopt;
    return total;
}

// One spawn of `path`: microseconds from the spawn to the complete answer frame.
double spawn_once(const std::string& path, const std::string& frame) {
    int input[2];
    int output[2];
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) fail(os_error("pipe", errno));

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};

    const auto began = Clock::now();
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ::close(output[1]);
    if (spawned != 0) fail(os_error(path.c_str(), spawned));

    std::size_t written = 0;
    while (written < frame.size()) {
        const ssize_t n = ::write(input[1], frame.data() + written, frame.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail(os_error("writing the request", errno));
        written += static_cast<std::size_t>(n);
    }

    std::string answer;
    char chunk[4096];
    while (!complete_frame(answer)) {
        pollfd ready{output[0], POLLIN, 0};
        const int polled = ::poll(&ready, 1, kAnswerTimeoutMs);
        if (polled < 0 && errno == EINTR) continue;
        if (polled == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            fail(path + " gave no answer within " + std::to_string(kAnswerTimeoutMs) + " ms");
        }
        const ssize_t n = ::read(output[0], chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail(path + " ended before its answer was complete");
        answer.append(chunk, static_cast<std::size_t>(n));
    }
    const auto answered = Clock::now();

    ::close(input[1]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ::close(output[0]);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail(path + " did not end cleanly at the end of its input");
    return std::chrono::duration<double, std::micro>(answered - began).count();
}

// The value at rank ceil(q * n) of the sorted sample (nearest rank).
double quantile(std::vector<double> sample, double q) {
    std::ranges::sort(sample);
    const auto rank = static_cast<std::size_t>(q * static_cast<double>(sample.size()) + 0.999999);
    return sample[std::clamp<std::size_t>(rank, 1, sample.size()) - 1];
}

std::string load_average() {
    double load[3] = {};
    if (::getloadavg(load, 3) != 3) return "unknown";
    char text[64];
    std::snprintf(text, sizeof text, "%.2f %.2f %.2f", load[0], load[1], load[2]);
    return text;
}

// N busy loops in child processes; each ends by itself after `seconds` and with its parent.
class LoadGenerator {
public:
    LoadGenerator(int loops, unsigned seconds) {
        const pid_t parent = ::getpid();
        for (int i = 0; i < loops; ++i) {
            const pid_t pid = ::fork();
            if (pid < 0) fail(os_error("fork", errno));
            if (pid == 0) {
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                if (::getppid() != parent) ::_exit(0);
                ::alarm(seconds);
                volatile unsigned long spin = 0;
                while (true) spin = spin + 1;
            }
            children_.push_back(pid);
        }
    }
    ~LoadGenerator() {
        for (const pid_t pid : children_) ::kill(pid, SIGKILL);
        for (const pid_t pid : children_) ::waitpid(pid, nullptr, 0);
    }
    LoadGenerator(const LoadGenerator&) = delete;
    LoadGenerator& operator=(const LoadGenerator&) = delete;

private:
    std::vector<pid_t> children_;
};

int parse_count(const char* text, const char* option) {
    int value = 0;
    const std::string_view view(text);
    if (std::from_chars(view.data(), view.data() + view.size(), value).ec != std::errc{} || value < 0) {
        fail(std::string("not a count for ") + option + ": " + text);
    }
    return value;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 200;
    int loops = 0;
    int load_seconds = 120;
    std::vector<Program> programs;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        if ((arg == "--runs" || arg == "--load" || arg == "--load-seconds") && i + 1 < argc) {
            const int value = parse_count(argv[i + 1], argv[i]);
            ++i;
            (arg == "--runs" ? runs : arg == "--load" ? loops : load_seconds) = value;
        } else if (arg.starts_with("--")) {
            fail("unknown option " + std::string(arg));
        } else {
            const auto equals = arg.find('=');
            const std::string path(equals == std::string_view::npos ? arg : arg.substr(equals + 1));
            std::string label(equals == std::string_view::npos ? arg.substr(arg.rfind('/') + 1) : arg.substr(0, equals));
            programs.push_back({std::move(label), path, {}});
        }
    }
    if (programs.empty()) {
        programs.push_back({"floor", BRAMBLEKNOT_FLOOR_BIN, {}});
        programs.push_back({"adapter", BRAMBLEKNOT_DAP_BIN, {}});
    }
    if (runs < 1) fail("--runs must be at least 1");

    // A child that is gone before its input is written must not end the benchmark.
    ::signal(SIGPIPE, SIG_IGN);
    const std::string frame = "Content-Length: " + std::to_string(kRequest.size()) + "\r\n\r\n" + std::string(kRequest);
    for (int i = 0; i < kWarmUpRuns; ++i) {
        for (const auto& program : programs) spawn_once(program.path, frame);
    }

    const std::string load_before = load_average();
    {
        std::optional<LoadGenerator> load;
        if (loops > 0) load.emplace(loops, static_cast<unsigned>(load_seconds));
        for (int run = 0; run < runs; ++run) {
            for (std::size_t k = 0; k < programs.size(); ++k) {
                auto& program = programs[run % 2 == 0 ? k : programs.size() - 1 - k];
                program.micros.push_back(spawn_once(program.path, frame));
            }
        }
    }
    const std::string load_after = load_average();

    std::printf("spawn to the initialize answer: %d runs each, interleaved; %d busy loops\n", runs, loops);
    std::printf("load average (1, 5, 15 min): %s before, %s after\n", load_before.c_str(), load_after.c_str());
    std::printf("%-24s %12s %12s %10s %10s\n", "program", "median us", "p90 us", "x median", "x p90");
    const double floor_median = quantile(programs.front().micros, 0.5);
    const double floor_p90 = quantile(programs.front().micros, 0.9);
    for (const auto& program : programs) {
        const double median = quantile(program.micros, 0.5);
        const double p90 = quantile(program.micros, 0.9);
        std::printf("%-24s %12.0f %12.0f %10.2f %10.2f\n", program.label.c_str(), median, p90, median / floor_median,
                    p90 / floor_p90);
    }
    return 0;
}
