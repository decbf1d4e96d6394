// The virtual debug model on large states.

// -- variables requests: reference lookup and list building on many threads, and the Source
//    Locals walk over one long task function.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "model/demo_backend.hpp"
#include "model/variables.hpp"

namespace {

namespace variables_bench {

using brambleknot::model::AdapterState;
using brambleknot::model::RuntimeBackend;
using brambleknot::model::variables_response;
using brambleknot::model::VirtualThread;
namespace demo_backend = brambleknot::model::demo_backend;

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

// -- breakpoint requests: setBreakpoints resolution against the probes of a 20,000-line task
//    source (and, without probes, the enclosing-function lookup) on states with many threads.
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "model/breakpoints.hpp"
#include "model/demo_backend.hpp"

namespace {

namespace breakpoints_bench {

using brambleknot::model::AdapterState;
using brambleknot::model::load_bundle_debug_probes;
using brambleknot::model::resolve_breakpoints_for_source;
using brambleknot::model::RuntimeBackend;
using brambleknot::model::VirtualThread;
namespace demo_backend = brambleknot::model::demo_backend;

constexpr int kSourceLines = 20000;
constexpr int kFunctionLines = 100;

// A folder holding src/build.rs: 200 task functions of 100 lines each. Removed on destruction.
class TaskSourceFolder {
public:
    TaskSourceFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "model-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) return;
        path_ = pattern;
        std::filesystem::create_directories(path_ + "/src");
        std::ofstream out(path_ + "/src/build.rs");
        for (int line = 1; line <= kSourceLines; line += 2) {
            if (line % kFunctionLines == 1) {
                out << "#[brambleknot::task]\n";
                out << "pub fn compile_linux_" << line / kFunctionLines << "() {\n";
            } else if (line % kFunctionLines == kFunctionLines - 1) {
                out << "    finish();\n";
                out << "}\n";
            } else {
                out << "    let value" << line << " = step(" << line << ");\n";
                out << "    record(value" << line << ");\n";
            }
        }
    }
    ~TaskSourceFolder() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    TaskSourceFolder(const TaskSourceFolder&) = delete;
    TaskSourceFolder& operator=(const TaskSourceFolder&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string path_;
};

AdapterState state_with_threads(std::int64_t count, const std::string& project) {
    AdapterState state;
    state.project_root = project;
    state.source_path = "src/build.rs";
    state.threads.clear();
    for (std::int64_t id = 1; id <= count; ++id) {
        state.threads.insert_or_assign(
            id, demo_backend::thread(id, "task-" + std::to_string(id), "task " + std::to_string(id), id % 100));
    }
    return state;
}

// Ten lines spread over the file, one per 2,000 lines, as an editor sends them after an edit.
std::vector<std::int64_t> requested_lines() {
    std::vector<std::int64_t> lines;
    for (std::int64_t line = 150; line <= kSourceLines; line += 2000) lines.push_back(line);
    return lines;
}

void resolve_on(benchmark::State& bench, bool with_probes) {
    const TaskSourceFolder folder;
    if (folder.path().empty()) {
        bench.SkipWithError("mkdtemp failed");
        return;
    }
    AdapterState state = state_with_threads(bench.range(0), folder.path());
    if (with_probes) {
        state.debug_probes = load_bundle_debug_probes(state.project_root, state.source_path);
        if (state.debug_probes.size() != kSourceLines / kFunctionLines) {
            bench.SkipWithError("the task source yielded an unexpected number of probes");
            return;
        }
    }
    const std::vector<std::int64_t> lines = requested_lines();
    const std::string path = folder.path() + "/src/build.rs";
    for (auto _ : bench) benchmark::DoNotOptimize(resolve_breakpoints_for_source(state, path, lines));
    if (state.verified_breakpoint_lines.size() != lines.size()) bench.SkipWithError("a line was not verified");
    bench.SetComplexityN(bench.range(0));
}

void BM_ResolveBreakpointsWithProbes(benchmark::State& bench) { resolve_on(bench, true); }
BENCHMARK(BM_ResolveBreakpointsWithProbes)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond)->Complexity();

void BM_ResolveBreakpointsByEnclosingFunction(benchmark::State& bench) { resolve_on(bench, false); }
BENCHMARK(BM_ResolveBreakpointsByEnclosingFunction)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity();

}  // namespace breakpoints_bench

}  // namespace
