// The runtime observer: one idle polling cycle against answers of N task events and N task
// snapshots (0, 1,000 and 10,000; the answers are sent as prepared text, so the stand-in's own
// JSON work stays out of the figure), without and with a session secret (then every request is
// wrapped and every answer is read with the secret hidden), and the time from a probe hit in the
// stand-in's simulated process to the observer's outcome.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "runtime_client/observer.hpp"
#include "runtime_client/runtime_client.hpp"
#include "support/standin.hpp"

namespace {

using brambleknot::Json;
using brambleknot::Result;
using brambleknot::model::AdapterState;
using brambleknot::model::RuntimeBackend;
using namespace brambleknot::runtime_client;
using namespace std::chrono_literals;

// N events of nodes (none of the coordinator main) and N running snapshots: a cycle scans
// them all and finds nothing. Short members keep 10,000 of them under the 1 MiB frame limit.
Json idle_script(int count) {
    Json events = Json::array();
    Json snapshots = Json::array();
    for (int i = 0; i < count; ++i) {
        char task[16];
        std::snprintf(task, sizeof task, "t%05d", i);
        events.push_back({{"executor", "node"}, {"task", task}});
        snapshots.push_back({{"current", true}, {"state", "running"}, {"task", task}});
    }
    const auto raw = [](const Json& answer) {
        return Json{{"raw", brambleknot::to_compact(answer) + "\n"}};
    };
    return {{"operations",
             {{"list_task_events", raw({{"type", "task_events"}, {"events", events}})},
              {"list_task_snapshots", raw({{"type", "task_snapshots"}, {"snapshots", snapshots}})},
              {"inspect_debug_breakpoints", raw({{"type", "debug_breakpoints"}})}}}};
}

AdapterState observed_state(const std::string& endpoint, bool with_secret = false) {
    AdapterState state;
    state.runtime_backend = with_secret ? RuntimeBackend::LiveServices : RuntimeBackend::LocalServices;
    state.coordinator_endpoint = endpoint;
    state.coordinator_task_events = 0;
    // With the user's login every answer is read with its session secret hidden.
    if (with_secret) state.session_secret = "cli-session-7f3a9c";
    return state;
}

void BM_ObserverIdleCycle(benchmark::State& state) {
    brambleknot::testing::StandinOptions options;
    options.script = idle_script(static_cast<int>(state.range(0)));
    options.record = false;
    brambleknot::testing::Standin standin(std::move(options));
    if (!standin.ok()) {
        state.SkipWithError(standin.error().c_str());
        return;
    }
    const AdapterState observed = observed_state(standin.address(), state.range(1) == 1);
    // The pause after the cycle cancels the observer, so each call runs exactly one cycle.
    std::atomic<bool> cancelled{false};
    ObserverTiming timing;
    timing.sleep = [&](ObserverTiming::Clock::duration) { cancelled = true; };
    for (auto _ : state) {
        cancelled = false;
        auto outcome = wait_for_services_runtime_outcome(observed, 0, cancelled, timing);
        if (!outcome || !std::holds_alternative<Stopped>(*outcome)) {
            state.SkipWithError(outcome ? "the idle cycle found an outcome" : outcome.error().one_line().c_str());
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ObserverIdleCycle)->ArgsProduct({{0, 1000, 10000}, {0, 1}})->Unit(benchmark::kMillisecond);

// The probe is hit at a random moment of the observer's 100 ms polling period; the figure is
// the time from the stand-in's "probe_hit" event to the observer's return (both on the
// system's monotonic clock). The freeze is acknowledged at once. The time splits at the
// arrival of the first inspect_debug_breakpoints after the hit: before it the observer waits
// for its next cycle (at most the 100 ms pause and the cycle's first requests), after it come
// the requests that make the outcome (the breakpoint inspection, the epoch inspection, the
// snapshots and the process status).
void BM_HitToOutcome(benchmark::State& state) {
    brambleknot::testing::StandinOptions options;
    options.scenario = {{"tasks", {{{"task", "compile-1"}, {"task_definition", "compile"}}}},
                        {"steps", {{{"action", "hit"}, {"task", "compile-1"}, {"after_ms", 0}}}}};
    options.timeline = true;
    options.record = false;
    brambleknot::testing::Standin standin(std::move(options));
    if (!standin.ok()) {
        state.SkipWithError(standin.error().c_str());
        return;
    }
    AdapterState observed = observed_state(standin.address());
    const auto send = [&](Json payload) {
        return coordinator_request(observed.coordinator_endpoint, client_user_request(observed, std::move(payload)));
    };
    std::mt19937 random(12);
    std::uniform_int_distribution<int> delay_ms(150, 250);
    std::vector<double> latencies;
    std::vector<double> waits;
    std::vector<double> requests;
    std::size_t hits_seen = 0;
    for (auto _ : state) {
        // A fresh process whose probe is hit as soon as it is launched.
        Json start = coordinator_payload(observed, "start_process", true);
        start["restart"] = true;
        auto started = send(std::move(start));
        Json arm = coordinator_payload(observed, "set_debug_breakpoints", true);
        arm["probe_symbols"] = {"brambleknot.probe.compile"};
        auto armed = send(std::move(arm));
        const int delay = delay_ms(random);
        Json launch = coordinator_payload(observed, "launch_task", false);
        launch["task_spec"] = {{"process", observed.virtual_process_id.as_str()},
                               {"vfs_epoch", started ? (*started)["epoch"] : Json(0)},
                               {"task_instance", "main-1"},
                               {"task_definition", "build"}};
        launch["wasm_module_base64"] = "AGFzbQEAAAA=";
        // The observer starts polling first; the random delay puts the launch, and so the hit,
        // anywhere in its polling period.
        std::atomic<bool> cancelled{false};
        std::atomic<bool> observing{false};
        Result<RuntimeOutcome> outcome = brambleknot::fail("not run");
        std::chrono::steady_clock::time_point returned;
        std::thread observer([&] {
            observing = true;
            outcome = wait_for_services_runtime_outcome(observed, 0, cancelled);
            returned = std::chrono::steady_clock::now();
        });
        while (!observing) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        auto launched = send(std::move(launch));
        observer.join();
        if (!started || !armed || !launched || !outcome || !std::holds_alternative<BreakpointHit>(*outcome)) {
            state.SkipWithError("the hit was not observed");
            return;
        }
        double hit_at = 0;
        double seen_at = 0;
        std::size_t hits = 0;
        for (const Json& event : standin.timeline()) {
            const std::string name = event.value("event", "");
            if (name == "probe_hit" && ++hits > hits_seen) {
                hit_at = event["monotonic"].get<double>();
                seen_at = 0;
            } else if (name == "request" && hit_at > 0 && seen_at == 0 &&
                       event.value("operation", "") == "inspect_debug_breakpoints" &&
                       event["monotonic"].get<double>() >= hit_at) {
                seen_at = event["monotonic"].get<double>();
            }
        }
        hits_seen = hits;
        const double now = std::chrono::duration<double>(returned.time_since_epoch()).count();
        latencies.push_back(now - hit_at);
        waits.push_back(seen_at - hit_at);
        requests.push_back(now - seen_at);
        state.SetIterationTime(now - hit_at);
    }
    const auto at = [](std::vector<double> values, double fraction) {
        std::ranges::sort(values);
        return values[std::min(values.size() - 1, static_cast<std::size_t>(fraction * values.size()))] * 1e3;
    };
    state.counters["min_ms"] = at(latencies, 0);
    state.counters["p50_ms"] = at(latencies, 0.5);
    state.counters["p90_ms"] = at(latencies, 0.9);
    state.counters["p99_ms"] = at(latencies, 0.99);
    state.counters["max_ms"] = at(latencies, 1);
    state.counters["wait_p50_ms"] = at(waits, 0.5);
    state.counters["wait_max_ms"] = at(waits, 1);
    state.counters["requests_p50_ms"] = at(requests, 0.5);
    state.counters["requests_p99_ms"] = at(requests, 0.99);
}
BENCHMARK(BM_HitToOutcome)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace
