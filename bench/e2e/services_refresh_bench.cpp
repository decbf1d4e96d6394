// A local services session against the stand-ins with a virtual process of 1,000 tasks, timed
// as an editor sees it over pipes:
//  1. after a breakpoint stop, the editor's refresh (threads, then stackTrace and scopes of the
//     stopped thread, then every variables list of its scopes), in total, and `threads` alone
//     beside the round trip of the frame-echo floor (with a frame of the request's size and
//     with one of the answer's size);
//  2. while the launch worker blocks on a coordinator that answers launch_task only after a
//     few seconds, round trips of `threads` beside the floor's, interleaved: the loop keeps
//     answering while a worker waits.
// Beside the figures: the load average and how busy the cores were. A C++ driver, so that the
// client's own time does not hide the ratios.
//
// Usage: services_refresh_bench ADAPTER FLOOR STANDINS_FOLDER
// Environment: BRAMBLEKNOT_BENCH_REFRESHES (default 300), BRAMBLEKNOT_BENCH_TASKS (default 1000),
// BRAMBLEKNOT_BENCH_SLOW_MS (how long launch_task waits, default 4000).
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/bench_support.hpp"
#include "core/json.hpp"

namespace {

using namespace bench_support;
using brambleknot::Json;
using Clock = std::chrono::steady_clock;

std::string framed(const std::string& body) {
    return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

std::string load_text(const LoadWatch& watch) {
    const Load load = watch.done();
    char text[96];
    std::snprintf(text, sizeof text, "load average %.2f, cores %.0f%% busy", load.average, load.busy_percent);
    return text;
}

// One program over two pipes: frames out, frames in.
class Program {
public:
    Program(const std::string& path, const std::filesystem::path& folder) {
        const PipedProgram started = spawn_over_pipes(path, folder.c_str());
        pid_ = started.pid;
        input_ = started.input;
        output_ = started.output;
    }
    ~Program() {
        ::close(input_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        ::close(output_);
    }

    void send(const std::string& frame) { write_all(input_, frame); }

    // The body of the next frame.
    std::string next() {
        while (true) {
            const std::size_t blank = pending_.find("\r\n\r\n", taken_);
            if (blank != std::string::npos) {
                const std::size_t length = std::strtoull(pending_.c_str() + taken_ + 16, nullptr, 10);
                if (pending_.size() >= blank + 4 + length) {
                    std::string body = pending_.substr(blank + 4, length);
                    taken_ = blank + 4 + length;
                    return body;
                }
            }
            pending_.erase(0, taken_);
            taken_ = 0;
            char buffer[1 << 16];
            const ssize_t n = ::read(output_, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) die("the program ended early");
            pending_.append(buffer, static_cast<std::size_t>(n));
        }
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string pending_;
    std::size_t taken_ = 0;
};

// The adapter with a request counter; events that arrive meanwhile are kept aside.
class Adapter {
public:
    Adapter(const std::string& path, const std::filesystem::path& folder) : program_(path, folder) {}

    // The frame of the next request, so a caller can time only the round trip.
    std::string frame(const std::string& command, const Json& arguments) {
        Json request = {{"arguments", arguments}, {"command", command}, {"seq", ++seq_}, {"type", "request"}};
        return framed(brambleknot::to_compact(request));
    }
    void send(const std::string& frame) { program_.send(frame); }
    // The response to the last request; events before it are counted and dropped.
    Json response() {
        while (true) {
            Json message = brambleknot::parse_json(program_.next()).value();
            if (message.value("type", "") == "response" && message.value("request_seq", 0) == seq_) return message;
            events.push_back(std::move(message));
        }
    }
    // The next frame, unparsed: for timed requests after which no event is due, so that the
    // client's own parsing is not timed.
    std::string raw_response() {
        while (true) {
            std::string body = program_.next();
            if (!body.ends_with(R"("type":"event"})")) return body;
            events.push_back(brambleknot::parse_json(body).value());
        }
    }
    Json ask(const std::string& command, const Json& arguments = Json::object()) {
        send(frame(command, arguments));
        Json answer = response();
        if (!answer.value("success", false)) die(command + " failed: " + brambleknot::to_compact(answer));
        return answer.contains("body") ? answer["body"] : Json::object();
    }
    Json wait_event(const std::string& name) {
        while (true) {
            for (auto it = events.begin(); it != events.end(); ++it) {
                if (it->value("event", "") == name) {
                    Json found = std::move(*it);
                    events.erase(it);
                    return found;
                }
            }
            events.push_back(brambleknot::parse_json(program_.next()).value());
        }
    }

    std::vector<Json> events;

private:
    Program program_;
    std::int64_t seq_ = 0;
};

const char* kSource = R"(#[brambleknot::main]
pub async fn build_main() {
    let linux = brambleknot::spawn::task(compile_linux);
}

#[brambleknot::task(name = "compile-linux")]
fn compile_linux() {
    let target = "x86_64";
}
)";

std::filesystem::path workspace(const Json& scenario, const Json& script) {
    char pattern[] = "/tmp/brambleknot-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) die("mkdtemp failed");
    const std::filesystem::path root = pattern;
    std::filesystem::create_directories(root / "src");
    std::ofstream(root / "src/build.rs") << kSource;
    std::ofstream(root / "scenario.json") << brambleknot::to_compact(scenario);
    std::ofstream(root / "script.json") << brambleknot::to_compact(script);
    ::setenv("BRAMBLEKNOT_STANDIN_SCENARIO", (root / "scenario.json").c_str(), 1);
    ::setenv("BRAMBLEKNOT_STANDIN_SCRIPT", (root / "script.json").c_str(), 1);
    return root;
}

void print(const char* what, const std::vector<double>& samples) {
    std::printf("  %-46s median %8.1f us   p90 %8.1f us   p99 %8.1f us   (%zu)\n", what, percentile(samples, 0.5),
                percentile(samples, 0.9), percentile(samples, 0.99), samples.size());
}

// Round trips of one frame through the floor.
std::vector<double> floor_trips(Program& floor, const std::string& frame, std::size_t count) {
    std::vector<double> samples;
    for (std::size_t i = 0; i < count; ++i) {
        const auto began = Clock::now();
        floor.send(frame);
        (void)floor.next();
        samples.push_back(micros(Clock::now() - began));
    }
    return samples;
}

void refresh_after_a_stop(const std::string& adapter_path, const std::string& floor_path, std::size_t tasks) {
    const std::size_t refreshes = env_count("BRAMBLEKNOT_BENCH_REFRESHES", 300);
    const Json scenario = {{"tasks", {{{"task", "worker"}, {"task_definition", "worker"}, {"count", tasks - 2}},
                                      {{"task", "compile-linux-1"}, {"task_definition", "compile-linux"}}}},
                           {"steps", {{{"action", "hit"}, {"task", "compile-linux-1"}, {"probe", "compile_linux"},
                                       {"after", "launch"}}}}};
    const std::filesystem::path root = workspace(scenario, Json::object());
    Adapter adapter(adapter_path, root);
    adapter.ask("initialize", {{"adapterID", "bench"}});
    adapter.ask("launch", Json::object());
    adapter.ask("setBreakpoints", {{"breakpoints", {{{"line", 8}}}}});
    adapter.ask("configurationDone");
    const Json stop = adapter.wait_event("stopped");
    const std::int64_t thread = stop["body"]["threadId"].get<std::int64_t>();

    Program floor(floor_path, root);
    const LoadWatch since;
    std::vector<double> refresh;
    std::vector<double> threads;
    std::vector<double> floor_small;
    std::vector<double> floor_sized;
    std::size_t threads_bytes = 0;
    std::size_t shown = 0;
    for (std::size_t round = 0; round < refreshes + 10; ++round) {
        const auto began = Clock::now();
        const std::string threads_frame = adapter.frame("threads", Json::object());
        adapter.send(threads_frame);
        const std::string listed = adapter.raw_response();
        const double threads_us = micros(Clock::now() - began);
        const Json frames = adapter.ask("stackTrace", {{"threadId", thread}});
        const Json scopes = adapter.ask("scopes", {{"frameId", frames["stackFrames"][0]["id"]}});
        for (const Json& scope : scopes["scopes"]) {
            adapter.ask("variables", {{"variablesReference", scope["variablesReference"]}});
        }
        const double total = micros(Clock::now() - began);
        if (round < 10) continue;  // warm-up
        refresh.push_back(total);
        threads.push_back(threads_us);
        threads_bytes = listed.size();
        if (round == 10) shown = brambleknot::parse_json(listed).value()["body"]["threads"].size();
        // The floor right after, with a frame of the request's size and one of the answer's size.
        floor_small.push_back(floor_trips(floor, threads_frame, 1)[0]);
        floor_sized.push_back(floor_trips(floor, framed(std::string(threads_bytes, ' ') + "{}"), 1)[0]);
    }
    std::printf("after a breakpoint stop, %zu threads (%zu-byte threads answer), %s:\n", shown, threads_bytes,
                load_text(since).c_str());
    print("refresh: threads, stackTrace, scopes, variables", refresh);
    print("threads", threads);
    print("floor, request-sized frame", floor_small);
    print("floor, answer-sized frame", floor_sized);
    std::printf("  threads / floor (medians): %.2f with the request-sized frame, %.2f with the answer-sized one\n",
                percentile(threads, 0.5) / percentile(floor_small, 0.5),
                percentile(threads, 0.5) / percentile(floor_sized, 0.5));
    adapter.ask("disconnect");
    std::filesystem::remove_all(root);
}

void answering_while_a_worker_waits(const std::string& adapter_path, const std::string& floor_path) {
    const auto slow = std::chrono::milliseconds(env_count("BRAMBLEKNOT_BENCH_SLOW_MS", 4000));
    const Json script = {{"operations", {{"launch_task", {{"delay_ms", slow.count()}, {"builtin", true}}}}}};
    const std::filesystem::path root = workspace(Json::object(), script);
    Adapter adapter(adapter_path, root);
    Program floor(floor_path, root);
    adapter.ask("initialize", {{"adapterID", "bench"}});
    adapter.ask("launch", Json::object());

    // Quiet: no worker at all.
    std::vector<double> idle;
    std::vector<double> idle_floor;
    for (int i = 0; i < 2000; ++i) {
        const std::string frame = adapter.frame("threads", Json::object());
        const auto began = Clock::now();
        adapter.send(frame);
        (void)adapter.raw_response();
        idle.push_back(micros(Clock::now() - began));
        idle_floor.push_back(floor_trips(floor, frame, 1)[0]);
    }

    // The launch worker starts the runtime, then waits on launch_task; the loop is measured meanwhile.
    adapter.ask("configurationDone");
    adapter.events.clear();  // "initialized"
    const auto started = Clock::now();
    const LoadWatch since;
    std::vector<double> waiting;
    std::vector<double> waiting_floor;
    while (Clock::now() - started < slow / 2) {
        const std::string frame = adapter.frame("threads", Json::object());
        const auto began = Clock::now();
        adapter.send(frame);
        (void)adapter.raw_response();
        waiting.push_back(micros(Clock::now() - began));
        waiting_floor.push_back(floor_trips(floor, frame, 1)[0]);
    }
    const bool still_waiting = adapter.events.empty();
    std::printf("while the launch worker waits %lld ms for launch_task (%s; no result yet: %s):\n",
                static_cast<long long>(slow.count()), load_text(since).c_str(), still_waiting ? "yes" : "no");
    print("threads, no worker", idle);
    print("floor, beside it", idle_floor);
    print("threads, launch worker blocked", waiting);
    print("floor, beside it", waiting_floor);
    std::printf("  threads / floor (medians): %.2f with no worker, %.2f with the worker blocked; p99 %.2f\n",
                percentile(idle, 0.5) / percentile(idle_floor, 0.5),
                percentile(waiting, 0.5) / percentile(waiting_floor, 0.5),
                percentile(waiting, 0.99) / percentile(waiting_floor, 0.99));
    adapter.wait_event("output");  // the launch has been adopted
    std::printf("  the launch result arrived %.0f ms after configurationDone\n",
                std::chrono::duration<double, std::milli>(Clock::now() - started).count());
    adapter.ask("disconnect");
    std::filesystem::remove_all(root);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) die("usage: services_refresh_bench ADAPTER FLOOR STANDINS_FOLDER");
    // The programs start in the session's workspace, so every path is made absolute first.
    const std::string adapter = std::filesystem::absolute(argv[1]).string();
    const std::string floor = std::filesystem::absolute(argv[2]).string();
    const std::string standins = std::filesystem::absolute(argv[3]).string();
    ::setenv("BRAMBLEKNOT_COORDINATOR_BIN", (standins + "/coordinator.py").c_str(), 1);
    ::setenv("BRAMBLEKNOT_NODE_BIN", (standins + "/node.py").c_str(), 1);
    ::setenv("BRAMBLEKNOT_CLI_BIN", (standins + "/cli.py").c_str(), 1);
    ::setenv("PYTHONDONTWRITEBYTECODE", "1", 1);
    ::signal(SIGPIPE, SIG_IGN);
    refresh_after_a_stop(adapter, floor, env_count("BRAMBLEKNOT_BENCH_TASKS", 1000));
    answering_while_a_worker_waits(adapter, floor);
    return 0;
}
