// Runtime records: building the thread map from task snapshots, and applying a debug-epoch
// record whose acknowledgements name every snapshot task (views.json written each time).
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>

#include "core/json.hpp"
#include "model/virtual_model.hpp"

namespace {

using brambleknot::Json;
using brambleknot::model::AdapterState;
using brambleknot::model::RuntimeBackend;
using brambleknot::model::RuntimeLaunchRecord;

// Builds a snapshots answer of `count` tasks named compile-0 upward; for example i = 14 gives
// state "queued" (14 % 7 == 0), task_definition compile_14, node node-6 and source_line 24, so
// definitions, nodes and lines repeat in cycles of 16, 8 and 50.
Json snapshots_answer(std::int64_t count) {
    Json snapshots = Json::array();
    for (std::int64_t i = 0; i < count; ++i) {
        const std::string index = std::to_string(i);
        Json snapshot = Json::object();
        snapshot["current"] = true;
        snapshot["state"] = i % 7 == 0 ? "queued" : "running";
        snapshot["task"] = "compile-" + index;
        snapshot["task_definition"] = "compile_" + std::to_string(i % 16);
        snapshot["attempt_id"] = "attempt-" + index + "-0123456789abcdef";
        snapshot["display_name"] = "compile " + index;
        snapshot["source_line"] = 10 + i % 50;
        snapshot["argument_summary"] = Json::array();
        snapshot["argument_summary"].push_back("--target=" + index);
        snapshot["node"] = "node-" + std::to_string(i % 8);
        snapshots.push_back(std::move(snapshot));
    }
    Json answer = Json::object();
    answer["snapshots"] = std::move(snapshots);
    return answer;
}

// The same process status goes to both benchmarks, beside the snapshots it accompanies.
Json process_status() {
    Json status = Json::object();
    status["process"] = "vp-bench";
    status["main_task_instance"] = "main-1";
    status["coordinator_epoch"] = 4;
    return status;
}

// Acknowledgements in reverse order, so a scan from the lowest id would be quadratic.
Json acknowledgements(std::int64_t count) {
    Json list = Json::array();
    // For count 3 the list runs compile-2, compile-1, compile-0; each entry's task, definition and
    // node match the snapshot built for the same i.
    for (std::int64_t i = count - 1; i >= 0; --i) {
        Json ack = Json::object();
        ack["task"] = "compile-" + std::to_string(i);
        ack["task_definition"] = "compile_" + std::to_string(i % 16);
        ack["node"] = "node-" + std::to_string(i % 8);
        ack["state"] = "frozen";
        ack["stack_frames"] = Json::array();
        ack["stack_frames"].push_back("compile_" + std::to_string(i % 16));
        list.push_back(std::move(ack));
    }
    return list;
}

// Only the conversion is timed; the answer and status are built once before the loop.
void BM_CoordinatorThreadsFromSnapshots(benchmark::State& state) {
    const Json answer = snapshots_answer(state.range(0));
    const Json status = process_status();
    for (auto _ : state) {
        benchmark::DoNotOptimize(brambleknot::model::coordinator_threads_from_snapshots("build", answer, &status));
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_CoordinatorThreadsFromSnapshots)->Arg(1000)->Arg(10000)->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

// Each iteration applies a record that carries snapshots, process status and acknowledgements for
// the same `count` tasks, against a state whose project root is a fresh temporary folder.
void BM_ApplyRuntimeRecord(benchmark::State& state) {
    std::string folder = (std::filesystem::temp_directory_path() / "brambleknot-records-bench-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, so it writes through the string's own buffer.
    if (::mkdtemp(folder.data()) == nullptr) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    RuntimeLaunchRecord record;
    record.coordinator_endpoint = "127.0.0.1:4100";
    record.node = "node-0";
    record.details["task_snapshots"] = snapshots_answer(state.range(0));
    record.details["process_status"] = process_status();
    // The acknowledgements name the same tasks as the snapshots, in reverse order.
    record.details["debug_epoch"]["acknowledgements"] = acknowledgements(state.range(0));
    record.events["events"] = Json::array();
    record.stopped_task = "compile-0";
    record.debug_epoch = 3;
    record.task_launched = true;
    record.fully_frozen = true;
    AdapterState base;
    base.runtime_backend = RuntimeBackend::LocalServices;
    base.project_root = folder;

    // Copies are made and the applied state is dropped outside the timed part.
    std::optional<AdapterState> adapter;
    std::optional<RuntimeLaunchRecord> copy;
    for (auto _ : state) {
        state.PauseTiming();
        // Assigning over the optionals destroys the previous iteration's applied state and used
        // record while timing is paused, and restores both from the untouched originals.
        adapter = base;
        copy = record;
        state.ResumeTiming();
        // The record is moved in, so `copy` is spent and must be refilled before the next
        // application.
        adapter->apply_runtime_record(std::move(*copy));
        benchmark::DoNotOptimize(adapter->threads.size());
    }
    state.SetComplexityN(state.range(0));
    // The folder goes only after every iteration, since each application may write into the
    // project root.
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_ApplyRuntimeRecord)->Arg(1000)->Arg(10000)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);

}  // namespace
