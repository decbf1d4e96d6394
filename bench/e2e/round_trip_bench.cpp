// Round trips and pipelined throughput of built adapters against the frame-echo floor, as an
// editor sees them over pipes. Every program is measured in the same run, interleaved round by
// round, first on the machine as it is ("quiet"), then while a load generator of this program
// keeps every core busy ("loaded"). Beside every figure: the load average and how busy the
// cores were while it was measured. A C++ driver, since a Python client's own time per
// message is of the order of the figures and would hide the ratios.
//
// Usage: round_trip_bench FLOOR NAME=ADAPTER [NAME=ADAPTER ...]
//   e.g. round_trip_bench build/release/bench/frame_echo_floor adapter=build/release/brambleknot-dap
// Environment: BRAMBLEKNOT_BENCH_REQUESTS (round trips per program and phase, default 20000),
// BRAMBLEKNOT_BENCH_ROUNDS (interleaved rounds, default 20), BRAMBLEKNOT_BENCH_PIPELINED
// (requests per pipelined run, default 20000), BRAMBLEKNOT_BENCH_LOAD (busy processes while
// loaded, default one per core; 0 skips the loaded phase).
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/bench_support.hpp"

namespace {

using namespace bench_support;
using Clock = std::chrono::steady_clock;

const std::string kRequest =
    R"({"arguments":{"adapterID":"brambleknot","clientID":"bench"},"command":"initialize","seq":1,"type":"request"})";
const std::string kFrame = "Content-Length: " + std::to_string(kRequest.size()) + "\r\n\r\n" + kRequest;

// The load generator never runs longer than this, whatever happens to the driver.
constexpr auto kLoadLimit = std::chrono::seconds(300);

struct CpuUse {
    double user = 0;
    double system = 0;

    CpuUse operator-(const CpuUse& other) const { return {user - other.user, system - other.system}; }
    CpuUse& operator+=(const CpuUse& other) {
        user += other.user;
        system += other.system;
        return *this;
    }
};

// One program under test, talking over two pipes.
struct Program {
    Program(std::string name, std::string path) : name(std::move(name)), path(std::move(path)) {}

    std::string name;
    std::string path;
    pid_t pid = -1;
    int input = -1;
    int output = -1;
    std::string pending;
    std::size_t taken = 0;

    void start() {
        const PipedProgram started = spawn_over_pipes(path);
        pid = started.pid;
        input = started.input;
        output = started.output;
        pending.clear();
        taken = 0;
    }

    // Reads until one whole frame has arrived, and drops it.
    void read_frame() {
        while (true) {
            const std::size_t blank = pending.find("\r\n\r\n", taken);
            if (blank != std::string::npos) {
                const std::size_t end = blank + 4 + std::strtoull(pending.c_str() + taken + 16, nullptr, 10);
                if (pending.size() >= end) {
                    taken = end;
                    return;
                }
            }
            pending.erase(0, taken);
            taken = 0;
            char buffer[65536];
            const ssize_t n = ::read(output, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) die(name + " ended early");
            pending.append(buffer, static_cast<std::size_t>(n));
        }
    }

    // User and system time used so far, in seconds.
    CpuUse cpu() const {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string field;
        CpuUse use;
        const auto tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i == 14) use.user = std::strtod(field.c_str(), nullptr) / tick;
            if (i == 15) use.system = std::strtod(field.c_str(), nullptr) / tick;
        }
        return use;
    }

    void stop() {
        ::close(input);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ::close(output);
    }
};

// Keeps `count` processes spinning until stopped, and never past kLoadLimit.
class LoadGenerator {
public:
    explicit LoadGenerator(std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            const pid_t pid = ::fork();
            if (pid < 0) die("fork failed");
            if (pid == 0) {
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                const auto until = Clock::now() + kLoadLimit;
                volatile std::uint64_t sink = 0;
                while (Clock::now() < until) {
                    for (int k = 0; k < 100000; ++k) sink = sink * 6364136223846793005ULL + 1442695040888963407ULL;
                }
                ::_exit(0);
            }
            children_.push_back(pid);
        }
    }
    ~LoadGenerator() {
        for (pid_t pid : children_) ::kill(pid, SIGKILL);
        for (pid_t pid : children_) ::waitpid(pid, nullptr, 0);
    }

private:
    std::vector<pid_t> children_;
};

struct RoundTrips {
    std::vector<double> samples;  // microseconds
    CpuUse cpu;
};

// Microseconds of user and system time per message.
std::string per_message(const CpuUse& cpu, std::size_t messages) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f + %.1f", 1e6 * cpu.user / static_cast<double>(messages),
                  1e6 * cpu.system / static_cast<double>(messages));
    return text;
}

struct PhaseResult {
    std::vector<RoundTrips> trips;
    std::vector<std::vector<double>> rates;  // per program, messages per second per round
    std::vector<CpuUse> pipelined_cpu;
    std::size_t pipelined_messages = 0;
    Load trip_load;
    Load pipelined_load;
};

PhaseResult run_phase(std::vector<Program>& programs, std::size_t requests, std::size_t rounds,
                      std::size_t pipelined) {
    PhaseResult result;
    result.trips.resize(programs.size());
    result.rates.resize(programs.size());
    result.pipelined_cpu.resize(programs.size());

    // Sequential round trips: all programs stay up; each round gives each a block in turn,
    // starting with a different one every round.
    const LoadWatch trip_watch;
    for (auto& program : programs) program.start();
    const std::size_t per_round = std::max<std::size_t>(1, requests / rounds);
    std::vector<CpuUse> cpu_before(programs.size());
    for (std::size_t p = 0; p < programs.size(); ++p) cpu_before[p] = programs[p].cpu();
    for (std::size_t round = 0; round < rounds; ++round) {
        for (std::size_t k = 0; k < programs.size(); ++k) {
            const std::size_t p = (round + k) % programs.size();
            Program& program = programs[p];
            for (std::size_t i = 0; i < per_round; ++i) {
                const auto began = Clock::now();
                write_all(program.input, kFrame);
                program.read_frame();
                result.trips[p].samples.push_back(
                    std::chrono::duration<double, std::micro>(Clock::now() - began).count());
            }
        }
    }
    for (std::size_t p = 0; p < programs.size(); ++p) {
        result.trips[p].cpu = programs[p].cpu() - cpu_before[p];
        programs[p].stop();
    }
    result.trip_load = trip_watch.done();

    // Pipelined: a writer sends every request in batches while the reader takes the answers.
    const LoadWatch pipelined_watch;
    std::string batch;
    for (int i = 0; i < 100; ++i) batch += kFrame;
    const std::size_t batches = std::max<std::size_t>(1, pipelined / 100);
    const std::size_t pipelined_rounds = std::max<std::size_t>(1, rounds / 4);
    for (std::size_t round = 0; round < pipelined_rounds; ++round) {
        for (std::size_t k = 0; k < programs.size(); ++k) {
            const std::size_t p = (round + k) % programs.size();
            Program& program = programs[p];
            program.start();
            const auto began = Clock::now();
            std::thread writer([&] {
                for (std::size_t b = 0; b < batches; ++b) write_all(program.input, batch);
            });
            for (std::size_t i = 0; i < batches * 100; ++i) program.read_frame();
            const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
            writer.join();
            result.pipelined_cpu[p] += program.cpu();
            program.stop();
            result.rates[p].push_back(static_cast<double>(batches * 100) / seconds);
        }
    }
    result.pipelined_load = pipelined_watch.done();
    result.pipelined_messages = pipelined_rounds * batches * 100;
    return result;
}

void print_phase(const char* phase, const std::vector<Program>& programs, const PhaseResult& result) {
    const double floor_median = percentile(result.trips[0].samples, 0.5);
    const double floor_p99 = percentile(result.trips[0].samples, 0.99);
    std::printf("\n%s: round trips (load average %.1f, cores %.0f%% busy while measured)\n", phase,
                result.trip_load.average, result.trip_load.busy_percent);
    std::printf("  %-10s %10s %8s %10s %8s   %s\n", "program", "median us", "ratio", "p99 us", "ratio",
                "cpu us/message (user + system)");
    for (std::size_t p = 0; p < programs.size(); ++p) {
        const auto& trips = result.trips[p];
        const double median = percentile(trips.samples, 0.5);
        const double p99 = percentile(trips.samples, 0.99);
        std::printf("  %-10s %10.1f %7.2fx %10.1f %7.2fx   %s\n", programs[p].name.c_str(), median,
                    median / floor_median, p99, p99 / floor_p99,
                    per_message(trips.cpu, trips.samples.size()).c_str());
    }
    const double floor_rate = percentile(result.rates[0], 0.5);
    std::printf("%s: pipelined (load average %.1f, cores %.0f%% busy while measured)\n", phase,
                result.pipelined_load.average, result.pipelined_load.busy_percent);
    std::printf("  %-10s %10s %8s   %s\n", "program", "msg/s", "floor/x", "cpu us/message (user + system)");
    for (std::size_t p = 0; p < programs.size(); ++p) {
        const double rate = percentile(result.rates[p], 0.5);
        std::printf("  %-10s %10.0f %7.2fx   %s\n", programs[p].name.c_str(), rate, floor_rate / rate,
                    per_message(result.pipelined_cpu[p], result.pipelined_messages).c_str());
    }
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s FLOOR NAME=ADAPTER [NAME=ADAPTER ...]\n", argv[0]);
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<Program> programs;
    programs.emplace_back("floor", argv[1]);
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto equals = arg.find('=');
        if (equals == std::string::npos) die("expected NAME=PATH, got " + arg);
        programs.emplace_back(arg.substr(0, equals), arg.substr(equals + 1));
    }
    const std::size_t requests = env_count("BRAMBLEKNOT_BENCH_REQUESTS", 20000);
    const std::size_t rounds = std::max<std::size_t>(1, env_count("BRAMBLEKNOT_BENCH_ROUNDS", 20));
    const std::size_t pipelined = env_count("BRAMBLEKNOT_BENCH_PIPELINED", 20000);
    const std::size_t load = env_count("BRAMBLEKNOT_BENCH_LOAD", std::thread::hardware_concurrency());

    std::printf("%zu round trips per program and phase in %zu interleaved rounds; pipelined runs of %zu "
                "requests; %u cores\n",
                requests, rounds, pipelined, std::thread::hardware_concurrency());
    std::printf("ratios: over the floor for times, floor over the program for throughput\n");
    print_phase("quiet", programs, run_phase(programs, requests, rounds, pipelined));
    if (load > 0) {
        const LoadGenerator generator(load);
        std::printf("\n(load generator: %zu busy processes, stopped at the end of the phase)\n", load);
        print_phase("loaded", programs, run_phase(programs, requests, rounds, pipelined));
    }
    return 0;
}
