// The debug-epoch steps against scripted coordinator answers: the recorded all-stop with its
// status text and thread note, the resume, the demo backend where both do nothing, and the
// failures that leave the state as it was.
#include "dap/debug_epoch_steps.hpp"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/loop_harness.hpp"
#include "support/standin.hpp"
#include "support/temp_dir.hpp"

namespace brambleknot::dap {

using namespace model;
namespace {

using testing::LoopHarness;
using testing::shown_status_and_notes;
using testing::Standin;
using testing::scripted;
using testing::payloads_of;
using testing::StandinOptions;

Json answer(Json value) { return {{"answer", std::move(value)}}; }

// One running, current snapshot of compile-1. It feeds both the scripted list_task_snapshots
// answers and the thread map built in services_state, so thread 2 means the same task on both
// sides.
const Json kSnapshots = {{"snapshots",
                          {{{"task", "compile-1"},
                            {"task_definition", "compile"},
                            {"attempt_id", "compile-1@1"},
                            {"state", "running"},
                            {"current", true}}}}};
// One process that pairs the id given to services_state with main task main-1. Its first entry
// becomes thread 1, the coordinator main.
const Json kProcesses = {{"processes", {{{"process", "vp-0123456789ab"}, {"main_task_instance", "main-1"}}}}};

// A services state whose threads are the coordinator main (1) and compile-1 (2).
AdapterState services_state(const Standin& standin, const testing::TempDir& project) {
    AdapterState state;
    // Live services, so the steps really talk to the coordinator at the endpoint below; on the
    // default backend they do nothing.
    state.runtime_backend = RuntimeBackend::LiveServices;
    state.coordinator_endpoint = standin.address();
    state.virtual_process_id = ProcessId::create("vp-0123456789ab").value();
    state.project_root = project.path().string();
    // Baseline text that the failure tests expect to find unchanged afterwards.
    state.status = "running through live services";
    // Built from the same snapshot and process as the scripted answers, so the stopped_task a
    // record sends matches the thread it was given.
    state.threads = coordinator_threads_from_snapshots(state.entry, kSnapshots, &kProcesses["processes"][0]);
    return state;
}

Json epoch_status(Json flags) {
    // Base inspect answer for epoch 9. It lists three expected tasks and one frozen
    // acknowledgement, which is where every "1/3" in the expected texts comes from.
    Json status = {{"epoch", 9},
                   {"command", "freeze"},
                   {"expected_tasks", {"main-1", "compile-1", "lint-1"}},
                   {"acknowledgements",
                    {{{"task", "compile-1"}, {"task_definition", "compile"}, {"node", "node-b"}, {"state", "frozen"}}}}};
    // The row's flags are merged over the base keys. For example, {{"epoch", 4}, {"fully_frozen",
    // true}} turns this into a fully frozen epoch 4.
    status.update(flags);
    return status;
}

// The epoch notes of every thread, in thread order.
std::vector<std::string> epoch_notes(const AdapterState& state) {
    std::vector<std::string> notes;
    // Threads are visited in map order, so notes come out sorted by thread id and each is prefixed
    // "id: " to show which thread holds it.
    for (const auto& [id, thread] : state.threads) {
        for (const std::string& line : thread.event_lines) {
            // Only lines with this prefix count; other event lines on a thread are ignored by the
            // comparison.
            if (line.starts_with("coordinator debug epoch")) notes.push_back(std::to_string(id) + ": " + line);
        }
    }
    return notes;
}

TEST(DebugEpochSteps, OnTheDemoBackendBothStepsSucceedAndChangeNothing) {
    // Left on the default backend, which the test name calls the demo backend.
    AdapterState state;
    state.active_epoch = 4;
    state.fully_frozen = false;
    const AdapterState before = state;
    // Succeeds even for thread 99, which does not exist: on this backend no thread lookup fails
    // the step.
    ASSERT_TRUE(record_coordinator_debug_epoch(state, 2, "pause"));
    ASSERT_TRUE(record_coordinator_debug_epoch(state, 99, "breakpoint"));
    ASSERT_TRUE(resume_coordinator_epoch(state));
    EXPECT_EQ(state.status, before.status);
    EXPECT_EQ(state.active_epoch, before.active_epoch);
    EXPECT_EQ(state.debug_epoch, before.debug_epoch);
    EXPECT_EQ(state.fully_frozen, before.fully_frozen);
    // Comparing every field after both steps shows neither of them touched status, epochs, the
    // frozen flag or any thread.
    EXPECT_EQ(state.threads, before.threads);
}

TEST(DebugEpochSteps, TheStopDescriptionWarnsOfAPartialFreeze) {
    EXPECT_EQ(debug_epoch_stop_description(true, "Brambleknot Debug Epoch all-stop"), "Brambleknot Debug Epoch all-stop");
    // Any stop that is not fully frozen gets the warning text in place of the caller's
    // description.
    EXPECT_EQ(debug_epoch_stop_description(false, "Brambleknot Debug Epoch all-stop"), kPartialFreezeWarning);
    // Pins the warning's length, so any change to its wording is caught here.
    EXPECT_EQ(kPartialFreezeWarning.size(), 145u);
}

TEST(DebugEpochSteps, ARecordedEpochIsHeldWithItsStatusAndNote) {
    struct Row {
        std::string name;
        std::int64_t thread_id;
        Json flags;
        std::string stopped_task;
        std::string status;
        std::vector<std::string> notes;
        bool fully_frozen;
    };
    // The phrase a partially frozen epoch puts into both the status and the note.
    const std::string partial = "partially frozen; missing or failed participants remain explicitly unavailable";
    const std::vector<Row> rows = {
        {"a fully frozen epoch of thread 2", 2, {{"fully_frozen", true}}, "compile-1",
         "fully frozen through live services at executing Wasm probe unknown with debug epoch 9; debug epoch 9 is "
         "fully frozen for command freeze after 1/3 signed participant freeze acknowledgements",
         {"2: coordinator debug epoch 9 is fully frozen after 1/3 signed participant acknowledgements"}, true},
        {"a partially frozen epoch", 2, {{"partially_frozen", true}}, "compile-1",
         "partially frozen through live services at executing Wasm probe unknown with debug epoch 9; debug epoch 9 "
         "is " + partial + " for command freeze after 1/3 signed participant freeze acknowledgements",
         {"2: coordinator debug epoch 9 is " + partial + " after 1/3 signed participant acknowledgements"}, false},
        {"a missing thread stops at thread 1 without its note", 7, {{"fully_frozen", true}}, "main-1",
         "fully frozen through live services at executing Wasm probe unknown with debug epoch 9; debug epoch 9 is "
         "fully frozen for command freeze after 1/3 signed participant freeze acknowledgements",
         {}, true},
    };
    for (const Row& row : rows) {
        Standin standin = scripted({{"create_debug_epoch",
                                     answer({{"epoch", 9}, {"command", "freeze"}, {"affected_tasks", {"a", "b"}}})},
                                    {"inspect_debug_epoch", {answer(epoch_status(Json::object())),
                                                             answer(epoch_status(row.flags))}},
                                    {"list_task_snapshots", answer(kSnapshots)},
                                    {"list_processes", answer(kProcesses)}});
        ASSERT_TRUE(standin.ok()) << standin.error();
        const testing::TempDir project;
        AdapterState state = services_state(standin, project);
        // The thread-7 row asks for a thread that does not exist. The stop falls back to thread 1,
        // so main-1 is sent as stopped_task, and no note is written because the named thread is
        // missing.
        const Status recorded = record_coordinator_debug_epoch(state, row.thread_id, "pause");
        ASSERT_TRUE(recorded) << row.name << ": " << recorded.error().one_line();
        EXPECT_EQ(state.status, row.status) << row.name;
        EXPECT_EQ(epoch_notes(state), row.notes) << row.name;
        // Only the fully frozen flag sets this; a partial freeze still records the epoch but
        // leaves it false.
        EXPECT_EQ(state.fully_frozen, row.fully_frozen) << row.name;
        EXPECT_EQ(state.debug_epoch, 9u) << row.name;
        EXPECT_EQ(state.active_epoch, 9u) << row.name;
        // Thread 2 is frozen in every row, including the one that stopped at thread 1.
        EXPECT_TRUE(state.threads.at(2).state.is_frozen()) << row.name;
        const std::vector<Json> created = payloads_of(standin, "create_debug_epoch");
        ASSERT_EQ(created.size(), 1u) << row.name;
        // The create payload names the task of the stop thread and carries the reason through
        // unchanged.
        EXPECT_EQ(created[0]["stopped_task"], row.stopped_task) << row.name;
        EXPECT_EQ(created[0]["reason"], "pause") << row.name;
        EXPECT_EQ(payloads_of(standin, "inspect_debug_epoch").size(), 2u) << row.name;
        // A successful record leaves the epoch frozen and asks for no resume.
        EXPECT_TRUE(payloads_of(standin, "resume_debug_epoch").empty()) << row.name;
    }
}

TEST(DebugEpochSteps, AFailedRecordLeavesTheStateAsItWas) {
    struct Row {
        std::string name;
        Json operations;
        std::string error;
        std::optional<std::uint64_t> left_frozen;  // the created epoch, named for the caller to resume
    };
    // A create answer without affected_tasks, shared by the rows that get past creation.
    const Json created = answer({{"epoch", 9}, {"command", "freeze"}});
    const Json frozen = answer(epoch_status({{"fully_frozen", true}}));
    // Scripted so a resume would have an answer, yet the rows expect none to be sent.
    const Json resumed = answer({{"epoch", 9}, {"command", "resume"}});
    const std::vector<Row> rows = {
        {"a refused epoch", {{"create_debug_epoch", {{"error", "process is not running"}}}}, "process is not running",
         std::nullopt},
        {"a failed participant",
         {{"create_debug_epoch", created},
          {"inspect_debug_epoch", answer(epoch_status({{"failed", true}, {"failure_messages", {"lint-1: gone"}}}))},
          {"resume_debug_epoch", resumed}},
         "debug epoch 9 participant failed: lint-1: gone", 9},
        {"a failed record",
         {{"create_debug_epoch", created},
          {"inspect_debug_epoch", frozen},
          {"list_task_snapshots", {{"error", "snapshots are sealed"}}},
          {"resume_debug_epoch", {{"error", "no"}}}},
         "snapshots are sealed", 9},
    };
    for (const Row& row : rows) {
        Standin standin = scripted(row.operations);
        ASSERT_TRUE(standin.ok()) << standin.error();
        const testing::TempDir project;
        AdapterState state = services_state(standin, project);
        // A copy taken before the step, so the comparison below catches any thread change, notes
        // included.
        const ThreadMap threads = state.threads;
        const auto recorded = record_coordinator_debug_epoch(state, 2, "breakpoint");
        ASSERT_FALSE(recorded) << row.name;
        EXPECT_EQ(recorded.error().one_line(), row.error) << row.name;
        // frozen_epoch tells the caller whether an epoch was created and still needs resuming; it
        // is empty only when nothing was created.
        EXPECT_EQ(recorded.error().frozen_epoch, row.left_frozen) << row.name;
        // Status, epochs and threads are compared against the values set up before the step, so a
        // failed record changes none of them.
        EXPECT_EQ(state.status, "running through live services") << row.name;
        EXPECT_EQ(state.active_epoch, std::nullopt) << row.name;
        EXPECT_EQ(state.debug_epoch, 0u) << row.name;
        EXPECT_EQ(state.threads, threads) << row.name;
        // The step itself resumes nothing: the failure is reported first.
        EXPECT_TRUE(payloads_of(standin, "resume_debug_epoch").empty()) << row.name;
    }

    // Neither the named thread nor the default stop thread: nothing is sent.
    Standin standin = scripted(Json::object());
    ASSERT_TRUE(standin.ok()) << standin.error();
    const testing::TempDir project;
    AdapterState state = services_state(standin, project);
    // With thread 1 gone, the fallback used for an unknown thread has nothing to stop at.
    state.threads.erase(1);
    const Status recorded = record_coordinator_debug_epoch(state, 7, "pause");
    ASSERT_FALSE(recorded);
    // The error names the requested thread 7, not the missing fallback.
    EXPECT_EQ(recorded.error().one_line(), "virtual thread 7 is not available");
    EXPECT_TRUE(standin.records().empty());
}

TEST(DebugEpochSteps, AResumedEpochIsReleasedWithItsStatusAndNote) {
    struct Row {
        std::string name;
        bool thread_one;
        Json inspect;
        std::string status;
        std::vector<std::string> notes;
        // By default the resume answer lists three affected tasks, which gives the "(3 affected
        // task(s))" in the first notes.
        Json resume = answer({{"epoch", 9}, {"command", "resume"}, {"affected_tasks", {1, 2, 3}}});
    };
    // Two expected tasks and two acknowledgements give "2/2" in the status and note.
    const Json resumed = answer({{"epoch", 9},
                                 {"command", "resume"},
                                 {"fully_resumed", true},
                                 {"expected_tasks", {"main-1", "compile-1"}},
                                 {"acknowledgements", {{{"task", "main-1"}}, {{"task", "compile-1"}}}}});
    // An inspect that finds epoch 9 no longer active is treated as already resumed: no
    // acknowledgements were counted, so the texts read "0/0".
    const Json forgotten = {{"error", "debug epoch 9 is not active for vp-0123456789ab"}};
    const std::vector<Row> rows = {
        {"a resumed epoch", true, resumed, "debug epoch 9 resumed after 2/2 signed participant acknowledgements",
         {"1: coordinator debug epoch 9 resumed with resume after 2/2 acknowledgements (3 affected task(s))"}},
        {"an epoch the coordinator has forgotten", true, forgotten,
         "debug epoch 9 resumed after 0/0 signed participant acknowledgements",
         {"1: coordinator debug epoch 9 resumed with resume after 0/0 acknowledgements (3 affected task(s))"}},
        {"no thread 1", false, resumed, "debug epoch 9 resumed after 2/2 signed participant acknowledgements", {}},
        // Resumed by another client: the resume itself finds the epoch gone, and nothing is waited for.
        {"an epoch the coordinator forgot before the resume", true, resumed,
         "debug epoch 9 resumed after 0/0 signed participant acknowledgements",
         {"1: coordinator debug epoch 9 resumed with resume after 0/0 acknowledgements (0 affected task(s))"},
         forgotten},
    };
    for (const Row& row : rows) {
        Standin standin = scripted({{"resume_debug_epoch", row.resume}, {"inspect_debug_epoch", row.inspect}});
        ASSERT_TRUE(standin.ok()) << standin.error();
        const testing::TempDir project;
        AdapterState state = services_state(standin, project);
        // The resume note goes on thread 1. Without that thread the status is still set but no
        // note is written.
        if (!row.thread_one) state.threads.erase(1);
        // Sets up a held epoch 9 that is only partly frozen, with thread 2 frozen, so the checks
        // below can show which of these the resume clears.
        state.active_epoch = 9;
        state.debug_epoch = 9;
        state.fully_frozen = false;
        state.threads.at(2).state = DebugRuntimeState::frozen();
        const Status resumed_status = resume_coordinator_epoch(state);
        ASSERT_TRUE(resumed_status) << row.name << ": " << resumed_status.error().one_line();
        EXPECT_EQ(state.status, row.status) << row.name;
        EXPECT_EQ(epoch_notes(state), row.notes) << row.name;
        // Only the active epoch is cleared; the epoch number, frozen flag and thread states are
        // left as set above.
        EXPECT_EQ(state.active_epoch, std::nullopt) << row.name;
        // The epoch facts and run states stay; marking threads running is the caller's.
        EXPECT_EQ(state.debug_epoch, 9u) << row.name;
        EXPECT_FALSE(state.fully_frozen) << row.name;
        EXPECT_TRUE(state.threads.at(2).state.is_frozen()) << row.name;
        // The resume names the active epoch, 9.
        EXPECT_EQ(payloads_of(standin, "resume_debug_epoch").at(0)["epoch"], 9) << row.name;
        // An inspect is sent only when the resume answer was not the error saying the epoch is no
        // longer active.
        EXPECT_EQ(payloads_of(standin, "inspect_debug_epoch").empty(), row.resume == forgotten) << row.name;
    }
}

// The coordinator's command text goes into the status and the notes with a session secret that it
// repeats already hidden, as the answer was read; what the editor is shown of them never holds it.
TEST(DebugEpochSteps, ACommandThatRepeatsTheSecretIsShownWithoutIt) {
    // Stands as the session secret; the scripted commands repeat it after "freeze " and "resume ".
    const std::string secret = "cli-secret-5e9d";
    Standin standin = scripted(
        {{"create_debug_epoch", answer({{"epoch", 9}, {"command", "freeze"}})},
         {"inspect_debug_epoch", {answer(epoch_status({{"fully_frozen", true}, {"command", "freeze " + secret}})),
                                  answer({{"epoch", 9}, {"command", "resume " + secret}, {"fully_resumed", true}})}},
         {"list_task_snapshots", answer(kSnapshots)},
         {"list_processes", answer(kProcesses)},
         {"resume_debug_epoch", answer({{"epoch", 9}, {"command", "resume"}})}});
    ASSERT_TRUE(standin.ok()) << standin.error();
    const testing::TempDir project;
    AdapterState state = services_state(standin, project);
    // The secret that the command text must not carry into the status or notes.
    state.session_secret = secret;
    // Keeps the first shown text and every epoch note from what shown_status_and_notes returns for
    // a loop given this state.
    const auto shown_epoch_texts = [](const AdapterState& shown_state) {
        LoopHarness harness;
        harness.loop.state = shown_state;
        std::vector<std::string> texts;
        for (std::string& text : shown_status_and_notes(harness)) {
            if (texts.empty() || text.find(": coordinator debug epoch") != std::string::npos) {
                texts.push_back(std::move(text));
            }
        }
        return texts;
    };

    ASSERT_TRUE(record_coordinator_debug_epoch(state, 2, "pause"));
    // The status already holds "[redacted]" where the secret stood.
    EXPECT_TRUE(state.status.ends_with("for command freeze [redacted] after 1/3 signed participant freeze "
                                       "acknowledgements"))
        << state.status;
    const std::vector<std::string> paused = shown_epoch_texts(state);
    ASSERT_FALSE(paused.empty());
    EXPECT_TRUE(paused[0].ends_with(
        "; debug epoch 9 is fully frozen for command freeze [redacted] after 1/3 signed participant freeze "
        "acknowledgements"))
        << paused[0];
    // Resumes epoch 9; its note lands on thread 1, after whatever event lines that thread had.
    ASSERT_TRUE(resume_coordinator_epoch(state));
    EXPECT_EQ(state.threads.at(1).event_lines.back(),
              "coordinator debug epoch 9 resumed with resume [redacted] after 0/0 acknowledgements (0 affected "
              "task(s))");
    const std::vector<std::string> resumed = shown_epoch_texts(state);
    // Skips the first shown text. Thread 1 now shows the resume note, while thread 2 still shows
    // its earlier freeze note, both without the secret.
    EXPECT_EQ(std::vector<std::string>(resumed.begin() + 1, resumed.end()),
              (std::vector<std::string>{
                  "1: coordinator debug epoch 9 resumed with resume [redacted] after 0/0 acknowledgements (0 affected "
                  "task(s))",
                  "2: coordinator debug epoch 9 is fully frozen after 1/3 signed participant acknowledgements"}));
}

TEST(DebugEpochSteps, AResumeWithoutAnEpochOrThatFailsKeepsTheState) {
    struct Row {
        std::string name;
        std::optional<std::uint64_t> active_epoch;
        Json operations;
        std::string error;
    };
    // An empty expected error marks success. Without an active epoch there is nothing to resume,
    // so the call succeeds and sends nothing.
    const std::vector<Row> rows = {
        {"no active epoch", std::nullopt, Json::object(), ""},
        {"a refused resume", 9, {{"resume_debug_epoch", {{"error", "epoch 9 is held"}}}}, "epoch 9 is held"},
        {"a participant that fails to resume", 9,
         {{"resume_debug_epoch", answer({{"epoch", 9}, {"command", "resume"}})},
          {"inspect_debug_epoch", answer({{"epoch", 9}, {"command", "resume"}, {"failed", true},
                                          {"failure_messages", {"lint-1: stuck"}}})}},
         "debug epoch 9 participant failed: lint-1: stuck"},
    };
    for (const Row& row : rows) {
        Standin standin = scripted(row.operations);
        ASSERT_TRUE(standin.ok()) << standin.error();
        const testing::TempDir project;
        AdapterState state = services_state(standin, project);
        state.active_epoch = row.active_epoch;
        const ThreadMap threads = state.threads;
        const Status resumed = resume_coordinator_epoch(state);
        // Success is mapped to "" so one comparison covers both outcomes.
        EXPECT_EQ(resumed ? "" : resumed.error().one_line(), row.error) << row.name;
        // On failure the active epoch stays set, so a later resume can still name it.
        EXPECT_EQ(state.active_epoch, row.active_epoch) << row.name;
        EXPECT_EQ(state.status, "running through live services") << row.name;
        // Compared against a copy taken before the step, so any thread change would show here.
        EXPECT_EQ(state.threads, threads) << row.name;
        if (!row.active_epoch) {
            EXPECT_TRUE(standin.records().empty()) << row.name;
        }
    }
}

// A coordinator that refuses a pause because an epoch already holds the process names it; only
// a whole decimal number after the marker counts.
// A coordinator that refuses a pause because an epoch of the session holds the process gives
// that epoch as the pause's: one nobody is resuming becomes the pause's own, and the stop the
// editor is shown stays shown (the pause only shows it again).
TEST(DebugEpochSteps, ARefusedPauseTakesTheEpochThatHoldsTheProcess) {
    using Role = runtime_client::HeldEpochs::Role;
    // For each pair, the epoch's role before the pause and the role it must have after: an idle
    // epoch becomes working, while a shown one stays shown.
    for (const auto& [before, after] : {std::pair{Role::Idle, Role::Working}, std::pair{Role::Shown, Role::Shown}}) {
        Standin standin = scripted(
            {{"create_debug_epoch", {{"error", "virtual process vp-0123456789ab is already held by debug epoch 4"}}},
             {"inspect_debug_epoch", answer(epoch_status({{"epoch", 4}, {"fully_frozen", true}}))},
             {"list_task_snapshots", answer(kSnapshots)},
             {"list_processes", answer(kProcesses)}});
        ASSERT_TRUE(standin.ok()) << standin.error();
        const testing::TempDir project;
        AdapterState state = services_state(standin, project);
        runtime_client::HeldEpochs held;
        // Registers epoch 4 under the row's starting role before the pause runs.
        held.enter(4, before);
        const auto recorded = record_coordinator_debug_epoch(state, 2, "pause", &held);
        ASSERT_TRUE(recorded) << recorded.error().one_line();
        // The pause adopts the holding epoch rather than failing.
        EXPECT_EQ(state.active_epoch, 4U);
        EXPECT_EQ(held.role(4), after);
        // Taking over an existing epoch resumes nothing.
        EXPECT_TRUE(payloads_of(standin, "resume_debug_epoch").empty());
    }
}

// The session ends while the coordinator opens the pause's epoch: nobody will show that stop,
// so the epoch is resumed as soon as it is named, and the pause fails.
TEST(DebugEpochSteps, AnEpochOpenedAfterTheSessionEndedIsResumedAtOnce) {
    const testing::TempDir project;
    // Delays the create answer by 300 ms, so the session can be closed while the create is still
    // unanswered.
    Standin standin = scripted({{"create_debug_epoch",
                                 {{"delay_ms", 300}, {"answer", {{"epoch", 7}, {"command", "freeze"}}}}},
                                {"resume_debug_epoch", answer({{"epoch", 7}, {"command", "resume"}})}});
    ASSERT_TRUE(standin.ok()) << standin.error();
    AdapterState state = services_state(standin, project);
    runtime_client::HeldEpochs held;
    std::expected<void, runtime_client::EpochFailure> recorded;
    // Runs the pause on its own thread, so the main thread can close the held set while the create
    // is outstanding.
    std::thread pause([&] { recorded = record_coordinator_debug_epoch(state, 2, "pause", &held); });
    // Bounds the wait, so a create that is never sent cannot hang the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (payloads_of(standin, "create_debug_epoch").empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Ends the session. When the delayed create answer arrives, the pause finds the set closed.
    held.close();
    pause.join();
    ASSERT_FALSE(recorded);
    EXPECT_EQ(recorded.error().one_line(), "the debugging session ended before the debug epoch was recorded");
    const std::vector<Json> resumed = payloads_of(standin, "resume_debug_epoch");
    // Exactly one resume is sent, for epoch 7, the epoch the delayed answer named.
    ASSERT_EQ(resumed.size(), 1U);
    EXPECT_EQ(resumed[0]["epoch"], 7);
    // The resumed epoch is not left behind in the held set.
    EXPECT_TRUE(held.empty());
}

TEST(DebugEpochSteps, ARefusalNamesTheEpochThatHoldsTheProcess) {
    const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> rows = {
        {"virtual process vp-1 is already held by debug epoch 12", 12},
        {"create refused: virtual process vp-1 is already held by debug epoch 3; try later", 3},
        {"virtual process vp-1 is already held by debug epoch x", std::nullopt},
        {"virtual process vp-1 is already held by debug epoch 99999999999999999999999", std::nullopt},
        {"debug epoch 4 is not active for vp-1", std::nullopt},
    };
    for (const auto& [text, epoch] : rows) EXPECT_EQ(holding_epoch_of(Error(text)), epoch) << text;
}

}  // namespace
}  // namespace brambleknot::dap
