// The runtime workers against the stand-in coordinator: what each posts, with its error prefix,
// and that a started worker posts exactly one event carrying its generation.
#include "dap/workers.hpp"

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime_client/child_process.hpp"
#include "support/environment.hpp"
#include "support/loop_harness.hpp"
#include "support/standin.hpp"
#include "support/temp_dir.hpp"

namespace brambleknot::dap {

using namespace model;
namespace {

using testing::Standin;
using testing::scripted;
using testing::StandinOptions;

const Json kSnapshots = {{"snapshots",
                          {{{"task", "compile-1"},
                            {"task_definition", "compile"},
                            {"attempt_id", "compile-1@1"},
                            {"state", "running"},
                            {"current", true}}}}};
const Json kProcesses = {{"processes", {{{"process", "vp-0123456789ab"}, {"main_task_instance", "main-1"}}}}};

// A live services state at the stand-in whose threads are the coordinator main (1) and compile-1 (2).
AdapterState services_state(const std::string& endpoint, const testing::TempDir& project) {
    AdapterState state;
    state.runtime_backend = RuntimeBackend::LiveServices;
    state.coordinator_endpoint = endpoint;
    state.virtual_process_id = ProcessId::create("vp-0123456789ab").value();
    state.project_root = project.path().string();
    state.threads = coordinator_threads_from_snapshots(state.entry, kSnapshots, &kProcesses["processes"][0]);
    return state;
}

std::vector<std::string> operations(const Standin& standin) {
    std::vector<std::string> seen;
    for (const Json& entry : standin.records()) seen.push_back(entry.value("operation", ""));
    return seen;
}

// Every worker turns a coordinator failure into its own prefix and the error's one-line text.
TEST(Workers, EachWorkerPrefixesTheErrorItPosts) {
    const Standin standin = scripted({{"*", {{"error", "boom"}}}});
    ASSERT_TRUE(standin.ok()) << standin.error();
    const testing::TempDir project;
    AdapterState state = services_state(standin.address(), project);
    state.active_epoch = 4;
    AdapterState attaching = state;
    attaching.attach = true;
    const std::atomic<bool> running{false};

    struct Case {
        std::string worker;
        std::string error;
        std::uint64_t generation;
    };
    const std::vector<Case> cases = {
        {"attach", launch_worker_result(attaching, 7).result.error(), launch_worker_result(attaching, 7).generation},
        {"pause", pause_worker_result(state, 1, 8).result.error().text, pause_worker_result(state, 1, 8).generation},
        {"resume", resume_worker_result(state, 9).result.error().text, resume_worker_result(state, 9).generation},
        {"breakpoints", breakpoint_update_result(state, 10).error.value(), breakpoint_update_result(state, 10).generation},
        {"observer", observer_result(state, 4, running, 11).result.error().text,
         observer_result(state, 4, running, 11).generation},
    };
    const std::vector<Case> expected = {
        {"attach", "services runtime attach failed: boom", 7},
        {"pause", "coordinator debug epoch failed: boom", 8},
        {"resume", "coordinator debug epoch resume failed: boom", 9},
        {"breakpoints", "coordinator breakpoint update failed: boom", 10},
        {"observer", "runtime observation failed: boom", 11},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(cases[i].error, expected[i].error) << cases[i].worker;
        EXPECT_EQ(cases[i].generation, expected[i].generation) << cases[i].worker;
    }
}

TEST(Workers, ALaunchThatCannotStartACompanionNamesTheBackend) {
    const testing::TempDir workspace;
    const testing::ScopedCurrentDirectory inside(workspace.path());
    const testing::ScopedVariable coordinator("BRAMBLEKNOT_COORDINATOR_BIN", (workspace.path() / "missing").string());
    const testing::ScopedVariable cli("BRAMBLEKNOT_CLI_BIN", (workspace.path() / "missing").string());
    struct Case {
        RuntimeBackend backend;
        std::string prefix;
    };
    for (const Case& c : std::vector<Case>{{RuntimeBackend::LocalServices, "local services runtime launch failed: "},
                                           {RuntimeBackend::LiveServices, "live services runtime launch failed: "}}) {
        AdapterState state = services_state("127.0.0.1:9", workspace);
        state.runtime_backend = c.backend;
        const RuntimeLaunched launched = launch_worker_result(state, 3);
        ASSERT_FALSE(launched.result);
        EXPECT_EQ(launched.result.error(), c.prefix + "No such file or directory (os error 2)");
    }
}

TEST(Workers, AnAttachStartsNothingAndPostsTheAttachedState) {
    StandinOptions options;
    options.scenario = Json::object();
    const Standin standin(std::move(options));
    ASSERT_TRUE(standin.ok()) << standin.error();
    const testing::TempDir project;
    AdapterState state = services_state(standin.address(), project);
    state.attach = true;
    state.threads.clear();

    RuntimeLaunched launched = launch_worker_result(state, 1);
    ASSERT_TRUE(launched.result) << launched.result.error();
    EXPECT_FALSE(launched.result->local_session);
    EXPECT_EQ(launched.result->state.coordinator_endpoint, standin.address());
    // The attach record is applied as an attach, not as a launch.
    EXPECT_EQ(launched.result->state.status,
              "attached to existing virtual process through live services; coordinator task event(s): 0");
    // Then the newest hit, so that the process's earlier hits are no hits of the session: none yet.
    EXPECT_EQ(operations(standin), (std::vector<std::string>{"debug_attach", "list_task_events", "list_task_snapshots",
                                                              "list_processes", "inspect_debug_breakpoints"}));
    EXPECT_EQ(launched.result->newest_hit_at_attach, 0U);
}

// A coordinator that repeats the session secret in an error answer, an attach denial or a launch
// answer of another type: the error keeps its words without the secret, hidden as the answer was
// read, and the editor is shown them, as output and as the stop's description.
TEST(Workers, AFailureThatRepeatsTheSecretIsShownWithoutIt) {
    const std::string secret = "cli-session-7f3a9c";
    const testing::TempDir workspace;
    workspace.write("project/src/build.rs", "#[brambleknot::main]\nfn build_main() {}\n");
    const testing::ScopedCurrentDirectory inside(workspace.path());
    const testing::ScopedVariable cli("BRAMBLEKNOT_CLI_BIN", std::string(BRAMBLEKNOT_STANDINS) + "/cli.py");
    struct Row {
        std::string name;
        bool attach;
        Json operations;
        std::string shown;  // the worker's error as the editor sees it
    };
    const std::vector<Row> rows = {
        {"an error answer", true, {{"debug_attach", {{"error", "session " + secret + " is not valid for " + secret}}}},
         "services runtime attach failed: session [redacted] is not valid for [redacted]"},
        {"an attach denial", true,
         {{"debug_attach",
           {{"answer", {{"authorization", {{"allowed", false}, {"reason", "session " + secret + " expired"}}}}}}}},
         "services runtime attach failed: debug attach denied: session [redacted] expired"},
        {"a launch answer of another type", false,
         {{"start_process", {{"answer", {{"type", "process_started"}, {"epoch", 3}}}}},
          {"set_debug_breakpoints", {{"answer", {{"type", "debug_breakpoints_set"}}}}},
          {"launch_task", {{"answer", {{"type", "main_queued"}, {"session", secret + " was used"}}}}}},
         R"(live services runtime launch failed: coordinator did not start the capless main runtime: )"
         R"({"session":"[redacted] was used","type":"main_queued"})"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Standin standin = scripted(row.operations);
        ASSERT_TRUE(standin.ok()) << standin.error();
        testing::LoopHarness harness;
        AdapterState& state = harness.loop.state;
        state = services_state(standin.address(), workspace);
        state.project_root = "project";
        state.attach = row.attach;
        state.session_secret = secret;
        harness.loop.generation = 2;

        RuntimeLaunched launched = launch_worker_result(state, 2);
        ASSERT_FALSE(launched.result);
        EXPECT_EQ(launched.result.error(), row.shown);
        const std::vector<Json> messages = harness.deliver(std::move(launched));
        ASSERT_EQ(testing::message_kinds(messages), (std::vector<std::string>{"output", "stopped"}));
        EXPECT_EQ(messages[0]["body"], Json({{"category", "stderr"}, {"output", row.shown + "\n"}}));
        EXPECT_EQ(messages[1]["body"]["description"], row.shown);
    }
}

// Without probes, a line belongs to the thread shown at it, else to thread 1.
TEST(Workers, ThePauseFreezesAtTheFirstVerifiedLineOfItsThreadOrFailsWithoutOne) {
    const testing::TempDir project;
    AdapterState state = services_state("127.0.0.1:9", project);
    state.runtime_backend = RuntimeBackend::Simulated;  // the freeze alone, without a coordinator epoch
    state.threads.at(1).source_line = 5;
    state.threads.at(2).source_line = 8;

    struct Case {
        std::vector<std::int64_t> lines;
        std::int64_t thread;
        std::int64_t line;
    };
    for (const Case& c : std::vector<Case>{{{3, 8}, 2, 8}, {{8, 3}, 1, 3}, {{8}, 1, 8}, {{}, 2, 8}, {{}, 1, 5}}) {
        AdapterState copy = state;
        copy.verified_breakpoint_lines = c.lines;
        const PauseFinished paused = pause_worker_result(copy, c.thread, 2);
        ASSERT_TRUE(paused.result) << paused.result.error().text;
        EXPECT_EQ(paused.result->threads.at(c.thread).source_line, c.line);
        EXPECT_TRUE(paused.result->threads.at(1).state.is_frozen());
        EXPECT_EQ(paused.result->debug_epoch, 1u);
    }
    state.threads.at(2).freezable = false;
    EXPECT_EQ(pause_worker_result(state, 1, 2).result.error().text,
              "debug all-stop failed: participant `compile-1` on thread 2 could not freeze");
    state.threads.clear();
    EXPECT_EQ(pause_worker_result(state, 1, 2).result.error().text,
              "debug all-stop failed: virtual thread 1 is not available");
}

TEST(Workers, AResumeWithoutAnActiveEpochPostsItsStateUnchanged) {
    const testing::TempDir project;
    AdapterState state = services_state("127.0.0.1:9", project);
    state.status = "held";
    const ResumeFinished resumed = resume_worker_result(state, 5);
    ASSERT_TRUE(resumed.result);
    EXPECT_EQ(resumed.result->status, "held");
}

// Started workers post once, with their generation; the breakpoint update that succeeds posts no text.
TEST(Workers, StartedWorkersPostExactlyOneEventWithTheirGeneration) {
    const Standin standin = scripted({{"set_debug_breakpoints", {{"answer", Json::object()}}}});
    ASSERT_TRUE(standin.ok()) << standin.error();
    const testing::TempDir project;
    testing::LoopHarness harness;
    const AdapterState state = services_state(standin.address(), project);

    ASSERT_TRUE(start_breakpoint_update_worker(state, harness.sender(), 12, nullptr));
    const auto synced = harness.next_posted_of<BreakpointsSynced>();
    ASSERT_TRUE(synced);
    EXPECT_EQ(synced->generation, 12u);
    EXPECT_FALSE(synced->error);

    ASSERT_TRUE(start_resume_worker(state, harness.sender(), 13, {}, nullptr));
    const auto resumed = harness.next_posted_of<ResumeFinished>();
    ASSERT_TRUE(resumed);
    EXPECT_EQ(resumed->generation, 13u);
    EXPECT_FALSE(harness.next_posted(std::chrono::seconds(0)));
}

// An observer cancelled before its first cycle posts Stopped and asks the coordinator nothing;
// the demo backend gets no observer at all.
TEST(Workers, ACancelledObserverPostsStoppedAndTheDemoBackendHasNone) {
    const Standin standin = scripted(Json::object());
    ASSERT_TRUE(standin.ok()) << standin.error();
    const testing::TempDir project;
    testing::LoopHarness harness;
    AdapterState state = services_state(standin.address(), project);
    state.active_epoch = 6;
    state.debug_epoch = 2;

    std::optional<ObservationToken> slot = ObservationToken{};
    const auto earlier = slot->cancelled;
    ObservationToken given;
    given.cancelled->store(true);
    ASSERT_TRUE(start_runtime_observer(state, harness.sender(), 4, given, 6, nullptr));
    const auto observed = harness.next_posted_of<RuntimeObserved>();
    ASSERT_TRUE(observed && observed->result);
    EXPECT_TRUE(std::holds_alternative<runtime_client::Stopped>(*observed->result));
    EXPECT_EQ(observed->generation, 4u);
    EXPECT_TRUE(standin.records().empty());

    state.runtime_backend = RuntimeBackend::Simulated;
    ASSERT_TRUE(spawn_runtime_observer(harness.sender(), state, 5, slot, nullptr));
    EXPECT_TRUE(earlier->load());
    EXPECT_FALSE(slot);
}

// A worker whose loop has ended cannot post: the refused event goes, and with it the local
// runtime a launch result carries.
TEST(Workers, AResultPostedAfterTheLoopEndedStopsTheRuntimeItCarries) {
    const testing::TempDir folder;
    runtime_client::ChildSpec spec;
    spec.program = "sleep";
    spec.arguments = {"600"};
    spec.working_directory = folder.path();
    spec.role = runtime_client::ChildRole::Coordinator;
    LocalRuntimeSession session;
    session.coordinator.emplace(runtime_client::spawn_child(spec).value());
    const pid_t child = session.coordinator->id();

    auto [sender, receiver] = make_event_channel();
    receiver.close();
    EXPECT_FALSE(sender.send(RuntimeLaunched{LaunchedRuntime{AdapterState(), std::move(session), 0}, 1}));
    EXPECT_TRUE(::kill(child, 0) != 0 && errno == ESRCH);
}

Json answer(Json value) { return {{"answer", std::move(value)}}; }

// Polls the stand-in's record until it holds `count` requests of the operation.
bool await_requests(const Standin& standin, std::string_view operation, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        if (testing::payloads_of(standin, operation).size() >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// With the session's record, the baseline is the highest hit the session has read, or the epoch
// the process was at when the session took it on: a pause's epoch (held, or the debug epoch) is
// no hit, so a hit that raced the pause unread is still reported.
// Once a session is let go, whatever a worker of it still opens or reads is that worker's to
// let go: nothing opened afterwards is sent, and an epoch read afterwards is not the session's.
TEST(Workers, ReleasingASessionClosesItsRecordForLateWorkers) {
    for (const RuntimeBackend backend : {RuntimeBackend::Simulated, RuntimeBackend::LiveServices}) {
        AdapterState state;
        state.runtime_backend = backend;
        state.attach = true;
        state.coordinator_endpoint = "127.0.0.1:9";
        auto held = std::make_shared<HeldEpochs>();
        ASSERT_TRUE(release_session(state, held, std::chrono::milliseconds(200)));
        const HeldEpochs::Opening opening(held.get());
        EXPECT_TRUE(opening.too_late());
        EXPECT_FALSE(held->enter(5, HeldEpochs::Role::Working));
        held->released(5);
    }
    wait_for_session_releases(std::chrono::seconds(5));
}

TEST(Workers, WithTheSessionsRecordTheBaselineIsTheHighestHitRead) {
    struct Row {
        std::string name;
        std::uint64_t floor;
        std::optional<std::uint64_t> hit;
        std::optional<std::uint64_t> active;
        std::uint64_t debug_epoch;
        std::uint64_t baseline;
    };
    const std::vector<Row> rows = {
        {"a pause above the last hit", 0, 3, 6, 6, 3},
        {"the shown hit", 0, 4, 4, 4, 4},
        {"the process's epoch at attach", 7, 4, std::nullopt, 7, 7},
        {"nothing read yet", 0, std::nullopt, std::nullopt, 2, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        AdapterState state;
        state.active_epoch = row.active;
        state.debug_epoch = row.debug_epoch;
        HeldEpochs held;
        held.set_floor(row.floor);
        if (row.hit) held.note_hit(*row.hit);
        EXPECT_EQ(observer_baseline(state, &held), row.baseline);
        EXPECT_EQ(observer_baseline(state, nullptr), row.active.value_or(row.debug_epoch));
    }
}

// An observer takes the epoch the state holds as its baseline, else the state's debug epoch:
// the coordinator's newest hit is reported only above it.
TEST(Workers, AnObserverStartsAboveTheHeldEpochElseTheDebugEpoch) {
    struct Row {
        std::string name;
        std::optional<std::uint64_t> held;
        std::uint64_t debug_epoch;
        bool reported;
    };
    const std::vector<Row> rows = {
        {"the held epoch is the hit", 5, 3, false},
        {"a hit above the debug epoch", std::nullopt, 3, true},
        {"the debug epoch is the hit", std::nullopt, 5, false},
        {"a held epoch below the hit", 4, 5, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Standin standin = scripted(
            {{"list_task_events", answer({{"events", Json::array()}})},
             {"list_task_snapshots", answer(kSnapshots)},
             {"list_processes", answer(kProcesses)},
             {"inspect_debug_breakpoints",
              answer({{"hit_epoch", 5}, {"hit_task", "compile-1"}, {"hit_probe_symbol", "brambleknot.probe.compile"}})},
             {"inspect_debug_epoch", answer({{"epoch", 5}, {"command", "freeze"}, {"fully_frozen", true}})}});
        ASSERT_TRUE(standin.ok()) << standin.error();
        const testing::TempDir project;
        testing::LoopHarness harness;
        AdapterState state = services_state(standin.address(), project);
        state.active_epoch = row.held;
        state.debug_epoch = row.debug_epoch;
        std::optional<ObservationToken> slot;
        ASSERT_TRUE(spawn_runtime_observer(harness.sender(), state, 1, slot, nullptr));
        if (!row.reported) {
            // Two whole cycles that found nothing, then the observation ends.
            ASSERT_TRUE(await_requests(standin, "inspect_debug_breakpoints", 2));
            cancel_observation(slot);
        }
        const auto observed = harness.next_posted_of<RuntimeObserved>();
        ASSERT_TRUE(observed && observed->result);
        const auto* hit = std::get_if<runtime_client::BreakpointHit>(&*observed->result);
        EXPECT_EQ(hit != nullptr, row.reported);
        if (hit != nullptr) {
            EXPECT_EQ(hit->record.debug_epoch, std::optional<std::uint64_t>(5));
        }
        EXPECT_EQ(testing::payloads_of(standin, "inspect_debug_epoch").empty(), !row.reported);
    }
}

// On a services backend the pause freezes the threads itself before it opens the epoch, so a
// participant that cannot freeze fails the pause with nothing asked of the coordinator; the
// epoch it opens otherwise gives "pause" as its reason.
TEST(Workers, AServicesPauseFreezesItsThreadsThenOpensAPauseEpoch) {
    const Standin standin = scripted(
        {{"create_debug_epoch", answer({{"epoch", 7}, {"command", "freeze"}})},
         {"inspect_debug_epoch", answer({{"epoch", 7}, {"command", "freeze"}, {"fully_frozen", true}})},
         {"list_task_snapshots", answer(kSnapshots)},
         {"list_processes", answer(kProcesses)}});
    ASSERT_TRUE(standin.ok()) << standin.error();
    const testing::TempDir project;
    AdapterState state = services_state(standin.address(), project);

    AdapterState stuck = state;
    stuck.threads.at(2).freezable = false;
    const PauseFinished refused = pause_worker_result(stuck, 1, 3);
    ASSERT_FALSE(refused.result);
    EXPECT_EQ(refused.result.error().text, "debug all-stop failed: participant `compile-1` on thread 2 could not freeze");
    EXPECT_FALSE(refused.result.error().epoch);
    EXPECT_TRUE(standin.records().empty());

    const PauseFinished paused = pause_worker_result(state, 1, 4);
    ASSERT_TRUE(paused.result) << paused.result.error().text;
    EXPECT_EQ(paused.result->active_epoch, std::optional<std::uint64_t>(7));
    const std::vector<Json> created = testing::payloads_of(standin, "create_debug_epoch");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].at("reason"), "pause");
    EXPECT_EQ(created[0].at("stopped_task"), "main-1");
}

}  // namespace
}  // namespace brambleknot::dap
