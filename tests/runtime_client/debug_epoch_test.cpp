/*
 * Tests the client side of coordinator debug epochs against a scripted Standin: parsing create and
 * resume answers, the payloads those calls send with and without a session secret, polling an
 * epoch until it is frozen or resumed, and turning a frozen status into a runtime record. Every
 * test builds its AdapterState through state_at, so the fixed tenant, project, user and process
 * ids show up verbatim in the expected payloads. FakeClock swaps the wait's clock and sleep so
 * polling can be checked without real delays. The last test chains create, wait, record, apply,
 * resume and wait in the order a real session would.
 */
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/records_support.hpp"
#include "runtime_client/runtime_client.hpp"
#include "runtime_client/debug_protocol.hpp"
#include "support/standin.hpp"

namespace brambleknot::runtime_client {

using namespace model;
namespace {

using namespace std::chrono_literals;
using debug_protocol::DebugEpochWaitTiming;
using debug_protocol::parse_debug_epoch_response;
using debug_protocol::wait_for_debug_epoch_state;
using records_testing::load_fixture;
using testing::Standin;
using testing::scripted;
using testing::payloads_of;
using testing::StandinOptions;

// Stored in the state when state_at is asked for a secret; the wrapper checks compare its
// session_secret field against this value.
constexpr std::string_view kSecret = "cli-secret-5e9d";

AdapterState state_at(const Standin& standin, bool with_secret = false) {
    AdapterState state;
    state.runtime_backend = RuntimeBackend::LocalServices;
    state.coordinator_endpoint = standin.address();
    state.tenant = TenantId::create("acme").value();
    state.project = ProjectId::create("orchard").value();
    state.user = UserId::create("ada").value();
    state.virtual_process_id = ProcessId::create("vp-0123456789ab").value();
    state.coordinator_task_events = 3;
    if (with_secret) state.session_secret = std::string(kSecret);
    return state;
}

Json status_json(const DebugEpochStatusRecord& status) {
    return {{"command", status.command},
            {"epoch", status.epoch},
            {"expected_tasks", status.expected_tasks},
            {"acknowledgements", status.acknowledgements},
            {"failure_messages", status.failure_messages},
            {"fully_frozen", status.fully_frozen},
            {"partially_frozen", status.partially_frozen},
            {"fully_resumed", status.fully_resumed},
            {"failed", status.failed}};
}

// A clock that only moves when the wait sleeps; every sleep is noted with the polls sent so far.
struct FakeClock {
    // Starts at the clock's zero time_point and moves forward only inside sleep, so each wait sees
    // exactly the time it asked to sleep.
    DebugEpochWaitTiming::Clock::time_point now{};
    std::vector<std::pair<DebugEpochWaitTiming::Clock::duration, std::size_t>> sleeps;

    // The lambdas capture this and standin by reference, so both the FakeClock and the Standin
    // must outlive the returned timing. poll_interval keeps its default of 100 ms.
    DebugEpochWaitTiming timing(const Standin& standin, std::chrono::milliseconds deadline) {
        DebugEpochWaitTiming t;
        t.deadline = deadline;
        t.now = [this] { return now; };
        // Records the sleep before advancing now, so the poll count it stores is the one at the
        // moment the wait paused.
        t.sleep = [this, &standin](DebugEpochWaitTiming::Clock::duration d) {
            sleeps.emplace_back(d, payloads_of(standin, "inspect_debug_epoch").size());
            now += d;
        };
        return t;
    }
};

TEST(DebugEpochProtocol, WaitsUseASixtySecondDeadlineAndPollEvery100Milliseconds) {
    const DebugEpochWaitTiming timing;
    EXPECT_EQ(timing.deadline, 60s);
    EXPECT_EQ(timing.poll_interval, 100ms);
}

TEST(DebugEpochProtocol, ParsesCreateAndResumeAnswers) {
    struct Row {
        std::string answer;
        std::string expected;  // "command/epoch/affected" or the error text
    };
    const std::string no_epoch = "coordinator debug epoch response did not include an epoch";
    const std::string no_command = "coordinator debug epoch response did not include a command";
    // The epoch must be a non-negative JSON integer: -1, 2.5, 7.0 and "7" are all rejected, while
    // the uint64 maximum is accepted. The epoch is checked before the command, so {"epoch": -1}
    // with no command reports the missing epoch. affected_tasks is counted only when it is an
    // array; an object or a missing field gives 0. An empty command string is accepted, but a
    // non-string or missing command is not.
    const std::vector<Row> rows = {
        {R"({"epoch": 7, "command": "freeze"})", "freeze/7/0"},
        {R"({"epoch": 7, "command": "freeze", "affected_tasks": ["a", "b"]})", "freeze/7/2"},
        {R"({"epoch": 7, "command": "", "affected_tasks": {"a": 1}})", "/7/0"},
        {R"({"epoch": 18446744073709551615, "command": "resume", "affected_tasks": []})", "resume/18446744073709551615/0"},
        {R"({"epoch": -1})", no_epoch},
        {R"({"epoch": 2.5, "command": "freeze"})", no_epoch},
        {R"({"epoch": 7.0, "command": "freeze"})", no_epoch},
        {R"({"epoch": "7", "command": "freeze"})", no_epoch},
        {R"({"command": "freeze"})", no_epoch},
        {R"([7, "freeze"])", no_epoch},
        {R"({"epoch": 7, "command": 1})", no_command},
        {R"({"epoch": 7})", no_command},
    };
    for (const Row& row : rows) {
        // Every answer here is valid JSON, so value() cannot fail; only the protocol parse is
        // under test.
        auto parsed = parse_debug_epoch_response(parse_json(row.answer).value());
        // A success becomes "command/epoch/affected" and a failure becomes its one-line error
        // text, so one string comparison covers both kinds of row.
        const std::string actual = parsed ? parsed->command + "/" + std::to_string(parsed->epoch) + "/" +
                                                std::to_string(parsed->affected_tasks)
                                          : parsed.error().one_line();
        EXPECT_EQ(actual, row.expected) << row.answer;
    }
}

TEST(DebugEpochProtocol, CreateAndResumeSendTheirPayloads) {
    // Each pass runs with a fresh Standin, so the payload index 0 below always refers to this
    // pass's calls.
    for (const bool secret : {false, true}) {
        Standin standin = scripted({{"create_debug_epoch", {{"answer", {{"epoch", 4}, {"command", "freeze"}}}}},
                                    {"resume_debug_epoch", {{"answer", {{"epoch", 4}, {"command", "resume"}}}}}});
        ASSERT_TRUE(standin.ok()) << standin.error();
        AdapterState state = state_at(standin, secret);
        // The endpoint is padded with a leading space and a trailing "// ". The calls must still
        // reach the Standin, so the client has to accept this form.
        state.coordinator_endpoint = " " + standin.address() + "// ";
        const auto created = create_debug_epoch(state, TaskInstanceId::create("compile-1").value(), "pause");
        ASSERT_TRUE(created) << created.error().one_line();
        // Matches the epoch 4 scripted for create_debug_epoch.
        EXPECT_EQ(created->epoch, 4u);
        const auto resumed = resume_debug_epoch(state, 4);
        ASSERT_TRUE(resumed) << resumed.error().one_line();
        EXPECT_EQ(resumed->command, "resume");

        // With a secret, actor_user, project and tenant are left out of the inner payload. Without
        // one, they are included. Each fragment is spliced in where its key falls in the expected
        // key order.
        const std::string common = secret ? "" : R"("actor_user":"ada",)";
        const std::string owner = secret ? "" : R"("project":"orchard",)";
        const std::string tenant = secret ? "" : R"("tenant":"acme",)";
        EXPECT_EQ(to_compact(payloads_of(standin, "create_debug_epoch").at(0)),
                  "{" + common + R"("process":"vp-0123456789ab",)" + owner +
                      R"("reason":"pause","stopped_task":"compile-1",)" + tenant + R"("type":"create_debug_epoch"})");
        EXPECT_EQ(to_compact(payloads_of(standin, "resume_debug_epoch").at(0)),
                  "{" + common + R"("epoch":4,"process":"vp-0123456789ab",)" + owner + tenant +
                      R"("type":"resume_debug_epoch"})");
        // With a secret, every request travels inside an "authenticated" envelope whose wrapper
        // carries the session secret. Without one, the envelope's operation is the request's own
        // and the wrapper is null.
        for (const Json& entry : standin.records()) {
            EXPECT_EQ(entry["envelope"]["operation"], secret ? Json("authenticated") : entry["operation"]);
            EXPECT_EQ(entry["wrapper"].is_null(), !secret);
            if (secret) {
                EXPECT_EQ(entry["wrapper"]["session_secret"], kSecret);
            }
        }
    }
}

TEST(DebugEpochProtocol, ErrorAnswersOfCreateAndResumeComeBackUnchanged) {
    Standin standin = scripted({{"create_debug_epoch", {{"error", "process vp-0123456789ab is not running"}}},
                                {"resume_debug_epoch", {{"answer", {{"epoch", "4"}, {"command", "resume"}}}}}});
    ASSERT_TRUE(standin.ok()) << standin.error();
    const AdapterState state = state_at(standin);
    const auto created = create_debug_epoch(state, TaskInstanceId::create("compile-1").value(), "breakpoint");
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().one_line(), "process vp-0123456789ab is not running");
    const auto resumed = resume_debug_epoch(state, 4);
    ASSERT_FALSE(resumed);
    EXPECT_EQ(resumed.error().one_line(), "coordinator debug epoch response did not include an epoch");
}

TEST(DebugEpochProtocol, ScriptedWaitsEndAsTheCoordinatorAnswers) {
    // Each fixture row gives a name, the scripted inspect answers (steps), until_frozen, the
    // expected poll count, and either an error text or a record.
    for (const Json& row : load_fixture("epoch_wait_cases.json")) {
        const std::string name = row["name"];
        Standin standin = scripted({{"inspect_debug_epoch", row["steps"]}});
        ASSERT_TRUE(standin.ok()) << standin.error();
        const AdapterState state = state_at(standin);
        FakeClock clock;
        // Epoch 5 with a 300 ms deadline on the fake clock, so at most a few 100 ms pauses fit
        // before the wait gives up.
        const auto result = wait_for_debug_epoch_state(state, 5, row["until_frozen"].get<bool>(),
                                                       clock.timing(standin, 300ms));
        // A success is compared as its record, a failure as its text.
        const Json outcome = result ? status_json(*result) : Json(result.error().one_line());
        // A row with an "error" key expects a failure; any other row expects the success record.
        EXPECT_EQ(outcome, row.contains("error") ? row["error"] : row["record"]) << name;
        // The first poll goes out at once; each later one follows one 100 ms pause.
        const auto polls = row["polls"].get<std::size_t>();
        const std::vector<Json> payloads = payloads_of(standin, "inspect_debug_epoch");
        EXPECT_EQ(payloads.size(), polls) << name;
        // No sleep follows the last poll. For example, 3 polls give 2 sleeps, taken after polls 1
        // and 2: the wait returns without pausing once it ends.
        EXPECT_EQ(clock.sleeps.size(), polls - 1) << name;
        for (std::size_t i = 0; i < clock.sleeps.size(); ++i) {
            EXPECT_EQ(clock.sleeps[i].first, 100ms) << name;
            EXPECT_EQ(clock.sleeps[i].second, i + 1) << name;
        }
        // Every poll sends the same unwrapped payload, including the identity fields, because this
        // state has no secret.
        for (const Json& payload : payloads) {
            EXPECT_EQ(to_compact(payload),
                      R"({"actor_user":"ada","epoch":5,"process":"vp-0123456789ab","project":"orchard","tenant":"acme","type":"inspect_debug_epoch"})")
                << name;
        }
    }
}

// The scripted answer never acknowledges its single expected task, so only the deadline can end
// this wait.
TEST(DebugEpochProtocol, AWaitOnTheRealClockPausesBetweenPolls) {
    Standin standin = scripted({{"inspect_debug_epoch",
                                 {{"answer", {{"epoch", 5}, {"command", "freeze"}, {"expected_tasks", {"a"}}}}}}});
    ASSERT_TRUE(standin.ok()) << standin.error();
    // The deadline passes after the third poll whatever the machine's load; the pauses between
    // polls are real sleeps.
    DebugEpochWaitTiming timing;
    // The first three reads of now return start and every later read returns an hour after it. The
    // deadline therefore passes at a fixed point, however long the real sleeps take.
    int readings = 0;
    const auto start = DebugEpochWaitTiming::Clock::now();
    timing.now = [&] { return ++readings <= 3 ? start : start + 1h; };
    const auto result = wait_for_debug_epoch_state(state_at(standin), 5, true, timing);
    ASSERT_FALSE(result);
    // "0/1" is zero acknowledgements out of the single expected task "a". "60 seconds" comes from
    // the default deadline.
    EXPECT_EQ(result.error().one_line(),
              "debug epoch 5 did not receive 0/1 signed participant acknowledgements for frozen state within 60 seconds");
    const std::vector<Json> records = standin.records();
    // Exactly three polls reach the Standin before the scripted clock jumps past the deadline.
    ASSERT_EQ(records.size(), 3u);
    for (std::size_t i = 1; i < records.size(); ++i) {
        // The Standin's monotonic timestamps must be at least 0.099 s apart, which is the 100 ms
        // interval minus a small margin for timer granularity.
        EXPECT_GE(records[i]["monotonic"].get<double>() - records[i - 1]["monotonic"].get<double>(), 0.099);
    }
}

TEST(DebugEpochProtocol, InspectionsTravelWrappedWithASessionSecret) {
    Standin standin = scripted(
        {{"inspect_debug_epoch", {{"answer", {{"epoch", 5}, {"command", "freeze"}, {"fully_frozen", true}}}}}});
    ASSERT_TRUE(standin.ok()) << standin.error();
    // Uses the default timing, but the first answer is already fully frozen, so the wait returns
    // after one poll without sleeping.
    ASSERT_TRUE(wait_for_debug_epoch_state(state_at(standin, true), 5, true));
    const std::vector<Json> records = standin.records();
    ASSERT_EQ(records.size(), 1u);
    // Inside the wrapper, the request keeps only epoch, process and type; the identity fields are
    // not sent.
    EXPECT_EQ(to_compact(records[0]["wrapper"]),
              R"({"request":{"epoch":5,"process":"vp-0123456789ab","type":"inspect_debug_epoch"},"session_secret":"cli-secret-5e9d","type":"authenticated"})");
}

TEST(DebugEpochProtocol, AFrozenEpochBecomesARuntimeRecord) {
    const Json snapshots = load_fixture("epoch_task_snapshots.json");
    const Json processes = load_fixture("epoch_processes.json");
    Standin standin = scripted({{"list_task_snapshots", {{"answer", snapshots}}},
                                {"list_processes", {{"answer", processes}}}});
    ASSERT_TRUE(standin.ok()) << standin.error();
    AdapterState state = state_at(standin);
    state.coordinator_endpoint = standin.address() + "/";

    struct Row {
        Json acknowledgements;
        std::string node;
    };
    // The record's node follows the first acknowledgement (node-a), even though package-1 is the
    // stopped task. When that first node is not a string, or there are no acknowledgements, the
    // node falls back to coordinator-main, even if a later entry names node-b.
    const std::vector<Row> rows = {
        {Json::array({{{"task", "compile-linux-1"}, {"node", "node-a"}}, {{"task", "package-1"}, {"node", "node-b"}}}),
         "node-a"},
        {Json::array({{{"task", "compile-linux-1"}, {"node", 7}}, {{"task", "package-1"}, {"node", "node-b"}}}),
         "coordinator-main"},
        {Json::array(), "coordinator-main"},
    };
    for (const Row& row : rows) {
        DebugEpochStatusRecord status;
        status.command = "freeze";
        // Copies each acknowledgement object out of the JSON array into the status.
        status.acknowledgements.assign(row.acknowledgements.begin(), row.acknowledgements.end());
        status.failure_messages = {"node-c did not answer"};
        status.epoch = 12;
        status.expected_tasks = 3;
        status.partially_frozen = true;
        const auto record = debug_epoch_runtime_record(state, status, TaskInstanceId::create("package-1").value());
        ASSERT_TRUE(record) << record.error().one_line();
        EXPECT_EQ(record->coordinator_endpoint, standin.address());
        EXPECT_EQ(record->node, row.node);
        // Every status field is serialised, including failed, fully_frozen and fully_resumed at
        // their default false.
        EXPECT_EQ(to_compact(record->details["debug_epoch"]),
                  R"({"acknowledgements":)" + to_compact(row.acknowledgements) +
                      R"(,"command":"freeze","epoch":12,"expected_tasks":3,"failed":false,)"
                      R"("failure_messages":["node-c did not answer"],"fully_frozen":false,"fully_resumed":false,)"
                      R"("partially_frozen":true})");
        // The fixture's second processes entry is the one picked as this process's own. The full
        // list and the snapshots are kept alongside it unchanged.
        EXPECT_EQ(record->details["process_status"], processes["processes"][1]);
        EXPECT_EQ(record->details["process_statuses"], processes);
        EXPECT_EQ(record->details["task_snapshots"], snapshots);
        // Exactly four detail keys exist, so nothing beyond the four checked above is added.
        EXPECT_EQ(record->details.size(), 4u);
        // A record built from an epoch carries no events and no output, yet it still reports
        // task_launched as true.
        EXPECT_EQ(to_compact(record->events), R"({"events":[]})");
        EXPECT_EQ(record->stdout_tail, "");
        EXPECT_EQ(record->stderr_tail, "");
        EXPECT_EQ(record->artifact_path, std::nullopt);
        EXPECT_EQ(record->stopped_task, "package-1");
        EXPECT_EQ(record->hit_probe_symbol, std::nullopt);
        EXPECT_EQ(record->debug_epoch, 12u);
        EXPECT_EQ(record->exit_status, std::nullopt);
        EXPECT_EQ(record->stdout_bytes, 0u);
        EXPECT_EQ(record->stderr_bytes, 0u);
        // Copied from the state, where state_at set it to 3.
        EXPECT_EQ(record->coordinator_task_events, 3u);
        EXPECT_TRUE(record->task_launched);
        EXPECT_FALSE(record->stdout_truncated);
        EXPECT_FALSE(record->stderr_truncated);
        // Mirrors the status, which is only partially frozen here.
        EXPECT_FALSE(record->fully_frozen);
    }
}

// A processes value that is a string rather than a list does not fail the record; it only leaves
// process_status null.
TEST(DebugEpochProtocol, ARecordWithoutAnOwnProcessEntryHoldsNull) {
    Standin standin = scripted({{"list_task_snapshots", {{"answer", Json::object()}}},
                                {"list_processes", {{"answer", {{"processes", "none"}}}}}});
    ASSERT_TRUE(standin.ok()) << standin.error();
    DebugEpochStatusRecord status;
    status.command = "freeze";
    status.epoch = 2;
    status.fully_frozen = true;
    const auto record = debug_epoch_runtime_record(state_at(standin), status, TaskInstanceId::create("t").value());
    ASSERT_TRUE(record) << record.error().one_line();
    EXPECT_TRUE(record->details["process_status"].is_null());
    EXPECT_EQ(to_compact(record->details["task_snapshots"]), "{}");
    EXPECT_TRUE(record->fully_frozen);
}

// The first row's error text comes back word for word. A null error falls back to the generic
// "coordinator returned an error".
TEST(DebugEpochProtocol, QueryErrorsOfTheRecordComeBackUnchanged) {
    struct Row {
        Json operations;
        std::string error;
    };
    const std::vector<Row> rows = {
        {{{"list_task_snapshots", {{"error", "snapshots are sealed"}}}, {"list_processes", {{"answer", Json::object()}}}},
         "snapshots are sealed"},
        {{{"list_task_snapshots", {{"answer", Json::object()}}}, {"list_processes", {{"error", nullptr}}}},
         "coordinator returned an error"},
    };
    for (const Row& row : rows) {
        Standin standin = scripted(row.operations);
        ASSERT_TRUE(standin.ok()) << standin.error();
        const auto record =
            debug_epoch_runtime_record(state_at(standin), DebugEpochStatusRecord{}, TaskInstanceId::create("t").value());
        ASSERT_FALSE(record);
        EXPECT_EQ(record.error().one_line(), row.error);
    }
}

// The stand-in's own epochs: frozen once created, resumed on request, then forgotten.
TEST(DebugEpochProtocol, AWholeEpochFromCreationToResume) {
    // Only the two listing queries are scripted. Create, inspect and resume are answered by the
    // Standin's own epoch handling.
    Standin standin = scripted({{"list_task_snapshots", {{"answer", load_fixture("epoch_task_snapshots.json")}}},
                                {"list_processes", {{"answer", load_fixture("epoch_processes.json")}}}});
    ASSERT_TRUE(standin.ok()) << standin.error();
    AdapterState state = state_at(standin);
    const records_testing::TempFolder project;
    state.project_root = project.root().string();
    const TaskInstanceId task = TaskInstanceId::create("compile-linux-1").value();

    const auto created = create_debug_epoch(state, task, "pause");
    ASSERT_TRUE(created) << created.error().one_line();
    EXPECT_EQ(created->command, "freeze");
    // The freeze affects just the one stopped task.
    EXPECT_EQ(created->affected_tasks, 1u);
    const auto frozen = wait_for_debug_epoch_state(state, created->epoch, true);
    ASSERT_TRUE(frozen) << frozen.error().one_line();
    EXPECT_TRUE(frozen->fully_frozen);
    auto record = debug_epoch_runtime_record(state, *frozen, task);
    ASSERT_TRUE(record) << record.error().one_line();
    EXPECT_EQ(record->node, "standin-node");
    // Applying the record sets the active epoch and the status line, and marks the thread at index
    // 2 as frozen.
    state.apply_runtime_record(std::move(*record));
    EXPECT_EQ(state.active_epoch, created->epoch);
    EXPECT_EQ(state.status, "fully frozen through local services at executing Wasm probe unknown with debug epoch " +
                                std::to_string(created->epoch));
    EXPECT_TRUE(state.threads.at(2).state.is_frozen());

    const auto resumed = resume_debug_epoch(state, created->epoch);
    ASSERT_TRUE(resumed) << resumed.error().one_line();
    // While the Standin still knows the epoch, the resumed status carries one acknowledgement.
    const auto first = wait_for_debug_epoch_state(state, created->epoch, false);
    ASSERT_TRUE(first) << first.error().one_line();
    EXPECT_EQ(first->acknowledgements.size(), 1u);
    // The coordinator has forgotten the epoch now; a second wait still ends resumed.
    const auto second = wait_for_debug_epoch_state(state, created->epoch, false);
    ASSERT_TRUE(second) << second.error().one_line();
    // A forgotten epoch is reported with command "resume" and no acknowledgements, so a resumed
    // wait still succeeds.
    EXPECT_EQ(status_json(*second)["command"], "resume");
    EXPECT_TRUE(second->acknowledgements.empty());
    // The same forgotten epoch cannot satisfy a frozen wait: the request fails with the
    // coordinator's "not active" text.
    const auto refrozen = wait_for_debug_epoch_state(state, created->epoch, true);
    ASSERT_FALSE(refrozen);
    EXPECT_EQ(refrozen.error().one_line(),
              "debug epoch " + std::to_string(created->epoch) + " is not active for vp-0123456789ab");
}

}  // namespace
}  // namespace brambleknot::runtime_client
