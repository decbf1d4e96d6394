/*
 * Drives attach_services_runtime against a scripted Standin coordinator that answers each named
 * operation from a queue of steps and records every request. A successful attach sends
 * debug_attach, then list_task_events, list_task_snapshots and list_processes, and folds their
 * answers into a RuntimeLaunchRecord. The tests check the derived record fields, each request
 * payload, that a denial or the first failing request stops the sequence, and the error texts.
 * Because one Standin serves all rows of a test, each row's requests are found by slicing the
 * recorded list past the count already seen.
 */
#include "runtime_client/attach.hpp"

#include <gtest/gtest.h>

#include "support/standin.hpp"

namespace brambleknot::runtime_client {
using namespace model;
namespace {

using testing::Standin;
using testing::scripted;
using testing::StandinOptions;

constexpr std::string_view kProcess = "vp-0123456789ab";
constexpr std::string_view kSecret = "cli-session-7f3a9c";

// Builds a live-services state with fixed tenant, project, user and process; a session secret is
// added only when asked.
AdapterState state_at(std::string endpoint, bool with_secret = false) {
    AdapterState state;
    state.runtime_backend = model::RuntimeBackend::LiveServices;
    state.tenant = TenantId::create("acme").value();
    state.project = ProjectId::create("orchard").value();
    state.user = UserId::create("ada").value();
    state.virtual_process_id = ProcessId::create(std::string(kProcess)).value();
    state.coordinator_endpoint = std::move(endpoint);
    if (with_secret) state.session_secret = std::string(kSecret);
    return state;
}

// The operation names of all recorded requests, in the order they were sent.
Json operations_of(const Standin& standin) {
    Json operations = Json::array();
    for (const Json& entry : standin.records()) operations.push_back(entry["operation"]);
    return operations;
}

TEST(AttachServicesRuntime, RecordsWhatTheCoordinatorKnowsOfTheProcess) {
    const Json main_entry = {{"process", kProcess}, {"main_task_instance", "ti:vp-0123456789ab:main"},
                             {"connected_nodes", {"node-7", "node-8"}}};
    const Json plain_entry = {{"process", kProcess}, {"connected_nodes", {3, "node-8"}}};
    const Json other_entry = {{"process", "vp-other"}, {"main_task_instance", "ti:vp-other:main"}};
    const Json queued = {{"current", true}, {"state", "queued"}, {"task", "t-1"}};
    const Json stale_running = {{"current", false}, {"state", "running"}, {"task", "t-2"}};
    const Json done = {{"current", true}, {"state", "completed"}, {"task", "t-3"}};
    const Json twelve_events = {{"type", "task_events"}, {"events", Json::array({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12})}};
    struct Row {
        std::string name;
        Json events;
        Json snapshots;
        Json processes;
        std::uint64_t event_count;
        bool task_launched;
        std::string node;
        Json process_status;
    };
    // An events list of twelve counts as 12, and a non-array gives 0. A matching entry with
    // main_task_instance marks the task launched and supplies its first connected node; otherwise
    // the node is coordinator-main. A current queued snapshot marks it launched, but a stale
    // running or current completed one does not. process_status is the entry whose process
    // matches, or null when none matches or processes is not an array.
    const std::vector<Row> rows = {
        {"coordinator main, no snapshot", twelve_events, {{"snapshots", Json::array()}},
         {{"processes", {other_entry, main_entry}}}, 12, true, "node-7", main_entry},
        {"no entry, no live snapshot", {{"events", "none"}}, {{"snapshots", {stale_running, done}}},
         {{"processes", {other_entry}}}, 0, false, "coordinator-main", nullptr},
        {"no main, a live snapshot", {{"events", Json::array()}}, {{"snapshots", {stale_running, queued}}},
         {{"processes", {plain_entry}}}, 0, true, "coordinator-main", plain_entry},
        {"no main, only a stale snapshot", Json::object(), {{"snapshots", {stale_running}}},
         {{"processes", {plain_entry}}}, 0, false, "coordinator-main", plain_entry},
        {"malformed answers", {{"events", 12}}, {{"snapshots", {{"current", true}}}}, {{"processes", main_entry}}, 0,
         false, "coordinator-main", nullptr},
    };
    // debug_attach gets one allowing answer, while each other operation gets one step per row,
    // pushed in row order.
    const Json allowed = {{"type", "debug_attach"}, {"authorization", {{"allowed", true}}}};
    // Each row sends each operation once, so step i of every operation belongs to row i.
    Json operations = {{"debug_attach", {{"answer", allowed}}}};
    for (const Row& row : rows) {
        operations["list_task_events"].push_back({{"answer", row.events}});
        operations["list_task_snapshots"].push_back({{"answer", row.snapshots}});
        operations["list_processes"].push_back({{"answer", row.processes}});
    }
    Standin standin = scripted(std::move(operations));
    ASSERT_TRUE(standin.ok()) << standin.error();
    std::size_t seen = 0;
    for (const Row& row : rows) {
        // Blanks and trailing slashes are gone before any request.
        Result<RuntimeLaunchRecord> record = attach_services_runtime(state_at(" " + standin.address() + "// "));
        ASSERT_TRUE(record) << row.name << ": " << record.error().one_line();
        // The record stores the normalised address, not the padded text passed in.
        EXPECT_EQ(record->coordinator_endpoint, standin.address()) << row.name;
        EXPECT_EQ(record->node, row.node) << row.name;
        EXPECT_EQ(record->task_launched, row.task_launched) << row.name;
        EXPECT_EQ(record->coordinator_task_events, row.event_count) << row.name;
        EXPECT_EQ(record->events, row.events) << row.name;
        const Json details = {{"debug_attach", allowed}, {"process_status", row.process_status},
                              {"process_statuses", row.processes}, {"task_snapshots", row.snapshots}};
        EXPECT_EQ(record->details, details) << row.name;
        EXPECT_EQ(record->stdout_tail, "");
        // An attach yields no epoch, exit status, artifact, stop or byte counts, and fully_frozen
        // stays false.
        EXPECT_FALSE(record->debug_epoch || record->exit_status || record->artifact_path || record->stopped_task ||
                     record->hit_probe_symbol || record->fully_frozen || record->stdout_bytes || record->stderr_bytes);

        const std::vector<Json> all = standin.records();
        // Exactly four requests are sent per row.
        ASSERT_EQ(all.size(), seen + 4) << row.name;
        const std::vector<Json> requests(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end());
        seen = all.size();
        const Json with_process = {{"actor_user", "ada"}, {"process", kProcess}, {"project", "orchard"},
                                   {"tenant", "acme"}};
        const std::vector<std::pair<std::string, bool>> expected = {
            {"debug_attach", true}, {"list_task_events", true}, {"list_task_snapshots", true}, {"list_processes", false}};
        for (std::size_t i = 0; i < expected.size(); ++i) {
            Json payload = with_process;
            // list_processes is the only request without the process field.
            if (!expected[i].second) payload.erase("process");
            payload["type"] = expected[i].first;
            EXPECT_EQ(requests[i]["payload"], payload) << row.name;
            EXPECT_TRUE(requests[i]["wrapper"].is_null());
        }
    }
}

TEST(AttachServicesRuntime, ADenialEndsTheAttachBeforeAnythingElseIsSent) {
    const std::string denied = "debug attach denied: ";
    // kDefaultAttachDenial fills in when the answer gives no usable reason.
    const std::string by_default = denied + std::string(kDefaultAttachDenial);
    struct Row {
        Json answer;
        std::string error;
    };
    // Only a boolean true under authorization.allowed permits the attach. A string "true", a
    // missing verdict, a non-object authorization, or allowed at the top level all deny. A string
    // reason is used even without a verdict, while a non-string one falls back to the default. An
    // error answer passes its message through without the denial prefix.
    const std::vector<Row> rows = {
        {{{"authorization", {{"allowed", false}, {"reason", "process belongs to another team"}}}},
         denied + "process belongs to another team"},
        {{{"authorization", {{"allowed", false}}}}, by_default},
        {{{"authorization", {{"allowed", "true"}, {"reason", 7}}}}, by_default},
        {{{"authorization", {{"reason", "no verdict"}}}}, denied + "no verdict"},
        {{{"authorization", "allowed"}}, by_default},
        {{{"authorization", Json::array({true})}}, by_default},
        {{{"allowed", true}}, by_default},
        {{{"type", "error"}, {"message", "process vp-0123456789ab is unknown"}}, "process vp-0123456789ab is unknown"},
    };
    Json answers = Json::array();
    for (const Row& row : rows) answers.push_back({{"answer", row.answer}});
    Standin standin = scripted({{"debug_attach", answers}});
    ASSERT_TRUE(standin.ok()) << standin.error();
    for (const Row& row : rows) {
        Result<RuntimeLaunchRecord> record = attach_services_runtime(state_at(standin.address(), true));
        ASSERT_FALSE(record) << to_compact(row.answer);
        EXPECT_EQ(record.error().one_line(), row.error);
    }
    // Each denial ended its attach: nothing but the permission requests was sent.
    Json expected = Json::array();
    for (std::size_t i = 0; i < rows.size(); ++i) expected.push_back("debug_attach");
    // One debug_attach per row and nothing else.
    EXPECT_EQ(operations_of(standin), expected);
}

TEST(AttachServicesRuntime, TheFirstFailingRequestEndsTheAttach) {
    const Json allowed = {{"authorization", {{"allowed", true}}}};
    struct Row {
        std::string failing;
        Json sent;
    };
    const std::vector<Row> rows = {
        {"list_task_events", {"debug_attach", "list_task_events"}},
        {"list_task_snapshots", {"debug_attach", "list_task_events", "list_task_snapshots"}},
        {"list_processes", {"debug_attach", "list_task_events", "list_task_snapshots", "list_processes"}},
    };
    // Row i is the first to reach its failing operation; the rows after it get an answer there.
    const Json fine = {{"answer", Json::object()}};
    Json operations = {{"debug_attach", {{"answer", allowed}}}};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // For example, list_task_events becomes error, fine, fine; list_task_snapshots becomes
        // error, fine; and list_processes becomes error alone. So the last row passes events and
        // snapshots before failing at processes.
        operations[rows[i].failing] = Json::array({{{"error", rows[i].failing + " is unavailable"}}});
        for (std::size_t later = i + 1; later < rows.size(); ++later) operations[rows[i].failing].push_back(fine);
    }
    Standin standin = scripted(std::move(operations));
    ASSERT_TRUE(standin.ok()) << standin.error();
    std::size_t seen = 0;
    for (const Row& row : rows) {
        Result<RuntimeLaunchRecord> record = attach_services_runtime(state_at(standin.address()));
        ASSERT_FALSE(record) << row.failing;
        EXPECT_EQ(record.error().one_line(), row.failing + " is unavailable");
        const Json operations_sent = operations_of(standin);
        // Compares only the operations this row sent, from the count seen so far to the end.
        EXPECT_EQ(Json(std::vector<Json>(operations_sent.begin() + static_cast<std::ptrdiff_t>(seen), operations_sent.end())),
                  row.sent);
        seen = operations_sent.size();
    }
}

}  // namespace
}  // namespace brambleknot::runtime_client
