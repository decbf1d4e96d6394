/*
 * Checks how views.json is written under a project's .brambleknot folder from an AdapterState and
 * a RuntimeLaunchRecord. The tests cover exact bytes against fixtures, status words chosen from
 * the launch and exit status, creation of missing folders, system error texts on failure,
 * redaction of the session secret, and whole-file replacement under concurrent writers.
 * view_state_document builds the JSON that write_view_state renders and stores, so several tests
 * compare the file against that document. Writes go through a temporary file that is renamed into
 * place, which is why tests check that only views.json remains afterwards. A thread that calls
 * own_view_state_writes decides which copies of the state may still overwrite the file.
 */
#include "model/view_state.hpp"

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/records_support.hpp"

namespace brambleknot::model {
namespace {

using namespace records_testing;

// The path every write targets; tests read it back here rather than asking the writer where it
// wrote.
fs::path views_file(const fs::path& project) { return project / ".brambleknot" / "views.json"; }

// Lists bare names so that a stray temporary file beside views.json shows up as an extra entry;
// the order follows the directory iterator, so the result is only compared when one entry is
// expected.
std::vector<std::string> folder_entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    return names;
}

TEST(ViewState, WritesTheExactFileForALaunchAnAttachAndAFinishedRun) {
    // Each fixture row names a backend, an entry, an optional process id, a record and the file
    // the write must produce byte for byte.
    for (const Json& row : load_fixture("views_cases.json")) {
        const std::string name = row["name"];
        // A fresh folder per row keeps one row's file from satisfying the next row's comparison.
        TempFolder project;
        AdapterState state;
        state.runtime_backend = backend_named(row["backend"].get<std::string>());
        state.entry = row["entry"];
        // Rows without process_id keep the state's default process id.
        if (row.contains("process_id")) state.virtual_process_id = ProcessId::create(row["process_id"]).value();
        state.project_root = project.root().string();
        const RuntimeLaunchRecord record = record_from_json(row["record"]);
        const std::string expected = read_file(fixture_path(row["expected_file"].get<std::string>()));

        ASSERT_TRUE(write_view_state(state, record)) << name;
        EXPECT_EQ(read_file(views_file(project.root())), expected) << name;
        // A second write of the same record gives the same bytes and leaves nothing beside the file.
        ASSERT_TRUE(write_view_state(state, record)) << name;
        EXPECT_EQ(read_file(views_file(project.root())), expected) << name;
        EXPECT_EQ(folder_entries(project.root() / ".brambleknot"), std::vector<std::string>{"views.json"}) << name;
    }
}

// The thread that owns the session's state writes the newest views.json: a worker's write from
// a copy made before that write is older and leaves the file alone, while a copy made after it
// writes as usual.
TEST(ViewState, AWriteFromACopyOlderThanTheOwnersLastWriteLeavesTheFileAlone) {
    TempFolder project;
    AdapterState state;
    state.project_root = project.root().string();
    RuntimeLaunchRecord older;
    older.node = "node-older";
    RuntimeLaunchRecord newer;
    newer.node = "node-newer";
    const AdapterState worker_copy = state;  // a pause worker's copy, taken before the loop writes

    // Writing on a separate thread makes that thread the owner; joining before the worker writes
    // fixes the order, so the outcome does not depend on timing.
    std::thread owner([&] {
        own_view_state_writes();
        ASSERT_TRUE(write_view_state(state, newer));
    });
    owner.join();
    // This still reports success although the file keeps the owner's content, so a skipped stale
    // write is not an error.
    ASSERT_TRUE(write_view_state(worker_copy, older));
    // Reads back the first node id, which carries the record's node field.
    const auto node_shown = [&] { return Json::parse(read_file(views_file(project.root())))["nodes"][0]["id"]; };
    EXPECT_EQ(node_shown(), "node-newer");

    const AdapterState later_copy = state;  // taken after the loop's write
    // This uses the same older record as before, but from a copy that postdates the owner's write,
    // so this time it overwrites.
    ASSERT_TRUE(write_view_state(later_copy, older));
    EXPECT_EQ(node_shown(), "node-older");
}

TEST(ViewState, StatusWordsFollowTheLaunchAndTheExitStatus) {
    struct Row {
        bool launched;
        std::optional<std::int32_t> exit_status;
        std::string node;
        std::string process;
        std::string artifact;
        std::string message;
    };
    const std::string retained = "best-effort retained on the attached node";
    const std::string staged = "node task output was staged as a VFS artifact";
    // The exit status alone separates completed from failed, and any nonzero value, including -9,
    // counts as failed. A missing exit status means running. When the task was not launched, the
    // node is not-required-yet even with exit 0, while the process still shows running.
    const std::vector<Row> rows = {
        {true, 0, "completed", "completed", retained, staged},
        {true, 1, "failed", "failed", retained, staged},
        {true, -9, "failed", "failed", retained, staged},
        {true, std::nullopt, "running", "running", retained, staged},
        {false, 0, "not-required-yet", "running", "not produced until a capability task is placed",
         "coordinator-side virtual process started; capability task not launched"},
    };
    const AdapterState state;
    for (const Row& row : rows) {
        RuntimeLaunchRecord record;
        record.task_launched = row.launched;
        record.exit_status = row.exit_status;
        const Json document = view_state_document(state, record);
        // A missing exit status is labelled 99, e.g. "1/99" for the running row.
        const std::string label = std::to_string(row.launched) + "/" + std::to_string(row.exit_status.value_or(99));
        EXPECT_EQ(document["nodes"][0]["status"], row.node) << label;
        EXPECT_EQ(document["processes"][0]["status"], row.process) << label;
        EXPECT_EQ(document["artifacts"][0]["status"], row.artifact) << label;
        EXPECT_EQ(document["logs"][0]["message"], row.message) << label;
        EXPECT_EQ(document["logs"][0]["task"], "compile-linux") << label;
        // The default state's backend is Simulated, whose label fills the first inspector entry.
        EXPECT_EQ(document["inspector"][0]["value"], "simulated debug adapter state") << label;
    }
}

TEST(ViewState, CreatesMissingProjectFolders) {
    TempFolder folder;
    AdapterState state;
    // This is two levels below an existing folder, and neither level is created beforehand.
    state.project_root = (folder.root() / "new" / "project").string();
    ASSERT_TRUE(write_view_state(state, RuntimeLaunchRecord{}));
    EXPECT_TRUE(fs::is_regular_file(views_file(folder.root() / "new" / "project")));
}

TEST(ViewState, FailuresCarryTheSystemsTextAndLeaveNoFile) {
    TempFolder folder;
    const fs::path blocker = folder.root() / "plain-file";
    // A plain file where a folder is needed makes creating the project path fail.
    std::ofstream(blocker) << "x";
    AdapterState state;
    state.project_root = (blocker / "project").string();
    auto written = write_view_state(state, RuntimeLaunchRecord{});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().one_line(), "Not a directory (os error 20)");
    // The failure happens before anything is created below the blocker.
    EXPECT_FALSE(fs::exists(blocker / "project"));

    // A folder where the file should be refuses the rename; the temporary file goes away.
    state.project_root = folder.root().string();
    fs::create_directories(views_file(folder.root()));
    written = write_view_state(state, RuntimeLaunchRecord{});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().one_line(), "Is a directory (os error 21)");
    // Only the directory standing at views.json remains; no temporary file is left beside it.
    EXPECT_EQ(folder_entries(folder.root() / ".brambleknot"), std::vector<std::string>{"views.json"});

    // A project folder with a NUL names no folder: nothing is written where the text before it points.
    const fs::path elsewhere = folder.root() / "elsewhere";
    // Giving the literal an explicit length of 3 keeps the NUL byte inside the string instead of
    // ending it there.
    state.project_root = elsewhere.string() + std::string("\0/p", 3);
    written = write_view_state(state, RuntimeLaunchRecord{});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().one_line(), "file name contained an unexpected NUL byte");
    // The error comes before any folder is made at the text that precedes the NUL.
    EXPECT_FALSE(fs::exists(elsewhere));
}

TEST(ViewState, ConcurrentWritersNeverLeaveATornFile) {
    TempFolder project;
    AdapterState state;
    state.project_root = project.root().string();
    constexpr int kWriters = 4;
    constexpr int kWrites = 40;
    std::vector<RuntimeLaunchRecord> records(kWriters);
    std::set<std::string> renders;
    for (int i = 0; i < kWriters; ++i) {
        // Different lengths, so an interleaved or cut file cannot look like any whole one.
        records[i].node = "node-" + std::string(static_cast<std::size_t>(1 + i * 700), static_cast<char>('a' + i));
        // Node lengths are 1, 701, 1401 and 2101 characters and payloads are 3000, 2400, 1800 and
        // 1200, so each whole render has its own size.
        records[i].details["payload"] = std::string(static_cast<std::size_t>(3000 - i * 600), 'z');
        // The expected renders come from the same document builder the writer uses, so every read
        // must equal one of these strings exactly.
        renders.insert(to_pretty(view_state_document(state, records[i])));
    }
    // Writes once before the threads start, so the reader never finds the file missing.
    ASSERT_TRUE(write_view_state(state, records[0]));

    std::atomic<int> running{kWriters};
    std::atomic<int> failures{0};
    std::vector<std::thread> writers;
    for (int i = 0; i < kWriters; ++i) {
        writers.emplace_back([&, i] {
            for (int n = 0; n < kWrites; ++n) {
                if (!write_view_state(state, records[i])) ++failures;
            }
            --running;
        });
    }
    int reads = 0;
    // Keeps reading while any writer runs, and reads at least once even if every writer finishes
    // before the first read.
    while (running > 0 || reads == 0) {
        EXPECT_TRUE(renders.contains(read_file(views_file(project.root()))));
        ++reads;
    }
    for (std::thread& writer : writers) writer.join();
    EXPECT_EQ(failures, 0);
    EXPECT_TRUE(renders.contains(read_file(views_file(project.root()))));
    // After the initial write and 4 × 40 more, only views.json is left, so no temporary file
    // survives.
    EXPECT_EQ(folder_entries(project.root() / ".brambleknot"), std::vector<std::string>{"views.json"});
}

TEST(ViewState, TheSessionSecretNeverReachesTheFile) {
    TempFolder project;
    AdapterState state;
    state.project_root = project.root().string();
    // The secret holds a quote, so it appears escaped in JSON text; the record below uses this to
    // try several spellings.
    state.session_secret = "s3cr\"t-42";
    // The secret is planted in the endpoint, the node, the artifact path, a nested value, an
    // object key, a list element and event strings, including inside escaped JSON and once written
    // with JSON unicode escapes.
    RuntimeLaunchRecord record = record_from_json(parse_json(R"({
        "coordinator_endpoint": "https://s3cr\"t-42@coord.example.test",
        "node": "node-s3cr\"t-42",
        "artifact_path": "/vfs/s3cr\"t-42.txt",
        "details": {"echo": {"session_secret": "s3cr\"t-42", "list": ["a", "xs3cr\"t-42y"]},
                    "key s3cr\"t-42": 1},
        "events": {"events": ["s3cr\"t-42", "refused {\"session_secret\":\"s3cr\\\"t-42\"}",
                              "as another writer spells it: {\"s\":\"s3cr\\u0022t\\u002D42\"}"]}
    })").value());
    ASSERT_TRUE(write_view_state(state, record));
    const std::string text = read_file(views_file(project.root()));
    const Json document = parse_json(text).value();
    // Searching the raw text rather than the parsed document catches the secret in any escaped
    // form.
    EXPECT_EQ(text.find("s3cr"), std::string::npos) << text;
    EXPECT_EQ(document["inspector"][1]["value"], "https://[redacted]@coord.example.test");
    // Keys come out sorted, with session_secret after list, and a key that contains the secret is
    // redacted too.
    EXPECT_EQ(document["inspector"][2]["value"],
              R"({"echo":{"list":["a","x[redacted]y"],"session_secret":"[redacted]"},"key [redacted]":1})");
    EXPECT_EQ(document["inspector"][3]["value"],
              R"({"events":["[redacted]","refused {\"session_secret\":\"[redacted]\"}",)"
              R"("as another writer spells it: {\"s\":\"[redacted]\"}"]})");
    EXPECT_EQ(document["nodes"][0]["id"], "node-[redacted]");
    EXPECT_EQ(document["artifacts"][0]["path"], "/vfs/[redacted].txt");
}

}  // namespace
}  // namespace brambleknot::model
