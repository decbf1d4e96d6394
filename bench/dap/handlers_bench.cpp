// The requests an editor sends after every stop, answered whole (handler, JSON, frame, write to
// /dev/null) on a state of 1,000 and 10,000 threads; and a demo `pause` that looks up the thread
// of every verified line of a long task source.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "dap/adapter.hpp"
#include "model/demo_backend.hpp"

namespace {

using brambleknot::Json;
using brambleknot::dap::DapWriter;
using brambleknot::dap::LoopContext;
using brambleknot::dap::LoopState;
using brambleknot::dap::make_event_channel;
using brambleknot::model::VirtualThread;
namespace demo_backend = brambleknot::model::demo_backend;

// A demo launch whose thread map holds `count` threads, the four demo threads first.
LoopState state_with_threads(std::int64_t count) {
    LoopState loop;
    for (std::int64_t id = 5; id <= count; ++id) {
        VirtualThread thread = demo_backend::thread(id, "task-" + std::to_string(id), "task " + std::to_string(id), 42);
        loop.state.threads.insert_or_assign(id, std::move(thread));
    }
    return loop;
}

Json request(const std::string& command, Json arguments) {
    Json message = Json::object();
    message["arguments"] = std::move(arguments);
    message["command"] = command;
    message["seq"] = 7;
    message["type"] = "request";
    return message;
}

void answer(benchmark::State& bench, const Json& message, LoopState loop) {
    const int null_device = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    DapWriter writer(null_device);
    auto [sender, receiver] = make_event_channel();
    for (auto _ : bench) {
        LoopContext context(loop, writer, sender);
        brambleknot::dap::dispatch_request(context, message);
        if (context.loop_error()) bench.SkipWithError("write failed");
    }
    ::close(null_device);
}

void answer(benchmark::State& bench, const Json& message) {
    answer(bench, message, state_with_threads(bench.range(0)));
    bench.SetComplexityN(bench.range(0));
}

void BM_ThreadsRequest(benchmark::State& bench) { answer(bench, request("threads", Json::object())); }
BENCHMARK(BM_ThreadsRequest)->Arg(1000)->Arg(10000)->Complexity()->Unit(benchmark::kMicrosecond);

void BM_StackTraceRequest(benchmark::State& bench) { answer(bench, request("stackTrace", {{"threadId", 700}})); }
BENCHMARK(BM_StackTraceRequest)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_ScopesRequest(benchmark::State& bench) { answer(bench, request("scopes", {{"frameId", 1700}})); }
BENCHMARK(BM_ScopesRequest)->Arg(1000)->Arg(10000)->Complexity()->Unit(benchmark::kMicrosecond);

// The lists of thread 700's scopes but Source Locals, by the thousands digit of their numbers:
// 9 Wasm Frame Locals, 2 Task Args and Handles, 3 Brambleknot Runtime, 4 Recent Output. Each
// number belongs to thread 700 alone below 1,000 threads.
void BM_VariablesRequest(benchmark::State& bench) {
    answer(bench, request("variables", {{"variablesReference", bench.range(1) * 1000 + 700}}));
}
BENCHMARK(BM_VariablesRequest)->ArgsProduct({{1000, 10000}, {9, 2, 3, 4}})->Unit(benchmark::kMicrosecond);

// The Source Locals of the demo main thread on the sample program: the one refresh request that
// reads the task source (once, although the list holds a snapshot binding).
void BM_SourceLocalsRequest(benchmark::State& bench) {
    LoopState loop;
    const std::filesystem::path project =
        std::filesystem::path(__FILE__).parent_path().parent_path() / "examples" / "demo-project";
    if (!loop.state.configure_launch(project.native(), "build", brambleknot::model::RuntimeBackend::Simulated,
                                     std::nullopt, std::nullopt)) {
        bench.SkipWithError("the sample project cannot be configured");
        return;
    }
    answer(bench, request("variables", {{"variablesReference", 5001}}), std::move(loop));
}
BENCHMARK(BM_SourceLocalsRequest)->Unit(benchmark::kMicrosecond);

// A demo `pause` on a task source of 20,000 lines without probes, one function long, with all
// 20,000 lines verified: none belongs to the thread the pause stops, so every line is looked up.
void BM_PauseOnLongSourceWithoutProbes(benchmark::State& bench) {
    std::string directory = (std::filesystem::temp_directory_path() / "handlers-bench-XXXXXX").string();
    if (::mkdtemp(directory.data()) == nullptr) {
        bench.SkipWithError("mkdtemp failed");
        return;
    }
    constexpr int kLines = 20000;
    {
        std::ofstream out(directory + "/build.rs");
        out << "fn main() {\n";
        for (int line = 2; line < kLines; ++line) out << "    let v" << line << " = compute(" << line << ");\n";
        out << "}\n";
    }
    LoopState loop;
    if (!loop.state.configure_launch(directory, "build", brambleknot::model::RuntimeBackend::Simulated, std::nullopt,
                                     "build.rs") ||
        !loop.state.debug_probes.empty()) {
        bench.SkipWithError("the task source cannot be configured without probes");
    } else {
        for (std::int64_t line = 1; line <= kLines; ++line) loop.state.verified_breakpoint_lines.push_back(line);
        answer(bench, request("pause", {{"threadId", 1}}), std::move(loop));
    }
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
}
BENCHMARK(BM_PauseOnLongSourceWithoutProbes)->Unit(benchmark::kMillisecond);

}  // namespace
