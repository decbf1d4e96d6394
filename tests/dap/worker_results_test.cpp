// What the loop does with each worker result: stale ones leave no trace (a stale local runtime
// is stopped), current ones write exactly their output and stop events and set the flags.
#include "dap/worker_results.hpp"

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dap/debug_epoch_steps.hpp"
#include "dap/handlers_control.hpp"
#include "dap/workers.hpp"
#include "runtime_client/child_process.hpp"
#include "support/loop_harness.hpp"
#include "support/standin.hpp"
#include "support/temp_dir.hpp"

namespace brambleknot::dap {

using namespace model;
namespace {

using testing::LoopHarness;
using testing::message_kinds;
using Role = runtime_client::HeldEpochs::Role;

// One running, current snapshot of task compile-1 at attempt compile-1@1; with kProcess it is the
// data coordinator_threads_from_snapshots turns into threads, and the restart test reaches
// compile-1's thread as id 2.
const Json kSnapshots = {{"snapshots",
                          {{{"task", "compile-1"},
                            {"task_definition", "compile"},
                            {"attempt_id", "compile-1@1"},
                            {"state", "running"},
                            {"current", true}}}}};
// The process id is the one services_state parses, and it reappears in both launch console lines
// below; main-1 is named as the main task instance.
const Json kProcess = {{"process", "vp-0123456789ab"}, {"main_task_instance", "main-1"}};

// The project folder of the states below, under this program's own temporary folder: results
// write views.json into it.
std::string project_folder() {
    // A function-local static is built on the first call and kept until the program ends, so every
    // state made here shares one folder rather than one per test.
    static const testing::TempDir folder;
    // Every call returns the same path string, a "project" entry under that shared folder.
    return folder.path("project").string();
}

// A live services process at a closed loopback port: whatever worker a step starts fails at once.
AdapterState services_state() {
    AdapterState state;
    state.runtime_backend = RuntimeBackend::LiveServices;
    // Results that start a worker reach this endpoint, so their outcome is a failure, as the
    // breakpoint check in the adopted-launch test relies on.
    state.coordinator_endpoint = "127.0.0.1:9";
    state.virtual_process_id = ProcessId::create("vp-0123456789ab").value();
    state.project_root = project_folder();
    // This marker is how tests see that a result did not replace the loop's state: a failed launch
    // and each failed pause, resume or breakpoint update must leave it as it is.
    state.status = "loop status";
    return state;
}

// The record of a running process whose threads are main-1 (1) and compile-1 (2).
RuntimeLaunchRecord record(std::optional<std::int32_t> exit_status = std::nullopt) {
    RuntimeLaunchRecord made;
    made.coordinator_endpoint = "127.0.0.1:9";
    made.task_launched = true;
    // The exit status picks the finished outcome's messages: 0 gives a single empty body, while 3
    // first writes a stderr line naming the status.
    made.exit_status = exit_status;
    // The details carry the snapshots and process status from which the record's threads are
    // derived.
    made.details = {{"task_snapshots", kSnapshots}, {"process_status", kProcess}};
    return made;
}

// at throws for a message with no body, so such a message fails the test rather than comparing as
// empty.
Json body(const Json& message) { return message.at("body"); }
// The expected body of an output event: its category and its text, newline included.
Json output(std::string_view category, std::string_view text) { return {{"category", category}, {"output", text}}; }

// A child standing for a local runtime's coordinator; it must be gone once the session is dropped.
runtime_client::LocalRuntimeSession session_with_child(const testing::TempDir& folder) {
    runtime_client::ChildSpec spec;
    // A sleep of 600 seconds outlives any test, so the child is gone only if the code under test
    // stopped it.
    spec.program = "sleep";
    spec.arguments = {"600"};
    spec.working_directory = folder.path();
    spec.role = runtime_client::ChildRole::Coordinator;
    runtime_client::LocalRuntimeSession session;
    // value() is taken without a check: if the child cannot be spawned, the test cannot go on.
    session.coordinator.emplace(runtime_client::spawn_child(spec).value());
    return session;
}

// kill with signal 0 sends nothing and only checks the pid; any error but ESRCH, such as EPERM,
// counts as alive. A child that exited but was not reaped still answers kill, so a false here also
// means it was reaped.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

TEST(WorkerResults, AStaleResultOfAnyKindLeavesNoTrace) {
    const testing::TempDir folder;
    // Two sessions: the stale one travels inside a stale launch result, the held one is the loop's
    // current session.
    runtime_client::LocalRuntimeSession stale_session = session_with_child(folder);
    const pid_t stale_child = stale_session.coordinator->id();
    runtime_client::LocalRuntimeSession held = session_with_child(folder);
    const pid_t held_child = held.coordinator->id();

    std::vector<AdapterEvent> stale;
    // Generation 2 is below both the loop's generation and its session generation, both 3.
    stale.emplace_back(RuntimeLaunched{LaunchedRuntime{services_state(), std::move(stale_session), 0}, 2});
    stale.emplace_back(RuntimeLaunched{std::unexpected(std::string("old launch failed")), 2});
    // Generation 4 differs from the loop's 3 as well; like 0 and 2, it must not count as current.
    stale.emplace_back(RuntimeObserved{runtime_client::RuntimeOutcome(runtime_client::Finished{record(3)}), 4, {}});
    stale.emplace_back(RuntimeObserved{std::unexpected(WorkerFailure{"old observer failed", std::nullopt}), 0, {}});
    stale.emplace_back(PauseFinished{services_state(), 2, {}});
    stale.emplace_back(ResumeFinished{std::unexpected(WorkerFailure{"old resume failed", std::nullopt}), 2});
    stale.emplace_back(BreakpointsSynced{std::string("old update failed"), 2});

    LoopHarness harness;
    harness.loop.state = services_state();
    harness.loop.state.status = "current";
    // Every result above belongs to an earlier debugging session.
    harness.loop.generation = 3;
    // With the session generation also 3, every result numbered below it belongs to an earlier
    // session; compare the late-results row that raises it to 5.
    harness.loop.session_generation = 3;
    // These flags and the token are set so the checks below can see that no stale result cleared
    // them.
    harness.loop.observing = true;
    harness.loop.launch_in_flight = true;
    harness.loop.observation = ObservationToken{};
    harness.loop.local_session = std::move(held);
    // cancelled is reached through a pointer, so this copy sees any cancel made through the token,
    // even if the token were replaced.
    const auto flag = harness.loop.observation->cancelled;
    // deliver returns the messages written while handling the event; a stale result must write
    // none.
    for (AdapterEvent& event : stale) EXPECT_TRUE(harness.deliver(std::move(event)).empty());
    stale.clear();

    EXPECT_EQ(harness.loop.state.status, "current");
    EXPECT_TRUE(harness.loop.observing);
    EXPECT_TRUE(harness.loop.launch_in_flight);
    ASSERT_TRUE(harness.loop.observation);
    // No stale observer result cancelled the observation now running.
    EXPECT_FALSE(flag->load());
    // The stale launch's session was stopped rather than adopted, while the loop's own session
    // keeps its child.
    EXPECT_FALSE(alive(stale_child));
    EXPECT_TRUE(alive(held_child));
}

TEST(WorkerResults, AFailedLaunchStopsThreadOneAndFreesConfigurationDone) {
    LoopHarness harness;
    harness.loop.state = services_state();
    harness.loop.launch_in_flight = true;
    const std::string text = "local services runtime launch failed: No such file or directory (os error 2)";
    // Generation 0 is what the fresh harness treats as current, as the messages checked below
    // show.
    const std::vector<Json> messages = harness.deliver(RuntimeLaunched{std::unexpected(text), 0});
    ASSERT_EQ(message_kinds(messages), (std::vector<std::string>{"output", "stopped"}));
    // The failure text goes to stderr with a newline added.
    EXPECT_EQ(body(messages[0]), output("stderr", text + "\n"));
    // The stop names thread 1, with the failure as the exception's description.
    EXPECT_EQ(body(messages[1]), stopped_event_body("exception", text, 1, false));
    EXPECT_FALSE(harness.loop.observing);
    EXPECT_FALSE(harness.loop.launch_in_flight);
    // A failed launch adopts no state: the status is still the one set before.
    EXPECT_EQ(harness.loop.state.status, "loop status");
}

TEST(WorkerResults, AnAdoptedLaunchKeepsTheLoopsBreakpointsAndItsNewSessionThenObserves) {
    struct Case {
        bool attach;
        RuntimeBackend backend;
        std::string console;
    };
    // Launch and attach differ only in the console line written: a launch tells of the refreshed
    // bundle, an attach of the process it joined, each naming the backend.
    const std::vector<Case> cases = {
        {false, RuntimeBackend::LiveServices,
         "Brambleknot bundle refreshed for entry `build`; virtual process vp-0123456789ab is running with LiveServices "
         "runtime\n"},
        {true, RuntimeBackend::LocalServices,
         "Attached to Brambleknot virtual process vp-0123456789ab with LocalServices runtime\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.console);
        const testing::TempDir folder;
        LoopHarness harness;
        harness.loop.state = services_state();
        // The loop's breakpoints (12) differ from the launched state's (40, 41) so the check below
        // shows which set survives.
        harness.loop.state.verified_breakpoint_lines = {12};
        // The result below carries 5 as well, so it is current.
        harness.loop.generation = 5;
        harness.loop.launch_in_flight = true;
        harness.loop.local_session = session_with_child(folder);
        // The old session's child must be stopped once the new session takes its place.
        const pid_t old_child = harness.loop.local_session->coordinator->id();

        AdapterState launched = services_state();
        launched.runtime_backend = c.backend;
        launched.attach = c.attach;
        launched.status = "launched";
        launched.verified_breakpoint_lines = {40, 41};
        const std::vector<Json> messages =
            harness.deliver(RuntimeLaunched{LaunchedRuntime{launched, session_with_child(folder), 0}, 5});
        ASSERT_EQ(message_kinds(messages), (std::vector<std::string>{"output"}));
        EXPECT_EQ(body(messages[0]), output("console", c.console));
        EXPECT_EQ(harness.loop.state.status, "launched");
        // The launched state is adopted, but the breakpoint lines stay the loop's own.
        EXPECT_EQ(harness.loop.state.verified_breakpoint_lines, (std::vector<std::int64_t>{12}));
        EXPECT_TRUE(harness.loop.observing);
        EXPECT_FALSE(harness.loop.launch_in_flight);
        EXPECT_TRUE(harness.loop.observation);
        // The replaced session's child is gone, and a session is still held: the one that came
        // with the result.
        EXPECT_FALSE(alive(old_child));
        ASSERT_TRUE(harness.loop.local_session);

        // The breakpoint update and the observer were started with the current generation.
        const auto synced = harness.next_posted_of<BreakpointsSynced>();
        ASSERT_TRUE(synced);
        EXPECT_EQ(synced->generation, 5u);
        // The update reaches the closed port of services_state, so it fails; the prefix only shows
        // which worker ran.
        EXPECT_TRUE(synced->error->starts_with("coordinator breakpoint update failed: ")) << *synced->error;
    }
}

// One observed outcome and the bodies of the messages it must write, in order.
struct ObservedCase {
    std::string name;
    runtime_client::RuntimeOutcome outcome;
    std::vector<Json> bodies;
};

TEST(WorkerResults, EachObservedOutcomeWritesItsOutputAndStop) {
    // A hit at epoch 7 on compile-1 that did not freeze everything: its stop, on thread 2, carries
    // kPartialFreezeWarning as its description.
    RuntimeLaunchRecord hit = record();
    hit.debug_epoch = 7;
    hit.stopped_task = "compile-1";
    hit.hit_probe_symbol = "brambleknot.probe.compile";
    hit.fully_frozen = false;
    // A failed task on compile-1, whose thread is 2.
    RuntimeLaunchRecord failed_task = record();
    failed_task.stopped_task = "compile-1";

    // A plain stop writes nothing at all.
    const std::vector<ObservedCase> cases = {
        {"stopped", runtime_client::Stopped{}, {}},
        {"finished", runtime_client::Finished{record(0)}, {Json::object()}},
        {"finished failed",
         runtime_client::Finished{record(3)},
         {output("stderr", "failed through live services with status 3\n"), Json::object()}},
        {"breakpoint hit, partially frozen",
         runtime_client::BreakpointHit{hit, std::nullopt},
         {stopped_event_body("breakpoint", kPartialFreezeWarning, 2, false)}},
        // The failed task's own thread, although the state's stopped task is the main's.
        {"task failed",
         runtime_client::TaskFailed{failed_task},
         {output("stderr", "running through live services\n"),
          stopped_event_body("exception", "Task failed and is awaiting operator action", 2, false)}},
    };
    for (const ObservedCase& c : cases) {
        SCOPED_TRACE(c.name);
        LoopHarness harness;
        harness.loop.state = services_state();
        // The state's stopped task is main-1, thread 1; the task-failed case shows that the stop
        // follows the record instead.
        harness.loop.state.stopped_task = TaskInstanceId::create("main-1").value();
        harness.loop.observation = ObservationToken{};
        const auto flag = harness.loop.observation->cancelled;
        std::vector<Json> bodies;
        // Only bodies are compared here; message kinds are left to other tests.
        for (const Json& message : harness.deliver(RuntimeObserved{c.outcome, 0, {}})) bodies.push_back(body(message));
        EXPECT_EQ(bodies, c.bodies);
        // Every outcome ends the observation without setting its cancel flag: the observer ended
        // by itself and was not cancelled.
        EXPECT_FALSE(harness.loop.observation);
        EXPECT_FALSE(flag->load());
    }
}

// With the generation at its maximum, a result carrying it is current.
TEST(WorkerResults, AnObserverErrorStopsTheDefaultThreadEvenWhenThereIsNone) {
    LoopHarness harness;
    harness.loop.state = services_state();
    // The generation is not advanced past the maximum, so no wraparound is involved in matching.
    harness.loop.generation = std::numeric_limits<std::uint64_t>::max();
    const std::string text = "runtime observation failed: connection refused";
    const std::vector<Json> messages =
        harness.deliver(RuntimeObserved{std::unexpected(WorkerFailure{text, std::nullopt}),
                                        std::numeric_limits<std::uint64_t>::max(), {}});
    ASSERT_EQ(message_kinds(messages), (std::vector<std::string>{"output", "stopped"}));
    // services_state builds no threads, yet the stop still names thread 1.
    EXPECT_EQ(body(messages[1]), stopped_event_body("exception", text, 1, false));
}

TEST(WorkerResults, PauseAndResumeResultsAreAdoptedWithTheLoopsBreakpoints) {
    LoopHarness harness;
    harness.loop.state = services_state();
    harness.loop.state.verified_breakpoint_lines = {3, 4};
    AdapterState held = services_state();
    held.status = "held";
    held.fully_frozen = true;
    // The paused state carries threads built from the snapshots, unlike the loop's own state.
    held.threads = coordinator_threads_from_snapshots(held.entry, kSnapshots, &kProcess);

    // A current pause result writes one stop with the pause reason on thread 1.
    std::vector<Json> messages = harness.deliver(PauseFinished{held, 0, {}});
    ASSERT_EQ(message_kinds(messages), (std::vector<std::string>{"stopped"}));
    EXPECT_EQ(body(messages[0]), stopped_event_body("pause", "Brambleknot Debug Epoch pause", 1, true));
    EXPECT_EQ(harness.loop.state.status, "held");
    // The held state is adopted, except its breakpoint lines, which stay the loop's 3 and 4.
    EXPECT_EQ(harness.loop.state.verified_breakpoint_lines, (std::vector<std::int64_t>{3, 4}));
    // While the epoch is held, no observer runs.
    EXPECT_FALSE(harness.loop.observation);

    held.status = "resumed";
    // The breakpoints change between pause and resume; the resume must keep this newer set.
    harness.loop.state.verified_breakpoint_lines = {5};
    EXPECT_TRUE(harness.deliver(ResumeFinished{held, 0}).empty());
    EXPECT_EQ(harness.loop.state.status, "resumed");
    EXPECT_EQ(harness.loop.state.verified_breakpoint_lines, (std::vector<std::int64_t>{5}));
    // A successful resume writes nothing and starts observing again.
    EXPECT_TRUE(harness.loop.observation);
}

TEST(WorkerResults, FailedPausesResumeObservingAndFailedResumesStop) {
    struct Case {
        std::string name;
        AdapterEvent event;
        std::vector<std::string> kinds;
        bool observes;
    };
    std::vector<Case> cases;
    // A failed pause only reports; the process is not held, so observing goes on.
    cases.push_back({"pause",
                     PauseFinished{std::unexpected(WorkerFailure{"coordinator debug epoch failed: x", std::nullopt}), 0, {}},
                     {"output"}, true});
    // A failed resume reports and stops, and starts no observer.
    cases.push_back({"resume",
                     ResumeFinished{std::unexpected(WorkerFailure{"coordinator debug epoch resume failed: x", std::nullopt}), 0},
                     {"output", "stopped"}, false});
    cases.push_back({"breakpoints", BreakpointsSynced{std::string("coordinator breakpoint update failed: x"), 0},
                     {"output"}, false});
    // A successful breakpoint update writes nothing.
    cases.push_back({"breakpoints synced", BreakpointsSynced{std::nullopt, 0}, {}, false});
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopHarness harness;
        harness.loop.state = services_state();
        const std::vector<Json> messages = harness.deliver(std::move(c.event));
        EXPECT_EQ(message_kinds(messages), c.kinds);
        if (!messages.empty()) {
            // Each failure's output is its own text, so it ends with the ": x" given above.
            EXPECT_TRUE(body(messages[0]).at("output").get<std::string>().ends_with(": x\n"));
        }
        EXPECT_EQ(harness.loop.observation.has_value(), c.observes);
        // No failure in these cases replaces the loop's state.
        EXPECT_EQ(harness.loop.state.status, "loop status");
    }
}

// Results that come too late never leave an epoch frozen behind the editor: each is shown, left
// to an observer, or resumed; and a failure of this session is heard even when late.
TEST(WorkerResults, LateResultsShowLeaveOrResumeTheirEpochs) {
    const testing::Standin standin =
        testing::scripted({{"resume_debug_epoch", {{"answer", {{"epoch", 1}, {"command", "resume"}}}}}});
    ASSERT_TRUE(standin.ok()) << standin.error();
    AdapterState at_standin = services_state();
    at_standin.coordinator_endpoint = standin.address();
    at_standin.threads = coordinator_threads_from_snapshots(at_standin.entry, kSnapshots, &kProcess);
    const auto with_epoch = [&](std::uint64_t epoch) {
        AdapterState state = at_standin;
        state.active_epoch = epoch;
        return state;
    };
    const auto hit = [&](std::uint64_t generation) {
        RuntimeLaunchRecord made = record();
        made.coordinator_endpoint = standin.address();
        made.debug_epoch = 9;
        made.fully_frozen = true;
        made.stopped_task = "compile-1";
        return RuntimeObserved{runtime_client::RuntimeOutcome(runtime_client::BreakpointHit{std::move(made), std::nullopt}),
                               generation, at_standin};
    };
    // The optional epoch is the one a failed worker left frozen, which the loop may resume or
    // hold.
    const auto failure = [](std::string text, std::optional<std::uint64_t> epoch) {
        return std::unexpected(WorkerFailure{std::move(text), epoch});
    };
    // resumed is the epoch a row expects one resume request for, or none when the row expects no
    // resume.
    struct Row {
        std::string name;
        std::function<void(LoopState&)> before;
        AdapterEvent event;
        std::vector<std::string> kinds;
        std::optional<std::uint64_t> resumed;
        std::function<void(const LoopState&)> after = [](const LoopState&) {};
    };
    std::vector<Row> rows;
    const auto nothing = [](LoopState&) {};
    // Each row runs with generation 5 and session generation 3, so 4 is late but of this session;
    // epoch 7, left active by the late pause, is resumed.
    rows.push_back({"a late pause's epoch is resumed", nothing, PauseFinished{with_epoch(7), 4, {}}, {}, 7});
    // Epoch 7 is already the stop the editor shows, so the late pause must not resume it.
    rows.push_back({"a late pause refused for the stop the editor is shown leaves that stop held",
                    [](LoopState& loop) {
                        loop.held->enter(7, Role::Shown);
                        loop.shown_stop = Json::object();
                    },
                    PauseFinished{with_epoch(7), 4, {}}, {}, std::nullopt,
                    [](const LoopState& loop) { EXPECT_EQ(loop.held->role(7), Role::Shown); }});
    // The late failure is written, then the epoch it left frozen, 8, is resumed.
    rows.push_back({"a late failed pause is reported, then its epoch resumed", nothing,
                    PauseFinished{failure("coordinator debug epoch failed: slow", 8), 4, at_standin}, {"output"}, 8});
    // With the session generation at 5, the result of 4 belongs to an earlier session: nothing is
    // written or resumed here.
    rows.push_back({"a late failed pause of an earlier session is left to that session's release",
                    [](LoopState& loop) { loop.session_generation = 5; },
                    PauseFinished{failure("coordinator debug epoch failed: slow", 8), 4, at_standin}, {}, std::nullopt});
    // Epoch 9 is entered as being worked on, as when a hit has been read but not yet shown.
    const auto hit_read = [](LoopState& loop) { loop.held->enter(9, Role::Working); };
    // A pause of generation 5 is waiting, so the late hit of 4 takes its place as the shown stop.
    rows.push_back({"a late hit that a pause waits for is the stop",
                    [&](LoopState& loop) {
                        hit_read(loop);
                        loop.pause_generation = 5;
                    },
                    hit(4), {"stopped"}, std::nullopt,
                    [](const LoopState& loop) {
                        EXPECT_EQ(loop.generation, 6u);  // the pause's own result is now late
                        EXPECT_EQ(loop.state.active_epoch, std::optional<std::uint64_t>(9));
                        EXPECT_EQ(loop.held->role(9), Role::Shown);
                        EXPECT_TRUE(loop.shown_stop);
                    }});
    // An observer is running, so the hit waits for it, marked Awaiting.
    rows.push_back({"a late hit is left to the observer that runs",
                    [&](LoopState& loop) {
                        hit_read(loop);
                        loop.observation = ObservationToken{};
                    },
                    hit(4), {}, std::nullopt,
                    [](const LoopState& loop) { EXPECT_EQ(loop.held->role(9), Role::Awaiting); }});
    // No observer runs, but one is due to follow generation 5, so the hit waits as well.
    rows.push_back({"a late hit is left to the observer a resume will start",
                    [&](LoopState& loop) {
                        hit_read(loop);
                        loop.observer_follows_generation = 5;
                    },
                    hit(4), {}, std::nullopt,
                    [](const LoopState& loop) { EXPECT_EQ(loop.held->role(9), Role::Awaiting); }});
    // Another stop is shown already, so this hit's epoch 9 cannot be shown and is resumed.
    rows.push_back({"a late hit while another stop is shown is resumed",
                    [&](LoopState& loop) {
                        hit_read(loop);
                        loop.observation = ObservationToken{};
                        loop.shown_stop = Json::object();
                    },
                    hit(4), {}, 9});
    // A newer observer already showed epoch 9; the late hit changes nothing.
    rows.push_back({"a late hit that a newer observer showed already",
                    [](LoopState& loop) { loop.held->enter(9, Role::Shown); }, hit(4), {}, std::nullopt,
                    [](const LoopState& loop) { EXPECT_EQ(loop.held->role(9), Role::Shown); }});
    // Only reported: the epoch named by the failure, 6, is not resumed.
    rows.push_back({"a late failed resume is reported", nothing,
                    ResumeFinished{failure("coordinator debug epoch resume failed: busy", 6), 4}, {"output"},
                    std::nullopt});
    rows.push_back({"a late failed breakpoint update is reported", nothing,
                    BreakpointsSynced{std::string("coordinator breakpoint update failed: sealed"), 4}, {"output"},
                    std::nullopt});
    // Generation 5 is current: the observer's failure is written and stopped on, then its frozen
    // epoch 9 is resumed.
    rows.push_back({"a failed observer's frozen hit is resumed after its stop", nothing,
                    RuntimeObserved{failure("runtime observation failed: slow", 9), 5, at_standin},
                    {"output", "stopped"}, 9});
    // The failed resume makes epoch 6 active and shown again, with an exception stop.
    rows.push_back({"a failed resume holds its epoch again, and a pause shows its stop",
                    [](LoopState& loop) { loop.held->enter(6, Role::Idle); },
                    ResumeFinished{failure("coordinator debug epoch resume failed: busy", 6), 5}, {"output", "stopped"},
                    std::nullopt, [](const LoopState& loop) {
                        EXPECT_EQ(loop.state.active_epoch, std::optional<std::uint64_t>(6));
                        EXPECT_EQ(loop.held->role(6), Role::Shown);
                        ASSERT_TRUE(loop.shown_stop);
                        EXPECT_EQ(loop.shown_stop->at("reason"), "exception");
                    }});
    // A finished run writes terminated and resumes the idle epoch 6, which no stop will show.
    rows.push_back({"the run's end resumes the epochs that no stop will show",
                    [](LoopState& loop) { loop.held->enter(6, Role::Idle); },
                    [&] {
                        RuntimeLaunchRecord made = record(0);
                        made.coordinator_endpoint = standin.address();
                        return RuntimeObserved{runtime_client::RuntimeOutcome(runtime_client::Finished{std::move(made)}),
                                               5, at_standin};
                    }(),
                    {"terminated"}, 6});
    // Each extra resume failure carried by a successful resume is written as its own output line.
    rows.push_back({"the epochs a continue could not resume besides the shown one are reported", nothing,
                    ResumeFinished{with_epoch(6), 5, {"coordinator debug epoch resume failed: a", "coordinator debug "
                                                                                                   "epoch resume failed: b"}},
                    {"output", "output"}, std::nullopt});
    std::size_t resumes = 0;
    for (Row& row : rows) {
        SCOPED_TRACE(row.name);
        LoopHarness harness;
        harness.loop.state = at_standin;
        harness.loop.generation = 5;
        harness.loop.session_generation = 3;
        // Each row starts from generation 5, session 3 and an observing loop before its own
        // changes.
        harness.loop.observing = true;
        row.before(harness.loop);
        EXPECT_EQ(message_kinds(harness.deliver(std::move(row.event))), row.kinds);
        row.after(harness.loop);
        if (row.resumed) {
            const auto released = harness.next_posted_of<EpochReleased>();
            ASSERT_TRUE(released);
            EXPECT_FALSE(released->error);
            const std::vector<Json> asked = testing::payloads_of(standin, "resume_debug_epoch");
            ASSERT_EQ(asked.size(), ++resumes);
            EXPECT_EQ(asked.back().at("epoch"), *row.resumed);
        }
        // With a zero wait, anything else posted would be found at once.
        EXPECT_FALSE(harness.next_posted(std::chrono::seconds(0)));
        // Rows expecting no resume must not have sent one either.
        EXPECT_EQ(testing::payloads_of(standin, "resume_debug_epoch").size(), resumes);
    }
}

// A restart's result is applied to the loop's state as it is when the result comes, and answered
// once: a success first answers, then the console line, then a new observer; a failure changes
// nothing else (whatever observed the process goes on); a result whose request was answered
// already (the session ended) writes nothing.
TEST(WorkerResults, ARestartIsAppliedWhenItsAnswerComes) {
    struct Case {
        std::string name;
        bool pending;
        std::optional<std::string> error;
        std::optional<std::string> attempt;
        std::vector<std::string> kinds;
    };
    // The console line and status a successful restart must write, with the new attempt from the
    // result.
    const std::string accepted =
        "Coordinator restarted logical task `compile-1` as attempt `compile-1@2` from the rebuilt bundle and a clean "
        "runtime checkpoint boundary";
    // A result counts as accepted only with a new attempt; an acceptance without one is treated as
    // a failure.
    const std::vector<Case> cases = {
        {"accepted", true, std::nullopt, "compile-1@2", {"response:true", "output"}},
        {"refused", true, "coordinator task restart failed: busy", std::nullopt, {"output", "response:false"}},
        {"accepted without an attempt", true, "coordinator task restart failed: coordinator accepted task restart "
                                              "without a new attempt ID",
         std::nullopt, {"output", "response:false"}},
        {"answered already", false, std::nullopt, "compile-1@2", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopHarness harness;
        harness.loop.state = services_state();
        harness.loop.state.threads = coordinator_threads_from_snapshots(harness.loop.state.entry, kSnapshots, &kProcess);
        harness.loop.generation = 5;
        harness.loop.session_generation = 3;
        // A copy of the token stays here so its cancel flag can be read after the loop replaces
        // its observation.
        const ObservationToken observing;
        harness.loop.observation = observing;
        // The state changed while the restart ran: a note the restart knew nothing of survives.
        harness.loop.state.threads.at(2).event_lines.push_back("seen meanwhile");
        // Kept to show that an already-answered result changes no attempt.
        const std::string attempt_before = harness.loop.state.threads.at(2).task_attempt_id;
        RestartFinished finished;
        finished.request = {{"seq", 41}, {"command", "restart"}, {"type", "request"}};
        finished.thread_id = 2;
        finished.thread_existed = true;
        // The restart names the thread's old instance, the new instance compile-1 and, in some
        // cases, a new attempt.
        finished.restarted = TaskRestarted{harness.loop.state.threads.at(2).task_instance_id,
                                           TaskInstanceId::create("compile-1").value(), c.attempt, {}};
        finished.error = c.error;
        finished.generation = 5;
        // Only a pending request marks the restart under way; otherwise its request was answered
        // before.
        if (c.pending) harness.loop.restarting = finished.request;
        const std::vector<Json> messages = harness.deliver(std::move(finished));
        ASSERT_EQ(message_kinds(messages), c.kinds);
        const VirtualThread& thread = harness.loop.state.threads.at(2);
        // The note added meanwhile survives every case, since the result is applied to the current
        // state.
        EXPECT_EQ(thread.event_lines.front(), "seen meanwhile");
        EXPECT_FALSE(harness.loop.restarting);
        if (!c.pending) {
            EXPECT_EQ(thread.task_attempt_id, attempt_before);
            continue;
        }
        // A failure writes its output before the response, so the response's index depends on the
        // case.
        EXPECT_EQ(messages[c.error ? 1 : 0].at("request_seq"), 41);
        EXPECT_EQ(thread.task_instance_id.as_str(), "compile-1");
        if (c.error) {
            EXPECT_EQ(messages[1].at("message"), *c.error);
            // A failure keeps the generation and leaves the current observer running.
            EXPECT_EQ(harness.loop.generation, 5u);
            EXPECT_FALSE(observing.cancelled->load());
            continue;
        }
        EXPECT_EQ(body(messages[1]).at("output"), accepted + "\n");
        EXPECT_EQ(thread.task_attempt_id, "compile-1@2");
        EXPECT_EQ(thread.event_lines.back(), accepted);
        EXPECT_EQ(harness.loop.state.status, accepted);
        // Success raises the generation to 6 and cancels the old observer in favour of a new one.
        EXPECT_EQ(harness.loop.generation, 6u);
        EXPECT_TRUE(observing.cancelled->load());
        EXPECT_TRUE(harness.loop.observation);
    }
}

// A relaunch of the coordinator main starts the process afresh: the epochs of its earlier run
// are let go, and its hits are counted anew.
TEST(WorkerResults, ARelaunchLetsGoOfTheEarlierRunAndCountsHitsAnew) {
    const testing::Standin standin =
        testing::scripted({{"resume_debug_epoch", {{"answer", {{"epoch", 4}, {"command", "resume"}}}}}});
    ASSERT_TRUE(standin.ok()) << standin.error();
    LoopHarness harness;
    harness.loop.state = services_state();
    harness.loop.state.coordinator_endpoint = standin.address();
    harness.loop.generation = 5;
    harness.loop.session_generation = 3;
    // Epoch 4 is shown and has a hit counted, both of which the relaunch must clear.
    harness.loop.held->enter(4, Role::Shown);
    harness.loop.held->note_hit(4);
    RestartFinished finished;
    finished.request = {{"seq", 41}, {"command", "restart"}, {"type", "request"}};
    // A relaunch result carries a launch record rather than a restarted task.
    finished.relaunched = record();
    finished.relaunched->coordinator_endpoint = standin.address();
    finished.generation = 5;
    harness.loop.restarting = finished.request;
    ASSERT_EQ(message_kinds(harness.deliver(std::move(finished))), (std::vector<std::string>{"response:true", "output"}));
    const auto released = harness.next_posted_of<EpochReleased>();
    ASSERT_TRUE(released);
    EXPECT_FALSE(released->error);
    // The earlier run's epoch 4 was resumed exactly once.
    ASSERT_EQ(testing::payloads_of(standin, "resume_debug_epoch").size(), 1U);
    EXPECT_TRUE(harness.loop.held->empty());
    // With nothing held, the observer's hit baseline starts again at 0.
    EXPECT_EQ(observer_baseline(harness.loop.state, harness.loop.held.get()), 0U);
}

// A restart still under way when the editor disconnects is answered before the disconnect; its
// result, when it comes, writes nothing more.
TEST(WorkerResults, ARestartUnderWayAtTheEndIsAnsweredOnce) {
    LoopHarness harness;
    harness.loop.state = services_state();
    const Json restart = {{"seq", 7}, {"command", "restart"}, {"type", "request"}};
    harness.loop.restarting = restart;
    // Disconnecting while the restart of seq 7 is pending answers it first with a failure, then
    // answers the disconnect and ends the session.
    const std::vector<Json> messages = harness.request("disconnect");
    ASSERT_EQ(message_kinds(messages), (std::vector<std::string>{"response:false", "response:true", "terminated"}));
    EXPECT_EQ(messages[0].at("request_seq"), 7);
    EXPECT_EQ(messages[0].at("message"), "the debugging session ended before this request was done");
    RestartFinished late;
    late.request = restart;
    // The restart is no longer pending, so its late result writes nothing.
    EXPECT_TRUE(harness.deliver(std::move(late)).empty());
}

}  // namespace
}  // namespace brambleknot::dap
