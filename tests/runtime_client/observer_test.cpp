// The runtime observer against scripted coordinator answers: each outcome with its whole
// record, the order and precedence of one cycle, cancellation, the exit-status rules and the
// freeze wait. Time passes on a fake clock unless a test says otherwise.
#include "runtime_client/observer.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/standin.hpp"

namespace brambleknot::runtime_client {

using namespace model;
namespace {

using namespace std::chrono_literals;
using testing::Standin;
using testing::scripted;
using testing::payloads_of;
using testing::StandinOptions;
using Clock = ObserverTiming::Clock;

// The process id of every state in this file. kProcesses lists it beside another process, and the
// expected payload texts spell it out.
constexpr std::string_view kProcess = "vp-0123456789ab";

AdapterState state_at(const Standin& standin, std::uint64_t seen = 1) {
    AdapterState state;
    state.runtime_backend = RuntimeBackend::LocalServices;
    state.coordinator_endpoint = " " + standin.address() + "// ";
    state.tenant = TenantId::create("acme").value();
    state.project = ProjectId::create("orchard").value();
    state.user = UserId::create("ada").value();
    state.virtual_process_id = ProcessId::create(std::string(kProcess)).value();
    state.coordinator_task_events = seen;
    return state;
}

// A successful scripted reply. A failing reply is written as {"error", text} directly, and
// {"close", true} drops the connection.
Json answer(Json value) { return {{"answer", std::move(value)}}; }

std::vector<std::string> operations_of(const Standin& standin) {
    std::vector<std::string> operations;
    for (const Json& entry : standin.records()) operations.push_back(entry.value("operation", ""));
    return operations;
}

template <class T>
Json optional_json(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

// Every field of a record, so a whole record compares in one assertion.
Json record_json(const RuntimeLaunchRecord& record) {
    return {{"coordinator_endpoint", record.coordinator_endpoint},
            {"node", record.node},
            {"details", record.details},
            {"events", record.events},
            {"stdout_tail", record.stdout_tail},
            {"stderr_tail", record.stderr_tail},
            {"artifact_path", optional_json(record.artifact_path)},
            {"stopped_task", optional_json(record.stopped_task)},
            {"hit_probe_symbol", optional_json(record.hit_probe_symbol)},
            {"debug_epoch", optional_json(record.debug_epoch)},
            {"exit_status", optional_json(record.exit_status)},
            {"stdout_bytes", record.stdout_bytes},
            {"stderr_bytes", record.stderr_bytes},
            {"coordinator_task_events", record.coordinator_task_events},
            {"task_launched", record.task_launched},
            {"stdout_truncated", record.stdout_truncated},
            {"stderr_truncated", record.stderr_truncated},
            {"fully_frozen", record.fully_frozen}};
}

std::string kind_of(const RuntimeOutcome& outcome) {
    constexpr const char* kNames[] = {"BreakpointHit", "TaskFailed", "Finished", "Stopped"};
    return kNames[outcome.index()];
}

// Unlike kind_of, this returns nullptr for Stopped, which carries no record, instead of failing.
const RuntimeLaunchRecord* record_of(const RuntimeOutcome& outcome) {
    if (const auto* hit = std::get_if<BreakpointHit>(&outcome)) return &hit->record;
    if (const auto* failed = std::get_if<TaskFailed>(&outcome)) return &failed->record;
    if (const auto* finished = std::get_if<Finished>(&outcome)) return &finished->record;
    return nullptr;
}

// A clock that moves only when the observer sleeps. `on_sleep` sees each pause as it happens.
struct FakeTime {
    // The fake clock starts at the clock's epoch and moves only by the sleeps below.
    Clock::time_point now{};
    // Every pause in order, so tests can tell cycle pauses of 100 ms from freeze polls of 50 ms.
    std::vector<Clock::duration> sleeps;
    std::function<void(Clock::duration)> on_sleep;

    // The default deadline matches ObserverTiming's own default of 60 s. Both lambdas capture
    // this, so the FakeTime must outlive the observer call.
    ObserverTiming timing(Clock::duration freeze_deadline = 60s) {
        ObserverTiming t;
        t.freeze_deadline = freeze_deadline;
        t.now = [this] { return now; };
        t.sleep = [this](Clock::duration d) {
            sleeps.push_back(d);
            // Time moves before on_sleep runs, so a hook that cancels sees the pause as already
            // spent.
            now += d;
            if (on_sleep) on_sleep(d);
        };
        return t;
    }
};

// Runs the observer; the first pause between cycles cancels it, so a cycle that finds nothing
// ends as `Stopped` after exactly one cycle.
Result<RuntimeOutcome> observe_one_cycle(const AdapterState& state, std::uint64_t baseline) {
    std::atomic<bool> cancelled{false};
    FakeTime time;
    // Only a 100 ms pause is the pause between cycles. The 50 ms freeze polls pass through, so a
    // hit still waits out its freeze within the one cycle.
    time.on_sleep = [&](Clock::duration d) {
        if (d == 100ms) cancelled = true;
    };
    return wait_for_services_runtime_outcome(state, baseline, cancelled, time.timing());
}

// -- answers used across the tests

const Json kOldMainEvent = {{"executor", "coordinator_main"}, {"task", "main-1"}, {"terminal_state", "completed"}};
// A node's completed event. It is never a terminal event of the run, and it is not a failure of
// compile-1.
const Json kNodeEvent = {{"executor", "node"}, {"task", "lint-1"}, {"terminal_state", "completed"}};
// A failed event of compile-1 with every optional member set, so a TaskFailed record copied from
// it shows where each member goes, for example node "node-b" and exit_status 3.
const Json kFailureEvent = {{"executor", "node"},        {"task", "compile-1"},        {"terminal_state", "failed"},
                            {"status_code", 3},          {"node", "node-b"},           {"stdout_tail", "linking"},
                            {"stderr_tail", "ld: boom"}, {"stdout_bytes", 7},          {"stderr_bytes", 8},
                            {"stderr_truncated", true},  {"artifact_path", "/vfs/c.o"}};
// A failed coordinator main event with status_code 2. Once it lies past the seen count, it ends a
// cycle as Finished before anything else is asked.
const Json kMainEvent = {{"executor", "coordinator_main"}, {"task", "main-1"},       {"terminal_state", "failed"},
                         {"status_code", 2},               {"node", "node-a"},       {"stdout_tail", "done"},
                         {"stderr_tail", "exit 2"},        {"stdout_bytes", 4},      {"stderr_bytes", 6},
                         {"stdout_truncated", true},       {"artifact_path", "/vfs/out"}};

Json events_answer(Json events) { return {{"type", "task_events"}, {"events", std::move(events)}}; }

// attempt_id is the task name plus "@1" unless attempt is false. A current failed snapshot without
// it is not taken as a failure.
Json snapshot(std::string task, std::string state, bool current = true, bool attempt = true) {
    Json value = {{"task", task}, {"task_definition", "compile"}, {"state", state}, {"current", current}};
    if (attempt) value["attempt_id"] = task + "@1";
    return value;
}

// One running compile-1 and nothing failed, so a cycle goes on to the breakpoint inspection.
const Json kQuietSnapshots = {{"snapshots", Json::array({snapshot("compile-1", "running")})}};
// lint-1 failed but is not current, so it is skipped. The current failed compile-1 snapshot, after
// the running one, makes compile-1 the failed task.
const Json kFailedSnapshots = {
    {"snapshots", Json::array({snapshot("lint-1", "failed_awaiting_action", false), snapshot("compile-1", "running"),
                               snapshot("compile-1", "failed_awaiting_action")})}};
// The observer takes the entry whose "process" is kProcess, at index 1, as the record's
// process_status and keeps the whole answer as process_statuses.
const Json kProcesses = {
    {"processes", Json::array({{{"process", "vp-other"}}, {{"process", kProcess}, {"main_task_instance", "main-1"}}})}};
// No hit_epoch member, so no hit.
const Json kNoHit = {{"type", "debug_breakpoints"}, {"probe_symbols", Json::array()}};

Json hit(std::uint64_t epoch) {
    return {{"hit_epoch", epoch}, {"hit_task", "compile-1"}, {"hit_probe_symbol", "brambleknot.probe.compile"}};
}

// Epoch 4 with no frozen or failed flag, which the observer keeps polling. Flags are merged in
// with update. Hit records report node-b, the node of the compile-1 acknowledgement; with only
// {"node": 3} they report "unknown".
Json epoch_status(Json flags) {
    Json status = {{"epoch", 4},
                   {"command", "freeze"},
                   {"expected_tasks", {"main-1", "compile-1"}},
                   {"acknowledgements", Json::array({{{"task", "compile-1"}, {"node", "node-b"}, {"state", "frozen"}},
                                                     {{"task", "main-1"}, {"node", "node-a"}}})}};
    status.update(flags);
    return status;
}

// These are the pauses FakeTime asserts elsewhere: 100 ms between cycles, 50 ms between freeze
// polls, and 60 s before a freeze wait gives up.
TEST(RuntimeObserver, TimingDefaultsToTheDocumentedPauses) {
    const ObserverTiming timing;
    EXPECT_EQ(timing.cycle_pause, 100ms);
    EXPECT_EQ(timing.freeze_deadline, 60s);
    EXPECT_EQ(timing.freeze_poll, 50ms);
}

TEST(RuntimeObserver, TerminalEventsAreTheNewestCoordinatorMainEventPastTheSeenCount) {
    struct Row {
        std::string name;
        Json answer;
        std::uint64_t seen;
        std::string task;  // of the terminal event; empty: Stopped
    };
    const Json a = {{"executor", "coordinator_main"}, {"task", "A"}};
    const Json b = {{"executor", "node"}, {"task", "B"}};
    const Json c = {{"executor", "coordinator_main"}, {"task", "C"}};
    // Events at indexes below seen are skipped. With seen 1 in {A, B, C}, only B and C are
    // examined, and C, the newest main event, wins. With seen 3 the row {B, B, A} has nothing new,
    // while adding C at index 3 ends the run.
    const std::vector<Row> rows = {
        {"the newest of two new main events wins", events_answer({a, b, c}), 1, "C"},
        {"a main event below the seen count is never examined", events_answer({a, b}), 1, ""},
        {"a main event at the last seen index ends nothing", events_answer({b, b, a}), 3, ""},
        {"a fourth event ends the run", events_answer({b, b, a, c}), 3, "C"},
        {"seen zero examines every event", events_answer({a, b}), 0, "A"},
        {"an executor of another type is no main event", events_answer({{{"executor", 1}}, b}), 0, ""},
        {"events that are not an array", {{"events", {{"0", a}}}}, 0, ""},
        {"no events member", Json::object(), 0, ""},
        {"an answer that is no object", Json::array({a}), 0, ""},
    };
    for (const Row& row : rows) {
        // terminal_runtime_outcome works on an answer alone and sends nothing. A malformed answer
        // gives Stopped, not an error.
        const RuntimeOutcome outcome = terminal_runtime_outcome("127.0.0.1:9", row.seen, row.answer);
        if (row.task.empty()) {
            EXPECT_EQ(kind_of(outcome), "Stopped") << row.name;
            continue;
        }
        ASSERT_EQ(kind_of(outcome), "Finished") << row.name;
        const RuntimeLaunchRecord& record = std::get<Finished>(outcome).record;
        EXPECT_EQ(record.details["terminal_event"]["task"], row.task) << row.name;
        // The new seen count is the whole length of the events array, for example 4 in the
        // fourth-event row, so a later scan starts past every event read here.
        EXPECT_EQ(record.coordinator_task_events, row.answer["events"].size()) << row.name;
        EXPECT_EQ(record.events, row.answer) << row.name;
    }
}

TEST(RuntimeObserver, TheExitStatusOfATerminalEvent) {
    struct Row {
        Json members;
        std::optional<std::int32_t> exit_status;
    };
    // An integer status_code wins over terminal_state and keeps its low 32 bits as a signed value:
    // 4294967297 gives 1, 4294967295 gives -1, and -4294967296 and 2^63 give 0. A non-integer code
    // such as 2.0 or "3" is ignored, and terminal_state decides instead: failed or cancelled give
    // 1, completed gives 0, and any other or missing state gives no exit status.
    const std::vector<Row> rows = {
        {{{"status_code", 0}, {"terminal_state", "failed"}}, 0},
        {{{"status_code", 7}}, 7},
        {{{"status_code", -1}, {"terminal_state", "completed"}}, -1},
        {{{"status_code", 4294967297LL}}, 1},
        {{{"status_code", 4294967295LL}}, -1},
        {{{"status_code", -4294967296LL}, {"terminal_state", "failed"}}, 0},
        {{{"status_code", 9223372036854775808ULL}, {"terminal_state", "completed"}}, 0},
        {{{"status_code", 2.0}, {"terminal_state", "cancelled"}}, 1},
        {{{"status_code", "3"}, {"terminal_state", "failed"}}, 1},
        {{{"terminal_state", "cancelled"}}, 1},
        {{{"terminal_state", "failed"}}, 1},
        {{{"terminal_state", "completed"}}, 0},
        {{{"terminal_state", "running"}}, std::nullopt},
        {{{"terminal_state", 0}}, std::nullopt},
        {Json::object(), std::nullopt},
    };
    for (const Row& row : rows) {
        // Every row's event is a coordinator main event at index 0 with seen 0, so each row ends
        // Finished and only the exit status varies.
        Json event = {{"executor", "coordinator_main"}};
        event.update(row.members);
        const RuntimeOutcome outcome = terminal_runtime_outcome("e", 0, events_answer({event}));
        ASSERT_EQ(kind_of(outcome), "Finished") << row.members;
        EXPECT_EQ(std::get<Finished>(outcome).record.exit_status, row.exit_status) << row.members;
    }
}

TEST(RuntimeObserver, AFinishedRunCarriesTheTerminalEventInItsRecord) {
    // With the state's seen count of 1, the old main event at index 0 is skipped. kMainEvent, at
    // index 2, is the newest main event and supplies the node, tails, byte counts and exit status
    // 2.
    const Json task_events = events_answer({kOldMainEvent, kNodeEvent, kMainEvent});
    Standin standin = scripted({{"list_task_events", answer(task_events)}});
    ASSERT_TRUE(standin.ok()) << standin.error();
    const auto outcome = observe_one_cycle(state_at(standin), 0);
    ASSERT_TRUE(outcome) << outcome.error().one_line();
    ASSERT_EQ(kind_of(*outcome), "Finished");
    EXPECT_EQ(record_json(*record_of(*outcome)), Json({{"coordinator_endpoint", standin.address()},
                                                       {"node", "node-a"},
                                                       {"details", {{"terminal_event", kMainEvent}}},
                                                       {"events", task_events},
                                                       {"stdout_tail", "done"},
                                                       {"stderr_tail", "exit 2"},
                                                       {"artifact_path", "/vfs/out"},
                                                       {"stopped_task", nullptr},
                                                       {"hit_probe_symbol", nullptr},
                                                       {"debug_epoch", nullptr},
                                                       {"exit_status", 2},
                                                       {"stdout_bytes", 4},
                                                       {"stderr_bytes", 6},
                                                       {"coordinator_task_events", 3},
                                                       {"task_launched", true},
                                                       {"stdout_truncated", true},
                                                       {"stderr_truncated", false},
                                                       {"fully_frozen", false}}));
    // A terminal event ends the cycle after its first request, before snapshots or breakpoints are
    // asked for.
    EXPECT_EQ(operations_of(standin), std::vector<std::string>{"list_task_events"});
    // The request carries the state's tenant, project, user and process. Compact text turns the
    // whole payload into one comparison.
    EXPECT_EQ(to_compact(payloads_of(standin, "list_task_events").at(0)),
              R"({"actor_user":"ada","process":"vp-0123456789ab","project":"orchard","tenant":"acme","type":"list_task_events"})");

    // Without its optional members a terminal event names the coordinator main's node.
    const RuntimeOutcome bare =
        terminal_runtime_outcome("e", 0, events_answer({{{"executor", "coordinator_main"}, {"node", 5}}}));
    EXPECT_EQ(record_json(std::get<Finished>(bare).record),
              Json({{"coordinator_endpoint", "e"},
                    {"node", "coordinator-main"},
                    {"details", {{"terminal_event", {{"executor", "coordinator_main"}, {"node", 5}}}}},
                    {"events", events_answer({{{"executor", "coordinator_main"}, {"node", 5}}})},
                    {"stdout_tail", ""},
                    {"stderr_tail", ""},
                    {"artifact_path", nullptr},
                    {"stopped_task", nullptr},
                    {"hit_probe_symbol", nullptr},
                    {"debug_epoch", nullptr},
                    {"exit_status", nullptr},
                    {"stdout_bytes", 0},
                    {"stderr_bytes", 0},
                    {"coordinator_task_events", 1},
                    {"task_launched", true},
                    {"stdout_truncated", false},
                    {"stderr_truncated", false},
                    {"fully_frozen", false}}));
}

TEST(RuntimeObserver, AFailedTaskCarriesItsFailureEventAndTheProcessAnswers) {
    struct Row {
        std::string name;
        Json events;
        Json expected;         // the members that differ from the failure event's record
        bool looks_again;      // the first answer lacks the failure event: the events are asked again
        Json newer = nullptr;  // that second list_task_events answer, when it differs from the first
    };
    // A completed event, not a failed one: it names compile-1 but is never taken as the failure
    // event.
    const Json other_failure = {{"executor", "node"}, {"task", "compile-1"}, {"terminal_state", "completed"}};
    const Json found = {{"node", "node-b"}, {"exit_status", 3}, {"stdout_tail", "linking"}, {"stderr_tail", "ld: boom"},
                        {"stdout_bytes", 7}, {"stderr_bytes", 8}, {"stderr_truncated", true},
                        {"artifact_path", "/vfs/c.o"}};
    // coordinator_task_events is the length of whichever events answer the record took: 2 for the
    // first answer, 3 for the newer one.
    Json found_in_first = found;
    found_in_first["coordinator_task_events"] = 2;
    Json found_in_newer = found;
    found_in_newer["coordinator_task_events"] = 3;
    // The newest failed event of the task is taken even when a completed event of the same task
    // comes after it. Without any failure event, the record gets node "unknown", exit status 1 and
    // a fixed stderr text, and non-array events leave the count at the state's 1.
    const std::vector<Row> rows = {
        // The task failed between the cycle's look at the events and at the snapshots: its event
        // is in the newer answer, which the record takes.
        {"a failure event that came after the cycle's events", events_answer({kOldMainEvent, other_failure}),
         found_in_newer, true, events_answer({kOldMainEvent, other_failure, kFailureEvent})},
        {"the newest failed event of the task", events_answer({kFailureEvent, other_failure}), found_in_first, false},
        {"no failure event", events_answer({kOldMainEvent, other_failure}),
         {{"node", "unknown"}, {"exit_status", 1}, {"stdout_tail", ""},
          {"stderr_tail", "task failed awaiting operator action"}, {"stdout_bytes", 0}, {"stderr_bytes", 0},
          {"stderr_truncated", false}, {"artifact_path", nullptr}, {"coordinator_task_events", 2}},
         true},
        {"events that are not an array keep the seen count", {{"events", "none"}},
         {{"node", "unknown"}, {"exit_status", 1}, {"stdout_tail", ""},
          {"stderr_tail", "task failed awaiting operator action"}, {"stdout_bytes", 0}, {"stderr_bytes", 0},
          {"stderr_truncated", false}, {"artifact_path", nullptr}, {"coordinator_task_events", 1}},
         true},
    };
    for (const Row& row : rows) {
        // With no newer answer, both list_task_events replies are the same, and that answer is the
        // one the record keeps.
        const Json& used = row.newer.is_null() ? row.events : row.newer;
        // A list of answers is served one per request, in turn. The second list_task_events reply
        // is only asked for when the first lacks the failure event.
        Standin standin = scripted({{"list_task_events", {answer(row.events), answer(used)}},
                                    {"list_task_snapshots", answer(kFailedSnapshots)},
                                    {"list_processes", answer(kProcesses)}});
        ASSERT_TRUE(standin.ok()) << standin.error();
        const auto outcome = observe_one_cycle(state_at(standin), 0);
        ASSERT_TRUE(outcome) << row.name << ": " << outcome.error().one_line();
        ASSERT_EQ(kind_of(*outcome), "TaskFailed") << row.name;
        // The details hold the failed task's name, the matching process entry, the whole processes
        // answer and the snapshots that showed the failure.
        Json expected = {{"coordinator_endpoint", standin.address()},
                         {"details",
                          {{"failed_awaiting_action", "compile-1"},
                           {"process_status", kProcesses["processes"][1]},
                           {"process_statuses", kProcesses},
                           {"task_snapshots", kFailedSnapshots}}},
                         {"events", used},
                         {"stopped_task", "compile-1"},
                         {"hit_probe_symbol", nullptr},
                         {"debug_epoch", nullptr},
                         {"task_launched", true},
                         {"stdout_truncated", false},
                         {"fully_frozen", false}};
        expected.update(row.expected);
        EXPECT_EQ(record_json(*record_of(*outcome)), expected) << row.name;
        std::vector<std::string> operations = {"list_task_events", "list_task_snapshots", "list_processes"};
        // The second look at the events comes after the snapshots and before list_processes.
        if (row.looks_again) operations.insert(operations.begin() + 2, "list_task_events");
        EXPECT_EQ(operations_of(standin), operations) << row.name;
    }
}

TEST(RuntimeObserver, AStatusCodeOfAFailedTaskFallsBackToOne) {
    struct Row {
        Json status_code;
        std::int32_t exit_status;
    };
    // An int64 code keeps its low 32 bits, so 4294967298 gives 2. A fraction, a string or a value
    // past int64, such as 2^63, falls back to 1.
    const std::vector<Row> rows = {{0, 0},   {-3, -3},  {4294967298LL, 2},
                                   {2.5, 1}, {"2", 1}, {9223372036854775808ULL, 1}};
    // One observer per row, each taking the next list_task_events answer.
    Json events = Json::array();
    for (const Row& row : rows) {
        Json failure = kFailureEvent;
        failure["status_code"] = row.status_code;
        // The failure-event search is not bound by the seen count: each failure sits at index 0
        // while the state's seen count is 1, yet the record still takes its code.
        events.push_back(answer(events_answer({failure})));
    }
    // list_processes answers an empty object, which has no matching entry, so process_status is
    // null.
    Standin standin = scripted({{"list_task_events", events},
                                {"list_task_snapshots", answer(kFailedSnapshots)},
                                {"list_processes", answer(Json::object())}});
    ASSERT_TRUE(standin.ok()) << standin.error();
    for (const Row& row : rows) {
        const auto outcome = observe_one_cycle(state_at(standin), 0);
        ASSERT_TRUE(outcome && kind_of(*outcome) == "TaskFailed") << row.status_code;
        EXPECT_EQ(record_of(*outcome)->exit_status, row.exit_status) << row.status_code;
        EXPECT_TRUE(record_of(*outcome)->details["process_status"].is_null());
    }
}

TEST(RuntimeObserver, ABreakpointHitWaitsForTheFreezeAndRecordsTheEpoch) {
    struct Row {
        std::string name;
        Json breakpoints;
        std::vector<Json> statuses;  // inspect_debug_epoch answers in turn
        Json expected;               // the members that differ between rows
    };
    const Json unfrozen = epoch_status(Json::object());
    const Json full = epoch_status({{"fully_frozen", true}});
    // partially_frozen ends the wait at the first poll with fully_frozen false. Its only
    // acknowledgement has a non-string node, so the record's node is "unknown".
    const Json partial = epoch_status({{"partially_frozen", true}, {"acknowledgements", {{{"node", 3}}}}});
    // hit_task 9 is not a string and no symbol is given, so stopped_task and hit_probe_symbol are
    // null, while the node still comes from the acknowledgements.
    const Json bare_hit = {{"hit_epoch", 4}, {"hit_task", 9}};
    const std::vector<Row> rows = {
        {"a fully frozen epoch after two polls", hit(4), {unfrozen, unfrozen, full},
         {{"node", "node-b"}, {"stopped_task", "compile-1"}, {"hit_probe_symbol", "brambleknot.probe.compile"},
          {"fully_frozen", true}}},
        {"a partially frozen epoch at the first poll", hit(4), {partial},
         {{"node", "unknown"}, {"stopped_task", "compile-1"}, {"hit_probe_symbol", "brambleknot.probe.compile"},
          {"fully_frozen", false}}},
        {"a hit without its task and symbol texts", bare_hit, {full},
         {{"node", "node-b"}, {"stopped_task", nullptr}, {"hit_probe_symbol", nullptr}, {"fully_frozen", true}}},
    };
    // The "fresh" member tells apart the snapshots answer read after the freeze; the record's
    // details must hold this one, not the cycle's first.
    const Json snapshots = {{"snapshots", Json::array({snapshot("compile-1", "running")})}, {"fresh", true}};
    for (const Row& row : rows) {
        Json statuses = Json::array();
        for (const Json& status : row.statuses) statuses.push_back(answer(status));
        Standin standin = scripted({{"list_task_events", answer(events_answer({kOldMainEvent, kNodeEvent}))},
                                    {"list_task_snapshots", {answer(kQuietSnapshots), answer(snapshots)}},
                                    {"inspect_debug_breakpoints", answer(row.breakpoints)},
                                    {"inspect_debug_epoch", statuses},
                                    {"list_processes", answer(kProcesses)}});
        ASSERT_TRUE(standin.ok()) << standin.error();
        FakeTime time;
        std::atomic<bool> cancelled{false};
        // Baseline 3 below hit epoch 4 makes the first cycle's hit a new one.
        const auto outcome = wait_for_services_runtime_outcome(state_at(standin), 3, cancelled, time.timing());
        ASSERT_TRUE(outcome) << row.name << ": " << outcome.error().one_line();
        ASSERT_EQ(kind_of(*outcome), "BreakpointHit") << row.name;
        // The hit record keeps an empty events list and the state's seen count of 1, not the two
        // events this cycle read. Its details add the breakpoint answer and the last epoch status.
        Json expected = {{"coordinator_endpoint", standin.address()},
                         {"details",
                          {{"breakpoint", row.breakpoints},
                           {"debug_epoch", row.statuses.back()},
                           {"process_status", kProcesses["processes"][1]},
                           {"process_statuses", kProcesses},
                           {"task_snapshots", snapshots}}},
                         {"events", {{"events", Json::array()}}},
                         {"stdout_tail", ""},
                         {"stderr_tail", ""},
                         {"artifact_path", nullptr},
                         {"debug_epoch", 4},
                         {"exit_status", nullptr},
                         {"stdout_bytes", 0},
                         {"stderr_bytes", 0},
                         {"coordinator_task_events", 1},
                         {"task_launched", true},
                         {"stdout_truncated", false},
                         {"stderr_truncated", false}};
        expected.update(row.expected);
        EXPECT_EQ(record_json(*record_of(*outcome)), expected) << row.name;

        std::vector<std::string> operations = {"list_task_events", "list_task_snapshots", "inspect_debug_breakpoints"};
        operations.insert(operations.end(), row.statuses.size(), "inspect_debug_epoch");
        // After the polls, the snapshots are read again and then the process status is fetched, in
        // that order.
        operations.insert(operations.end(), {"list_task_snapshots", "list_processes"});
        EXPECT_EQ(operations_of(standin), operations) << row.name;
        // No pause follows the last poll and no cycle pause happens, so three polls give two 50 ms
        // sleeps and one poll gives none.
        EXPECT_EQ(time.sleeps, std::vector<Clock::duration>(row.statuses.size() - 1, 50ms)) << row.name;
        // Each poll asks about the hit epoch 4 with the same user and process fields.
        for (const Json& payload : payloads_of(standin, "inspect_debug_epoch")) {
            EXPECT_EQ(to_compact(payload),
                      R"({"actor_user":"ada","epoch":4,"process":"vp-0123456789ab","project":"orchard","tenant":"acme","type":"inspect_debug_epoch"})");
        }
    }
}

// One cycle asks in a fixed order and takes the first outcome: terminal event, failed task, hit.
TEST(RuntimeObserver, OneCycleTakesTheFirstOutcomeInOrder) {
    struct Row {
        std::string name;
        Json events;
        Json snapshots;
        Json breakpoints;
        std::string kind;
        std::vector<std::string> operations;
    };
    // quiet is a cycle that found nothing; hit_operations is a hit that froze at the first poll.
    const std::vector<std::string> quiet = {"list_task_events", "list_task_snapshots", "inspect_debug_breakpoints"};
    const std::vector<std::string> hit_operations = {"list_task_events",    "list_task_snapshots",
                                                     "inspect_debug_breakpoints", "inspect_debug_epoch",
                                                     "list_task_snapshots", "list_processes"};
    const Json old_only = events_answer({kOldMainEvent, kNodeEvent});
    const Json with_main = events_answer({kOldMainEvent, kFailureEvent, kMainEvent});
    // The first current failed snapshot, compile-1, has no attempt_id. The search stops there
    // without a failure and never reaches lint-1, so the hit decides.
    const Json without_attempt = {
        {"snapshots", {snapshot("compile-1", "failed_awaiting_action", true, false),
                       snapshot("lint-1", "failed_awaiting_action")}}};
    const Json not_current = {{"snapshots", {snapshot("compile-1", "failed_awaiting_action", false)}}};
    // With seen 1, with_main brings kMainEvent as new, so Finished comes after one request even
    // though a failure and a hit are also present, while old_only has nothing past index 0. A hit
    // epoch must be an unsigned integer above the baseline 3, so 3 itself and the string "4" are
    // no hit.
    const std::vector<Row> rows = {
        {"a terminal event wins over a failed task and a hit", with_main, kFailedSnapshots, hit(4), "Finished",
         {"list_task_events"}},
        // Without the task's failure event, the events are looked at once more for it.
        {"a failed task wins over a hit", old_only, kFailedSnapshots, hit(4), "TaskFailed",
         {"list_task_events", "list_task_snapshots", "list_task_events", "list_processes"}},
        {"a hit alone", old_only, kQuietSnapshots, hit(4), "BreakpointHit", hit_operations},
        {"a first failed snapshot without an attempt hides later ones", old_only, without_attempt, hit(4),
         "BreakpointHit", hit_operations},
        {"a failed snapshot that is not current is ignored", old_only, not_current, kNoHit, "Stopped", quiet},
        {"a hit epoch equal to the baseline is no hit", old_only, kQuietSnapshots, hit(3), "Stopped", quiet},
        {"a hit epoch that is not an unsigned integer is no hit", old_only, kQuietSnapshots,
         {{"hit_epoch", "4"}}, "Stopped", quiet},
        {"snapshots that are not an array", old_only, {{"snapshots", {{"a", 1}}}}, kNoHit, "Stopped", quiet},
    };
    for (const Row& row : rows) {
        Standin standin = scripted({{"list_task_events", answer(row.events)},
                                    {"list_task_snapshots", answer(row.snapshots)},
                                    {"inspect_debug_breakpoints", answer(row.breakpoints)},
                                    {"inspect_debug_epoch", answer(epoch_status({{"fully_frozen", true}}))},
                                    {"list_processes", answer(kProcesses)}});
        ASSERT_TRUE(standin.ok()) << standin.error();
        const auto outcome = observe_one_cycle(state_at(standin), 3);
        ASSERT_TRUE(outcome) << row.name << ": " << outcome.error().one_line();
        EXPECT_EQ(kind_of(*outcome), row.kind) << row.name;
        EXPECT_EQ(operations_of(standin), row.operations) << row.name;
    }
}

TEST(RuntimeObserver, ACancelledObserverSendsNothingMore) {
    Standin standin = scripted({{"list_task_events", answer(events_answer(Json::array()))},
                                {"list_task_snapshots", answer(kQuietSnapshots)},
                                {"inspect_debug_breakpoints", answer(kNoHit)}});
    ASSERT_TRUE(standin.ok()) << standin.error();
    const AdapterState state = state_at(standin);

    // Cancelled before it starts: no request at all.
    std::atomic<bool> cancelled{true};
    FakeTime before;
    // The flag is checked before the first cycle, so a raised flag gives Stopped with no request
    // and no pause.
    const auto stopped = wait_for_services_runtime_outcome(state, 0, cancelled, before.timing());
    ASSERT_TRUE(stopped);
    EXPECT_EQ(kind_of(*stopped), "Stopped");
    EXPECT_TRUE(standin.records().empty());
    EXPECT_TRUE(before.sleeps.empty());

    // Cancelled during the third pause: three whole cycles, then nothing.
    cancelled = false;
    FakeTime during;
    // The third pause raises the flag. It is read after that pause, before a fourth cycle would
    // begin.
    during.on_sleep = [&](Clock::duration) {
        if (during.sleeps.size() == 3) cancelled = true;
    };
    const auto outcome = wait_for_services_runtime_outcome(state, 0, cancelled, during.timing());
    ASSERT_TRUE(outcome);
    EXPECT_EQ(kind_of(*outcome), "Stopped");
    EXPECT_EQ(during.sleeps, std::vector<Clock::duration>(3, 100ms));
    std::vector<std::string> expected;
    for (int cycle = 0; cycle < 3; ++cycle) {
        expected.insert(expected.end(), {"list_task_events", "list_task_snapshots", "inspect_debug_breakpoints"});
    }
    EXPECT_EQ(operations_of(standin), expected);
}

TEST(RuntimeObserver, ACycleUnderWayFinishesAfterTheFlagIsSet) {
    Standin standin = scripted(
        {{"list_task_events", answer(events_answer(Json::array()))},
         {"list_task_snapshots", answer(kQuietSnapshots)},
         {"inspect_debug_breakpoints", {answer(kNoHit), answer(hit(4))}},
         {"inspect_debug_epoch", {answer(epoch_status(Json::object())), answer(epoch_status({{"fully_frozen", true}}))}},
         {"list_processes", answer(kProcesses)}});
    ASSERT_TRUE(standin.ok()) << standin.error();
    std::atomic<bool> cancelled{false};
    FakeTime time;
    // The flag goes up in the middle of the second cycle's freeze wait.
    time.on_sleep = [&](Clock::duration d) {
        if (d == 50ms) cancelled = true;
    };
    // The first cycle finds no hit and pauses 100 ms. The second finds hit 4 and polls an unfrozen
    // epoch; the 50 ms poll pause raises the flag, yet the wait goes on to the frozen answer and
    // the hit is reported.
    const auto outcome = wait_for_services_runtime_outcome(state_at(standin), 0, cancelled, time.timing());
    ASSERT_TRUE(outcome) << outcome.error().one_line();
    EXPECT_EQ(kind_of(*outcome), "BreakpointHit");
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(time.sleeps, (std::vector<Clock::duration>{100ms, 50ms}));
    // The cycle ran to its end: the process status, its last request, was still asked for.
    EXPECT_EQ(operations_of(standin).back(), "list_processes");
}

TEST(RuntimeObserver, AFreezeThatFailsEndsTheObserverAndNamesTheEpochToResume) {
    struct Row {
        std::string name;
        Json statuses;
        Json resume;  // the resume_debug_epoch step
        std::string error;
        std::size_t polls;
    };
    const Json unfrozen = answer(epoch_status(Json::object()));
    const Json failed =
        answer(epoch_status({{"failed", true}, {"failure_messages", {"node-b: disk full", 3, "node-c: gone"}}}));
    const Json resumed = answer({{"epoch", 4}, {"command", "resume"}});
    const std::string timeout = "debug epoch 4 did not reach fully_frozen within 60 seconds";
    // Failure messages that are not strings, such as 3, are skipped and the rest are joined with
    // "; ", so an empty list leaves the text ending in ": ". An answer that is failed but also
    // fully_resumed is an epoch already over, so the observer goes on and ends Stopped at the
    // first cycle pause.
    const std::vector<Row> rows = {
        {"a failed participant", {unfrozen, failed}, resumed,
         "debug epoch 4 participant failed: node-b: disk full; node-c: gone", 2},
        {"a failed participant without messages", answer(epoch_status({{"failed", true}})), resumed,
         "debug epoch 4 participant failed: ", 1},
        {"a failed answer that is also resumed is no failure of a new hit",
         answer(epoch_status({{"failed", true}, {"fully_resumed", true}})), resumed, "", 1},
        {"no freeze before the deadline", unfrozen, resumed, timeout, 7},
        {"an inspection error", {{"error", "coordinator is draining"}}, resumed, "coordinator is draining", 1},
    };
    for (const Row& row : rows) {
        Standin standin = scripted({{"list_task_events", answer(events_answer(Json::array()))},
                                    {"list_task_snapshots", answer(kQuietSnapshots)},
                                    {"inspect_debug_breakpoints", {answer(hit(4)), answer(kNoHit)}},
                                    {"inspect_debug_epoch", row.statuses},
                                    {"resume_debug_epoch", row.resume}});
        ASSERT_TRUE(standin.ok()) << standin.error();
        std::atomic<bool> cancelled{false};
        FakeTime time;
        // The first cycle pause cancels. Only the already-resumed row, which carries on past its
        // hit, reaches that pause.
        time.on_sleep = [&](Clock::duration d) {
            if (d == 100ms) cancelled = true;
        };
        // With a 300 ms deadline and 50 ms polls, the timeout row polls at 0, 50, up to 300 ms of
        // fake time, seven polls in all.
        const auto outcome = wait_for_services_runtime_outcome(state_at(standin), 0, cancelled, time.timing(300ms));
        if (row.error.empty()) {
            ASSERT_TRUE(outcome) << row.name;
            EXPECT_EQ(kind_of(*outcome), "Stopped") << row.name;
            EXPECT_TRUE(payloads_of(standin, "resume_debug_epoch").empty()) << row.name;
            continue;
        }
        ASSERT_FALSE(outcome) << row.name;
        EXPECT_EQ(outcome.error().one_line(), row.error) << row.name;
        EXPECT_EQ(payloads_of(standin, "inspect_debug_epoch").size(), row.polls) << row.name;
        // A failure ends the observer at once, so the only pauses are the freeze polls before it.
        EXPECT_EQ(time.sleeps, std::vector<Clock::duration>(row.polls - 1, 50ms)) << row.name;
        // The hit epoch is left frozen for the failure's reporter to resume once it is out: the
        // observer itself sends no resume, so the report never waits for one.
        EXPECT_EQ(outcome.error().frozen_epoch, std::optional<std::uint64_t>(4)) << row.name;
        EXPECT_TRUE(payloads_of(standin, "resume_debug_epoch").empty()) << row.name;
    }
}

// The coordinator names only its newest hit: an earlier one between the baseline and it that is
// still frozen is resumed before the newest is reported, unless the observer was cancelled
// meanwhile (a pause may be freezing one of those epochs).
TEST(RuntimeObserver, AnEarlierHitStillFrozenIsResumedBeforeTheNewestIsReported) {
    for (const bool cancelled_during_the_wait : {false, true}) {
        SCOPED_TRACE(cancelled_during_the_wait ? "cancelled" : "running");
        const Json frozen = answer(epoch_status({{"fully_frozen", true}}));
        Json statuses = Json::array();
        // In the cancelled case an unfrozen poll comes first, and the pause it causes raises the
        // flag before the freeze is seen.
        if (cancelled_during_the_wait) statuses.push_back(answer(epoch_status(Json::object())));
        // The newest hit (6) freezes; then epochs 4 (forgotten) and 5 (frozen) are looked at.
        statuses.push_back(frozen);
        // The coordinator no longer knows epoch 4. This error counts as nothing to resume, not as
        // a failure of the observer.
        statuses.push_back({{"error", "debug epoch 4 is not active for vp-0123456789ab"}});
        statuses.push_back(frozen);
        Standin standin = scripted({{"list_task_events", answer(events_answer(Json::array()))},
                                    {"list_task_snapshots", answer(kQuietSnapshots)},
                                    {"list_processes", answer(kProcesses)},
                                    {"inspect_debug_breakpoints", answer(hit(6))},
                                    {"inspect_debug_epoch", statuses},
                                    {"resume_debug_epoch", answer({{"epoch", 5}, {"command", "resume"}})}});
        ASSERT_TRUE(standin.ok()) << standin.error();
        std::atomic<bool> cancelled{false};
        FakeTime time;
        // In the running case the newest hit freezes at the first poll, so no pause happens and
        // the flag stays down.
        time.on_sleep = [&](Clock::duration) { cancelled = cancelled_during_the_wait; };
        const auto outcome = wait_for_services_runtime_outcome(state_at(standin), 3, cancelled, time.timing());
        ASSERT_TRUE(outcome) << outcome.error().one_line();
        EXPECT_EQ(kind_of(*outcome), "BreakpointHit");
        std::vector<Json> inspected;
        for (const Json& payload : payloads_of(standin, "inspect_debug_epoch")) inspected.push_back(payload["epoch"]);
        std::vector<Json> resumed;
        for (const Json& payload : payloads_of(standin, "resume_debug_epoch")) resumed.push_back(payload["epoch"]);
        if (cancelled_during_the_wait) {
            // Cancelled: epoch 6 is polled twice and the earlier epochs are left untouched.
            EXPECT_EQ(inspected, (std::vector<Json>{6, 6}));
            EXPECT_TRUE(resumed.empty());
        } else {
            // Running: after 6 freezes, 4 and 5 are inspected in rising order, and only the frozen
            // 5 is resumed.
            EXPECT_EQ(inspected, (std::vector<Json>{6, 4, 5}));
            EXPECT_EQ(resumed, (std::vector<Json>{5}));
        }
    }
}

// With the session's record, the newest hit is reported before anything below it is looked at:
// the hit names where the look starts, and `resume_earlier_hits` then resumes what is frozen there.
TEST(RuntimeObserver, WithARecordTheEarlierHitsAreLookedAtAfterTheHitIsReported) {
    const Json frozen = answer(epoch_status({{"fully_frozen", true}}));
    Standin standin = scripted({{"list_task_events", answer(events_answer(Json::array()))},
                                {"list_task_snapshots", answer(kQuietSnapshots)},
                                {"list_processes", answer(kProcesses)},
                                {"inspect_debug_breakpoints", answer(hit(6))},
                                {"inspect_debug_epoch",
                                 Json::array({frozen,
                                              {{"error", "debug epoch 4 is not active for vp-0123456789ab"}},
                                              frozen})},
                                {"resume_debug_epoch", answer({{"epoch", 5}, {"command", "resume"}})}});
    ASSERT_TRUE(standin.ok()) << standin.error();
    std::atomic<bool> cancelled{false};
    FakeTime time;
    HeldEpochs held;
    const AdapterState state = state_at(standin);
    // With a HeldEpochs record, the observer inspects epoch 6 only, reports it, and leaves the
    // earlier epochs to resume_earlier_hits.
    const auto outcome = wait_for_services_runtime_outcome(state, 3, cancelled, time.timing(), &held);
    ASSERT_TRUE(outcome) << outcome.error().one_line();
    const auto* found = std::get_if<BreakpointHit>(&*outcome);
    ASSERT_NE(found, nullptr);
    // unscanned_from is the baseline 3, where the look at earlier hits starts.
    EXPECT_EQ(found->unscanned_from, std::optional<std::uint64_t>(3));
    EXPECT_EQ(payloads_of(standin, "inspect_debug_epoch").size(), 1U);
    // The reported hit is held in the Working role.
    EXPECT_EQ(held.role(6), HeldEpochs::Role::Working);

    // Epochs between 3 and 6 are looked at here: 4 is forgotten, and 5 is frozen and gets resumed.
    resume_earlier_hits(state, &held, 3, 6, false);
    std::vector<Json> inspected;
    for (const Json& payload : payloads_of(standin, "inspect_debug_epoch")) inspected.push_back(payload["epoch"]);
    EXPECT_EQ(inspected, (std::vector<Json>{6, 4, 5}));
    std::vector<Json> resumed;
    for (const Json& payload : payloads_of(standin, "resume_debug_epoch")) resumed.push_back(payload["epoch"]);
    EXPECT_EQ(resumed, (std::vector<Json>{5}));
    // Resuming 5 does not add it to the held epochs; only 6 stays held.
    EXPECT_EQ(held.epochs(), std::vector<std::uint64_t>{6});
}

// Once the session is over (its record closed), a hit an observer reads is nobody's to show:
// the observer resumes it at once and stops.
TEST(RuntimeObserver, AHitReadAfterTheSessionEndedIsResumedThere) {
    Standin standin = scripted({{"list_task_events", answer(events_answer(Json::array()))},
                                {"list_task_snapshots", answer(kQuietSnapshots)},
                                {"inspect_debug_breakpoints", answer(hit(6))},
                                {"resume_debug_epoch", answer({{"epoch", 6}, {"command", "resume"}})}});
    ASSERT_TRUE(standin.ok()) << standin.error();
    std::atomic<bool> cancelled{false};
    FakeTime time;
    HeldEpochs held;
    // A closed record marks the session as over before the observer starts.
    held.close();
    const auto outcome = wait_for_services_runtime_outcome(state_at(standin), 3, cancelled, time.timing(), &held);
    ASSERT_TRUE(outcome) << outcome.error().one_line();
    EXPECT_EQ(kind_of(*outcome), "Stopped");
    const std::vector<Json> resumed = payloads_of(standin, "resume_debug_epoch");
    ASSERT_EQ(resumed.size(), 1U);
    EXPECT_EQ(resumed[0]["epoch"], 6);
    // The hit is resumed without any epoch inspection, and nothing is left held.
    EXPECT_TRUE(payloads_of(standin, "inspect_debug_epoch").empty());
    EXPECT_TRUE(held.empty());
}

TEST(RuntimeObserver, AnAlreadyResumedHitEpochBecomesTheBaseline) {
    struct Row {
        std::string name;
        Json old_epoch;  // the inspect_debug_epoch step for the old hit
    };
    // Both answers make epoch 4 over: a status with fully_resumed, or the coordinator's error that
    // the epoch is not active, which here does not end the observer.
    const std::vector<Row> rows = {
        {"reported resumed", answer(epoch_status({{"fully_resumed", true}, {"command", "resume"}}))},
        {"forgotten after its resume", {{"error", "debug epoch 4 is not active for vp-0123456789ab"}}},
    };
    for (const Row& row : rows) {
        // The breakpoint answers come one per cycle: hit 4, hit 4 again, then hit 5.
        Standin standin = scripted({{"list_task_events", answer(events_answer(Json::array()))},
                                    {"list_task_snapshots", answer(kQuietSnapshots)},
                                    {"inspect_debug_breakpoints", {answer(hit(4)), answer(hit(4)), answer(hit(5))}},
                                    {"inspect_debug_epoch", {row.old_epoch, answer(epoch_status({{"fully_frozen", true}}))}},
                                    {"list_processes", answer(kProcesses)}});
        ASSERT_TRUE(standin.ok()) << standin.error();
        std::atomic<bool> cancelled{false};
        FakeTime time;
        const auto outcome = wait_for_services_runtime_outcome(state_at(standin), 0, cancelled, time.timing());
        ASSERT_TRUE(outcome) << row.name << ": " << outcome.error().one_line();
        ASSERT_EQ(kind_of(*outcome), "BreakpointHit") << row.name;
        EXPECT_EQ(record_of(*outcome)->debug_epoch, 5u) << row.name;
        // Epoch 4 was inspected once; the next cycle took it as the baseline and asked no more.
        const std::vector<Json> inspected = payloads_of(standin, "inspect_debug_epoch");
        ASSERT_EQ(inspected.size(), 2u) << row.name;
        EXPECT_EQ(inspected[0]["epoch"], 4) << row.name;
        EXPECT_EQ(inspected[1]["epoch"], 5) << row.name;
        // Two cycle pauses: one after the first cycle took epoch 4 as the baseline, and one after
        // the second cycle found 4 again, equal to that baseline.
        EXPECT_EQ(time.sleeps, (std::vector<Clock::duration>{100ms, 100ms})) << row.name;
        EXPECT_TRUE(payloads_of(standin, "resume_debug_epoch").empty()) << row.name;
    }
}

TEST(RuntimeObserver, AFailedBreakpointInspectionLooksForATerminalEventOnce) {
    struct Row {
        std::string name;
        Json second_events;  // the list_task_events step of the fallback
        std::string result;  // "Finished" or the error text
    };
    const std::vector<Row> rows = {
        {"a new terminal event", answer(events_answer({kOldMainEvent, kMainEvent})), "Finished"},
        {"no terminal event", answer(events_answer({kOldMainEvent, kNodeEvent})), "breakpoints are sealed"},
        {"a failing fallback", {{"error", "events are sealed"}}, "events are sealed"},
    };
    for (const Row& row : rows) {
        // The first events answer has only the old main event, at index 0, below the seen count of
        // 1. The second answer is the fallback look after the failed inspection.
        Standin standin = scripted({{"list_task_events", {answer(events_answer({kOldMainEvent})), row.second_events}},
                                    {"list_task_snapshots", answer(kQuietSnapshots)},
                                    {"inspect_debug_breakpoints", {{"error", "breakpoints are sealed"}}}});
        ASSERT_TRUE(standin.ok()) << standin.error();
        std::atomic<bool> cancelled{false};
        FakeTime time;
        const auto outcome = wait_for_services_runtime_outcome(state_at(standin), 0, cancelled, time.timing());
        // A new terminal event in the fallback turns the failure into Finished. Otherwise the
        // inspection's error stands, unless the fallback request fails too, in which case its own
        // error is reported.
        EXPECT_EQ(outcome ? kind_of(*outcome) : outcome.error().one_line(), row.result) << row.name;
        EXPECT_EQ(operations_of(standin), (std::vector<std::string>{"list_task_events", "list_task_snapshots",
                                                                    "inspect_debug_breakpoints", "list_task_events"}))
            << row.name;
        // No pause happens before or after the fallback, whatever it finds.
        EXPECT_TRUE(time.sleeps.empty()) << row.name;
    }
}

TEST(RuntimeObserver, RequestErrorsEndTheObserverUnchanged) {
    struct Row {
        std::string name;
        Json operations;
        std::string error;
    };
    const Json events = answer(events_answer(Json::array()));
    // {"error", null} carries no text, so the generic "coordinator returned an error" is reported.
    // A closed connection gets its own text.
    const std::vector<Row> rows = {
        {"task events", {{"list_task_events", {{"error", "no such process"}}}}, "no such process"},
        {"snapshots", {{"list_task_events", events}, {"list_task_snapshots", {{"error", nullptr}}}},
         "coordinator returned an error"},
        {"process status of a failed task",
         {{"list_task_events", events}, {"list_task_snapshots", answer(kFailedSnapshots)},
          {"list_processes", {{"error", "processes are sealed"}}}},
         "processes are sealed"},
        {"snapshots after a hit",
         {{"list_task_events", events}, {"list_task_snapshots", {answer(kQuietSnapshots), {{"error", "late"}}}},
          {"inspect_debug_breakpoints", answer(hit(4))},
          {"inspect_debug_epoch", answer(epoch_status({{"fully_frozen", true}}))},
          {"resume_debug_epoch", answer({{"epoch", 4}, {"command", "resume"}})}},
         "late"},
        {"a closed connection", {{"list_task_events", {{"close", true}}}},
         "coordinator closed the local control session without a response"},
    };
    for (const Row& row : rows) {
        Standin standin = scripted(row.operations);
        ASSERT_TRUE(standin.ok()) << standin.error();
        std::atomic<bool> cancelled{false};
        FakeTime time;
        const auto outcome = wait_for_services_runtime_outcome(state_at(standin), 0, cancelled, time.timing());
        ASSERT_FALSE(outcome) << row.name;
        EXPECT_EQ(outcome.error().one_line(), row.error) << row.name;
        // An error ends the observer at once, with no pause and no further cycle.
        EXPECT_TRUE(time.sleeps.empty()) << row.name;
    }
}

TEST(RuntimeObserver, RequestsTravelWrappedWithASessionSecret) {
    Standin standin = scripted({{"list_task_events", answer(events_answer({kMainEvent}))}});
    ASSERT_TRUE(standin.ok()) << standin.error();
    // seen 0 makes kMainEvent at index 0 new, so the observer sends exactly one request.
    AdapterState state = state_at(standin, 0);
    state.session_secret = "cli-secret-5e9d";
    const auto outcome = observe_one_cycle(state, 0);
    ASSERT_TRUE(outcome && kind_of(*outcome) == "Finished");
    const std::vector<Json> records = standin.records();
    ASSERT_EQ(records.size(), 1u);
    // With a secret set, the request travels inside an "authenticated" wrapper next to the secret.
    // The wrapped request holds the process and type shown here.
    EXPECT_EQ(to_compact(records[0]["wrapper"]),
              R"({"request":{"process":"vp-0123456789ab","type":"list_task_events"},"session_secret":"cli-secret-5e9d","type":"authenticated"})");
}

// On the real clock, at least 100 ms pass between the end of one cycle and the next.
TEST(RuntimeObserver, CyclesArePacedOnTheRealClock) {
    // The first two cycles find no hit and the third reports hit 4, so there are three cycle
    // starts and two gaps to measure.
    Standin standin = scripted({{"list_task_events", answer(events_answer(Json::array()))},
                                {"list_task_snapshots", answer(kQuietSnapshots)},
                                {"inspect_debug_breakpoints", {answer(kNoHit), answer(kNoHit), answer(hit(4))}},
                                {"inspect_debug_epoch", answer(epoch_status({{"fully_frozen", true}}))},
                                {"list_processes", answer(kProcesses)}});
    ASSERT_TRUE(standin.ok()) << standin.error();
    std::atomic<bool> cancelled{false};
    const auto outcome = wait_for_services_runtime_outcome(state_at(standin), 0, cancelled);
    ASSERT_TRUE(outcome && kind_of(*outcome) == "BreakpointHit");
    std::vector<double> cycle_starts;
    std::vector<double> cycle_ends;
    for (const Json& entry : standin.records()) {
        if (entry["operation"] == "list_task_events") cycle_starts.push_back(entry["monotonic"].get<double>());
        if (entry["operation"] == "inspect_debug_breakpoints") cycle_ends.push_back(entry["monotonic"].get<double>());
    }
    ASSERT_EQ(cycle_starts.size(), 3u);
    for (std::size_t i = 1; i < cycle_starts.size(); ++i) EXPECT_GE(cycle_starts[i] - cycle_ends[i - 1], 0.099);
}

}  // namespace
}  // namespace brambleknot::runtime_client
