/*
 * Checks the source-level locals a thread shows in its variables response, plus the parsing
 * helpers and value texts behind them. Each test writes a source file into a temporary directory,
 * points an AdapterState at it, sets one thread's source line and compares the compact rows that
 * variables_response returns for that thread's source-locals reference. Rows are built here by
 * row, known, unknown and diagnostic, whose texts must match the response word for word. The walks
 * cover how bindings are found from the enclosing function down to the current line, how API calls
 * get values from the threads, and how unreadable sources or missing locations become a single
 * diagnostic.
 */
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/demo_backend.hpp"
#include "support/bounded.hpp"
#include "support/temp_dir.hpp"
#include "model/variables.hpp"

namespace brambleknot::model {
namespace {

namespace fs = std::filesystem;

using brambleknot::testing::TempDir;

// Reads a probe fixture whole in binary mode; a file that cannot be opened gives an empty string,
// which the callers assert against.
std::string fixture_text(const std::string& name) {
    std::ifstream in(std::string(BRAMBLEKNOT_FIXTURES) + "/probes/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A variable row with no children, serialized compactly so that it can be compared as text with
// the rows that source_local_rows produces.
std::string row(std::string_view name, std::string_view type, std::string_view value) {
    Json out = Json::object();
    out["name"] = std::string(name);
    out["type"] = std::string(type);
    out["value"] = std::string(value);
    out["variablesReference"] = 0;
    return to_compact(out);
}

std::string known(std::string_view name, std::string_view value) {
    return row(name, "brambleknot-source-local", value);
}

// The text names the line where the binding starts, so a multi-line let reports its first line.
std::string unknown(std::string_view name, int line) {
    return row(name, "unavailable-local",
               "cannot be inspected: source-level local from line " + std::to_string(line) +
                   " is known, but DWARF/runtime value snapshot is unavailable");
}

std::string diagnostic(std::string_view message) {
    return row("unavailable-local-diagnostic", "unavailable-local", message);
}

// Closes the list in these cases when at least one local has a runtime value, whatever unknown
// rows it also holds.
constexpr std::string_view kPopulated =
    "selected source-level Brambleknot API locals are populated from virtual-thread runtime state; "
    "non-Brambleknot locals remain best-effort until DWARF value snapshots are available";
// Closes the list when bindings were found but none has a runtime value.
constexpr std::string_view kBestEffort =
    "cannot be inspected: selected source-level local names are best-effort until DWARF/runtime value "
    "snapshots are available";
// The only row when the walk found no binding at all, such as a first line without a let or a file
// of blank lines.
constexpr std::string_view kNoLocals =
    "cannot be inspected: no source-level `let` locals are in scope for this frame; task args and handles "
    "remain visible";
constexpr std::string_view kEmpty = "cannot be inspected: source file is empty; task args and handles remain visible";
// Given to services backends whose thread line is zero or negative, instead of walking the file.
constexpr std::string_view kNoLocation =
    "cannot be inspected: the coordinator has no current source location for this attempt";

std::vector<std::string> source_local_rows(const AdapterState& state, std::int64_t thread_id) {
    // at() throws for an id with no thread, so every caller names a thread that exists in its
    // state.
    const VirtualThread& thread = state.threads.at(thread_id);
    const Json body = variables_response(state, thread.source_locals_reference);
    std::vector<std::string> rows;
    // The response's variables array holds the local rows in order, ending with the diagnostic
    // row.
    for (const Json& r : body.at("variables")) {
        rows.push_back(to_compact(r));
    }
    return rows;
}

// The demo state with its task source in the temporary directory under the given name.
AdapterState demo_state(const TempDir& dir, std::string_view source_path) {
    // The source path stays relative to the project root, which is the temporary directory.
    AdapterState state;
    state.project_root = dir.path().string();
    state.source_path = std::string(source_path);
    return state;
}

struct WalkCase {
    std::string what;
    std::string source;
    std::int64_t line;
    std::vector<std::string> rows;
};

// Each case gets a fresh directory with the source at src/task.rs, and thread 1's line is set
// before the request so the walk uses it.
void expect_walks(const std::vector<WalkCase>& cases) {
    for (const WalkCase& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        dir.write("src/task.rs", c.source);
        AdapterState state = demo_state(dir, "src/task.rs");
        state.threads.at(1).source_line = c.line;
        EXPECT_EQ(source_local_rows(state, 1), c.rows);
    }
}

TEST(SourceLocals, WalkFromTheEnclosingFunctionToTheCurrentLine) {
    // The trailing numbers are the source lines, which the expected rows refer to.
    const std::string plain_function =
        "use std::fmt;\n"                       // 1
        "\n"                                    // 2
        "fn helper() {\n"                       // 3
        "    let hidden = 1;\n"                 // 4
        "}\n"                                   // 5
        "\n"                                    // 6
        "#[brambleknot::main]\n"                // 7
        "fn main() {\n"                         // 8
        "    let (a, b) = (1, 2);\n"            // 9
        "    let x = compute();\n"              // 10
        "    // nothing here\n"                 // 11
        "    run(x);\n"                         // 12
        "    let later = 2;\n"                  // 13
        "}\n";                                  // 14
    expect_walks({
        {"one plain binding", plain_function, 12, {unknown("x", 10), diagnostic(kBestEffort)}},
        {"a line past the end is the last line", plain_function, 400,
         {unknown("x", 10), unknown("later", 13), diagnostic(kBestEffort)}},
        {"line 0 is the first line", plain_function, 0, {diagnostic(kNoLocals)}},
        {"a negative line is the first line", "let top = 1;\nlet next = 2;\n", -5,
         {unknown("top", 1), diagnostic(kBestEffort)}},
        {"no function above: the walk starts at the first line", "let top = 1;\nlet next = 2;\n", 2,
         {unknown("top", 1), unknown("next", 2), diagnostic(kBestEffort)}},
        {"mut, extra blanks and names that only begin like keywords",
         "fn f() {\n    let mut counter = 0;\n  let   mut   total=1;\n    let mutable = 2;\n"
         "    letter = 3;\n    let\tx = 4;\n    let _tmp9: u8 = 5;\n}\n",
         8, {unknown("counter", 2), unknown("total", 3), unknown("mutable", 4), unknown("_tmp9", 7),
             diagnostic(kBestEffort)}},
        {"carriage returns end lines too", "fn f() {\r\n    let x = 1;\r\n    let y = 2;\r\n", 3,
         {unknown("x", 2), unknown("y", 3), diagnostic(kBestEffort)}},
        {"a multi-line let is one binding", "fn f() {\n    let total = first\n        + second;\n    let z = 1;\n}\n",
         4, {unknown("total", 2), unknown("z", 4), diagnostic(kBestEffort)}},
        {"only blank lines", "\n\n", 2, {diagnostic(kNoLocals)}},
        {"an empty file", "", 1, {diagnostic(kEmpty)}},
    });
}

// The fixture's handles, ids and artifacts take their values from the default threads, while
// bindings the value rules do not cover stay unknown.
TEST(SourceLocals, TaskApiCallsTakeTheirValuesFromTheThreads) {
    const std::string source = fixture_text("spawn_forms.rs");
    ASSERT_FALSE(source.empty());
    // The process id that the expected artifact ids embed.
    const std::string process = "vp-592a978fd12b";
    const std::string linux_handle =
        R"(TaskHandle { task = "compile-linux", virtual_thread_id = 2, env = "linux", state = Running })";
    const std::string linux_artifact = R"(Artifact { id = "artifact://)" + process + R"(/compile-linux/app.tar.zst" })";
    const std::vector<std::string> through_counter = {
        known("snapshot", R"(SourceSnapshot { digest = "source://local-checkout/57eb7c02156f" })"),
        known("h", linux_handle),
        known("by_argument", linux_handle),
        known("id", "2"),
        known("artifact", linux_artifact),
        known("w", R"(TaskHandle { task = "compile-windows", virtual_thread_id = 3, env = "windows", state = Running })"),
        known("p",
              R"(TaskHandle { task = "package-release", virtual_thread_id = 4, env = "coordinator", state = Running })"),
        known("q",
              R"(TaskHandle { task = "compile-linux", virtual_thread_id = 2, env = "linux-command", state = Running })"),
        unknown("lonely", 21),
        unknown("short", 22),
        unknown("h", 23),
        known("still", "2"),
        unknown("other", 25),
        unknown("counter", 27),
    };

    struct Case {
        std::string what;
        std::int64_t line;
        std::vector<std::string> tail;
    };
    const Case cases[] = {
        // The statement stops at the current line, so "h" is its last identifier: a thread id.
        {"a let cut at the current line", 28, {known("again", "2"), diagnostic(kPopulated)}},
        {"the whole statement joins the handle", 30, {known("again", linux_artifact), diagnostic(kPopulated)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        // An absolute source path keeps the project root "." and so a fixed snapshot suffix.
        AdapterState state;
        // The write returns the file's path, which becomes the source path as it is.
        state.source_path = dir.write("spawn_forms.rs", source);
        state.threads.at(1).source_line = c.line;
        // The common rows followed by the case's own tail, so only the binding of "again" differs
        // between the cases.
        std::vector<std::string> expected = through_counter;
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(source_local_rows(state, 1), expected);
    }
}

TEST(SourceLocals, ValuesFollowThreadStateLabelsAndTheFileDigest) {
    struct Case {
        std::string what;
        std::string source;
        // A captureless lambda converts to this pointer; null leaves the state as built.
        void (*adjust)(AdapterState&);
        std::vector<std::string> rows;
    };
    const std::string fn = "fn main() {\n";
    const Case cases[] = {
        {"a failed thread shows its state in debug form",
         fn + "    let h = brambleknot::spawn::task(compile_linux);\n",
         [](AdapterState& s) { s.threads.at(2).state = DebugRuntimeState::failed("disk full"); },
         {known("h", R"(TaskHandle { task = "compile-linux", virtual_thread_id = 2, env = "linux", state = Failed("disk full") })"),
          diagnostic(kPopulated)}},
        {"a name that no label carries falls back to the argument",
         fn + "    let h = brambleknot::spawn::task(compile_windows).name(\"nobody\");\n", nullptr,
         {known("h", R"(TaskHandle { task = "compile-windows", virtual_thread_id = 3, env = "windows", state = Frozen })"),
          diagnostic(kPopulated)}},
        {"the name wins over the argument",
         fn + "    let h = brambleknot::spawn::task(compile_windows, env!(\"coordinator\")).name(\"compile linux\");\n",
         nullptr,
         {known("h", R"(TaskHandle { task = "compile-linux", virtual_thread_id = 2, env = "coordinator", state = Running })"),
          diagnostic(kPopulated)}},
        {"package_release reaches thread 4 whatever its task",
         fn + "    let p = brambleknot::spawn::task(package_release, linux_env());\n",
         [](AdapterState& s) {
             // Thread 4 is replaced by one with a different task, yet package_release still
             // reaches it.
             VirtualThread renamed = demo_backend::thread(4, "pkg-77", "package", 64);
             s.threads.insert_or_assign(4, renamed);
         },
         {known("p", R"(TaskHandle { task = "pkg-77", virtual_thread_id = 4, env = "linux", state = Running })"),
          diagnostic(kPopulated)}},
        {"an extra thread has no fixed environment",
         fn + "    let e = brambleknot::spawn::async_task(lint_sources);\n",
         [](AdapterState& s) { s.threads.emplace(9, demo_backend::thread(9, "lint-sources", "lint", 3)); },
         {known("e", R"(TaskHandle { task = "lint-sources", virtual_thread_id = 9, env = "unconstrained", state = Running })"),
          diagnostic(kPopulated)}},
        {"the digest comes from the file",
         "// digest: \"sha256:feedface\" pinned\n" + fn + "    let s = prepare_source_snapshot();\n", nullptr,
         {known("s", R"(SourceSnapshot { digest = "sha256:feedface" })"), diagnostic(kPopulated)}},
        {"a digest label without a closing quotation mark falls back",
         fn + "    let s = prepare_source_snapshot(); // digest: \"open\n", nullptr,
         {known("s", R"(SourceSnapshot { digest = "source://local-checkout/57eb7c02156f" })"),
          diagnostic(kPopulated)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        AdapterState state;
        state.source_path = dir.write("task.rs", c.source);
        // Frozen for every case, so handles that reach thread 3 show Frozen unless the case
        // changes it.
        state.threads.at(3).state = DebugRuntimeState::frozen();
        if (c.adjust != nullptr) c.adjust(state);
        state.threads.at(1).source_line = 100;
        EXPECT_EQ(source_local_rows(state, 1), c.rows);
    }
}

TEST(SourceLocals, UnreadableSourcesAndMissingLocations) {
    TempDir dir;
    // The expected diagnostic shows the relative source path joined to the project root.
    const std::string missing = (dir.path() / "src" / "absent.rs").string();
    struct Case {
        std::string what;
        std::string source_path;
        RuntimeBackend backend;
        std::int64_t line;
        std::vector<std::string> rows;
    };
    // The \xFF byte makes the file invalid UTF-8; this path is absolute and so appears in the
    // diagnostic unchanged.
    const std::string invalid = dir.write("invalid.rs", "fn main() {\n    let x = \"\xFF\";\n");
    dir.write("lines.rs", "fn main() {\n    let x = 1;\n");
    // A directory with a source-like name, so a path that exists is still not readable as a file.
    fs::create_directories(dir.path() / "folder.rs");
    const auto unavailable = [](const std::string& path) {
        return diagnostic("cannot be inspected: source file `" + path +
                          "` is unavailable; task args and handles remain visible");
    };
    const Case cases[] = {
        {"a missing file", "src/absent.rs", RuntimeBackend::Simulated, 2, {unavailable(missing)}},
        {"a directory", "folder.rs", RuntimeBackend::Simulated, 2,
         {unavailable((dir.path() / "folder.rs").string())}},
        {"a file that is not UTF-8", invalid, RuntimeBackend::Simulated, 2, {unavailable(invalid)}},
        {"a services thread without a source line", "lines.rs", RuntimeBackend::LiveServices, 0,
         {diagnostic(kNoLocation)}},
        {"a services thread with a negative line", "lines.rs", RuntimeBackend::LocalServices, -3,
         {diagnostic(kNoLocation)}},
        {"a services thread with a line", "lines.rs", RuntimeBackend::LocalServices, 2,
         {unknown("x", 2), diagnostic(kBestEffort)}},
        {"a demo thread at line 0 still walks", "lines.rs", RuntimeBackend::Simulated, 0, {diagnostic(kNoLocals)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AdapterState state = demo_state(dir, c.source_path);
        state.runtime_backend = c.backend;
        // These cases use thread 3, so the line set here is the one its walk uses.
        state.threads.at(3).source_line = c.line;
        EXPECT_EQ(source_local_rows(state, 3), c.rows);
    }
}

TEST(SourceLocals, SourcesThatAreNoRegularFileAreUnavailableAtOnce) {
    TempDir dir;
    const std::string fifo = (dir.path() / "fifo.rs").string();
    // Owner read and write only; a FIFO with no writer would make a plain open block.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto unavailable = [](const std::string& path) {
        return diagnostic("cannot be inspected: source file `" + path +
                          "` is unavailable; task args and handles remain visible");
    };
    // The length 4 is required because the literal starts with a NUL; the result names a readable
    // task.rs followed by a NUL, and it still must be unavailable.
    const std::string with_nul = dir.write("task.rs", "fn main() {\n    let x = 1;\n").string() + std::string("\0.rs", 4);
    for (const std::string& path : {fifo, std::string("/dev/zero"), std::string("/dev/stdin"), with_nul}) {
        SCOPED_TRACE(path);
        AdapterState state = demo_state(dir, path);
        state.threads.at(1).source_line = 2;
        // Wrapped in run_bounded because these sources could otherwise block or be read without
        // end; only the first row is taken, since an unavailable source gives a single diagnostic.
        const auto rows = ::brambleknot::testing::run_bounded([&] { return source_local_rows(state, 1).at(0); });
        EXPECT_EQ(rows, unavailable(path));
    }
}

// The digest label and all the bindings must come from one open of the file, even with two
// snapshot calls and a handle lookup.
TEST(SourceLocals, OneRequestReadsTheSourceOnce) {
    TempDir dir;
    const fs::path file = dir.write("task.rs",
                                    "// digest: \"sha256:feedface\"\n"
                                    "fn main() {\n"
                                    "    let a = prepare_source_snapshot();\n"
                                    "    let b = prepare_source_snapshot();\n"
                                    "    let h = brambleknot::spawn::task(compile_linux);\n"
                                    "    let id = h.virtual_thread_id();\n");
    AdapterState state = demo_state(dir, "task.rs");
    state.threads.at(1).source_line = 6;
    ::brambleknot::testing::OpenCounter opens(file);
    EXPECT_EQ(source_local_rows(state, 1).size(), 5u);
    EXPECT_EQ(opens.take(), 1);
}

TEST(SourceLocals, EmptyProjectRootLeavesTheSourcePathRelative) {
    TempDir dir;
    dir.write("src/build.rs", "fn main() {\n    let x = 1;\n");
    const fs::path previous = fs::current_path();
    // The default source path is relative, so the file is read from the working directory when the
    // project root is empty.
    fs::current_path(dir.path());
    AdapterState state;
    state.project_root = "";
    state.threads.at(1).source_line = 2;
    const std::vector<std::string> rows = source_local_rows(state, 1);
    // Restored before the check, so a failing expectation does not leave the process in the
    // temporary directory.
    fs::current_path(previous);
    EXPECT_EQ(rows, (std::vector<std::string>{unknown("x", 2), diagnostic(kBestEffort)}));
}

TEST(SourceLocals, CallArguments) {
    struct Case {
        std::string_view statement;
        std::string_view prefix;
        std::optional<std::vector<std::string>> expected;
    };
    using Args = std::vector<std::string>;
    // Commas and brackets inside strings or nested brackets do not split arguments, blanks are
    // trimmed and a trailing comma is dropped; an empty or blank list, a missing prefix, an
    // unclosed call or a mismatched closing bracket gives nullopt, and only the first matching
    // call is read.
    const Case cases[] = {
        {R"(let h = f(id, "a, b", vec![1, 2]);)", "f(", Args{"id", R"("a, b")", "vec![1, 2]"}},
        {"let h = f();", "f(", std::nullopt},
        {"let h = f(  ,  );", "f(", std::nullopt},
        {"let h = f( a , );", "f(", Args{"a"}},
        {"let h = g(a);", "f(", std::nullopt},
        {"let h = f(a, b", "f(", std::nullopt},
        {"let h = f(a], b);", "f(", std::nullopt},
        {"let h = f(a}, b) + x(c, d);", "f(", std::nullopt},
        {R"(let h = f("quote \" and ) inside", c);)", "f(", Args{R"("quote \" and ) inside")", "c"}},
        {R"(let h = f("back\\", c);)", "f(", Args{R"("back\\")", "c"}},
        {"let h = f(x(y, z), {p, q}, [r, s]);", "f(", Args{"x(y, z)", "{p, q}", "[r, s]"}},
        {"let h = f(a) + f(b);", "f(", Args{"a"}},
        {"let h = f(\n    first,\n    second,\n);", "f(", Args{"first", "second"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(extract_call_arguments(c.statement, c.prefix), c.expected) << c.statement;
    }
}

TEST(SourceLocals, ReceiverBeforeMethod) {
    struct Case {
        std::string_view statement;
        std::string_view method;
        std::optional<std::string> expected;
    };
    // The receiver is the identifier just before the method, skipping spaces and line breaks and
    // keeping only the last path segment; a statement that ends in an identifier without the
    // method yields that identifier, as the cut let in the call tests relies on, while a
    // parenthesized receiver, a trailing semicolon, a non-ASCII name or an empty statement give
    // nullopt.
    const Case cases[] = {
        {"let id = h.virtual_thread_id();", ".virtual_thread_id()", "h"},
        {"let a = self.handle_2  .join();", ".join()", "handle_2"},
        {"let a = h\n        .join();", ".join()", "h"},
        {"let a = first.join(); second.join()", ".join()", "first"},
        {"let a = (h).join();", ".join()", std::nullopt},
        {"let a = h", ".join()", "h"},
        {"let a = h;", ".join()", std::nullopt},
        {"let a = \xC4\xA5.join();", ".join()", std::nullopt},
        {"", ".join()", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(receiver_before_method(c.statement, c.method), c.expected) << c.statement;
    }
}

TEST(SourceLocals, SnapshotSuffixAndArtifactHandles) {
    // The value for "." is the one in the default snapshot digest expected above.
    EXPECT_EQ(project_snapshot_suffix("."), "57eb7c02156f");
    EXPECT_EQ(project_snapshot_suffix("/work/p"), "b9a9b4a7dd59");

    AdapterState demo;
    // Copies of one default state that differ only in a reported artifact path, the backend, or
    // both.
    AdapterState demo_reported = demo;
    demo_reported.artifact_path = "/vfs/artifacts/dap-output.txt";
    AdapterState services = demo;
    services.runtime_backend = RuntimeBackend::LiveServices;
    AdapterState services_reported = demo_reported;
    services_reported.runtime_backend = RuntimeBackend::LocalServices;
    struct Case {
        const AdapterState* state;
        std::int64_t thread;
        std::string_view expected;
    };
    // On the demo backend a reported path replaces thread 2's handle only, threads 1 to 3
    // otherwise get process-based ids, and thread 4 always gets the fixed package artifact; on
    // services backends thread 4 without a reported path shows an unavailable text, and thread 1
    // takes the reported one.
    const Case cases[] = {
        {&demo, 1, "artifact://vp-592a978fd12b/main/app.tar.zst"},
        {&demo, 2, "artifact://vp-592a978fd12b/compile-linux/app.tar.zst"},
        {&demo_reported, 2, "/vfs/artifacts/dap-output.txt"},
        {&demo_reported, 3, "artifact://vp-592a978fd12b/compile-windows/app.tar.zst"},
        {&demo, 4, "artifact://package/release.tar.zst"},
        {&demo_reported, 4, "artifact://package/release.tar.zst"},
        {&services, 4, "unavailable: runtime participant did not report an artifact handle"},
        {&services_reported, 1, "/vfs/artifacts/dap-output.txt"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(artifact_handle_value(*c.state, c.state->threads.at(c.thread)), c.expected) << c.thread;
    }
}

TEST(SourceLocals, RuntimeValueDisplayTexts) {
    using V = SourceLocalRuntimeValue;
    struct Case {
        V value;
        std::string_view expected;
    };
    // A virtual thread id is shown as its bare number, including a negative one.
    const Case cases[] = {
        {V{V::SourceSnapshot{"sha256:1"}}, R"(SourceSnapshot { digest = "sha256:1" })"},
        {V{V::TaskHandle{"t\"1", "linux", "Frozen", 7}},
         R"(TaskHandle { task = "t"1", virtual_thread_id = 7, env = "linux", state = Frozen })"},
        {V{V::VirtualThreadId{-3}}, "-3"},
        {V{V::Artifact{"artifact://x"}}, R"(Artifact { id = "artifact://x" })"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.value.display_text(), c.expected);
}

}  // namespace
}  // namespace brambleknot::model
