// The virtual debug model on large states.

// -- variables requests: reference lookup and list building on many threads, and the Source
//    Locals walk over one long task function.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "demo_backend.hpp"
#include "variables.hpp"

namespace {

namespace variables_bench {

using brambleknot::dap::AdapterState;
using brambleknot::dap::RuntimeBackend;
using brambleknot::dap::variables_response;
using brambleknot::dap::VirtualThread;
namespace demo_backend = brambleknot::dap::demo_backend;

// Threads 1 to count, numbered as a services backend numbers its snapshot threads.
AdapterState state_with_threads(std::int64_t count, RuntimeBackend backend) {
    AdapterState state;
    state.runtime_backend = backend;
    state.threads.clear();
    for (std::int64_t id = 1; id <= count; ++id) {
        VirtualThread thread = demo_backend::thread(id, "task-" + std::to_string(id), "task " + std::to_string(id), 1);
        thread.task_args = {{"arg_0", "value " + std::to_string(id)}};
        thread.event_lines = {"started", "frozen at probe"};
        state.threads.insert_or_assign(id, std::move(thread));
    }
    return state;
}

// The runtime list of thread 400 (ids above 500 share numbers, so this one is owned by its thread).
void BM_VariablesRuntimeList(benchmark::State& bench) {
    const AdapterState state = state_with_threads(bench.range(0), RuntimeBackend::LocalServices);
    const std::int64_t reference = state.threads.at(400).runtime_reference;
    for (auto _ : bench) benchmark::DoNotOptimize(variables_response(state, reference));
    bench.SetComplexityN(bench.range(0));
}
BENCHMARK(BM_VariablesRuntimeList)->Arg(1000)->Arg(10000)->Complexity();

// The Wasm locals of the last thread: no lower thread can carry that number.
void BM_VariablesLastThread(benchmark::State& bench) {
    const AdapterState state = state_with_threads(bench.range(0), RuntimeBackend::LocalServices);
    const std::int64_t reference = state.threads.rbegin()->second.wasm_locals_reference;
    for (auto _ : bench) benchmark::DoNotOptimize(variables_response(state, reference));
    bench.SetComplexityN(bench.range(0));
}
BENCHMARK(BM_VariablesLastThread)->Arg(1000)->Arg(10000)->Complexity();

// A number no thread carries: the worst case for the lookup.
void BM_VariablesUnknownReference(benchmark::State& bench) {
    const AdapterState state = state_with_threads(bench.range(0), RuntimeBackend::LocalServices);
    for (auto _ : bench) benchmark::DoNotOptimize(variables_response(state, -7));
    bench.SetComplexityN(bench.range(0));
}
BENCHMARK(BM_VariablesUnknownReference)->Arg(1000)->Arg(10000)->Complexity();

// One task function of 20,000 lines with a task API call every 100 lines, read at its last line.
void BM_VariablesSourceLocals(benchmark::State& bench) {
    std::string directory = (std::filesystem::temp_directory_path() / "model-bench-XXXXXX").string();
    if (::mkdtemp(directory.data()) == nullptr) {
        bench.SkipWithError("mkdtemp failed");
        return;
    }
    constexpr int kLines = 20000;
    {
        std::ofstream out(directory + "/build.rs");
        out << "fn main() {\n";
        for (int line = 2; line < kLines; ++line) {
            if (line % 100 == 0) {
                out << "    let h" << line << " = brambleknot::spawn::task(task_" << line % 997 << ");\n";
            } else if (line % 100 == 1) {
                out << "    let id" << line << " = h" << line - 1 << ".virtual_thread_id();\n";
            } else {
                out << "    let v" << line << " = compute(" << line << ");\n";
            }
        }
        out << "}\n";
    }
    AdapterState state = state_with_threads(bench.range(0), RuntimeBackend::Simulated);
    state.project_root = directory;
    state.source_path = "build.rs";
    VirtualThread& thread = state.threads.at(1);
    thread.source_line = kLines;
    const std::int64_t reference = thread.source_locals_reference;
    for (auto _ : bench) benchmark::DoNotOptimize(variables_response(state, reference));
    bench.SetComplexityN(bench.range(0));
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
}
BENCHMARK(BM_VariablesSourceLocals)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace variables_bench

}  // namespace
