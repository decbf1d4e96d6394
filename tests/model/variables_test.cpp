/*
 * Checks the variable lists that variables_response builds for a reference number, and the text
 * helpers behind them. Expected rows are compact JSON strings made by small builders and compared
 * in order against to_compact of each returned row, so member order, types and escaping all count.
 * expect_lists runs tables of states and numbers through compact_rows. A default AdapterState
 * reports the Simulated backend with demo threads, while services_state fills threads by hand for
 * the LocalServices backend. The numbers read as a category in thousands plus a thread id, and the
 * tests cover unknown numbers, collisions between threads, unsigned counters and invalid UTF-8
 * from the runtime.
 */
#include "model/variables.hpp"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/demo_backend.hpp"

namespace brambleknot::model {
namespace {

// Expected rows are written as the compact text that goes on the wire, so member order, member
// set and JSON types are all compared. Values must already be JSON-escaped.
std::string plain(std::string_view name, std::string_view value) {
    // Builds a row with a string value, no type and reference 0, with members in the order the
    // writer emits them.
    return R"({"name":")" + std::string(name) + R"(","value":")" + std::string(value) +
           R"(","variablesReference":0})";
}

// The type member sits between name and value, matching the writer's order for typed rows.
std::string typed(std::string_view name, std::string_view type, std::string_view value) {
    return R"({"name":")" + std::string(name) + R"(","type":")" + std::string(type) + R"(","value":")" +
           std::string(value) + R"(","variablesReference":0})";
}

// The value is written unquoted, for rows whose value must be a JSON number.
std::string number(std::string_view name, std::uint64_t value) {
    return R"({"name":")" + std::string(name) + R"(","value":)" + std::to_string(value) +
           R"(,"variablesReference":0})";
}

// Builds a row whose nonzero reference lets the client open a nested list, such as a command_spec
// row that points at 8003.
std::string with_reference(std::string_view name, std::string_view value, std::int64_t reference) {
    return R"({"name":")" + std::string(name) + R"(","value":")" + std::string(value) +
           R"(","variablesReference":)" + std::to_string(reference) + "}";
}

// The response must hold exactly one member. at() throws if "variables" is missing, which fails
// the test.
std::vector<std::string> compact_rows(const AdapterState& state, std::int64_t reference) {
    const Json body = variables_response(state, reference);
    EXPECT_EQ(body.size(), 1u);
    std::vector<std::string> rows;
    for (const Json& row : body.at("variables")) rows.push_back(to_compact(row));
    return rows;
}

// state is a pointer so that many cases can share one state without copying it. what only labels
// the trace.
struct ListCase {
    std::string what;
    const AdapterState* state;
    std::int64_t reference;
    std::vector<std::string> rows;
};

void expect_lists(const std::vector<ListCase>& cases) {
    for (const ListCase& c : cases) {
        SCOPED_TRACE(c.what + " (reference " + std::to_string(c.reference) + ")");
        EXPECT_EQ(compact_rows(*c.state, c.reference), c.rows);
    }
}

// The expected virtual_process_id for both the demo and the services states.
constexpr std::string_view kDemoProcess = "vp-592a978fd12b";
// The status that the default state reports, which appears in command_status, command_spec and
// status rows.
constexpr std::string_view kWaiting = "waiting for launch";

// A services-backend state with threads filled as runtime records leave them.
AdapterState services_state() {
    AdapterState state;
    state.runtime_backend = RuntimeBackend::LocalServices;
    state.status = "running through local services";
    state.debug_epoch = 3;
    state.coordinator_task_events = 7;
    // Removing the default threads leaves only threads 2 and 3, so any other thread number gives
    // no rows.
    state.threads.clear();

    // Thread 2 has few facts: no node, environment, command status or checkpoint. It has a failed
    // state, a truncated stdout tail and stderr counted only in bytes.
    VirtualThread bare = make_thread(2, TaskInstanceId::from("compile-linux-7").value(),
                                     TaskDefinitionId::from("compile_linux").value());
    bare.task_attempt_id = "attempt-9";
    bare.label = "compile linux (compile-linux-7, attempt attempt-9)";
    bare.state = DebugRuntimeState::failed("disk full");
    bare.stdout_tail = "abc";
    bare.stdout_bytes = 3;
    // Tail "abc" with the truncated flag is shown as "abc\n... truncated". The 42 stderr bytes
    // without a tail are shown as "no stderr captured (42 bytes)".
    bare.stdout_truncated = true;
    bare.stderr_bytes = 42;
    bare.event_lines = {"first note", "second note"};
    bare.local_values = {{"x", "1"}, {"y", "2"}};
    bare.handles = {{"out", "blob:1"}, {"log", "blob:2"}};
    state.threads.emplace(2, bare);

    // Thread 3 carries a node, environment, checkpoint, command status and task arguments but no
    // handles, so it exercises the rows that thread 2 lacks.
    VirtualThread full = make_thread(3, TaskInstanceId::from("package-1").value(),
                                     TaskDefinitionId::from("package").value());
    full.task_attempt_id = "attempt-1";
    full.label = "package (package-1, attempt attempt-1)";
    full.state = DebugRuntimeState::frozen();
    full.command_status = "exited with 0";
    full.node = "node-a";
    full.environment_id = "linux-x86";
    full.vfs_checkpoint = "ckpt-5";
    full.restart_compatible = false;
    full.stdout_tail = "done";
    full.stdout_bytes = 4;
    full.task_args = {{"arg_0", "release"}};
    state.threads.emplace(3, full);
    return state;
}

// Numbers with no matching thread and category give an empty list rather than an error. These
// include 0, negatives and the int64 extremes, category 1 for threads 1 and 4, thread 5 in
// categories 2 and 9, and 10001. With no threads, every number gives an empty list.
TEST(VariablesResponse, NumbersNoThreadCarriesGiveAnEmptyList) {
    const AdapterState demo;
    AdapterState empty;
    empty.threads.clear();
    struct Row {
        const AdapterState* state;
        std::int64_t reference;
    };
    const Row rows[] = {
        {&demo, 0},
        {&demo, -1},
        {&demo, -2002},
        {&demo, 1001},
        {&demo, 1004},
        {&demo, 2005},
        {&demo, 9005},
        {&demo, 10001},
        {&demo, std::numeric_limits<std::int64_t>::min()},
        {&demo, std::numeric_limits<std::int64_t>::max()},
        {&empty, 2001},
        {&empty, 5001},
        {&empty, 0},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(to_compact(variables_response(*row.state, row.reference)), R"({"variables":[]})")
            << row.reference;
    }
}

// 3002 is the runtime list of thread 2, 8001 the command spec of thread 1, 7002 its VFS list, 6001
// handle detail, 4003 recent output, 9001 Wasm locals and 2004 task args. With the default project
// root ".", the manifest path is ./Cargo.toml. The command_spec row appends the status in
// parentheses. Lists that have no data return one typed diagnostic row.
TEST(VariablesResponse, DemoThreadLists) {
    const AdapterState demo;
    const std::string p(kDemoProcess);
    const std::string w(kWaiting);
    expect_lists({
        {"runtime of thread 2", &demo, 3002,
         {plain("virtual_process_id", p), plain("virtual_thread", "compile linux"),
          plain("task_attempt_id", "demo-attempt-2"), plain("node", "demo-node"),
          plain("restart_compatible", "true"), number("debug_epoch", 0), plain("state", "Running"),
          plain("runtime_backend", "Simulated"), number("coordinator_task_events", 0),
          plain("command_status", w),
          plain("command_spec", "cargo test --quiet --manifest-path ./Cargo.toml (" + w + ")"),
          plain("stdout_tail", "no stdout captured (0 bytes)"),
          plain("stderr_tail", "no stderr captured (0 bytes)")}},
        {"command spec of thread 1", &demo, 8001,
         {plain("program", "coordinator-side wasm"), plain("args", "entry=build"),
          plain("required_capability", "none"), plain("status", w)}},
        {"command spec of thread 2", &demo, 8002,
         {plain("program", "cargo"), plain("args", "test --quiet --manifest-path ./Cargo.toml"),
          plain("required_capability", "Command"), plain("status", w)}},
        {"VFS of thread 2", &demo, 7002,
         {plain("/vfs/artifacts", "artifact://" + p + "/compile-linux/app.tar.zst"),
          plain("/vfs/sources", "source://local-checkout/57eb7c02156f"),
          plain("/vfs/blobs", "sha256:bca6debeff96a4660a50a7dca4bd7f120f7697961c3df5db8b841d420d0e6add"),
          plain("durability", "best-effort until explicitly exported or stored")}},
        {"VFS of thread 4", &demo, 7004,
         {plain("/vfs/artifacts", "artifact://package/release.tar.zst"),
          plain("/vfs/sources", "source://local-checkout/57eb7c02156f"),
          plain("/vfs/blobs", blob_digest(".", "package-release")),
          plain("durability", "best-effort until explicitly exported or stored")}},
        {"handle detail of thread 1", &demo, 6001,
         {plain("task", "main"), plain("attempt", "demo-attempt-1"), plain("environment", "coordinator"),
          plain("kind", "wasm entrypoint"), plain("required_capability", "none")}},
        {"handle detail of thread 3", &demo, 6003,
         {plain("task", "compile-windows"), plain("attempt", "demo-attempt-3"), plain("environment", "windows"),
          plain("kind", "wasm task"), plain("required_capability", "Command")}},
        {"recent output of thread 3", &demo, 4003,
         {plain("stdout_tail", "no stdout captured (0 bytes)"), plain("stderr_tail", "no stderr captured (0 bytes)"),
          plain("line_0", "compile windows: waiting")}},
        {"Wasm locals of thread 1", &demo, 9001,
         {typed("wasm-local-diagnostic", "unavailable-local",
                "the frozen node participant did not report inspectable Wasm frame locals at this safepoint")}},
        {"task args of thread 4", &demo, 2004,
         {typed("runtime-boundary-diagnostic", "diagnostic",
                "the frozen runtime participant reported no task arguments or handles at this probe")}},
    });
}

// Changing entry, project_root, status and artifact_path changes the demo values. Thread 2's
// artifact row shows the reported path, thread 3 keeps its generated one, and the blob digest is
// built from the project root and task name. The /vfs/sources value also differs from the one
// under the default root.
TEST(VariablesResponse, DemoValuesFollowTheThreadIdAndState) {
    AdapterState demo;
    demo.entry = "deploy";
    demo.project_root = "/work/p";
    demo.status = "stopped at breakpoint";
    demo.artifact_path = "/vfs/artifacts/dap-output.txt";
    // Thread 9 has an id beyond the default demo threads, so its handle detail reports the
    // environment "unconstrained".
    demo.threads.emplace(9, demo_backend::thread(9, "extra-9", "extra", 5));
    expect_lists({
        {"thread 2 shows the reported artifact path", &demo, 7002,
         {plain("/vfs/artifacts", "/vfs/artifacts/dap-output.txt"),
          plain("/vfs/sources", "source://local-checkout/b9a9b4a7dd59"),
          plain("/vfs/blobs", blob_digest("/work/p", "compile-linux")),
          plain("durability", "best-effort until explicitly exported or stored")}},
        {"thread 3 keeps its generated handle", &demo, 7003,
         {plain("/vfs/artifacts", "artifact://vp-592a978fd12b/compile-windows/app.tar.zst"),
          plain("/vfs/sources", "source://local-checkout/b9a9b4a7dd59"),
          plain("/vfs/blobs", blob_digest("/work/p", "compile-windows")),
          plain("durability", "best-effort until explicitly exported or stored")}},
        {"an extra thread is unconstrained", &demo, 6009,
         {plain("task", "extra-9"), plain("attempt", "demo-attempt-9"), plain("environment", "unconstrained"),
          plain("kind", "wasm task"), plain("required_capability", "Command")}},
        {"command spec follows entry, project and status", &demo, 8001,
         {plain("program", "coordinator-side wasm"), plain("args", "entry=deploy"),
          plain("required_capability", "none"), plain("status", "stopped at breakpoint")}},
    });
    // Thread 3's summary puts the project root into the manifest path, and thread 1's uses the
    // entry. Both end with the status in parentheses.
    EXPECT_EQ(command_spec_summary(demo, demo.threads.at(3)),
              "cargo test --quiet --manifest-path /work/p/Cargo.toml (stopped at breakpoint)");
    EXPECT_EQ(command_spec_summary(demo, demo.threads.at(1)), "coordinator-side wasm entry=deploy (stopped at breakpoint)");
}

// reported is a copy with an artifact path, so the VFS list of thread 3 can show it. Facts the
// thread lacks read "unknown" or a diagnostic. The Failed state text keeps its quotes
// JSON-escaped. Only thread 3, which has a command status, gets a command_spec row pointing at
// 8003. In services mode, command spec lists hold just the status and a diagnostic. Wasm locals,
// handles and task args become typed rows in insertion order.
TEST(VariablesResponse, ServicesThreadLists) {
    const AdapterState services = services_state();
    AdapterState reported = services;
    reported.artifact_path = "/vfs/artifacts/dap-output.txt";
    const std::string status = services.status;
    expect_lists({
        {"runtime of a thread with few facts", &services, 3002,
         {plain("virtual_process_id", kDemoProcess),
          plain("virtual_thread", "compile linux (compile-linux-7, attempt attempt-9)"),
          plain("task_attempt_id", "attempt-9"), plain("node", "unknown"), plain("restart_compatible", "unknown"),
          number("debug_epoch", 3), plain("state", R"(Failed(\"disk full\"))"),
          plain("runtime_backend", "LocalServices"), number("coordinator_task_events", 7),
          plain("command_status", status), plain("command_spec", "no native command state reported"),
          plain("stdout_tail", R"(abc\n... truncated)"), plain("stderr_tail", "no stderr captured (42 bytes)")}},
        {"runtime of a thread with a command status", &services, 3003,
         {plain("virtual_process_id", kDemoProcess), plain("virtual_thread", "package (package-1, attempt attempt-1)"),
          plain("task_attempt_id", "attempt-1"), plain("node", "node-a"), plain("restart_compatible", "false"),
          number("debug_epoch", 3), plain("state", "Frozen"), plain("runtime_backend", "LocalServices"),
          number("coordinator_task_events", 7), plain("command_status", "exited with 0"),
          with_reference("command_spec", "exited with 0", 8003), plain("stdout_tail", "done"),
          plain("stderr_tail", "no stderr captured (0 bytes)")}},
        {"command spec with a status", &services, 8003,
         {plain("status", "exited with 0"),
          plain("command-spec-diagnostic",
                "the node debug snapshot does not yet report native command program, arguments, or capability "
                "requirements")}},
        {"command spec without a status", &services, 8002,
         {plain("status", "no native command state was reported by this participant"),
          plain("command-spec-diagnostic",
                "the node debug snapshot does not yet report native command program, arguments, or capability "
                "requirements")}},
        {"reported Wasm locals", &services, 9002,
         {typed("x", "wasm-frame-local", "1"), typed("y", "wasm-frame-local", "2")}},
        {"handles without task args", &services, 2002,
         {typed("out", "runtime-handle", "blob:1"), typed("log", "runtime-handle", "blob:2")}},
        {"task args without handles", &services, 2003, {typed("arg_0", "task-argument", "release")}},
        {"recent output with notes", &services, 4002,
         {plain("stdout_tail", R"(abc\n... truncated)"), plain("stderr_tail", "no stderr captured (42 bytes)"),
          plain("line_0", "first note"), plain("line_1", "second note")}},
        {"handle detail without environment", &services, 6002,
         {plain("task", "compile-linux-7"), plain("attempt", "attempt-9"), plain("environment", "unknown"),
          plain("kind", "wasm task"), plain("required_capability", "not reported by the frozen node participant")}},
        {"handle detail with environment", &services, 6003,
         {plain("task", "package-1"), plain("attempt", "attempt-1"), plain("environment", "linux-x86"),
          plain("kind", "wasm task"), plain("required_capability", "not reported by the frozen node participant")}},
        {"VFS without checkpoint or artifact", &services, 7002,
         {plain("runtime-vfs-diagnostic", "the coordinator has no current VFS checkpoint identity"),
          plain("reported_artifact_path", "unavailable")}},
        {"VFS with checkpoint and artifact", &reported, 7003,
         {plain("runtime-vfs-diagnostic", "ckpt-5"), plain("reported_artifact_path", "/vfs/artifacts/dap-output.txt")}},
        {"source locals without a source line", &services, 5002,
         {typed("unavailable-local-diagnostic", "unavailable-local",
                "cannot be inspected: the coordinator has no current source location for this attempt")}},
    });
}

// A number that fits two threads goes to the lower id. 9002 is 9000 plus thread 2 but also 8000
// plus thread 1002, and thread 2 wins until it is erased. 10002 and 9501 are 9000 plus the higher
// ids, so those threads still reach their own Wasm locals.
TEST(VariablesResponse, LowerThreadIdOwnsACollidingNumber) {
    AdapterState state = services_state();
    state.threads.clear();
    VirtualThread main = make_thread(1, TaskInstanceId::from("main-1").value(), TaskDefinitionId::from("main").value());
    // The coordinator main gets its numbers from assign_coordinator_main_references, not only from
    // its id, and those numbers can collide with thread 501's.
    assign_coordinator_main_references(main);
    main.local_values = {{"owner", "main"}};
    state.threads.emplace(1, main);
    for (std::int64_t id : {2, 501, 1002}) {
        VirtualThread t = make_thread(id, TaskInstanceId::from("task-" + std::to_string(id)).value(),
                                      TaskDefinitionId::from("task").value());
        t.task_args = {{"owner", std::to_string(id)}};
        t.local_values = {{"owner", std::to_string(id)}};
        state.threads.emplace(id, t);
    }
    AdapterState without_two = state;
    without_two.threads.erase(2);
    expect_lists({
        // 2501: Wasm locals of the coordinator main, task args of thread 501.
        {"coordinator main over thread 501", &state, 2501, {typed("owner", "wasm-frame-local", "main")}},
        // 9002: Wasm locals of thread 2, command spec of thread 1002.
        {"thread 2 over thread 1002", &state, 9002, {typed("owner", "wasm-frame-local", "2")}},
        {"thread 1002 once thread 2 is gone", &without_two, 9002,
         {plain("status", "no native command state was reported by this participant"),
          plain("command-spec-diagnostic",
                "the node debug snapshot does not yet report native command program, arguments, or capability "
                "requirements")}},
        {"thread 1002's own Wasm locals", &state, 10002, {typed("owner", "wasm-frame-local", "1002")}},
        {"thread 501's own Wasm locals", &state, 9501, {typed("owner", "wasm-frame-local", "501")}},
    });
}

// debug_epoch at the uint64 maximum must come out as an unsigned JSON number with its full value.
// Indices 5 and 8 follow the order of the 13-row runtime list seen in DemoThreadLists.
TEST(VariablesResponse, NumericRowsAreUnsignedIntegers) {
    AdapterState state;
    state.debug_epoch = std::numeric_limits<std::uint64_t>::max();
    state.coordinator_task_events = 3;
    const Json rows = variables_response(state, 3001).at("variables");
    ASSERT_EQ(rows.size(), 13u);
    EXPECT_EQ(rows[5].at("name"), "debug_epoch");
    EXPECT_TRUE(rows[5].at("value").is_number_unsigned());
    EXPECT_EQ(rows[5].at("value").get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(rows[8].at("name"), "coordinator_task_events");
    EXPECT_EQ(to_compact(rows[8]), number("coordinator_task_events", 3));
}

// Each invalid sequence becomes a replacement sequence. The incomplete bytes at the end of the
// tail become one, the two bytes in the handle value become two, and handle names are replaced as
// well. The truncation marker is still appended after the replaced tail.
TEST(VariablesResponse, InvalidUtf8FromTheRuntimeBecomesReplacementCharacters) {
    AdapterState state = services_state();
    VirtualThread& thread = state.threads.at(2);
    thread.event_lines = {"bad \xFF byte"};
    thread.stdout_tail = "cut \xE2\x82";
    thread.handles = {{"h\xC3", "v\xC0\xAF"}};
    const Json output = variables_response(state, 4002).at("variables");
    EXPECT_EQ(output[0].at("value"), "cut \xEF\xBF\xBD\n... truncated");
    EXPECT_EQ(output[2].at("value"), "bad \xEF\xBF\xBD byte");
    const Json handles = variables_response(state, 2002).at("variables");
    EXPECT_EQ(handles[0].at("name"), "h\xEF\xBF\xBD");
    EXPECT_EQ(handles[0].at("value"), "v\xEF\xBF\xBD\xEF\xBF\xBD");
    // The strict writer throws on invalid UTF-8; nothing invalid may be left in the tree.
    EXPECT_NO_THROW((void)output.dump());
    EXPECT_NO_THROW((void)variables_response(state, 3002).dump());
}

// An empty tail is reported by stream name and byte count, whatever the truncated flag says. A
// non-empty tail is shown as it is, and the byte count only matters when the tail is empty. The
// "\n... truncated" suffix is added only when a tail exists and is marked truncated.
TEST(VariablesTexts, OutputTailDisplay) {
    struct Row {
        std::string_view tail;
        std::uint64_t bytes;
        bool truncated;
        std::string_view stream;
        std::string_view expected;
    };
    const Row rows[] = {
        {"", 0, false, "stdout", "no stdout captured (0 bytes)"},
        {"", 42, false, "stderr", "no stderr captured (42 bytes)"},
        {"", 42, true, "stdout", "no stdout captured (42 bytes)"},
        {"abc", 3, false, "stdout", "abc"},
        {"abc", 9000, true, "stderr", "abc\n... truncated"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(output_tail_display(row.tail, row.bytes, row.truncated, row.stream), row.expected);
    }
}

// Thread 1 gets the entry as its arguments. Every other id tried, including 77, which no demo
// thread has, gets the cargo test arguments with the manifest path under the project root.
// blob_digest is checked against a fixed value for root "." and name "main".
TEST(VariablesTexts, CommandArgsAndBlobDigest) {
    AdapterState state;
    EXPECT_EQ(command_args_summary(state, 1), "entry=build");
    EXPECT_EQ(command_args_summary(state, 2), "test --quiet --manifest-path ./Cargo.toml");
    EXPECT_EQ(command_args_summary(state, 77), "test --quiet --manifest-path ./Cargo.toml");
    EXPECT_EQ(blob_digest(".", "main"), "sha256:179ebb6dd2ca6895af35ccc38fe8d616c6d85640b48d3e54faccd5332f0d6105");
}

}  // namespace
}  // namespace brambleknot::model
