/*
 * Runs start_local_services_runtime against scripted Python programs that take the place of the
 * coordinator and node. Environment variables steer those programs, and the checks read what they
 * write to a shared timeline and a request record. The fixture makes a temporary workspace the
 * current directory and fills an AdapterState with tenant, project and user. configure writes the
 * scenario and script and sets scoped variables that last until variables_ is cleared. Tests read
 * back events and requests to check arguments, descriptors, process groups and operation order,
 * and check that started processes are gone after a stop or a failure.
 */
#include "runtime_client/local_runtime.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <thread>

#include "support/environment.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace brambleknot::runtime_client {
namespace {

using model::ProjectId;
using model::TenantId;
using model::UserId;
using testing::ScopedVariable;
using testing::TempDir;

// Joins the program name onto the directory the build passes as BRAMBLEKNOT_STANDINS, so
// standin("node.py") is that directory followed by "/node.py".
std::string standin(std::string_view name) { return std::string(BRAMBLEKNOT_STANDINS) + "/" + std::string(name); }

using Variables = std::map<std::string, std::optional<std::string>>;

// A workspace as the current directory, the stand-ins as the companions (unless a test's own
// variables say otherwise), and their timeline, record, scenario and script.
class LocalRuntimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::prefer_build_python();
        // Done before any companion starts, so descendants orphaned during a test reparent to this
        // process rather than to init, where their pids could not be waited on here.
        testing::become_subreaper();
        // value() is taken unchecked because these literals must be valid ids; the node arguments
        // checked later expect exactly "acme" and "orchard".
        state_.tenant = TenantId::create("acme").value();
        state_.project = ProjectId::create("orchard").value();
        state_.user = UserId::create("ada").value();
        // Set-up requests are never wrapped, whatever the state holds.
        state_.session_secret = "cli-session-7f3a9c";
    }

    // Sets the variables for the rest of the test, over the defaults.
    void configure(const Json& scenario, const Json& script, const Variables& variables = {}) {
        // Both files are written before the variables point at them, so a companion started after
        // configure always finds them.
        workspace_.write("scenario.json", to_compact(scenario));
        workspace_.write("script.json", to_compact(script));
        // Defaults point both companions at the scripted programs and give those programs the
        // absolute paths of every file they read or write.
        Variables all = {
            {"BRAMBLEKNOT_COORDINATOR_BIN", standin("coordinator.py")},
            {"BRAMBLEKNOT_NODE_BIN", standin("node.py")},
            {"BRAMBLEKNOT_STANDIN_TIMELINE", timeline().string()},
            {"BRAMBLEKNOT_STANDIN_RECORD", workspace_.path("record.jsonl").string()},
            {"BRAMBLEKNOT_STANDIN_SCENARIO", workspace_.path("scenario.json").string()},
            {"BRAMBLEKNOT_STANDIN_SCRIPT", workspace_.path("script.json").string()},
            {"BRAMBLEKNOT_STANDIN_MAX_SECONDS", "120"},
        };
        // A caller's entry replaces the default of the same name, including with std::nullopt,
        // which the build-tool test uses to take away both program variables.
        for (const auto& [name, value] : variables) all[name] = value;
        // Held in variables_ so each variable stays set until a row clears the vector or the
        // fixture is destroyed.
        for (const auto& [name, value] : all) variables_.push_back(std::make_unique<ScopedVariable>(name, value));
    }

    std::filesystem::path timeline() const { return workspace_.path("timeline.jsonl"); }
    std::vector<Json> events() const { return testing::read_timeline(timeline()); }
    std::vector<Json> requests() const { return testing::read_timeline(workspace_.path("record.jsonl")); }
    // A request with no "operation" member gives an empty name, so the list keeps one entry per
    // recorded request.
    std::vector<std::string> operations() const {
        std::vector<std::string> names;
        for (const Json& request : requests()) names.push_back(string_member(request, "operation").value_or(""));
        return names;
    }

    // Declared before in_workspace_ so the directory exists when it becomes current; destruction
    // runs in reverse, so the old current directory returns before the temporary one is removed.
    TempDir workspace_;
    testing::ScopedCurrentDirectory in_workspace_{workspace_.path()};
    model::AdapterState state_;
    // Declared last, so it is destroyed first and the variables go back before the directory does.
    std::vector<std::unique_ptr<ScopedVariable>> variables_;
};

// Returns a null Json when the program never logged "started", so the comparison fails with a
// readable value instead of dereferencing nothing.
Json started_args(const std::vector<Json>& events, std::string_view program) {
    auto started = testing::timeline_event(events, program, "started");
    return started ? (*started)["args"] : Json();
}

TEST_F(LocalRuntimeTest, StartsTheCoordinatorAndTheNodeAndWaitsUntilTheNodeHasAttached) {
    configure(Json::object(), Json::object());
    auto started = start_local_services_runtime(state_);
    ASSERT_TRUE(started) << started.error().one_line();
    const std::string& endpoint = started->endpoint;
    EXPECT_EQ(started->workspace_root, workspace_.path());

    const auto timeline = events();
    const auto listening = testing::timeline_event(timeline, "coordinator", "listening");
    ASSERT_TRUE(listening);
    EXPECT_EQ((*listening)["listen"], endpoint);
    // Port 0 lets the system choose a port; the "listening" event above must report the same
    // endpoint the runtime returned.
    EXPECT_EQ(started_args(timeline, "coordinator"),
              Json({"--listen", "127.0.0.1:0", "--allow-local-trusted-loopback"}));
    // The grant is issued by the coordinator at run time, so it is taken from the node's own
    // arguments at index 9, after the four flag and value pairs and "--enrollment-grant".
    EXPECT_EQ(started_args(timeline, "node"),
              Json({"--coordinator", endpoint, "--tenant", "acme", "--project-id", "orchard", "--node", "dap-node",
                    "--enrollment-grant", (*testing::timeline_event(timeline, "node", "started"))["args"][9],
                    "--worker", "--project-root", ".", "--assignment-poll-ms", "20"}));
    // The coordinator's stdout is a pipe because its first line carries the listen address; the
    // node's output goes to /dev/null, and both keep stderr on a pipe.
    for (const auto& [program, stdout_target] : {std::pair{"coordinator", "pipe:"}, std::pair{"node", "/dev/null"}}) {
        const Json started_event = *testing::timeline_event(timeline, program, "started");
        EXPECT_EQ(started_event["cwd"], workspace_.path().string()) << program;
        // A process group id equal to the pid means each companion leads its own group, so
        // stopping a group cannot reach the test process.
        EXPECT_EQ(started_event["pgid"], started_event["pid"]) << program;
        const Json& fds = started_event["fds"];
        EXPECT_EQ(fds.size(), 3u) << program << fds;
        EXPECT_EQ(fds["0"], "/dev/null") << program;
        EXPECT_TRUE(fds["1"].get<std::string>().starts_with(stdout_target)) << program << fds;
        EXPECT_TRUE(fds["2"].get<std::string>().starts_with("pipe:")) << program << fds;
    }

    const auto sent = requests();
    // At least the project creation, the grant request, one descriptor poll and the node's own
    // grant exchange.
    ASSERT_GE(sent.size(), 4u);
    // Set-up requests carry "none" authentication even though SetUp gave the state a session
    // secret.
    EXPECT_EQ(to_compact(sent[0]["envelope"]),
              R"({"authentication":{"kind":"none"},"operation":"create_project","payload":{"actor_user":"ada","name":"DAP local services project","project":"orchard","tenant":"acme","type":"create_project"},"protocol_version":1,"request_id":"dap-1","type":"coordinator_request"})");
    EXPECT_EQ(to_compact(sent[1]["payload"]),
              R"({"actor_user":"ada","project":"orchard","tenant":"acme","ttl_seconds":60,"type":"create_node_enrollment_grant"})");
    // Then only polls for the node, among which the node's own enrollment may be recorded
    // anywhere: the stand-in records each request as its connection is served.
    std::size_t polls = 0;
    // The grant exchange is sent by the node, not the runtime, so it is skipped wherever it lands.
    for (std::size_t i = 2; i < sent.size(); ++i) {
        if (sent[i]["payload"]["type"] == "exchange_node_enrollment_grant") continue;
        ++polls;
        EXPECT_EQ(to_compact(sent[i]["payload"]),
                  R"({"actor_user":"ada","project":"orchard","tenant":"acme","type":"list_node_descriptors"})");
    }
    EXPECT_GE(polls, 1u);
    for (const Json& request : sent) EXPECT_EQ(request["transport"], "tcp");

    const pid_t coordinator = started->session.coordinator->id();
    const pid_t node = started->session.node->id();
    EXPECT_EQ(testing::started_pids(timeline), (std::vector<pid_t>{coordinator, node}));
    // After stop, both pids must be gone and the child registry must be empty.
    started->session.stop();
    EXPECT_TRUE(testing::process_gone(node));
    EXPECT_TRUE(testing::process_gone(coordinator));
    EXPECT_TRUE(registered_children().empty());
}

TEST_F(LocalRuntimeTest, WithoutProgramsBesideTheAdapterTheBuildToolStartsBothCompanions) {
    const TempDir tools;
    // A link named cargo in a fresh directory put first on PATH, so the bare name "cargo" runs the
    // scripted tool.
    std::filesystem::create_symlink(standin("cargo.py"), tools.path("cargo"));
    const char* path = std::getenv("PATH");
    // With both program variables and CARGO_TARGET_DIR unset, the only way left to start each
    // companion is the build tool.
    configure(Json::object(), Json::object(),
              {{"BRAMBLEKNOT_COORDINATOR_BIN", std::nullopt},
               {"BRAMBLEKNOT_NODE_BIN", std::nullopt},
               {"CARGO_TARGET_DIR", std::nullopt},
               {"PATH", tools.path().string() + ":" + (path != nullptr ? path : "")}});
    auto started = start_local_services_runtime(state_);
    ASSERT_TRUE(started) << started.error().one_line();

    std::vector<Json> tool_runs;
    for (const Json& event : events()) {
        if (event["program"] == "cargo" && event["event"] == "started") tool_runs.push_back(event);
    }
    // Exactly two runs, the coordinator first and then the node, the same order as the direct
    // start.
    ASSERT_EQ(tool_runs.size(), 2u);
    const Json coordinator_args = tool_runs[0]["args"];
    EXPECT_EQ(coordinator_args, Json({"run", "-q", "-p", "brambleknot-coordinator", "--bin", "brambleknot-coordinator",
                                      "--", "--listen", "127.0.0.1:0", "--allow-local-trusted-loopback"}));
    const Json node_args = tool_runs[1]["args"];
    // Only the first nine arguments are compared, because the rest include the grant issued at run
    // time.
    EXPECT_EQ(Json(std::vector<Json>(node_args.begin(), node_args.begin() + 9)),
              Json({"run", "-q", "-p", "brambleknot-node", "--bin", "brambleknot-node", "--", "--coordinator",
                    started->endpoint}));
    // The tool replaces itself with the program, so the session holds the programs themselves.
    EXPECT_EQ(tool_runs[0]["pid"], started->session.coordinator->id());
    EXPECT_EQ(tool_runs[1]["pid"], started->session.node->id());
}

// A clock that reads the real time until the node idles on the timeline, and an hour later from
// then on: the attach deadline passes exactly when the node is past its start.
std::function<LocalRuntimeTiming::Clock::time_point()> clock_jumping_when_the_node_idles(std::filesystem::path timeline) {
    // The first call always returns the real time (calls++ > 0 is false), so the deadline is set
    // from the real start. Each later call rereads the timeline and adds an hour once the node has
    // logged "idle".
    return [timeline, calls = 0]() mutable {
        const auto now = LocalRuntimeTiming::Clock::now();
        const bool idle = calls++ > 0 && testing::timeline_event(testing::read_timeline(timeline), "node", "idle");
        return idle ? now + std::chrono::hours(1) : now;
    };
}

TEST_F(LocalRuntimeTest, EveryFailureStopsWhatStartedAndSaysWhy) {
    // The grant request is answered with a reply of the right type that carries no grant.
    const Json no_grant = {{"operations", {{"create_node_enrollment_grant", {{"answer", {{"type", "node_enrollment_grant"}}}}}}}};
    // Builds a script whose descriptor listing answers with whatever value is given, list or not.
    const auto descriptors = [](Json list) {
        return Json{{"operations", {{"list_node_descriptors", {{"answer", {{"type", "node_descriptors"}, {"descriptors", list}}}}}}}};
    };
    const std::string worker = "local Brambleknot worker `dap-node` ";
    // The JSON library's parse error for empty input, which is what a coordinator that exits
    // without output yields.
    const std::string empty_document =
        "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing value - "
        "unexpected end of input; expected '[', '{', or a literal";
    struct Row {
        std::string label;
        Json scenario;
        Json script;
        Variables variables;
        std::string error;
        std::vector<std::string> operations;  // what reached the coordinator, in order
        bool times_out = false;  // the attach deadline passes once the node idles
    };
    // Rows with an empty operations list skip the check on what reached the coordinator.
    const std::vector<Row> rows = {
        {"coordinator missing", {}, {}, {{"BRAMBLEKNOT_COORDINATOR_BIN", "/nonexistent/coordinator"}},
         "No such file or directory (os error 2)", {}},
        {"listen is a number", {{"startup", {{"first_line", R"({"listen": 41234})"}}}}, {}, {},
         "coordinator did not report a listen address", {}},
        {"coordinator ends silently", {{"startup", {{"exit", 0}}}}, {}, {}, empty_document, {}},
        {"first line too long", {{"startup", {{"first_line", std::string((1 << 20) + 1, 'x')}}}}, {}, {},
         "local coordinator's first line is longer than 1048576 bytes", {}},
        {"project refused", {}, {{"operations", {{"create_project", {{"error", "project quota reached"}}}}}}, {},
         "project quota reached", {"create_project"}},
        {"no grant", {}, no_grant, {}, "local coordinator omitted the node enrollment grant",
         {"create_project", "create_node_enrollment_grant"}},
        {"node missing", {}, {}, {{"BRAMBLEKNOT_NODE_BIN", "/nonexistent/node"}}, "No such file or directory (os error 2)",
         {"create_project", "create_node_enrollment_grant"}},
        {"node program empty", {}, {}, {{"BRAMBLEKNOT_NODE_BIN", ""}}, "No such file or directory (os error 2)",
         {"create_project", "create_node_enrollment_grant"}},
        {"node exits", {}, {}, {{"BRAMBLEKNOT_STANDIN_NODE_EXIT", "3"}},
         worker + "exited before attaching (exit status: 3); worker stderr: node stand-in exits with status 3", {}},
        {"node killed by TERM", {}, {}, {{"BRAMBLEKNOT_STANDIN_NODE_SIGNAL", "TERM"}},
         worker + "exited before attaching (signal: 15 (SIGTERM))", {}},
        {"node killed with last words", {}, {},
         {{"BRAMBLEKNOT_STANDIN_NODE_SIGNAL", "KILL"}, {"BRAMBLEKNOT_STANDIN_NODE_STDERR", "\n  dying words \n"}},
         worker + "exited before attaching (signal: 9 (SIGKILL)); worker stderr: dying words", {}},
        {"node exits, its child keeps stderr", {}, {},
         {{"BRAMBLEKNOT_STANDIN_NODE_EXIT", "4"}, {"BRAMBLEKNOT_STANDIN_NODE_GRANDCHILD_SECONDS", "60"}},
         worker + "exited before attaching (exit status: 4); worker stderr: node stand-in exits with status 4", {}},
        {"node never registers", {}, {},
         {{"BRAMBLEKNOT_STANDIN_NODE_NEVER_REGISTER", "1"}, {"BRAMBLEKNOT_STANDIN_NODE_STDERR", "still starting\n"}},
         worker + "did not attach within 30 seconds; worker stderr: still starting", {}, true},
        {"only lookalike descriptors", {}, descriptors({{{"id", "dap-node-2"}}, {{"id", "dap-node "}}, {{"id", 7}}}), {},
         worker + "did not attach within 30 seconds", {}, true},
        {"descriptors not a list", {}, descriptors({{"id", "dap-node"}}), {}, worker + "did not attach within 30 seconds",
         {}, true},
        {"descriptor request fails", {}, {{"operations", {{"list_node_descriptors", {{"error", "descriptor store offline"}}}}}},
         {}, "descriptor store offline",
         {"create_project", "create_node_enrollment_grant", "list_node_descriptors"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        // A row's scenario or script written as {} is a null Json, so it is replaced by an empty
        // object before being written.
        configure(row.scenario.is_null() ? Json::object() : row.scenario,
                  row.script.is_null() ? Json::object() : row.script, row.variables);
        LocalRuntimeTiming timing;
        // Only the deadline rows jump the clock, so the 30-second wait ends as soon as the node is
        // running.
        if (row.times_out) timing.now = clock_jumping_when_the_node_idles(timeline());
        const auto begun = std::chrono::steady_clock::now();
        auto started = start_local_services_runtime(state_, timing);
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().one_line(), row.error);
        // Every failure, deadline rows included, must return in under 20 seconds of real time.
        EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(20));

        const auto seen = events();
        for (pid_t pid : testing::started_pids(seen)) EXPECT_TRUE(testing::process_gone(pid)) << pid;
        // A grandchild outside the node's group is not hit by a group kill, so it gets a wait
        // until it ends.
        if (auto grandchild = testing::timeline_event(seen, "node", "grandchild")) {
            EXPECT_TRUE(testing::wait_until_gone((*grandchild)["grandchild_pid"].get<pid_t>()));
        }
        EXPECT_TRUE(registered_children().empty());
        if (!row.operations.empty()) {
            std::vector<std::string> sent = operations();
            // The node's own exchange may fall anywhere in the record, so it is dropped before
            // comparing order.
            std::erase(sent, "exchange_node_enrollment_grant");
            EXPECT_EQ(sent, row.operations);
        }
        // The variables go back, and the timeline and record are removed, so the next row reads
        // only its own events.
        variables_.clear();
        std::filesystem::remove(timeline());
        std::filesystem::remove(workspace_.path("record.jsonl"));
    }
}

TEST_F(LocalRuntimeTest, ChattyCompanionsDoNotBlockTheBootstrap) {
    // 10 << 20 is 10485760 bytes of stderr from each companion, enough to fill a pipe buffer, so
    // the start only succeeds if both pipes keep being drained.
    configure({{"startup", {{"stderr_bytes", 10 << 20}}}}, Json::object(),
              {{"BRAMBLEKNOT_STANDIN_NODE_STDERR_BYTES", std::to_string(10 << 20)}});
    auto started = start_local_services_runtime(state_);
    ASSERT_TRUE(started) << started.error().one_line();
    EXPECT_TRUE(testing::timeline_event(events(), "node", "registered"));
}

// The rows stop the runtime while it waits for the coordinator's first line and while it waits for
// the node to attach.
TEST_F(LocalRuntimeTest, AStopRequestEndsEitherWait) {
    struct Row {
        std::string label;
        Json scenario;
        Variables variables;
        std::string program;  // whose event on the timeline means the wait has begun
        std::string event;
    };
    const std::vector<Row> rows = {
        {"first line", {{"startup", {{"hang", true}}}}, {}, "coordinator", "started"},
        {"attach", Json::object(), {{"BRAMBLEKNOT_STANDIN_NODE_NEVER_REGISTER", "1"}}, "node", "idle"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        configure(row.scenario, Json::object(), row.variables);
        std::stop_source stop;
        // Captures row, stop and the fixture by reference; it is joined before any of them leaves
        // scope.
        std::thread stopper([&] {
            testing::wait_for_timeline_event(timeline(), row.program, row.event);
            stop.request_stop();
        });
        auto started = start_local_services_runtime(state_, {}, stop.get_token());
        // Joined before the assertions, because an ASSERT returning early would destroy a joinable
        // std::thread and end the program.
        stopper.join();
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().one_line(), "local services runtime start was cancelled");
        for (pid_t pid : testing::started_pids(events())) EXPECT_TRUE(testing::process_gone(pid)) << pid;
        variables_.clear();
        std::filesystem::remove(timeline());
    }
}

TEST_F(LocalRuntimeTest, ASilentCoordinatorWaitsOnlyUntilTheBound) {
    configure({{"startup", {{"hang", true}}}}, Json::object());
    LocalRuntimeTiming timing;
    // 300 milliseconds, so the hanging coordinator is given up on quickly.
    timing.first_line_bound = std::chrono::milliseconds(300);
    auto started = start_local_services_runtime(state_, timing);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().one_line(), "local coordinator did not report its listen address within 300 seconds");
    for (pid_t pid : testing::started_pids(events())) EXPECT_TRUE(testing::process_gone(pid));
}

TEST_F(LocalRuntimeTest, DroppingASessionWhoseNodeDiedReapsBoth) {
    configure(Json::object(), Json::object());
    auto started = start_local_services_runtime(state_);
    ASSERT_TRUE(started) << started.error().one_line();
    ChildProcess& node = *started->session.node;
    const pid_t node_pid = node.id();
    const pid_t coordinator_pid = started->session.coordinator->id();
    ::kill(node_pid, SIGKILL);
    // Waits until try_wait reports the killed node's exit, so the session is dropped holding an
    // already finished node.
    ASSERT_TRUE(testing::poll_until([&] { return node.try_wait().value().has_value(); }));
    { const LocalRuntimeSession dropped = std::move(started->session); }
    EXPECT_TRUE(testing::process_gone(node_pid));
    EXPECT_TRUE(testing::process_gone(coordinator_pid));
}

}  // namespace
}  // namespace brambleknot::runtime_client
