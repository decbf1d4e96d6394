// The runtime observer against the stand-in's simulated running process: probe hits with a
// full or partial freeze, a failed task, a finished main task, participants that do not
// freeze, a failing breakpoint inspection, several outcomes at once, and an old hit epoch.
#include "runtime_client/observer.hpp"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "model/breakpoints.hpp"
#include "runtime_client/debug_protocol.hpp"
#include "runtime_client/runtime_client.hpp"
#include "support/standin.hpp"
#include "support/temp_dir.hpp"

namespace brambleknot::runtime_client {

using namespace model;
namespace {

using namespace std::chrono_literals;
using testing::Standin;
using testing::payloads_of;
using testing::StandinOptions;

// The one probe symbol that launch arms. The hit rows expect it back as hit_probe_symbol, while a
// hit step naming another probe, such as "lint", passes without a report.
constexpr std::string_view kProbe = "brambleknot.probe.compile";

Standin simulated(Json scenario) {
    StandinOptions options;
    options.scenario = std::move(scenario);
    options.timeline = true;
    return Standin(std::move(options));
}

AdapterState state_at(const Standin& standin) {
    AdapterState state;
    state.runtime_backend = RuntimeBackend::LocalServices;
    state.coordinator_endpoint = standin.address();
    state.tenant = TenantId::create("acme").value();
    state.project = ProjectId::create("orchard").value();
    state.user = UserId::create("ada").value();
    state.virtual_process_id = ProcessId::create("vp-0123456789ab").value();
    state.coordinator_task_events = 0;
    return state;
}

// Every request goes through client_user_request, which adds the state's user fields before the
// payload reaches the endpoint.
Result<Json> send(const AdapterState& state, Json payload) {
    return coordinator_request(state.coordinator_endpoint, client_user_request(state, std::move(payload)));
}

// Starts the virtual process, arms the compile probe and launches the main task "main-1"; the
// scenario's tasks and steps start with it.
Status launch(const AdapterState& state) {
    // The start answer's "epoch" becomes the task spec's vfs_epoch below, so the launch can only
    // follow a successful start.
    Result<Json> started = send(state, coordinator_payload(state, "start_process", true));
    if (!started) return fail(started.error());
    // The probe is armed before launch_task because the scenario's steps run from the launch, and
    // a hit step must not fire before the probe is armed.
    Json armed = coordinator_payload(state, "set_debug_breakpoints", true);
    armed["probe_symbols"] = {kProbe};
    if (Result<Json> set = send(state, std::move(armed)); !set) return fail(set.error());
    Json launch = coordinator_payload(state, "launch_task", false);
    launch["task_spec"] = {{"process", state.virtual_process_id.as_str()},
                           {"vfs_epoch", (*started)["epoch"]},
                           {"task_instance", "main-1"},
                           {"task_definition", "build"}};
    launch["wasm_module_base64"] = "AGFzbQEAAAA=";
    // The finished-main row expects this path as artifact_path, so the launch's artifact reaches
    // the Finished record.
    launch["artifact_path"] = "/vfs/artifacts/dap-output.txt";
    if (Result<Json> launched = send(state, std::move(launch)); !launched) return fail(launched.error());
    return {};
}

// Counts timeline entries whose "event" member equals the name. An entry without that member reads
// as "", so it never matches a named event.
std::size_t count_events(const Standin& standin, std::string_view name) {
    std::size_t count = 0;
    for (const Json& event : standin.timeline()) count += event.value("event", "") == name;
    return count;
}

// Polls the timeline until the event has happened `count` times; false after 20 s.
bool await_event(const Standin& standin, std::string_view name, std::size_t count = 1) {
    // The deadline is taken once, so the 20 s bound covers the whole wait however many 2 ms polls
    // it makes.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (count_events(standin, name) < count) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// The names follow the order of RuntimeOutcome's alternatives, read through index(). If the
// variant's order changes, every kind these tests print and compare changes with it.
std::string kind_of(const RuntimeOutcome& outcome) {
    constexpr const char* kNames[] = {"BreakpointHit", "TaskFailed", "Finished", "Stopped"};
    return kNames[outcome.index()];
}

// Only the three outcomes that carry a record are handled. A Stopped outcome falls through to
// std::get<Finished>, which throws and fails the calling test.
const RuntimeLaunchRecord& record_of(const RuntimeOutcome& outcome) {
    if (const auto* hit = std::get_if<BreakpointHit>(&outcome)) return hit->record;
    if (const auto* failed = std::get_if<TaskFailed>(&outcome)) return failed->record;
    return std::get<Finished>(outcome).record;
}

template <class T>
Json optional_json(const std::optional<T>& value) {
    // An empty optional becomes JSON null, so the expected tables can write nullptr for a member
    // that is not set.
    return value ? Json(*value) : Json(nullptr);
}

// The facts of a record that the simulated process decides.
Json record_facts(const RuntimeLaunchRecord& record) {
    return {{"node", record.node},
            {"stopped_task", optional_json(record.stopped_task)},
            {"hit_probe_symbol", optional_json(record.hit_probe_symbol)},
            {"debug_epoch", optional_json(record.debug_epoch)},
            {"exit_status", optional_json(record.exit_status)},
            {"stdout_tail", record.stdout_tail},
            {"stderr_tail", record.stderr_tail},
            {"artifact_path", optional_json(record.artifact_path)},
            {"coordinator_task_events", record.coordinator_task_events},
            {"fully_frozen", record.fully_frozen}};
}

// The one non-main task of most scenarios. Hit and fail steps name it, and the expected records
// show it as stopped_task.
const Json kCompileTask = {{"task", "compile-1"}, {"task_definition", "compile"}};

// Settings are merged with Json::update. A new key such as freeze_delay_ms is added, and a key the
// step already has, such as after_ms, is replaced.
Json hit_step(Json settings = Json::object()) {
    Json step = {{"action", "hit"}, {"task", "compile-1"}, {"after_ms", 150}};
    step.update(settings);
    return step;
}

TEST(RuntimeObserverOnARunningProcess, ReportsWhatHappensInTheProcess) {
    struct Row {
        std::string name;
        Json steps;
        Json facts;         // expected record facts, or the error text as a string
        bool left_frozen;   // the failure names the hit epoch for its reporter to resume
        std::string awaited = {};  // a timeline event that must have happened before observing
    };
    const Json hit_facts = {{"node", "coordinator-main"},
                            {"stopped_task", "compile-1"},
                            {"hit_probe_symbol", kProbe},
                            {"debug_epoch", 1},
                            {"exit_status", nullptr},
                            {"stdout_tail", ""},
                            {"stderr_tail", ""},
                            {"artifact_path", nullptr},
                            {"coordinator_task_events", 0},
                            {"fully_frozen", true}};
    // A participant that stays unavailable changes only fully_frozen: the hit is still reported
    // rather than failed.
    Json partial_facts = hit_facts;
    partial_facts["fully_frozen"] = false;
    // A row whose facts is a string expects the observer to fail with exactly that text. The two
    // rows with left_frozen set are the freeze failures, which leave epoch 1 frozen.
    const std::vector<Row> rows = {
        {"every participant freezes at the hit", {hit_step()}, hit_facts, false},
        {"the acknowledgements come late", {hit_step({{"freeze_delay_ms", 120}})}, hit_facts, false},
        {"one participant stays unavailable", {hit_step({{"unfrozen", {{"main-1", "main is busy"}}}})},
         partial_facts, false},
        {"an unarmed probe passes, then the task fails",
         {{{"action", "hit"}, {"task", "compile-1"}, {"probe", "lint"}, {"after_ms", 50}},
          {{"action", "fail"}, {"task", "compile-1"}, {"after_ms", 100}, {"stdout_tail", "compiling"},
           {"stderr_tail", "error[E0308]: mismatched types"}}},
         {{"node", "dap-node"},
          {"stopped_task", "compile-1"},
          {"hit_probe_symbol", nullptr},
          {"debug_epoch", nullptr},
          {"exit_status", 1},
          {"stdout_tail", "compiling"},
          {"stderr_tail", "error[E0308]: mismatched types"},
          {"artifact_path", nullptr},
          {"coordinator_task_events", 1},
          {"fully_frozen", false}},
         false,
         // A failure between a cycle's list_task_events and list_task_snapshots is reported
         // without its event, which that cycle has not seen; the wait keeps the row exact.
         "task_failed"},
        {"the main task finishes", {{{"action", "finish"}, {"status_code", 3}, {"after_ms", 150}}},
         {{"node", "coordinator-main"},
          {"stopped_task", nullptr},
          {"hit_probe_symbol", nullptr},
          {"debug_epoch", nullptr},
          {"exit_status", 3},
          {"stdout_tail", ""},
          {"stderr_tail", ""},
          {"artifact_path", "/vfs/artifacts/dap-output.txt"},
          {"coordinator_task_events", 1},
          {"fully_frozen", false}},
         false},
        {"a participant fails to freeze", {hit_step({{"failures", {"dap-node lost compile-1"}}})},
         "debug epoch 1 participant failed: dap-node lost compile-1", true},
        {"a participant never answers", {hit_step({{"silent", {"main-1"}}})},
         "debug epoch 1 did not reach fully_frozen within 60 seconds", true},
        {"the breakpoint inspection fails once",
         {{{"action", "fail_next"}, {"operation", "inspect_debug_breakpoints"}, {"message", "breakpoint table is busy"},
           {"after_ms", 150}}},
         "breakpoint table is busy", false},
    };
    for (const Row& row : rows) {
        Standin standin = simulated({{"tasks", {kCompileTask}}, {"steps", row.steps}});
        ASSERT_TRUE(standin.ok()) << standin.error();
        const AdapterState state = state_at(standin);
        const Status launched = launch(state);
        ASSERT_TRUE(launched) << row.name << ": " << launched.error().one_line();
        // Only the failing-task row waits here, so its failure event is already in place when the
        // observer's first cycle reads the events.
        if (!row.awaited.empty()) {
            ASSERT_TRUE(await_event(standin, row.awaited)) << row.name;
        }
        ObserverTiming timing;
        timing.freeze_deadline = 300ms;  // only the silent participant waits for it
        std::atomic<bool> cancelled{false};
        // A baseline of 0 makes any hit epoch above 0 a new hit, here epoch 1.
        const auto outcome = wait_for_services_runtime_outcome(state, 0, cancelled, timing);
        if (row.facts.is_string()) {
            ASSERT_FALSE(outcome) << row.name << ": " << kind_of(*outcome);
            EXPECT_EQ(outcome.error().one_line(), row.facts.get<std::string>()) << row.name;
        } else {
            ASSERT_TRUE(outcome) << row.name << ": " << outcome.error().one_line();
            EXPECT_EQ(record_facts(record_of(*outcome)), row.facts) << row.name;
            EXPECT_EQ(record_of(*outcome).coordinator_endpoint, standin.address()) << row.name;
        }
        // Only the participant failure and the silent participant name epoch 1 to resume. The
        // failed breakpoint inspection row has no hit step, so no epoch is named.
        if (!outcome) {
            EXPECT_EQ(outcome.error().frozen_epoch,
                      row.left_frozen ? std::optional<std::uint64_t>(1) : std::optional<std::uint64_t>())
                << row.name;
        }
        // The observer sends no resume of its own: the reporter of its failure does.
        EXPECT_TRUE(payloads_of(standin, "resume_debug_epoch").empty()) << row.name;
    }
}

// The record of a failed task puts its failure output on the task's own thread, and names
// that thread for the stop, where the breakpoint rule would name the coordinator main.
TEST(RuntimeObserverOnARunningProcess, AFailedTaskRecordShowsItsOutputOnItsThread) {
    // Two non-main tasks and no main snapshot. Only compile-1 fails, so one thread should carry
    // failure output while the others stay empty.
    Standin standin = simulated({{"tasks", {{{"task", "lint-1"}, {"task_definition", "lint"}}, kCompileTask}},
                                 {"main_snapshot", false},
                                 {"steps",
                                  {{{"action", "fail"}, {"task", "compile-1"}, {"after_ms", 100},
                                    {"stdout_tail", "compiling"}, {"stderr_tail", "error[E0308]"}}}}});
    ASSERT_TRUE(standin.ok()) << standin.error();
    // The record is applied to a state whose project root is a real, empty temporary directory.
    const testing::TempDir project;
    AdapterState state = state_at(standin);
    state.project_root = project.path().string();
    ASSERT_TRUE(launch(state));
    // Waiting for task_failed puts the failure event into the first cycle's events, so the record
    // carries the failure's output tails.
    ASSERT_TRUE(await_event(standin, "task_failed"));
    std::atomic<bool> cancelled{false};
    auto outcome = wait_for_services_runtime_outcome(state, 0, cancelled);
    ASSERT_TRUE(outcome) << outcome.error().one_line();
    ASSERT_EQ(kind_of(*outcome), "TaskFailed");
    RuntimeLaunchRecord record = std::move(std::get<TaskFailed>(*outcome).record);
    // The task name is copied out before the record is moved into the state.
    const std::optional<std::string> failed_task = record.stopped_task;
    state.apply_runtime_record(std::move(record));

    // The breakpoint rule still gives thread 1, while the failed-task rule below picks the failed
    // task's own thread, 3.
    EXPECT_EQ(stopped_thread_for_breakpoint(state), 1);
    const std::int64_t thread_id = stopped_thread_for_failed_task(state, failed_task);
    ASSERT_EQ(thread_id, 3);
    const VirtualThread& thread = state.threads.at(thread_id);
    EXPECT_EQ(thread.task_instance_id.as_str(), "compile-1");
    EXPECT_TRUE(thread.state.is_failed());
    EXPECT_EQ(thread.stdout_tail, "compiling");
    EXPECT_EQ(thread.stderr_tail, "error[E0308]");
    // 12 is the byte length of "error[E0308]", so the byte count follows the tail that was
    // applied.
    EXPECT_EQ(thread.stderr_bytes, 12u);
    // Thread 2 keeps an empty stderr tail, so the failure output lands on one thread only.
    EXPECT_EQ(state.threads.at(2).stderr_tail, "");
}

// Outcomes that are all there when a cycle starts: the terminal event first, then the failed
// task, then the hit.
TEST(RuntimeObserverOnARunningProcess, SeveralOutcomesInOneCycleTakeTheFirstInOrder) {
    struct Row {
        std::string name;
        Json steps;
        std::vector<std::string> awaited;  // timeline events that must have happened
        std::string kind;
    };
    // Both failures come 20 ms after launch. The finish and the hit have no after_ms of their own.
    const Json fail_lint = {{"action", "fail"}, {"task", "lint-1"}, {"after_ms", 20}};
    const Json fail_compile = {{"action", "fail"}, {"task", "compile-1"}, {"after_ms", 20}};
    const Json finish = {{"action", "finish"}, {"status_code", 0}};
    const Json hit = {{"action", "hit"}, {"task", "compile-1"}};
    const std::vector<Row> rows = {
        {"a failed task and a finished main", {fail_compile, finish}, {"task_failed", "task_finished"}, "Finished"},
        {"a finished main and a hit", {finish, hit}, {"task_finished", "probe_hit"}, "Finished"},
        {"a failed task and a hit", {fail_lint, hit}, {"task_failed", "probe_hit"}, "TaskFailed"},
    };
    for (const Row& row : rows) {
        Standin standin = simulated(
            {{"tasks", {kCompileTask, {{"task", "lint-1"}, {"task_definition", "lint"}}}}, {"steps", row.steps}});
        ASSERT_TRUE(standin.ok()) << standin.error();
        const AdapterState state = state_at(standin);
        ASSERT_TRUE(launch(state)) << row.name;
        // Waiting for every listed event puts all of a row's outcomes in place before the first
        // cycle, so precedence alone decides the kind.
        for (const std::string& event : row.awaited) {
            ASSERT_TRUE(await_event(standin, event)) << row.name << ": " << event;
        }
        std::atomic<bool> cancelled{false};
        const auto outcome = wait_for_services_runtime_outcome(state, 0, cancelled);
        ASSERT_TRUE(outcome) << row.name << ": " << outcome.error().one_line();
        EXPECT_EQ(kind_of(*outcome), row.kind) << row.name;
        // A single list_task_events request shows the outcome came from the first cycle, not from
        // a later one after a pause.
        EXPECT_EQ(payloads_of(standin, "list_task_events").size(), 1u) << row.name;
    }
}

// An observer started with a baseline below an epoch that is already over (after the
// coordinator main was relaunched, or on attach) takes it as its baseline and goes on watching.
TEST(RuntimeObserverOnARunningProcess, AnEarlierHitThatWasResumedIsNoNewHit) {
    // Both branches must give the same result: whether or not the resume was waited for, the
    // observer has to treat epoch 1 as over.
    for (const bool waited_for_resume : {true, false}) {
        SCOPED_TRACE(waited_for_resume ? "the resume was waited for" : "the resume was only asked for");
        Standin standin = simulated({{"tasks", {kCompileTask}}, {"steps", {hit_step()}}});
        ASSERT_TRUE(standin.ok()) << standin.error();
        const AdapterState state = state_at(standin);
        ASSERT_TRUE(launch(state));
        std::atomic<bool> cancelled{false};
        // The first observer reports the scenario's only hit, epoch 1, and leaves it frozen.
        const auto first = wait_for_services_runtime_outcome(state, 0, cancelled);
        ASSERT_TRUE(first) << first.error().one_line();
        ASSERT_EQ(record_of(*first).debug_epoch, 1u);

        // The test resumes epoch 1 itself, since the observer sends no resume. This is the single
        // resume counted at the end.
        ASSERT_TRUE(resume_debug_epoch(state, 1));
        // A wait until resumed sees the epoch resumed once; the coordinator then forgets it.
        if (waited_for_resume) {
            ASSERT_TRUE(debug_protocol::wait_for_debug_epoch_state(state, 1, false));
        }
        ASSERT_TRUE(await_event(standin, "epoch_resumed"));
        // Both counts are taken before the second observer starts, so the assertions below measure
        // only that observer's requests.
        const std::size_t inspections = payloads_of(standin, "inspect_debug_epoch").size();
        const std::size_t cycles = payloads_of(standin, "inspect_debug_breakpoints").size();

        // Three cycles, then the observer is cancelled: no error and no wait for a freeze.
        ObserverTiming timing;
        // The replaced sleep does not wait. Each pause between cycles checks whether three more
        // breakpoint inspections have been made, then raises the cancel flag.
        timing.sleep = [&](ObserverTiming::Clock::duration) {
            cancelled = payloads_of(standin, "inspect_debug_breakpoints").size() >= cycles + 3;
        };
        // The second observer starts again from baseline 0, below epoch 1, which the coordinator
        // still names as its hit.
        const auto second = wait_for_services_runtime_outcome(state, 0, cancelled, timing);
        ASSERT_TRUE(second) << second.error().one_line();
        EXPECT_EQ(kind_of(*second), "Stopped");
        const std::vector<Json> inspected = payloads_of(standin, "inspect_debug_epoch");
        // Exactly one more inspect_debug_epoch, for epoch 1. The later cycles still see hit 1 but
        // ask nothing more about it.
        ASSERT_EQ(inspected.size(), inspections + 1);
        EXPECT_EQ(inspected.back()["epoch"], 1);
        EXPECT_EQ(payloads_of(standin, "inspect_debug_breakpoints").size(), cycles + 3);
        // The only resume is the test's own; the second observer adds none.
        EXPECT_EQ(payloads_of(standin, "resume_debug_epoch").size(), 1u);
    }
}

}  // namespace
}  // namespace brambleknot::runtime_client
