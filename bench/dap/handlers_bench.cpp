// The requests an editor sends after every stop, answered whole (handler, JSON, frame, write to
// /dev/null) on a state of 1,000 and 10,000 threads.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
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

// The runtime list of thread 700 (its number belongs to that thread alone below 1,000 threads).
void BM_RuntimeVariablesRequest(benchmark::State& bench) {
    answer(bench, request("variables", {{"variablesReference", 3700}}));
}
BENCHMARK(BM_RuntimeVariablesRequest)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// The Source Locals of the demo main thread on the sample program: the one refresh request that
// reads the task source (twice, as the list holds a snapshot binding).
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

}  // namespace
