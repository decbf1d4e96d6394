/*
 * Pins down the default AdapterState, the derivation of process ids, the normalisation of
 * coordinator endpoints, value semantics of state copies, backend labels, the numbering of a
 * virtual thread's variable references, and the threads the demo backend creates for an entry.
 * make_thread derives each reference by adding a multiple of 1000 to the thread id.
 * assign_coordinator_main_references instead overwrites the id and every reference with fixed
 * numbers for the coordinator's main thread. The default state's threads come from
 * demo_backend::launch_threads for its entry, so the AdapterState and DemoBackend tests check the
 * same threads from two sides.
 */
#include "model/virtual_model.hpp"

#include <array>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "model/demo_backend.hpp"

namespace brambleknot::model {
namespace {

// The references of one thread in the order frame, task args, runtime, recent output, source
// locals, handle detail, VFS, command spec, Wasm locals.
std::array<std::int64_t, 9> references_of(const VirtualThread& t) {
    // The order matches the multiples of 1000 in the general rule: frame 1000, task args 2000, and
    // so on up to Wasm locals 9000.
    return {t.frame_id,
            t.task_args_reference,
            t.runtime_reference,
            t.recent_output_reference,
            t.source_locals_reference,
            t.handle_detail_reference,
            t.vfs_reference,
            t.command_spec_reference,
            t.wasm_locals_reference};
}

TEST(AdapterState, InitialValueIsTheDemoProcessWaitingForLaunch) {
    const AdapterState state;
    // The default id equals process_id for "." and "build", as the first row of the next test
    // shows.
    EXPECT_EQ(state.virtual_process_id.as_str(), "vp-592a978fd12b");
    EXPECT_EQ(state.debug_epoch, 0u);
    EXPECT_EQ(state.entry, "build");
    EXPECT_EQ(state.project_root, ".");
    EXPECT_EQ(state.source_path, "src/build.rs");
    EXPECT_EQ(state.runtime_backend, RuntimeBackend::Simulated);
    EXPECT_EQ(state.coordinator_endpoint, kPublicCoordinatorEndpoint);
    EXPECT_TRUE(state.coordinator_endpoint.starts_with("https://"));
    // Normalising the default endpoint leaves it unchanged, so it already has no surrounding
    // blanks and no trailing slash.
    EXPECT_EQ(normalize_coordinator_endpoint(state.coordinator_endpoint), state.coordinator_endpoint);
    EXPECT_EQ(state.tenant.as_str(), "tenant");
    EXPECT_EQ(state.project.as_str(), "project");
    EXPECT_EQ(state.user.as_str(), "dap");
    EXPECT_FALSE(state.session_secret.has_value());
    EXPECT_FALSE(state.attach);
    EXPECT_FALSE(state.restart_existing);
    EXPECT_EQ(state.status, "waiting for launch");
    EXPECT_FALSE(state.failed);
    EXPECT_FALSE(state.artifact_path.has_value());
    EXPECT_EQ(state.coordinator_task_events, 0u);
    EXPECT_FALSE(state.active_epoch.has_value());
    EXPECT_TRUE(state.fully_frozen);
    EXPECT_FALSE(state.stopped_task.has_value());
    EXPECT_FALSE(state.hit_probe_symbol.has_value());
    EXPECT_TRUE(state.debug_probes.empty());
    EXPECT_TRUE(state.verified_breakpoint_lines.empty());
    // The default threads equal a fresh launch for the default entry "build".
    EXPECT_EQ(state.threads, demo_backend::launch_threads("build"));
    // Each map key must equal its thread's own id.
    for (const auto& [id, thread] : state.threads) EXPECT_EQ(id, thread.id);
}

TEST(AdapterState, ProcessIdDependsOnProjectAndEntryTexts) {
    struct Row {
        std::string_view project;
        std::string_view entry;
        std::string_view expected;
    };
    const Row rows[] = {
        {".", "build", "vp-592a978fd12b"},
        {".", "test", "vp-a3030430dab6"},
        {"./", "build", "vp-f1e32906b65a"},
    };
    for (const Row& row : rows) {
        // Ids come from the raw texts: "." and "./" give different ids.
        const ProcessId id = process_id(row.project, row.entry);
        EXPECT_EQ(id.as_str(), row.expected) << row.project << " " << row.entry;
        EXPECT_EQ(id, process_id(row.project, row.entry));
        // Every id has 15 characters: the three-character "vp-" prefix plus twelve more.
        EXPECT_EQ(id.as_str().size(), 15u);
    }
}

TEST(AdapterState, EndpointNormalisationTrimsThenDropsTrailingSlashes) {
    struct Row {
        std::string_view input;
        std::string_view expected;
    };
    const Row rows[] = {
        {"  127.0.0.1:7000//  ", "127.0.0.1:7000"},
        {"///", ""},
        {"", ""},
        {" \t\n", ""},
        {"https://coordinator.example/api/", "https://coordinator.example/api"},
        {"127.0.0.1:7000 /", "127.0.0.1:7000 "},
        {"\xE3\x80\x80" "brambleknot+tcp://[::1]:9/" "\xC2\xA0", "brambleknot+tcp://[::1]:9"},
    };
    // The last row's escaped bytes at both ends are trimmed as well, so trimming is not limited to
    // the ASCII blanks of the earlier rows.
    for (const Row& row : rows) {
        EXPECT_EQ(normalize_coordinator_endpoint(row.input), row.expected) << "[" << row.input << "]";
    }
}

TEST(AdapterState, CopiesShareNothingWithTheirSource) {
    AdapterState original;
    original.debug_probes.push_back(
        BundleDebugProbe{"sha256:probe", "src/build.rs", "main", TaskDefinitionId::from("main").value(), 3, 8});
    original.threads.at(2).task_args = {{"target", "linux"}};
    // A snapshot to compare against after the copy is changed.
    const AdapterState before = original;

    AdapterState copy = original;
    copy.status = "changed";
    copy.debug_probes.front().function = "other";
    copy.debug_probes.push_back(copy.debug_probes.front());
    copy.verified_breakpoint_lines.push_back(4);
    copy.threads.at(2).event_lines.push_back("copy only");
    copy.threads.at(2).task_args.front().second = "windows";
    copy.threads.at(3).label = "renamed";
    // The changes cover scalars, vector elements, pairs nested inside a thread, and the thread map
    // itself, including erasing a thread.
    copy.threads.erase(4);

    EXPECT_EQ(original.status, before.status);
    EXPECT_EQ(original.debug_probes, before.debug_probes);
    EXPECT_EQ(original.verified_breakpoint_lines, before.verified_breakpoint_lines);
    EXPECT_EQ(original.threads, before.threads);
    EXPECT_EQ(original.threads.at(2).task_args.front().second, "linux");

    // A copied VirtualThread is likewise independent of the one in the map.
    VirtualThread thread_copy = original.threads.at(1);
    thread_copy.event_lines.clear();
    thread_copy.stack_frames.push_back("frame");
    EXPECT_EQ(original.threads.at(1), before.threads.at(1));
}

TEST(AdapterState, BackendLabelsAndDebugNames) {
    struct Row {
        RuntimeBackend backend;
        std::string_view label;
        std::string_view debug_name;
    };
    const Row rows[] = {
        {RuntimeBackend::Simulated, "simulated debug adapter state", "Simulated"},
        {RuntimeBackend::LocalServices, "local services", "LocalServices"},
        {RuntimeBackend::LiveServices, "live services", "LiveServices"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(runtime_backend_label(row.backend), row.label);
        EXPECT_EQ(runtime_backend_debug_name(row.backend), row.debug_name);
    }
}

TEST(VirtualThreadReferences, GeneralRuleAddsThousandsToTheId) {
    struct Row {
        std::int64_t id;
        std::array<std::int64_t, 9> expected;
    };
    // Reference k of a thread, with k running from 1 for the frame to 9 for Wasm locals, is k ×
    // 1000 + id; for id 501 that gives a frame of 1501 and Wasm locals of 9501.
    const Row rows[] = {
        {1, {1001, 2001, 3001, 4001, 5001, 6001, 7001, 8001, 9001}},
        {5, {1005, 2005, 3005, 4005, 5005, 6005, 7005, 8005, 9005}},
        {501, {1501, 2501, 3501, 4501, 5501, 6501, 7501, 8501, 9501}},
    };
    for (const Row& row : rows) {
        const VirtualThread thread = make_thread(row.id, TaskInstanceId::from("t").value(),
                                                 TaskDefinitionId::from("d").value());
        EXPECT_EQ(thread.id, row.id);
        EXPECT_EQ(references_of(thread), row.expected) << row.id;
    }
}

TEST(VirtualThreadReferences, CoordinatorMainHasFixedNumbers) {
    // The thread starts as id 9 to show that the main assignment overwrites the id with 1.
    VirtualThread thread = make_thread(9, TaskInstanceId::from("main-1").value(),
                                       TaskDefinitionId::from("main").value());
    assign_coordinator_main_references(thread);
    EXPECT_EQ(thread.id, 1);
    // Every number has the form n × 1000 + 1 or n × 1000 + 501. For example, runtime is 3501,
    // whereas the general rule would give 3001, which main uses for task args instead.
    const std::array<std::int64_t, 9> expected = {1001, 3001, 3501, 4001, 2001, 4501, 5001, 5501, 2501};
    EXPECT_EQ(references_of(thread), expected);
}

TEST(VirtualThreadReferences, IdsBelow501NeverShareANumber) {
    VirtualThread main = make_thread(1, TaskInstanceId::from("main-1").value(),
                                     TaskDefinitionId::from("main").value());
    assign_coordinator_main_references(main);
    // Frames and the other references go in separate sets, so only collisions within each group
    // count.
    std::set<std::int64_t> frames = {main.frame_id};
    std::set<std::int64_t> references;
    for (std::size_t i = 1; i < 9; ++i) references.insert(references_of(main)[i]);
    // For ids 2 to 500 the general-rule numbers end in 2 to 500 after the thousands, never in 1 or
    // 501 like main's; id 501 would yield task args 2501, which is main's Wasm locals number.
    for (std::int64_t id = 2; id <= 500; ++id) {
        const auto numbers = references_of(make_thread(id, TaskInstanceId::from("t").value(),
                                                       TaskDefinitionId::from("d").value()));
        EXPECT_TRUE(frames.insert(numbers[0]).second) << id;
        for (std::size_t i = 1; i < 9; ++i) EXPECT_TRUE(references.insert(numbers[i]).second) << id;
    }
}

TEST(DemoBackend, FourThreadsWithFixedTasksLabelsAndLines) {
    struct Row {
        std::int64_t id;
        std::string_view task;
        std::string_view label;
        std::int64_t line;
    };
    const Row rows[] = {
        {1, "main", "build virtual process", 12},
        {2, "compile-linux", "compile linux", 42},
        {3, "compile-windows", "compile windows", 52},
        {4, "package-release", "package artifacts", 64},
    };
    // Thread ids 1 to 4 each have a fixed task that serves as both instance and definition id.
    const ThreadMap threads = demo_backend::launch_threads("build");
    ASSERT_EQ(threads.size(), 4u);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.id);
        const VirtualThread& t = threads.at(row.id);
        EXPECT_EQ(t.id, row.id);
        EXPECT_EQ(t.task_instance_id.as_str(), row.task);
        EXPECT_EQ(t.task_definition_id.as_str(), row.task);
        EXPECT_EQ(t.label, row.label);
        EXPECT_EQ(t.source_line, row.line);
        EXPECT_EQ(t.task_attempt_id, "demo-attempt-" + std::to_string(row.id));
        EXPECT_EQ(t.event_lines, std::vector<std::string>{std::string(row.label) + ": waiting"});
        // The frame and Wasm locals follow the general rule: id plus 1000 and id plus 9000.
        EXPECT_EQ(t.frame_id, row.id + 1000);
        EXPECT_EQ(t.wasm_locals_reference, row.id + 9000);
        EXPECT_EQ(t.state, DebugRuntimeState::running());
        EXPECT_TRUE(t.freezable);
        EXPECT_EQ(t.restart_compatible, std::optional<bool>(true));
        EXPECT_EQ(t.node, std::optional<std::string>("demo-node"));
        EXPECT_EQ(t.environment_id, std::optional<std::string>("demo"));
        EXPECT_EQ(t.vfs_checkpoint, std::optional<std::string>("demo-vfs"));
        EXPECT_FALSE(t.command_status.has_value());
        EXPECT_TRUE(t.stack_frames.empty());
        EXPECT_TRUE(t.local_values.empty());
        EXPECT_TRUE(t.task_args.empty());
        EXPECT_TRUE(t.handles.empty());
        EXPECT_EQ(t.stdout_tail, "");
        EXPECT_EQ(t.stderr_tail, "");
        EXPECT_EQ(t.stdout_bytes, 0u);
        EXPECT_EQ(t.stderr_bytes, 0u);
        EXPECT_FALSE(t.stdout_truncated);
        EXPECT_FALSE(t.stderr_truncated);
    }
    // Thread 4's full set of nine general-rule numbers.
    const std::array<std::int64_t, 9> thread4 = {1004, 2004, 3004, 4004, 5004, 6004, 7004, 8004, 9004};
    EXPECT_EQ(references_of(threads.at(4)), thread4);
}

TEST(DemoBackend, ThreadsDependOnlyOnTheEntry) {
    EXPECT_EQ(demo_backend::launch_threads("build"), demo_backend::launch_threads("build"));
    // Only the main thread's label and its first event line take the entry text.
    const ThreadMap deploy = demo_backend::launch_threads("deploy");
    EXPECT_EQ(deploy.at(1).label, "deploy virtual process");
    EXPECT_EQ(deploy.at(1).event_lines, std::vector<std::string>{"deploy virtual process: waiting"});
    // Thread 2 is identical for both entries.
    EXPECT_EQ(deploy.at(2), demo_backend::launch_threads("build").at(2));

    // Builds one thread directly from an id, task, label and line; the attempt id and references
    // still come from the id, e.g. 8007 = 8000 + 7.
    const VirtualThread other = demo_backend::thread(7, "lint", "lint sources", 3);
    EXPECT_EQ(other.task_instance_id.as_str(), "lint");
    EXPECT_EQ(other.task_definition_id.as_str(), "lint");
    EXPECT_EQ(other.label, "lint sources");
    EXPECT_EQ(other.task_attempt_id, "demo-attempt-7");
    EXPECT_EQ(other.source_line, 3);
    EXPECT_EQ(other.command_spec_reference, 8007);
}

}  // namespace
}  // namespace brambleknot::model
