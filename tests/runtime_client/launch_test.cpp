#include "runtime_client/launch.hpp"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "core/bundle.hpp"
#include "model/breakpoints.hpp"
#include "runtime_client/attach.hpp"
#include "runtime_client/runtime_client.hpp"
#include "support/environment.hpp"
#include "support/processes.hpp"
#include "support/records_support.hpp"
#include "support/standin.hpp"

namespace brambleknot::runtime_client {
using namespace model;
namespace {

namespace fs = std::filesystem;
using testing::Standin;
using testing::scripted;
using testing::StandinOptions;

// The virtual process id in every state_at, which reappears in the expected payloads and in the
// coordinator's error texts.
constexpr std::string_view kProcess = "vp-0123456789ab";
// The session secret of the secret-carrying states; the tests check it reaches the request wrapper
// and appears in no record or workspace file.
constexpr std::string_view kSecret = "cli-session-7f3a9c";
constexpr std::string_view kNoEpoch = "coordinator did not report a process epoch";
// Prefix of the error for a launch answer whose type is not the expected one; the answer follows
// it in compact form, as in not_started + "{}".
constexpr std::string_view kNotStarted = "coordinator did not start the capless main runtime: ";

// The entry "build" and one task; the breakpoints at lines 4, 5 and 9 lie in both functions.
constexpr std::string_view kSource = R"(use brambleknot::prelude::*;

#[brambleknot::main]
fn build_main() {
    let linux = compile_linux();
}

#[brambleknot::task]
fn compile_linux() {
}
)";

fs::path standin_program(std::string_view name) { return fs::path(BRAMBLEKNOT_STANDINS) / name; }

// Environment variables set for one scope, restored in reverse order.
class ScopedEnvironment {
public:
    ScopedEnvironment() = default;
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
    // Popping from the back restores the last-set variable first. If one name is set twice, the
    // value from before the first set is the one left in place.
    ~ScopedEnvironment() {
        while (!held_.empty()) held_.pop_back();
    }
    void set(std::string name, std::string value) {
        // Each variable takes effect here and stays set until this object is destroyed.
        held_.push_back(std::make_unique<testing::ScopedVariable>(std::move(name), std::move(value)));
    }

private:
    // Held through pointers, so growing the vector never moves a ScopedVariable itself.
    std::vector<std::unique_ptr<testing::ScopedVariable>> held_;
};

// A workspace with the project folder "project" as the current directory's child, and the
// stand-ins as the companion programs. The stand-ins' timeline lies outside the workspace.
struct Workspace {
    // By the time this body runs, the members are built: both temporary folders exist and the
    // current directory is already root.
    Workspace() {
        testing::prefer_build_python();
        // Written under "project" because state_at uses "project" as the project root, relative to
        // the current directory set by `current`.
        root.write("project/src/build.rs", kSource);
        environment.set("BRAMBLEKNOT_CLI_BIN", standin_program("cli.py").string());
        environment.set("BRAMBLEKNOT_COORDINATOR_BIN", standin_program("coordinator.py").string());
        environment.set("BRAMBLEKNOT_NODE_BIN", standin_program("node.py").string());
        // The timeline and record live in `outside`. A record entry can hold the session secret,
        // and the LiveSession test scans everything under root for that secret.
        environment.set("BRAMBLEKNOT_STANDIN_TIMELINE", timeline().string());
        environment.set("BRAMBLEKNOT_STANDIN_RECORD", record().string());
    }

    fs::path timeline() const { return outside.path() / "timeline.jsonl"; }
    fs::path record() const { return outside.path() / "record.jsonl"; }
    // The module of the last build, as the launch must have sent it.
    std::string module_base64() const {
        return core::base64_encode(model::records_testing::read_file(root.path() / "project/target-standin/bundle/module.wasm"));
    }
    // The digest the command-line tool reported for its last build.
    std::string last_built_digest() const {
        // The loop keeps overwriting, so the last "built" event of the cli wins. The result is ""
        // when there is no such event or the event has no bundle_digest.
        std::string digest;
        for (const Json& event : testing::read_timeline(timeline())) {
            if (string_member(event, "program") == "cli" && string_member(event, "event") == "built") {
                digest = string_member(event, "bundle_digest").value_or("");
            }
        }
        return digest;
    }

    // Declaration order matters: `current` is built after `root`, so root.path() is valid. It is
    // also destroyed first, so the directory is restored before the temporary folders go.
    testing::TempDir root;
    testing::TempDir outside;
    ScopedEnvironment environment;
    testing::ScopedCurrentDirectory current{root.path()};
};

// Builds a state for kProcess in tenant "acme", project "orchard", user "ada". Its debug probes
// are loaded from the project folder that Workspace writes.
AdapterState state_at(std::string endpoint, model::RuntimeBackend backend, bool with_secret = false) {
    AdapterState state;
    state.runtime_backend = backend;
    state.tenant = TenantId::create("acme").value();
    state.project = ProjectId::create("orchard").value();
    state.user = UserId::create("ada").value();
    state.virtual_process_id = ProcessId::create(std::string(kProcess)).value();
    state.coordinator_endpoint = std::move(endpoint);
    state.project_root = "project";
    state.debug_probes = load_bundle_debug_probes(state.project_root, state.source_path);
    state.verified_breakpoint_lines = {9, 4, 5};
    // Without with_secret, session_secret stays unset, and the tests expect unwrapped requests
    // with tenant, project and actor_user in the payload.
    if (with_secret) state.session_secret = std::string(kSecret);
    return state;
}

Standin simulated(Json scenario) {
    StandinOptions options;
    options.scenario = std::move(scenario);
    return Standin(std::move(options));
}

// The operation names of the records, kept in order, so a whole request sequence compares as one
// JSON array.
Json operations_of(const std::vector<Json>& records) {
    Json operations = Json::array();
    for (const Json& entry : records) operations.push_back(entry["operation"]);
    return operations;
}

// Clamps seen to the size, so a count past the end yields an empty list instead of an invalid
// iterator. Example: 7 records and seen 5 give the last 2.
std::vector<Json> records_after(const std::vector<Json>& records, std::size_t seen) {
    return {records.begin() + static_cast<std::ptrdiff_t>(std::min(seen, records.size())), records.end()};
}

// Compares a value with a fixture member by member. A fixture text "${name}" matches any text
// or number and binds the name to it; every later use of the name must be the same value.
class FixtureMatch {
public:
    // Errors are reported through gtest at `path` and the walk goes on, so one call can report
    // several mismatches. Bindings persist across calls, so a name bound in one program's
    // arguments must recur unchanged in later requests and in the record.
    void expect(const Json& expected, const Json& actual, const std::string& path) {
        if (expected.is_string()) {
            const std::string& text = expected.get_ref<const std::string&>();
            if (text.starts_with("${") && text.ends_with("}")) {
                if (!actual.is_string() && !actual.is_number()) {
                    ADD_FAILURE() << path << ": " << to_compact(actual) << " is not a text or number";
                    return;
                }
                // The name is the text between "${" and "}": for "${listen}", size 9, substr(2, 6)
                // gives "listen". A first use binds it; any later use must equal the bound value.
                const auto [it, fresh] = bound_.emplace(text.substr(2, text.size() - 3), actual);
                if (!fresh) {
                    EXPECT_EQ(it->second, actual) << path << " rebinds " << text;
                }
                return;
            }
        }
        // A type mismatch is reported with both values and stops the descent into that branch.
        if (expected.type() != actual.type()) {
            ADD_FAILURE() << path << ": expected " << to_compact(expected) << ", got " << to_compact(actual);
        } else if (expected.is_object()) {
            // Objects are checked both ways: expected keys missing from the actual value, then
            // actual keys the fixture does not list.
            for (auto it = expected.begin(); it != expected.end(); ++it) {
                if (!actual.contains(it.key())) {
                    ADD_FAILURE() << path << "." << it.key() << " is missing";
                } else {
                    expect(it.value(), actual[it.key()], path + "." + it.key());
                }
            }
            for (auto it = actual.begin(); it != actual.end(); ++it) {
                if (!expected.contains(it.key())) ADD_FAILURE() << path << "." << it.key() << " is not expected";
            }
        } else if (expected.is_array()) {
            // A length mismatch reports both arrays whole and skips the element checks, which
            // would otherwise index past the shorter one.
            if (expected.size() != actual.size()) {
                ADD_FAILURE() << path << ": expected " << to_compact(expected) << ", got " << to_compact(actual);
                return;
            }
            for (std::size_t i = 0; i < expected.size(); ++i) {
                expect(expected[i], actual[i], path + "[" + std::to_string(i) + "]");
            }
        } else {
            EXPECT_EQ(expected, actual) << path;
        }
    }

    Json bound(const std::string& name) const {
        const auto it = bound_.find(name);
        // A name never bound gives a null Json, so comparing it with a reported value fails rather
        // than passing by accident.
        return it == bound_.end() ? Json() : it->second;
    }

private:
    std::map<std::string, Json> bound_;
};

// The record's fields that a launch fills, as the fixture writes them.
Json record_json(const RuntimeLaunchRecord& record) {
    // Only the four fields the fixture describes; expect_launch_defaults covers the rest.
    return {{"coordinator_endpoint", record.coordinator_endpoint}, {"node", record.node}, {"events", record.events},
            {"details", record.details}};
}

// Every other field of a launch record keeps its default.
void expect_launch_defaults(const RuntimeLaunchRecord& record, const std::string& name) {
    EXPECT_TRUE(record.task_launched) << name;
    EXPECT_TRUE(record.stdout_tail.empty() && record.stderr_tail.empty()) << name;
    EXPECT_FALSE(record.artifact_path || record.stopped_task || record.hit_probe_symbol || record.debug_epoch ||
                 record.exit_status)
        << name;
    // The three counters are unsigned, so their sum is zero only when each is zero.
    EXPECT_EQ(record.stdout_bytes + record.stderr_bytes + record.coordinator_task_events, 0u) << name;
    EXPECT_FALSE(record.stdout_truncated || record.stderr_truncated || record.fully_frozen) << name;
}

// Checks the arguments each program started with, the node enrollment request, the coordinator
// request sequence and the record, all against the local_launch.json fixture. Then it checks that
// stopping the session ends both children.
TEST(RunLocalServicesRuntime, LaunchesTheEntryFromSpawnToRecord) {
    testing::become_subreaper();
    const Json fixture =
        parse_json(records_testing::read_file(fs::path(BRAMBLEKNOT_FIXTURES) / "launch" / "local_launch.json")).value();
    Workspace workspace;
    Result<LocalServicesLaunch> launch =
        run_local_services_runtime(state_at("127.0.0.1:0", model::RuntimeBackend::LocalServices));
    ASSERT_TRUE(launch) << launch.error().one_line();

    FixtureMatch match;
    const std::vector<Json> events = testing::read_timeline(workspace.timeline());
    // Each program's "started" arguments are matched in turn. Placeholders bound here, such as the
    // listen address, must recur in the requests and record checked below.
    for (const std::string program : {"coordinator", "node", "cli"}) {
        const std::optional<Json> started = testing::timeline_event(events, program, "started");
        ASSERT_TRUE(started) << program;
        match.expect(fixture["programs"][program], (*started)["args"], program);
    }

    std::vector<Json> requests;
    std::optional<Json> node_request;
    for (const Json& entry : testing::read_timeline(workspace.record())) {
        // A local launch carries no session secret, so no request may be wrapped.
        EXPECT_TRUE(entry["problem"].is_null()) << entry["problem"];
        EXPECT_TRUE(entry["wrapper"].is_null()) << entry["operation"];
        // The enrollment grant is kept apart and matched against fixture["node_request"] on its
        // own.
        if (entry["operation"] == "exchange_node_enrollment_grant") {
            node_request = entry;
        } else if (requests.empty() || entry["operation"] != "list_node_descriptors" ||
                   requests.back()["operation"] != "list_node_descriptors") {
            // Consecutive list_node_descriptors polls collapse to one, since the number of polls
            // varies. Example: create, list, list, list, launch becomes create, list, launch.
            requests.push_back(entry);  // the polls for the node count once
        }
    }
    ASSERT_TRUE(node_request);
    match.expect(fixture["node_request"]["payload"], (*node_request)["payload"], "node_request");
    Json expected_operations = Json::array();
    for (const Json& request : fixture["requests"]) expected_operations.push_back(request["operation"]);
    // Asserted first, so the indexed loop below never reads past the fixture's requests.
    ASSERT_EQ(operations_of(requests), expected_operations);
    for (std::size_t i = 0; i < requests.size(); ++i) {
        match.expect(fixture["requests"][i]["payload"], requests[i]["payload"], requests[i]["operation"]);
    }
    match.expect(fixture["record"], record_json(launch->record), "record");
    expect_launch_defaults(launch->record, "local launch");

    // The bound values are the ones the programs themselves reported.
    EXPECT_EQ(match.bound("listen"), (*testing::timeline_event(events, "coordinator", "listening"))["listen"]);
    EXPECT_EQ(match.bound("node_pid"), (*testing::timeline_event(events, "node", "started"))["pid"]);
    EXPECT_EQ(match.bound("bundle_digest"), workspace.last_built_digest());
    EXPECT_EQ(match.bound("module_base64"), workspace.module_base64());

    // The session owns both children until it is dropped.
    const pid_t coordinator = launch->session.coordinator->id();
    const pid_t node = launch->session.node->id();
    // Both children must still be running after a successful launch returns, since the session
    // keeps them.
    EXPECT_FALSE(testing::process_gone(coordinator));
    EXPECT_FALSE(testing::process_gone(node));
    launch->session.stop();
    EXPECT_TRUE(testing::wait_until_gone(node));
    EXPECT_TRUE(testing::wait_until_gone(coordinator));
}

// When the bundle build fails after the services started, the error carries the cli's stderr
// without its trailing newline, and every started program must exit.
TEST(RunLocalServicesRuntime, AFailedEntryLaunchStopsTheNodeAndTheCoordinator) {
    testing::become_subreaper();
    Workspace workspace;
    workspace.environment.set("BRAMBLEKNOT_STANDIN_CLI_EXIT", "2");
    workspace.environment.set("BRAMBLEKNOT_STANDIN_CLI_STDERR", "error: task source does not parse\n");
    Result<LocalServicesLaunch> launch =
        run_local_services_runtime(state_at("127.0.0.1:0", model::RuntimeBackend::LocalServices));
    ASSERT_FALSE(launch);
    EXPECT_EQ(launch.error().one_line(),
              "Brambleknot bundle build failed before debug launch: error: task source does not parse");

    const std::vector<Json> events = testing::read_timeline(workspace.timeline());
    for (const std::string program : {"coordinator", "node", "cli"}) {
        const std::optional<Json> started = testing::timeline_event(events, program, "started");
        ASSERT_TRUE(started) << program;
        // Each program's pid comes from its own "started" event; a true result from
        // wait_until_gone means the process ended within its wait.
        EXPECT_TRUE(testing::wait_until_gone(static_cast<pid_t>((*started)["pid"].get<std::int64_t>()))) << program;
    }
    // Nothing of the launch reached the coordinator: the build failed first.
    for (const Json& entry : testing::read_timeline(workspace.record())) {
        // The build fails before the launch proper, so the coordinator never sees start_process.
        EXPECT_NE(entry["operation"], "start_process");
    }
}

// Whether the timeline holds the event of that program (for the coordinator's "request", of
// that operation).
bool timeline_shows(const fs::path& timeline, const std::string& program, const std::string& event,
                    const std::string& operation) {
    // Rereads the timeline on every call, so it can be polled while the launch appends to it. An
    // empty operation matches any operation.
    for (const Json& entry : testing::read_timeline(timeline)) {
        if (entry["program"] == program && entry["event"] == event &&
            (operation.empty() || entry["operation"] == operation)) {
            return true;
        }
    }
    return false;
}

// For each wait point a launch can block at, a helper thread waits for the timeline event showing
// the wait began, then requests a stop. The launch must return the row's cancellation error within
// 2 s, and every started process must be gone with no registered child left.
TEST(RunLocalServicesRuntime, AStopRequestEndsTheLaunchWhereverItWaitsAndLeavesNoChild) {
    testing::become_subreaper();
    using Launch = std::function<std::string(std::stop_token)>;
    // Success maps to "done", so a launch that ignores the stop and finishes still fails the
    // comparison with the row's error.
    const auto text = [](const auto& result) { return result ? std::string("done") : result.error().one_line(); };
    const Launch local = [&](std::stop_token stop) {
        // Same wait points as below, but driven through the local launch, which first starts the
        // coordinator and node itself.
        return text(run_local_services_runtime(state_at("127.0.0.1:0", RuntimeBackend::LocalServices), {}, stop));
    };
    // Nothing listens there: these launches never get past their build.
    const Launch live = [&](std::stop_token stop) {
        return text(run_live_services_runtime(state_at("127.0.0.1:9", RuntimeBackend::LiveServices), stop));
    };
    const Launch relaunch = [&](std::stop_token stop) {
        return text(relaunch_services_main_runtime(state_at("127.0.0.1:9", RuntimeBackend::LiveServices), stop));
    };
    const Launch restart = [&](std::stop_token stop) {
        return text(restart_task(state_at("127.0.0.1:9", RuntimeBackend::LiveServices),
                                 TaskInstanceId::create("compile-linux-1").value(), stop));
    };
    // An answer that comes long after every bound of the test.
    const Json never = {{"delay_ms", 600000}, {"builtin", true}};
    const std::string start_cancelled = "local services runtime start was cancelled";
    const std::string build_cancelled = "Brambleknot bundle build was cancelled";
    const std::string launch_cancelled = "Brambleknot debug launch was cancelled";
    const std::pair<std::string, std::string> hang = {"BRAMBLEKNOT_STANDIN_CLI_HANG", "1"};
    struct Row {
        std::string label;
        Launch launch;
        std::vector<std::pair<std::string, std::string>> environment;
        Json scenario;
        Json script;
        std::string program;  // the timeline event that shows the wait has begun
        std::string event;
        std::string operation;
        std::string error;
    };
    // The error expected depends on the phase: service start-up rows expect start_cancelled, build
    // rows build_cancelled, and the launch_task row launch_cancelled.
    const std::vector<Row> rows = {
        {"local: the coordinator's first line", local, {}, {{"startup", {{"hang", true}}}}, {}, "coordinator",
         "started", "", start_cancelled},
        {"local: a set-up request", local, {}, {}, {{"operations", {{"create_project", never}}}}, "coordinator",
         "request", "create_project", start_cancelled},
        {"local: the node's attach", local, {{"BRAMBLEKNOT_STANDIN_NODE_NEVER_REGISTER", "1"}}, {}, {}, "node", "idle",
         "", start_cancelled},
        {"local: the bundle build", local, {hang}, {}, {}, "cli", "hanging", "", build_cancelled},
        {"local: a launch request", local, {}, {}, {{"operations", {{"launch_task", never}}}}, "coordinator",
         "request", "launch_task", launch_cancelled},
        {"live: the bundle build", live, {hang}, {}, {}, "cli", "hanging", "", build_cancelled},
        {"relaunch: the bundle build", relaunch, {hang}, {}, {}, "cli", "hanging", "", build_cancelled},
        {"task restart: the bundle build", restart, {hang}, {}, {}, "cli", "hanging", "", build_cancelled},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        Workspace workspace;
        for (const auto& [name, value] : row.environment) workspace.environment.set(name, value);
        if (!row.scenario.is_null()) {
            workspace.outside.write("scenario.json", to_compact(row.scenario));
            workspace.environment.set("BRAMBLEKNOT_STANDIN_SCENARIO", workspace.outside.path("scenario.json").string());
        }
        if (!row.script.is_null()) {
            workspace.outside.write("script.json", to_compact(row.script));
            workspace.environment.set("BRAMBLEKNOT_STANDIN_SCRIPT", workspace.outside.path("script.json").string());
        }
        std::stop_source stop;
        std::atomic<bool> ended = false;
        // Written by the stopper thread just before request_stop, and read only after join, which
        // orders the write before the read.
        std::chrono::steady_clock::time_point requested;
        std::thread stopper([&] {
            // No timeout here: the stop is requested only once the launch is seen waiting at the
            // row's point.
            testing::poll_until([&] { return timeline_shows(workspace.timeline(), row.program, row.event, row.operation); });
            requested = std::chrono::steady_clock::now();
            stop.request_stop();
            // A launch deaf to the stop is ended the hard way, so that the test fails instead of hanging.
            if (!testing::poll_until([&] { return ended.load(); }, std::chrono::seconds(10))) {
                for (pid_t pid : testing::started_pids(testing::read_timeline(workspace.timeline()))) ::kill(pid, SIGKILL);
            }
        });
        const std::string error = row.launch(stop.get_token());
        const auto returned = std::chrono::steady_clock::now();
        // Set after `returned` is taken, so the stopper's watchdog never counts the join time
        // against the launch.
        ended = true;
        stopper.join();

        EXPECT_EQ(error, row.error);
        // Measured from the stop request to the launch's return.
        EXPECT_LT(returned - requested, std::chrono::seconds(2));
        const std::vector<pid_t> started = testing::started_pids(testing::read_timeline(workspace.timeline()));
        // Guards the loop below, which would pass trivially with no pids.
        EXPECT_FALSE(started.empty());
        for (pid_t pid : started) EXPECT_TRUE(testing::process_gone(pid)) << pid;
        EXPECT_TRUE(registered_children().empty());
    }
}

// One scripted answer for each operation of a live launch; a row replaces some of them.
const Json kLaunchAnswers = {{"start_process", {{"answer", {{"type", "process_started"}, {"epoch", 3}}}}},
                             {"set_debug_breakpoints", {{"answer", {{"type", "debug_breakpoints_set"}}}}},
                             {"launch_task", {{"answer", {{"type", "main_launched"}}}}},
                             {"list_task_snapshots", {{"answer", {{"snapshots", Json::array()}}}}},
                             {"list_processes", {{"answer", {{"processes", Json::array()}}}}}};
// The order in which a live launch sends its requests. Row.sent counts a prefix of this list, so
// sent 3 means start_process, set_debug_breakpoints, launch_task.
const std::vector<std::string> kLaunchOperations = {"start_process", "set_debug_breakpoints", "launch_task",
                                                    "list_task_snapshots", "list_processes"};

TEST(RunLiveServicesRuntime, TheFirstFailureEndsTheLaunchAndNothingIsSentAfterIt) {
    struct Row {
        std::string name;
        // Replaces the default answer for those operations only; the other operations keep theirs.
        Json answers;  // the operations whose answers differ from kLaunchAnswers
        std::optional<std::string> error;
        // Also how many answers this row consumes from each operation's queue.
        std::size_t sent;  // how many of kLaunchOperations went out
    };
    const std::string not_started(kNotStarted);
    // The epoch must be a non-negative whole number: -1, 2.5, "3" and a missing epoch all end the
    // launch after start_process with kNoEpoch. A launch answer of any type but "main_launched"
    // fails with the kNotStarted text followed by that answer.
    const std::vector<Row> rows = {
        {"negative epoch", {{"start_process", {{"answer", {{"epoch", -1}}}}}}, std::string(kNoEpoch), 1},
        {"fractional epoch", {{"start_process", {{"answer", {{"epoch", 2.5}}}}}}, std::string(kNoEpoch), 1},
        {"epoch as text", {{"start_process", {{"answer", {{"epoch", "3"}}}}}}, std::string(kNoEpoch), 1},
        {"no epoch", {{"start_process", {{"answer", {{"type", "process_started"}}}}}}, std::string(kNoEpoch), 1},
        {"start refused", {{"start_process", {{"error", "virtual process vp-0123456789ab is already running"}}}},
         "virtual process vp-0123456789ab is already running", 1},
        {"breakpoints refused", {{"set_debug_breakpoints", {{"error", "probe symbols are not armed"}}}},
         "probe symbols are not armed", 2},
        {"launch refused", {{"launch_task", {{"error", "no worker node is attached"}}}}, "no worker node is attached", 3},
        {"launch of another type", {{"launch_task", {{"answer", {{"type", "main_queued"}, {"task_instance", "x"}}}}}},
         not_started + R"({"task_instance":"x","type":"main_queued"})", 3},
        {"launch answer without type", {{"launch_task", {{"answer", {{"process", "p"}}}}}},
         not_started + R"({"process":"p"})", 3},
        {"empty launch answer", {{"launch_task", {{"answer", Json::object()}}}}, not_started + "{}", 3},
        {"snapshots refused", {{"list_task_snapshots", {{"error", "snapshots are unavailable"}}}},
         "snapshots are unavailable", 4},
        {"processes refused", {{"list_processes", {{"error", "tenant acme is suspended"}}}}, "tenant acme is suspended",
         5},
        {"epoch 3 launched", Json::object(), std::nullopt, 5},
    };
    // Each row sends its operations once, in order, so the rows' answers queue per operation.
    Json operations = Json::object();
    for (const Row& row : rows) {
        // Only the operations a row actually sends get an answer queued. Example: "negative epoch"
        // adds one start_process answer; "breakpoints refused" adds a default start answer and the
        // failing breakpoint answer. A row sending more or fewer requests would shift every later
        // row's answers.
        for (std::size_t i = 0; i < row.sent; ++i) {
            const std::string& operation = kLaunchOperations[i];
            operations[operation].push_back(row.answers.contains(operation) ? row.answers[operation]
                                                                             : kLaunchAnswers[operation]);
        }
    }
    // Needed even against a scripted coordinator, because each launch builds the bundle first.
    Workspace workspace;
    Standin standin = scripted(std::move(operations));
    ASSERT_TRUE(standin.ok()) << standin.error();
    std::size_t seen = 0;
    for (const Row& row : rows) {
        Result<RuntimeLaunchRecord> record =
            run_live_services_runtime(state_at(standin.address(), model::RuntimeBackend::LiveServices));
        if (row.error) {
            ASSERT_FALSE(record) << row.name;
            EXPECT_EQ(record.error().one_line(), *row.error) << row.name;
        } else {
            ASSERT_TRUE(record) << row.name << ": " << record.error().one_line();
            // The epoch travels back as the task's VFS epoch and stays nowhere else but in the answer.
            const Json expected_details = {{"process", {{"type", "process_started"}, {"epoch", 3}}},
                                           {"process_status", nullptr},
                                           {"process_statuses", {{"processes", Json::array()}}},
                                           {"task_launch", {{"type", "main_launched"}}},
                                           {"task_snapshots", {{"snapshots", Json::array()}}}};
            EXPECT_EQ(record->details, expected_details);
            EXPECT_EQ(record->node, "coordinator-main");
            expect_launch_defaults(*record, row.name);
        }
        // Only this row's requests, found by skipping those counted for earlier rows.
        const std::vector<Json> sent = records_after(standin.records(), seen);
        seen += sent.size();
        EXPECT_EQ(operations_of(sent),
                  Json(std::vector<std::string>(kLaunchOperations.begin(),
                                                kLaunchOperations.begin() + static_cast<std::ptrdiff_t>(row.sent))))
            << row.name;
        if (row.sent >= 3) {
            // The third request is launch_task; its task spec must carry the epoch 3 from the
            // start answer as an unsigned number.
            const Json& spec = sent[2]["payload"]["task_spec"];
            EXPECT_TRUE(spec["vfs_epoch"].is_number_unsigned()) << row.name;
            EXPECT_EQ(spec["vfs_epoch"], 3) << row.name;
        }
    }
}

// A failed build, or a current directory that no longer exists, must end both the plain launch and
// the relaunch before any request reaches the coordinator.
TEST(RunLiveServicesRuntime, NothingIsSentWithoutABundleOrACurrentDirectory) {
    Workspace workspace;
    Standin standin = scripted(kLaunchAnswers);
    ASSERT_TRUE(standin.ok()) << standin.error();
    const AdapterState state = state_at(standin.address(), model::RuntimeBackend::LiveServices);
    {
        ScopedEnvironment failing;
        failing.set("BRAMBLEKNOT_STANDIN_CLI_EXIT", "2");
        // Stderr of blanks only trims to nothing, so the message ends right after ": ".
        failing.set("BRAMBLEKNOT_STANDIN_CLI_STDERR", "  \n");
        for (const bool relaunch : {false, true}) {
            Result<RuntimeLaunchRecord> record =
                relaunch ? relaunch_services_main_runtime(state) : run_live_services_runtime(state);
            ASSERT_FALSE(record);
            EXPECT_EQ(record.error().one_line(), "Brambleknot bundle build failed before debug launch: ");
        }
    }
    {
        // The directory is entered and then removed, so the launch runs from a current directory
        // that no longer exists. `inside` restores the previous one at the end of this block.
        const fs::path gone = workspace.root.make_directory("gone");
        testing::ScopedCurrentDirectory inside(gone);
        fs::remove(gone);
        for (const bool relaunch : {false, true}) {
            Result<RuntimeLaunchRecord> record =
                relaunch ? relaunch_services_main_runtime(state) : run_live_services_runtime(state);
            ASSERT_FALSE(record);
            EXPECT_EQ(record.error().one_line(), os_error_text(ENOENT));
        }
    }
    // Covers all four failed calls: none of them sent anything.
    EXPECT_TRUE(standin.records().empty());
}

// A relaunch sends start_process with restart true even though the state's restart_existing is
// false. A later plain launch is refused because the process is already running.
TEST(RelaunchServicesMainRuntime, RestartsTheProcessWhateverTheStateSays) {
    Workspace workspace;
    Standin standin = simulated({{"nodes", {"node-live"}}});
    ASSERT_TRUE(standin.ok()) << standin.error();
    // Blanks and trailing slashes are gone before the first request.
    const AdapterState state = state_at(" " + standin.address() + "// ", model::RuntimeBackend::LiveServices);
    ASSERT_FALSE(state.restart_existing);

    Result<RuntimeLaunchRecord> launched = run_live_services_runtime(state);
    ASSERT_TRUE(launched) << launched.error().one_line();
    Result<RuntimeLaunchRecord> relaunched = relaunch_services_main_runtime(state);
    ASSERT_TRUE(relaunched) << relaunched.error().one_line();
    // A second plain launch of the running process is refused by the coordinator.
    Result<RuntimeLaunchRecord> again = run_live_services_runtime(state);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().one_line(),
              "virtual process vp-0123456789ab is already running; start it with restart to replace it");

    for (const auto* record : {&*launched, &*relaunched}) {
        EXPECT_EQ(record->coordinator_endpoint, standin.address());
        EXPECT_EQ(record->node, "node-live");
        expect_launch_defaults(*record, "relaunch");
    }
    // The simulated coordinator numbers its starts, so the first launch has epoch 1 and the
    // relaunch epoch 2.
    EXPECT_EQ(launched->details["process"]["epoch"], 1);
    EXPECT_EQ(relaunched->details["process"]["epoch"], 2);
    EXPECT_EQ(relaunched->details["process"]["restarted"], true);

    const std::vector<Json> requests = standin.records();
    Json starts = Json::array();
    Json epochs = Json::array();
    for (const Json& entry : requests) {
        if (entry["operation"] == "start_process") starts.push_back(entry["payload"]["restart"]);
        if (entry["operation"] == "launch_task") epochs.push_back(entry["payload"]["task_spec"]["vfs_epoch"]);
    }
    // Three starts: launch, relaunch, refused launch. The refused one sends no launch_task, so
    // only two epochs follow.
    EXPECT_EQ(starts, Json::array({false, true, false}));
    EXPECT_EQ(epochs, Json::array({1, 2}));
}

// An explicit endpoint is used as given, scheme included. The state's "unused" endpoint is
// ignored, and all five launch requests go out.
TEST(LaunchServicesDebugEntrypoint, UsesTheEndpointAsGiven) {
    Workspace workspace;
    Standin standin = scripted(kLaunchAnswers);
    ASSERT_TRUE(standin.ok()) << standin.error();
    const std::string endpoint = "brambleknot+tcp://" + standin.address();
    Result<RuntimeLaunchRecord> record = launch_services_debug_entrypoint(
        endpoint, state_at("unused", model::RuntimeBackend::LiveServices), workspace.root.path());
    ASSERT_TRUE(record) << record.error().one_line();
    EXPECT_EQ(record->coordinator_endpoint, endpoint);
    EXPECT_EQ(standin.records().size(), kLaunchOperations.size());
}

// Each restart rebuilds the bundle and ships it with the request, then turns the coordinator's
// verdict into a TaskRestartResponse. A verdict that lacks a boolean "accepted" is an error, and a
// failed build sends nothing.
TEST(RestartTask, ShipsTheRebuiltBundleAndReadsTheVerdict) {
    Workspace workspace;
    const std::string main_task = "ti:" + std::string(kProcess) + ":main";
    Standin standin = simulated(
        {{"nodes", {"node-live"}},
         {"tasks",
          {{{"task", "compile-linux-1"}, {"task_definition", "compile_linux"}, {"state", "failed_awaiting_action"}},
           {{"task", "package-1"}, {"task_definition", "package"}}}},
         // One element per restart_task request: the default verdict, forced ones, and a malformed one.
         {"restart_task",
          {Json::object(), Json::object(), {{"accepted", true}, {"new_attempt", false}}, {{"accepted", "true"}},
           Json::object()}}});
    ASSERT_TRUE(standin.ok()) << standin.error();
    const AdapterState state = state_at(standin.address(), model::RuntimeBackend::LiveServices);
    Result<RuntimeLaunchRecord> launched = run_live_services_runtime(state);
    ASSERT_TRUE(launched) << launched.error().one_line();
    // Taken before the edit below, so the final check proves the restarts shipped a new build.
    const std::string launched_digest = workspace.last_built_digest();
    // A compatible edit: the rebuilt bundle differs from the launched one.
    workspace.root.write("project/src/build.rs", std::string(kSource) + "\n// edited\n");

    TaskRestartResponse restarted;
    restarted.accepted = true;
    restarted.restarted_task_instance = TaskInstanceId::create("compile-linux-1").value();
    restarted.restarted_attempt_id = "compile-linux-1@2";
    restarted.clean_boundary_available = true;
    restarted.message = "task compile-linux-1 restarts as attempt compile-linux-1@2";
    TaskRestartResponse active;
    active.active_task = true;
    active.message = "task package-1 is still active";
    TaskRestartResponse forced;
    forced.accepted = true;
    forced.restarted_task_instance = TaskInstanceId::create("package-1").value();
    forced.active_task = true;
    forced.message = "task package-1 restarts as attempt package-1@2";
    TaskRestartResponse main;
    main.requires_whole_process_restart = true;
    main.message = "the main task restarts with its process";

    struct Row {
        std::string task;
        bool build_fails;
        std::variant<TaskRestartResponse, std::string> expected;
    };
    // The build-failing row sends no request, so the five other rows consume the five restart_task
    // verdicts in order. The fourth verdict's "accepted" is the text "true", which gives the error
    // row.
    const std::vector<Row> rows = {
        {"compile-linux-1", false, restarted},
        {"package-1", false, active},
        {"package-1", false, forced},
        {"compile-linux-1", false, "coordinator task restart response did not include accepted"},
        {"compile-linux-1", true, "Brambleknot bundle build failed before debug launch: error: the stand-in build failed"},
        {main_task, false, main},
    };
    // Starts after the launch's own requests, so only restart requests are counted.
    std::size_t seen = standin.records().size();
    for (const Row& row : rows) {
        ScopedEnvironment failing;
        // `failing` is rebuilt each iteration, so the forced build failure applies to this row
        // only.
        if (row.build_fails) failing.set("BRAMBLEKNOT_STANDIN_CLI_EXIT", "1");
        Result<TaskRestartResponse> response = restart_task(state, TaskInstanceId::create(row.task).value());
        if (const auto* expected = std::get_if<TaskRestartResponse>(&row.expected)) {
            ASSERT_TRUE(response) << row.task << ": " << response.error().one_line();
            EXPECT_EQ(*response, *expected) << row.task;
        } else {
            ASSERT_FALSE(response) << row.task;
            EXPECT_EQ(response.error().one_line(), std::get<std::string>(row.expected));
        }
        const std::vector<Json> sent = records_after(standin.records(), seen);
        seen += sent.size();
        if (row.build_fails) {
            EXPECT_TRUE(sent.empty());
            continue;
        }
        ASSERT_EQ(sent.size(), 1u) << row.task;
        // No secret in this state, so tenant, project and actor_user travel in the payload. The
        // bundle fields must describe the latest build, not the launched one.
        const Json expected_payload = {
            {"actor_user", "ada"},
            {"process", kProcess},
            {"project", "orchard"},
            {"replacement_bundle",
             {{"bundle_digest", workspace.last_built_digest()}, {"wasm_module_base64", workspace.module_base64()}}},
            {"task", row.task},
            {"tenant", "acme"},
            {"type", "restart_task"}};
        EXPECT_EQ(sent[0]["payload"], expected_payload) << row.task;
    }
    EXPECT_NE(workspace.last_built_digest(), launched_digest);
}

// With a session secret, every request of launch, breakpoints, attach, restart and relaunch is
// wrapped with the secret and an "authenticated" envelope, and sheds tenant, project and actor. A
// wrong secret is refused without the secret showing anywhere.
TEST(LiveSession, EveryUserRequestTravelsWrappedAndTheSecretStaysOnTheWire) {
    Workspace workspace;
    Standin standin = simulated(
        {{"session_secret", kSecret},
         {"nodes", {"node-live"}},
         {"tasks",
          {{{"task", "compile-linux-1"}, {"task_definition", "compile_linux"}, {"state", "failed_awaiting_action"}}}}});
    ASSERT_TRUE(standin.ok()) << standin.error();
    // The trailing "/" is normalised away before the requests go out.
    AdapterState state = state_at(standin.address() + "/", model::RuntimeBackend::LiveServices, true);

    Result<RuntimeLaunchRecord> launched = run_live_services_runtime(state);
    ASSERT_TRUE(launched) << launched.error().one_line();
    ASSERT_TRUE(set_services_debug_breakpoints(state));
    Result<RuntimeLaunchRecord> attached = attach_services_runtime(state);
    ASSERT_TRUE(attached) << attached.error().one_line();
    EXPECT_TRUE(attached->task_launched);
    EXPECT_EQ(attached->node, "node-live");
    Result<TaskRestartResponse> restarted = restart_task(state, TaskInstanceId::create("compile-linux-1").value());
    ASSERT_TRUE(restarted) << restarted.error().one_line();
    EXPECT_TRUE(restarted->accepted);
    Result<RuntimeLaunchRecord> relaunched = relaunch_services_main_runtime(state);
    ASSERT_TRUE(relaunched) << relaunched.error().one_line();

    const std::vector<Json> requests = standin.records();
    const Json launch = {"start_process", "set_debug_breakpoints", "launch_task", "list_task_snapshots", "list_processes"};
    Json expected = launch;
    // After the launch's five: a breakpoint set, the attach's four requests, then one restart; the
    // relaunch repeats the launch's five.
    for (const char* operation : {"set_debug_breakpoints", "debug_attach", "list_task_events", "list_task_snapshots",
                                  "list_processes", "restart_task"}) {
        expected.push_back(operation);
    }
    for (const Json& operation : launch) expected.push_back(operation);
    EXPECT_EQ(operations_of(requests), expected);
    for (const Json& entry : requests) {
        EXPECT_TRUE(entry["problem"].is_null()) << entry["problem"];
        EXPECT_EQ(entry["wrapper"]["session_secret"], kSecret) << entry["operation"];
        EXPECT_EQ(entry["envelope"]["operation"], "authenticated") << entry["operation"];
        for (const char* member : {"tenant", "project", "actor_user"}) {
            // The wrapper stands in for these identity fields, so the payload must not repeat
            // them.
            EXPECT_FALSE(entry["payload"].contains(member)) << entry["operation"] << " carries " << member;
        }
    }

    // A wrong secret is refused, and neither secret shows in the error.
    AdapterState stale = state;
    stale.session_secret = "cli-session-0000";
    Result<RuntimeLaunchRecord> refused = run_live_services_runtime(stale);
    ASSERT_FALSE(refused);
    // The error text is fixed; it includes neither the stale secret nor the valid one.
    EXPECT_EQ(refused.error().one_line(), "the command-line session is not valid");

    // The records, and every file the launch and their application wrote, are free of it.
    for (const auto* record : {&*launched, &*attached, &*relaunched}) {
        EXPECT_EQ(to_compact(record_json(*record)).find(kSecret), std::string::npos);
    }
    // Applying the records writes views.json into the project; the scan below covers it and every
    // other file under root.
    state.apply_runtime_record(*launched);
    state.apply_attach_record(*attached);
    state.apply_runtime_record(*relaunched);
    ASSERT_TRUE(fs::is_regular_file(workspace.root.path() / "project/.brambleknot/views.json"));
    for (const auto& file : fs::recursive_directory_iterator(workspace.root.path())) {
        if (!file.is_regular_file()) continue;
        EXPECT_EQ(records_testing::read_file(file.path()).find(kSecret), std::string::npos) << file.path();
    }
}

// Verified lines map to the probes whose ranges hold them. Duplicates collapse and the symbols go
// out sorted. Without a secret, the request is unwrapped and carries the identity fields.
TEST(SetServicesDebugBreakpoints, SendsTheSortedProbeSymbolsOfTheVerifiedLines) {
    struct Row {
        std::string name;
        std::vector<std::int64_t> verified_lines;
        bool at_state_endpoint;  // else set_services_debug_breakpoints_at with the plain address
        bool secret;
        Json probe_symbols;
    };
    const std::vector<Row> rows = {
        {"two probes, repeats once", {42, 12, 14, 42}, false, false,
         {"brambleknot.probe.alpha_task", "brambleknot.probe.zeta_task"}},
        {"no verified line", {}, true, false, Json::array()},
        {"lines outside every probe", {5, 30, -1}, true, true, Json::array()},
        {"wrapped at the normalised endpoint", {12}, true, true, {"brambleknot.probe.zeta_task"}},
    };
    // This one answer serves all four rows: each is asserted to succeed.
    Standin standin = scripted({{"set_debug_breakpoints", {{"answer", {{"type", "anything"}}}}}});
    ASSERT_TRUE(standin.ok()) << standin.error();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        AdapterState state = state_at(" " + standin.address() + "/ ", model::RuntimeBackend::LiveServices, row.secret);
        state.debug_probes = {
            core::debug_probe("src/build.rs", 10, 20, "zeta_task", TaskDefinitionId::create("zeta").value()),
            core::debug_probe("src/build.rs", 40, 50, "alpha_task", TaskDefinitionId::create("alpha").value()),
        };
        state.verified_breakpoint_lines = row.verified_lines;
        const Status sent = row.at_state_endpoint ? set_services_debug_breakpoints(state)
                                                  : set_services_debug_breakpoints_at(standin.address(), state);
        ASSERT_TRUE(sent) << row.name << ": " << sent.error().one_line();

        const std::vector<Json> requests = standin.records();
        ASSERT_EQ(requests.size(), i + 1) << row.name;
        const Json& request = requests.back();
        Json payload = {{"process", kProcess}, {"probe_symbols", row.probe_symbols}, {"type", "set_debug_breakpoints"}};
        if (row.secret) {
            EXPECT_EQ(request["wrapper"]["session_secret"], kSecret) << row.name;
        } else {
            EXPECT_TRUE(request["wrapper"].is_null()) << row.name;
            payload.update({{"actor_user", "ada"}, {"project", "orchard"}, {"tenant", "acme"}});
        }
        EXPECT_EQ(request["payload"], payload) << row.name;
    }
}

// The coordinator's error text comes back unchanged as the Status error.
TEST(SetServicesDebugBreakpoints, ReturnsTheCoordinatorsError) {
    Standin standin = scripted({{"set_debug_breakpoints", {{"error", "virtual process vp-0123456789ab is not started"}}}});
    ASSERT_TRUE(standin.ok()) << standin.error();
    const Status sent = set_services_debug_breakpoints(state_at(standin.address(), model::RuntimeBackend::LiveServices));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().one_line(), "virtual process vp-0123456789ab is not started");
}

}  // namespace
}  // namespace brambleknot::runtime_client
