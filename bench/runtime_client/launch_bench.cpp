// The live launch against the stand-in coordinator (a build by the stand-in command-line tool,
// then start_process, set_debug_breakpoints, launch_task, list_task_snapshots and
// list_processes) beside its floor: the same build, then the same five requests, recorded from
// a launch, sent by the control transport alone. Two parts on their own say where time goes:
// the build alone, and the five transport requests alone.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "control/control_session.hpp"
#include "runtime_client/debug_bundle.hpp"
#include "runtime_client/launch.hpp"
#include "support/standin.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using brambleknot::Json;
using brambleknot::model::AdapterState;

constexpr const char* kSource = "#[brambleknot::main]\nfn build_main() {\n}\n\n#[brambleknot::task]\nfn compile_linux() {\n}\n";

// The workspace, the stand-in and the five requests of one launch, set up once.
struct Bench {
    Bench() {
        workspace.write("project/src/build.rs", kSource);
        ::setenv("BRAMBLEKNOT_CLI_BIN", (fs::path(BRAMBLEKNOT_STANDINS) / "cli.py").c_str(), 1);
        fs::current_path(workspace.path());
        brambleknot::testing::StandinOptions options;
        options.scenario = Json{{"nodes", {"node-bench"}}};
        standin.emplace(std::move(options));
        if (!standin->ok()) {
            error = standin->error();
            return;
        }
        state.runtime_backend = brambleknot::model::RuntimeBackend::LiveServices;
        state.coordinator_endpoint = standin->address();
        state.project_root = "project";
        state.restart_existing = true;  // every launch replaces the last one's process
        auto launched = brambleknot::runtime_client::run_live_services_runtime(state);
        if (!launched) {
            error = launched.error().one_line();
            return;
        }
        for (Json& entry : standin->records()) envelopes.push_back(std::move(entry["envelope"]));
        if (envelopes.size() != 5) error = "the launch sent " + std::to_string(envelopes.size()) + " requests";
    }

    brambleknot::testing::TempDir workspace;
    std::optional<brambleknot::testing::Standin> standin;
    AdapterState state;
    std::vector<Json> envelopes;  // start_process, set_debug_breakpoints, launch_task, two queries
    std::string error;
};

Bench& bench() {
    static Bench once;
    return once;
}

bool send(const std::string& endpoint, const Json& envelope, Json* answer = nullptr) {
    auto session = brambleknot::control::ControlSession::connect(endpoint);
    if (!session) return false;
    auto reply = session->request(envelope);
    if (!reply) return false;
    if (answer != nullptr) *answer = std::move(*reply);
    return true;
}

// The five recorded requests; the launch takes the new process epoch (and a new bundle's
// module and digest when one is given).
bool send_launch_requests(const Bench& b, const brambleknot::runtime_client::DebugBundle* bundle) {
    Json started;
    if (!send(b.standin->address(), b.envelopes[0], &started)) return false;
    Json launch = b.envelopes[2];
    Json& payload = launch["payload"];
    payload["task_spec"]["vfs_epoch"] = started["epoch"];
    if (bundle != nullptr) {
        payload["task_spec"]["bundle_digest"] = bundle->bundle_digest;
        payload["wasm_module_base64"] = bundle->wasm_module_base64;
    }
    return send(b.standin->address(), b.envelopes[1]) && send(b.standin->address(), launch) &&
           send(b.standin->address(), b.envelopes[3]) && send(b.standin->address(), b.envelopes[4]);
}

void BM_LiveLaunch(benchmark::State& state) {
    Bench& b = bench();
    if (!b.error.empty()) return state.SkipWithError(b.error.c_str());
    for (auto _ : state) {
        auto record = brambleknot::runtime_client::run_live_services_runtime(b.state);
        if (!record) return state.SkipWithError(record.error().one_line().c_str());
        benchmark::DoNotOptimize(record);
    }
}

void BM_LiveLaunchFloor(benchmark::State& state) {
    Bench& b = bench();
    if (!b.error.empty()) return state.SkipWithError(b.error.c_str());
    for (auto _ : state) {
        auto bundle = brambleknot::runtime_client::build_debug_bundle(b.state, fs::current_path());
        if (!bundle) return state.SkipWithError(bundle.error().one_line().c_str());
        if (!send_launch_requests(b, &*bundle)) return state.SkipWithError("a floor request failed");
    }
}

void BM_LiveLaunchBuildOnly(benchmark::State& state) {
    Bench& b = bench();
    if (!b.error.empty()) return state.SkipWithError(b.error.c_str());
    for (auto _ : state) {
        auto bundle = brambleknot::runtime_client::build_debug_bundle(b.state, fs::current_path());
        if (!bundle) return state.SkipWithError(bundle.error().one_line().c_str());
        benchmark::DoNotOptimize(bundle);
    }
}

void BM_LiveLaunchRequestsFloor(benchmark::State& state) {
    Bench& b = bench();
    if (!b.error.empty()) return state.SkipWithError(b.error.c_str());
    for (auto _ : state) {
        if (!send_launch_requests(b, nullptr)) return state.SkipWithError("a floor request failed");
    }
}

BENCHMARK(BM_LiveLaunch)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_LiveLaunchFloor)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_LiveLaunchBuildOnly)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_LiveLaunchRequestsFloor)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace
