/*
 * Checks how the model builds and updates its virtual-thread map and adapter state, mostly by
 * walking rows of JSON fixtures. A row is turned into an AdapterState by state_for, a record is
 * applied, and the result is flattened by state_facts and thread_summary so that mismatches can
 * compare it with the row's expected object, where an empty string means a match. expect_threads
 * joins the two views: the whole id list must agree, while each expected thread is checked only on
 * the members it lists. Tables written in code cover how runtime threads are numbered, labelled
 * and placed, and when a restart relaunches the coordinator main.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/bundle.hpp"
#include "support/records_support.hpp"
#include "model/virtual_model.hpp"

namespace brambleknot::model {
namespace {

using namespace records_testing;

// A default-constructed Json, passed in place of a task_snapshots member the row lacks, so the
// builder always receives a reference.
const Json kNullJson;

// Returns a pointer into object, or nullptr when the member is absent, so callers can tell a
// missing member from a present one; the pointer lives only as long as object.
const Json* optional_member(const Json& object, const char* name) {
    // The contains check comes first, so the const lookup is only made for a member that exists.
    return object.contains(name) ? &object[name] : nullptr;
}

// Lists the map's keys in its own iteration order, which is the order the expected id lists must
// follow.
Json thread_ids(const ThreadMap& threads) {
    Json ids = Json::array();
    for (const auto& [id, thread] : threads) {
        // Non-fatal, so one key that differs from its thread's id still lets the remaining ids be
        // collected and compared.
        EXPECT_EQ(id, thread.id) << "key and id differ";
        ids.push_back(id);
    }
    return ids;
}

// Compares the listed members of each expected thread; the id list must match whole.
void expect_threads(const ThreadMap& threads, const Json& expected_ids, const Json& expected_threads,
                    const std::string& name) {
    // Compared whole and in order, so an extra, missing or reordered thread fails here even when
    // every listed thread matches.
    EXPECT_EQ(thread_ids(threads), expected_ids) << name;
    for (const Json& expected : expected_threads) {
        const auto id = expected["id"].get<std::int64_t>();
        auto it = threads.find(id);
        if (it == threads.end()) {
            // The missing thread is recorded and the loop goes on, so a single run reports every
            // absent and every mismatching thread.
            ADD_FAILURE() << name << ": no thread " << id;
            continue;
        }
        EXPECT_EQ(mismatches(expected, thread_summary(it->second)), "") << name << ", thread " << id;
    }
}

// The expected id list is taken from the row's own threads, so every thread the builder makes must
// also be listed in the fixture.
TEST(CoordinatorThreadsFromSnapshots, BuildsTheThreadMapOfEachAnswer) {
    for (const Json& row : load_fixture("snapshot_cases.json")) {
        const std::string name = row["name"];
        const Json* snapshots = optional_member(row, "task_snapshots");
        // process_status goes in as a pointer, which stays null when the row has no such member.
        const ThreadMap threads = coordinator_threads_from_snapshots(
            row["entry"].get<std::string>(), snapshots ? *snapshots : kNullJson, optional_member(row, "process_status"));
        Json ids = Json::array();
        for (const Json& expected : row["threads"]) ids.push_back(expected["id"]);
        expect_threads(threads, ids, row["threads"], name);
    }
}

// Builds the starting state for an apply case from the row's optional initial snapshots,
// initial_state flags and probes; any part the row leaves out stays at the AdapterState default.
AdapterState state_for(const Json& row, const fs::path& project_root) {
    AdapterState state;
    state.runtime_backend = backend_named(row["backend"].get<std::string>());
    state.project_root = project_root.string();
    if (const Json* initial = optional_member(row, "initial")) {
        const Json* snapshots = optional_member(*initial, "task_snapshots");
        // state.entry has not been set here, so the initial threads are built with the default
        // entry.
        state.threads = coordinator_threads_from_snapshots(state.entry, snapshots ? *snapshots : kNullJson,
                                                           optional_member(*initial, "process_status"));
    }
    if (const Json* initial = optional_member(row, "initial_state")) {
        state.failed = initial->value("failed", false);
        if (initial->contains("artifact_path")) state.artifact_path = (*initial)["artifact_path"].get<std::string>();
    }
    for (const Json& probe : row.value("probes", Json::array())) {
        // Every probe is placed in src/build.rs; only its lines, function and task definition come
        // from the row.
        state.debug_probes.push_back(core::debug_probe(
            "src/build.rs", probe["start_line"].get<std::uint32_t>(), probe["end_line"].get<std::uint32_t>(),
            probe["function"].get<std::string>(),
            TaskDefinitionId::create(probe["task_definition"].get<std::string>()).value()));
    }
    return state;
}

// Flattens the state members these tests inspect into one JSON object, so a fixture can state
// expectations as plain JSON and list only the facts it cares about.
Json state_facts(const AdapterState& state) {
    Json facts = Json::object();
    facts["status"] = state.status;
    facts["failed"] = state.failed;
    facts["artifact_path"] = optional_json(state.artifact_path);
    facts["coordinator_endpoint"] = state.coordinator_endpoint;
    facts["coordinator_task_events"] = state.coordinator_task_events;
    facts["active_epoch"] = optional_json(state.active_epoch);
    facts["debug_epoch"] = state.debug_epoch;
    facts["fully_frozen"] = state.fully_frozen;
    // An absent stopped task becomes JSON null rather than an empty string.
    facts["stopped_task"] = state.stopped_task ? Json(state.stopped_task->as_str()) : Json(nullptr);
    facts["hit_probe_symbol"] = optional_json(state.hit_probe_symbol);
    facts["thread_ids"] = thread_ids(state.threads);
    return facts;
}

TEST(ApplyRecords, EveryRecordChangesTheStateAsExpected) {
    for (const Json& row : load_fixture("apply_cases.json")) {
        const std::string name = row["name"];
        TempFolder project;
        AdapterState state = state_for(row, project.root());
        RuntimeLaunchRecord record = record_from_json(row["record"]);
        // Any operation other than "attach", including a missing one, applies the record as a
        // runtime record.
        if (row.value("operation", "runtime") == "attach") {
            state.apply_attach_record(std::move(record));
        } else {
            state.apply_runtime_record(std::move(record));
        }
        Json expected = row["expected"];
        const Json expected_threads = expected.value("threads", Json::array());
        // Threads are taken out before the fact comparison because expect_threads checks them
        // member by member.
        expected.erase("threads");
        const Json facts = state_facts(state);
        EXPECT_EQ(mismatches(expected, facts), "") << name;
        // The id list passed is the state's own, so this call checks only the listed threads; an
        // expected id list has to be written as thread_ids in the row's expected object.
        expect_threads(state.threads, facts["thread_ids"], expected_threads, name);
        // Every applied record must leave the views file in the project's .brambleknot folder.
        EXPECT_TRUE(fs::is_regular_file(project.root() / ".brambleknot" / "views.json")) << name;
    }
}

TEST(ApplyRecords, AnUnwritableProjectFolderKeepsTheStateChanges) {
    TempFolder folder;
    const fs::path blocker = folder.root() / "not-a-folder";
    // A regular file where a folder is expected, so no project folder can ever be created beneath
    // it.
    std::ofstream(blocker) << "x";
    // Both apply paths must tolerate the failed write.
    for (const bool attach : {false, true}) {
        AdapterState state;
        state.runtime_backend = RuntimeBackend::LocalServices;
        state.project_root = (blocker / "project").string();
        RuntimeLaunchRecord record;
        record.coordinator_endpoint = "127.0.0.1:4200";
        record.task_launched = true;
        // An empty snapshot object, so the record carries no threads and the map is expected to
        // stay empty.
        record.details["task_snapshots"] = Json::object();
        if (attach) {
            state.apply_attach_record(std::move(record));
        } else {
            state.apply_runtime_record(std::move(record));
        }
        EXPECT_EQ(state.coordinator_endpoint, "127.0.0.1:4200");
        EXPECT_TRUE(state.threads.empty());
        // The project folder was never made, yet the endpoint from the record is kept.
        EXPECT_FALSE(fs::exists(blocker / "project"));
    }
}

// Each row gives the thread ids already present and the expected new id, label and source line;
// for example, existing {1, 2, 7} gives 8, {3} gives 4, and both {} and {1} give 2.
TEST(InsertRuntimeThread, NumbersLabelsAndPlacesParticipants) {
    struct Row {
        std::vector<std::int64_t> existing;
        std::string task;
        std::string definition;
        std::int64_t id;
        std::string label;
        std::int64_t line;
    };
    const std::vector<Row> rows = {
        {{}, "compile-linux-7", "compile_linux", 2, "compile linux (compile-linux-7)", 1},
        {{1, 2, 7}, "package-release", "package-release", 8, "package release", 1},
        {{1}, "pr-1", "package-release", 2, "package release (pr-1)", 1},
        {{3}, "build_all_targets", "build_all_targets", 4, "build all targets", 30},
        {{}, "t", "by-definition", 2, "by definition (t)", 12},
        {{}, "t", "odd.name", 2, "odd.name (t)", 1},
    };
    for (const Row& row : rows) {
        AdapterState state;
        // Cleared because a default state already holds threads, and only the row's own ids must
        // decide the new number.
        state.threads.clear();
        for (std::int64_t id : row.existing) {
            // Only the map keys matter for numbering, so every existing thread gets the same
            // placeholder ids.
            state.threads.emplace(id, make_thread(id, TaskInstanceId::create("x").value(),
                                                  TaskDefinitionId::create("x").value()));
        }
        // The first probe matching by task definition or by function name gives the line.
        state.debug_probes = {
            core::debug_probe("src/build.rs", 12, 20, "by_definition", TaskDefinitionId::create("by-definition").value()),
            core::debug_probe("src/build.rs", 30, 40, "build_all_targets", TaskDefinitionId::create("all").value()),
            core::debug_probe("src/build.rs", 50, 60, "by-definition", TaskDefinitionId::create("y").value()),
        };
        const std::int64_t id = state.insert_runtime_thread(row.task, row.definition);
        EXPECT_EQ(id, row.id) << row.task;
        ASSERT_TRUE(state.threads.contains(id));
        // The label turns underscores and hyphens of the definition into spaces and appends the
        // task in parentheses only when it differs from the definition, as "compile_linux" with
        // "compile-linux-7" gives "compile linux (compile-linux-7)"; the frame is the id plus
        // 1000, so thread 2 gets 1002.
        const Json expected = {{"id", row.id},
                               {"frame", row.id + 1000},
                               {"task", row.task},
                               {"definition", row.definition},
                               {"attempt", "unknown-attempt"},
                               {"label", row.label},
                               {"line", row.line},
                               {"state", "Running"},
                               {"freezable", true},
                               {"notes", {"runtime participant reported by the node"}},
                               {"frames", Json::array()},
                               {"args", Json::array()},
                               {"command_status", nullptr},
                               {"node", nullptr},
                               {"restart_compatible", nullptr},
                               {"stdout", {0, "", false}}};
        EXPECT_EQ(mismatches(expected, thread_summary(state.threads.at(id))), "") << row.task;
    }
}

// A failed thread 1 relaunches the coordinator main only when it was built as the coordinator
// main; a snapshot thread that is numbered 1 because the process has no main takes the task
// restart.
TEST(RestartRelaunchesCoordinatorMain, OnlyAFailedThreadBuiltAsTheMain) {
    // Only this status names a main task instance, which is what lets thread 1 be built as the
    // coordinator main.
    const Json main_status = {{"process", "vp-1"}, {"main_task_instance", "ti:vp-1:main"}};
    const Json no_main_status = {{"process", "vp-1"}};
    // Two current snapshots, one failed and awaiting action and one running, shared by every row
    // that has a process status.
    const Json snapshots = {{"snapshots",
                             {{{"current", true}, {"state", "failed_awaiting_action"}, {"task", "a-1"},
                               {"task_definition", "a"}},
                              {{"current", true}, {"state", "running"}, {"task", "b-1"}, {"task_definition", "b"}}}}};
    struct Row {
        std::string name;
        RuntimeBackend backend;
        const Json* process_status;  // null: the demo threads
        bool main_fails;             // a finished run fails the main task with status 2
        std::int64_t thread_id;
        bool expected;
    };
    const std::vector<Row> rows = {
        {"failed main, local", RuntimeBackend::LocalServices, &main_status, true, 1, true},
        {"failed main, live", RuntimeBackend::LiveServices, &main_status, true, 1, true},
        {"running main", RuntimeBackend::LocalServices, &main_status, false, 1, false},
        {"failed snapshot thread beside a main", RuntimeBackend::LocalServices, &main_status, false, 2, false},
        {"failed snapshot numbered 1 without a main", RuntimeBackend::LocalServices, &no_main_status, false, 1,
         false},
        {"failed demo main", RuntimeBackend::Simulated, nullptr, true, 1, false},
        {"no such thread", RuntimeBackend::LocalServices, &main_status, true, 9, false},
    };
    for (const Row& row : rows) {
        TempFolder project;
        AdapterState state;
        state.project_root = project.root().string();
        if (row.process_status != nullptr) {
            // The threads are always built under LocalServices; the row's backend is set only
            // after the record is applied, so live and local rows differ only in what the restart
            // check sees.
            state.runtime_backend = RuntimeBackend::LocalServices;
            state.threads = coordinator_threads_from_snapshots(state.entry, snapshots, row.process_status);
        }
        if (row.main_fails) {
            RuntimeLaunchRecord finished;
            finished.task_launched = true;
            finished.exit_status = 2;
            // The terminal event names thread 1's own task instance, so a failing exit status of 2
            // fails that very thread.
            finished.details["terminal_event"] = {{"task", state.threads.at(1).task_instance_id.as_str()},
                                                  {"task_definition", "build"}};
            state.apply_runtime_record(std::move(finished));
            // Stops this row if the record did not fail thread 1, since every expectation below
            // depends on it.
            ASSERT_TRUE(state.threads.at(1).state.is_failed()) << row.name;
        }
        state.runtime_backend = row.backend;
        // Thread 9 does not exist, and its row expects false.
        EXPECT_EQ(state.restart_relaunches_coordinator_main(row.thread_id), row.expected) << row.name;
        if (row.process_status == nullptr) {
            // Default demo threads are never marked as the coordinator main, which is why a failed
            // demo main gives false.
            for (const auto& [id, thread] : state.threads) EXPECT_FALSE(thread.coordinator_main) << "demo " << id;
        }
    }
}

}  // namespace
}  // namespace brambleknot::model
