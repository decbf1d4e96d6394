// The services paths of the requests: which worker each starts, with which generation, what the
// loop's flags become, and the restarts that ask the coordinator on the loop's thread.
#include <signal.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dap/handlers_control.hpp"
#include "support/environment.hpp"
#include "support/loop_harness.hpp"
#include "support/standin.hpp"
#include "support/temp_dir.hpp"

namespace brambleknot::dap {

using namespace model;
namespace {

using testing::LoopHarness;
using testing::message_kinds;
using testing::ScopedVariable;

std::string standin_program(std::string_view name) {
    return std::string(BRAMBLEKNOT_STANDINS) + "/" + std::string(name);
}

// One running, current snapshot of compile-1. Together with kProcess, it gives the two threads
// that observe_services describes: main-1 as thread 1 and compile-1 as thread 2.
const Json kSnapshots = {{"snapshots",
                          {{{"task", "compile-1"},
                            {"task_definition", "compile"},
                            {"attempt_id", "compile-1@1"},
                            {"state", "running"},
                            {"current", true}}}}};
// The process ID is the same one observe_services parses into virtual_process_id, and
// main_task_instance marks main-1 as the coordinator main.
const Json kProcess = {{"process", "vp-0123456789ab"}, {"main_task_instance", "main-1"}};

// A live services process being observed, threads main-1 (1, the coordinator main) and compile-1 (2).
void observe_services(LoopHarness& harness, const std::string& endpoint, const std::string& project) {
    AdapterState& state = harness.loop.state;
    state.runtime_backend = RuntimeBackend::LiveServices;
    state.coordinator_endpoint = endpoint;
    state.virtual_process_id = ProcessId::create("vp-0123456789ab").value();
    state.project_root = project;
    state.threads = coordinator_threads_from_snapshots(state.entry, kSnapshots, &kProcess);
    // Starting at generation 4 lets each test see which request raises it (pause to 5, continue to
    // 6, an accepted restart to 5) and which leaves it alone. The observation token gives pause
    // and restart a cancel flag to set.
    harness.loop.observing = true;
    harness.loop.generation = 4;
    harness.loop.observation = ObservationToken{};
}

TEST(ServicesRequests, ConfigurationDoneStartsTheLaunchWorkerOnce) {
    const testing::TempDir workspace;
    const testing::ScopedCurrentDirectory inside(workspace.path());
    // The coordinator binary is a path that does not exist, so the launch worker fails with ENOENT
    // instead of starting a runtime. The test reads that failure from the posted RuntimeLaunched.
    const ScopedVariable coordinator("BRAMBLEKNOT_COORDINATOR_BIN", (workspace.path() / "missing").string());
    LoopHarness harness;
    harness.request("launch");
    // launch alone raises the generation to 1; configurationDone raises it to 2 and starts the
    // worker with that value.
    ASSERT_EQ(harness.loop.generation, 1u);

    EXPECT_EQ(message_kinds(harness.request("configurationDone")), (std::vector<std::string>{"response:true"}));
    EXPECT_EQ(harness.loop.generation, 2u);
    EXPECT_TRUE(harness.loop.launch_in_flight);
    EXPECT_FALSE(harness.loop.observing);
    // While the first launch is in flight, a second configurationDone is answered with this
    // refusal.
    const std::vector<Json> again = harness.request("configurationDone");
    EXPECT_EQ(again.at(0).at("message"), "the Brambleknot runtime has already been started for this DAP session");

    // Waits for the worker's posted RuntimeLaunched. Its generation is 2, the value the loop held
    // when configurationDone started it.
    const auto launched = harness.next_posted_of<RuntimeLaunched>();
    ASSERT_TRUE(launched);
    EXPECT_EQ(launched->generation, 2u);
    EXPECT_EQ(launched->result.error(), "local services runtime launch failed: No such file or directory (os error 2)");
}

// No runtime starts from what a failed launch or attach left half configured.
TEST(ServicesRequests, ConfigurationDoneIsRefusedAfterAFailedLaunchUntilOneSucceeds) {
    // command and arguments make the request fail; refusal is the expected configurationDone
    // message, which quotes that request's own error in parentheses.
    struct Case {
        std::string command;
        Json arguments;
        std::string refusal;
    };
    const std::vector<Case> cases = {
        {"launch", {{"runtimeBackend", "Demo"}},
         "the Brambleknot runtime cannot start after the failed `launch` request (unsupported Brambleknot "
         "runtimeBackend `Demo`; use local-services, live-services, or explicit demo); send a `launch` or `attach` "
         "request that succeeds first"},
        {"attach", {{"processId", " "}, {"runtimeBackend", "demo"}},
         "the Brambleknot runtime cannot start after the failed `attach` request (ProcessId cannot be empty); send a "
         "`launch` or `attach` request that succeeds first"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        LoopHarness harness;
        harness.request(c.command, c.arguments);
        // Recorded so the test can show the refusal leaves the generation unchanged.
        const std::uint64_t generation = harness.loop.generation;
        const std::vector<Json> refused = harness.request("configurationDone");
        ASSERT_EQ(message_kinds(refused), (std::vector<std::string>{"response:false"}));
        EXPECT_EQ(refused[0].at("message"), c.refusal);
        EXPECT_EQ(harness.loop.generation, generation);
        EXPECT_FALSE(harness.loop.observing || harness.loop.launch_in_flight);

        // A later successful demo launch lifts the refusal, and configurationDone then answers
        // true followed by an output event.
        harness.request("launch", {{"runtimeBackend", "demo"}});
        EXPECT_EQ(message_kinds(harness.request("configurationDone")),
                  (std::vector<std::string>{"response:true", "output"}));
    }
}

TEST(ServicesRequests, PauseContinueAndBreakpointsStartTheirWorkers) {
    const testing::TempDir project;
    LoopHarness harness;
    observe_services(harness, "127.0.0.1:9", project.path().string());
    // Thread 2 is frozen so that continue has something to resume; it is checked as running
    // afterward.
    harness.loop.state.threads.at(2).state = DebugRuntimeState::frozen();

    // setBreakpoints keeps the generation; its worker posts with it.
    harness.request("setBreakpoints", {{"breakpoints", Json::array({{{"line", 3}}})}});
    EXPECT_EQ(harness.loop.generation, 4u);
    const auto synced = harness.next_posted_of<BreakpointsSynced>();
    ASSERT_TRUE(synced);
    EXPECT_EQ(synced->generation, 4u);

    // The shared cancel flag is taken before pause resets the observation, so the test can still
    // check that pause set it.
    auto flag = harness.loop.observation->cancelled;
    EXPECT_EQ(message_kinds(harness.request("pause")), (std::vector<std::string>{"response:true"}));
    EXPECT_TRUE(flag->load());
    EXPECT_FALSE(harness.loop.observation);
    // pause raises the generation from 4 to 5, and its worker posts PauseFinished with 5.
    EXPECT_EQ(harness.loop.generation, 5u);
    const auto paused = harness.next_posted_of<PauseFinished>();
    ASSERT_TRUE(paused);
    EXPECT_EQ(paused->generation, 5u);
    EXPECT_TRUE(paused->result.error().text.starts_with("coordinator debug epoch failed: ")) << paused->result.error().text;

    // continue on thread 2 answers with a continued event for all threads, marks thread 2 running,
    // resumes observing and raises the generation from 5 to 6.
    const std::vector<Json> continued = harness.request("continue", {{"threadId", 2}});
    ASSERT_EQ(message_kinds(continued), (std::vector<std::string>{"response:true", "continued"}));
    EXPECT_EQ(continued[1].at("body"), Json({{"allThreadsContinued", true}, {"threadId", 2}}));
    EXPECT_TRUE(harness.loop.state.threads.at(2).state.is_running());
    EXPECT_TRUE(harness.loop.observing);
    EXPECT_EQ(harness.loop.generation, 6u);
    const auto resumed = harness.next_posted_of<ResumeFinished>();
    ASSERT_TRUE(resumed);
    EXPECT_EQ(resumed->generation, 6u);

    // Not observing: nothing starts.
    harness.loop.observing = false;
    // With observing false, both requests are refused with these texts, and the generation stays
    // at 6.
    EXPECT_EQ(harness.request("continue").at(0).at("message"), "the Brambleknot runtime is still starting");
    EXPECT_EQ(harness.request("pause").at(0).at("message"),
              "the Brambleknot runtime has not reported an active task to pause yet");
    EXPECT_EQ(harness.loop.generation, 6u);
}

struct RestartCase {
    std::string name;
    Json answer;  // members over the accepted answer; null removes one
    // The threadId sent in the restart request.
    std::int64_t thread;
    std::string outcome;  // the console line, or the failure
};

// Builds the coordinator's restart answer by starting from a fully accepted one and overlaying
// changes, where a null value erases a key. For example, {{"restarted_task_instance", nullptr}}
// yields the accepted answer without that key, which the "no instance" case expects to be refused.
Json accepted_with(const Json& changes) {
    Json answer = {{"accepted", true},
                   {"restarted_task_instance", "compile-1"},
                   {"restarted_attempt_id", "compile-1@2"},
                   {"clean_boundary_available", true},
                   {"requires_whole_process_restart", false},
                   {"active_task", false},
                   {"completed_event_observed", false},
                   {"message", "restarting"}};
    // Iterators are used instead of a range-for so that key() is available next to value().
    for (auto it = changes.begin(); it != changes.end(); ++it) {
        if (it.value().is_null()) {
            answer.erase(it.key());
        } else {
            answer[it.key()] = it.value();
        }
    }
    return answer;
}

TEST(ServicesRequests, ATaskRestartFollowsTheCoordinatorsVerdict) {
    const testing::TempDir workspace;
    workspace.write("project/src/build.rs", "#[brambleknot::main]\nfn build_main() {}\n");
    const testing::ScopedCurrentDirectory inside(workspace.path());
    const ScopedVariable cli("BRAMBLEKNOT_CLI_BIN", standin_program("cli.py"));
    // A case counts as failing exactly when its outcome starts with this prefix (see succeeded
    // below).
    const std::string failure = "coordinator task restart failed: ";
    const std::vector<RestartCase> cases = {
        {"accepted", Json::object(), 2,
         "Coordinator restarted logical task `compile-1` as attempt `compile-1@2` from the rebuilt bundle and a "
         "clean runtime checkpoint boundary"},
        {"refused",
         {{"accepted", false}, {"message", "busy"}, {"requires_whole_process_restart", true}, {"active_task", true},
          {"completed_event_observed", true}},
         2,
         failure + "coordinator refused task restart for `compile-1`: busy; whole virtual-process restart required; "
                   "selected task is still active; only terminal task-event metadata is available"},
        {"no clean boundary", {{"clean_boundary_available", false}}, 2,
         failure + "coordinator accepted task restart for `compile-1` without a clean checkpoint boundary"},
        {"no instance", {{"restarted_task_instance", nullptr}}, 2,
         failure + "coordinator accepted task restart without its stable task-instance ID"},
        {"no attempt", {{"restarted_attempt_id", nullptr}}, 2,
         failure + "coordinator accepted task restart without a new attempt ID"},
        // Thread 9 does not exist: thread 1's task restarts and a missing attempt is "unknown".
        {"through thread 1", {{"restarted_attempt_id", nullptr}, {"restarted_task_instance", "main-1"}}, 9,
         "Coordinator restarted logical task `main-1` as attempt `unknown` from the rebuilt bundle and a clean "
         "runtime checkpoint boundary"},
    };
    // One stand-in answers the cases in order.
    Json answers = Json::array();
    // Each harness sends one restart request, so the nth restart_task call receives the nth case's
    // answer.
    for (const RestartCase& c : cases) answers.push_back({{"answer", accepted_with(c.answer)}});
    testing::StandinOptions options;
    options.script["operations"] = {{"restart_task", answers}};
    const testing::Standin standin(std::move(options));
    ASSERT_TRUE(standin.ok()) << standin.error();
    for (const RestartCase& c : cases) {
        SCOPED_TRACE(c.name);
        LoopHarness harness;
        // The relative project path "project" resolves inside the workspace, which is the current
        // directory.
        observe_services(harness, standin.address(), "project");
        // failed starts true so the test can show that success clears it and failure leaves it
        // set.
        harness.loop.state.failed = true;

        // Sends the restart and handles the worker's RestartFinished, returning every message the
        // loop wrote.
        const std::vector<Json> messages =
            harness.request_answered_by<RestartFinished>("restart", {{"threadId", c.thread}});
        const bool succeeded = !c.outcome.starts_with(failure);
        // Success answers first and then prints to the console; failure prints to stderr first and
        // then answers false.
        ASSERT_EQ(message_kinds(messages), succeeded ? (std::vector<std::string>{"response:true", "output"})
                                                     : (std::vector<std::string>{"output", "response:false"}));
        const Json& text = messages[succeeded ? 1 : 0].at("body");
        EXPECT_EQ(text, Json({{"category", succeeded ? "console" : "stderr"}, {"output", c.outcome + "\n"}}));
        EXPECT_EQ(harness.loop.state.failed, !succeeded);
        // Raised only once the coordinator has accepted the restart, for the observer of the
        // restarted process; a failed restart changes nothing.
        EXPECT_EQ(harness.loop.generation, succeeded ? 5u : 4u);
        if (succeeded) {
            // On success the status becomes the same console line.
            EXPECT_EQ(harness.loop.state.status, c.outcome);
        }
    }
}

// A restart while the launch is still under way is refused at once and leaves the launch alone
// (no worker, no new generation), whether the state has no thread yet or still shows the
// threads of the process the launch replaces.
TEST(ServicesRequests, ARestartWhileALaunchIsUnderWayLeavesItAlone) {
    for (const bool old_threads : {false, true}) {
        SCOPED_TRACE(old_threads ? "old threads shown" : "no thread");
        LoopHarness harness;
        harness.loop.state.runtime_backend = RuntimeBackend::LiveServices;
        // The harness starts with threads, so clearing them gives the "no thread" case.
        if (!old_threads) harness.loop.state.threads.clear();
        harness.loop.launch_in_flight = true;
        harness.loop.generation = 4;
        // Both cases get this same refusal for thread 3.
        const std::string text =
            "coordinator task restart failed: selected debug thread does not map to a virtual task";
        const std::vector<Json> messages = harness.request("restart", {{"threadId", 3}});
        ASSERT_EQ(message_kinds(messages), (std::vector<std::string>{"output", "response:false"}));
        EXPECT_EQ(messages[1].at("message"), text);
        EXPECT_EQ(harness.loop.generation, 4u);
        EXPECT_TRUE(harness.loop.launch_in_flight);
        EXPECT_FALSE(harness.loop.restarting);
        // A zero timeout checks that nothing is already posted, meaning no worker ran.
        EXPECT_FALSE(harness.next_posted(std::chrono::seconds(0)));
    }
}

// Only a failed thread built as the coordinator main is relaunched from the entry; any other
// failed thread 1 asks for a task restart.
TEST(ServicesRequests, OnlyAFailedCoordinatorMainIsRelaunched) {
    const testing::TempDir workspace;
    workspace.write("project/src/build.rs", "#[brambleknot::main]\nfn build_main() {}\n");
    const testing::ScopedCurrentDirectory inside(workspace.path());
    const ScopedVariable cli("BRAMBLEKNOT_CLI_BIN", standin_program("cli.py"));
    struct Case {
        bool coordinator_main;
        std::string operation;
        std::string failure;
    };
    // A failed coordinator main is relaunched through start_process, while any other failed thread
    // 1 goes through restart_task. Each error text names its own path.
    for (const Case& c : std::vector<Case>{{true, "start_process", "coordinator main restart failed: refused"},
                                           {false, "restart_task", "coordinator task restart failed: refused"}}) {
        SCOPED_TRACE(c.operation);
        testing::StandinOptions options;
        // The "*" key makes every operation fail with "refused", so the restart's one request
        // fails.
        options.script["operations"] = {{"*", {{"error", "refused"}}}};
        const testing::Standin standin(std::move(options));
        ASSERT_TRUE(standin.ok()) << standin.error();
        LoopHarness harness;
        observe_services(harness, standin.address(), "project");
        // Thread 1 is main-1. Marking it failed and setting coordinator_main chooses the path.
        VirtualThread& main = harness.loop.state.threads.at(1);
        main.coordinator_main = c.coordinator_main;
        main.state = DebugRuntimeState::failed("exit 3");

        const std::vector<Json> messages = harness.request_answered_by<RestartFinished>("restart", {{"threadId", 1}});
        ASSERT_EQ(message_kinds(messages), (std::vector<std::string>{"output", "response:false"}));
        EXPECT_EQ(messages[1].at("message"), c.failure);
        // The restart's one request comes first; after its failure the process is observed again.
        const std::vector<Json> records = standin.records();
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records[0].at("operation"), c.operation);
        // Any later requests come only from the observation resumed after the failure.
        for (std::size_t i = 1; i < records.size(); ++i) EXPECT_EQ(records[i].at("operation"), "list_task_events");
        if (c.coordinator_main) {
            // The relaunch asks start_process with restart set to true.
            EXPECT_EQ(records[0].at("payload").at("restart"), true);
        }
        EXPECT_TRUE(harness.loop.observation);
    }
}

TEST(ServicesRequests, ARelaunchedCoordinatorMainStartsAfreshAndIsObserved) {
    const testing::TempDir workspace;
    workspace.write("project/src/build.rs", "#[brambleknot::main]\nfn build_main() {}\n");
    const testing::ScopedCurrentDirectory inside(workspace.path());
    const ScopedVariable cli("BRAMBLEKNOT_CLI_BIN", standin_program("cli.py"));
    testing::StandinOptions options;
    options.scenario = Json{{"nodes", Json::array({"live-node"})}};
    const testing::Standin standin(std::move(options));
    ASSERT_TRUE(standin.ok()) << standin.error();
    LoopHarness harness;
    observe_services(harness, standin.address(), "project");
    AdapterState& state = harness.loop.state;
    state.threads.at(1).state = DebugRuntimeState::failed("exit 3");
    // A prior stop is set up so the test can check that the relaunch resets debug_epoch to 0 and
    // clears the active epoch, stopped task and probe symbol.
    state.debug_epoch = 5;
    state.active_epoch = 5;
    state.stopped_task = TaskInstanceId::create("main-1").value();
    state.hit_probe_symbol = "brambleknot.probe.build_main";
    // The old observation's cancel flag is kept to check that the relaunch sets it (414) and
    // installs a new observation (415).
    const auto earlier = harness.loop.observation->cancelled;

    const std::vector<Json> messages = harness.request_answered_by<RestartFinished>("restart", {{"threadId", 1}});
    ASSERT_EQ(message_kinds(messages), (std::vector<std::string>{"response:true", "output"}));
    EXPECT_EQ(messages[1].at("body").at("output"),
              "Rebuilt the current bundle and restarted the failed coordinator main from its entry boundary\n");
    EXPECT_EQ(state.debug_epoch, 0u);
    EXPECT_FALSE(state.active_epoch || state.stopped_task || state.hit_probe_symbol);
    EXPECT_EQ(state.status, "running through live services");
    // An accepted relaunch raises the generation from 4 to 5.
    EXPECT_EQ(harness.loop.generation, 5u);
    EXPECT_TRUE(earlier->load());
    EXPECT_TRUE(harness.loop.observation);
    std::vector<std::string> operations;
    for (const Json& record : standin.records()) operations.push_back(record.at("operation"));
    // Only the first five operations are compared. They show the process started, breakpoints set
    // and the main launched before snapshots and processes are listed.
    EXPECT_EQ(std::vector<std::string>(operations.begin(), operations.begin() + 5),
              (std::vector<std::string>{"start_process", "set_debug_breakpoints", "launch_task", "list_task_snapshots",
                                        "list_processes"}));
    EXPECT_EQ(standin.records().at(0).at("payload").at("restart"), true);
}

}  // namespace
}  // namespace brambleknot::dap
