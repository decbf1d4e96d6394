#include "model/breakpoints.hpp"

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

#include "support/bounded.hpp"
#include "support/temp_dir.hpp"

namespace brambleknot::model {
namespace {

using testing::ScopedCurrentDirectory;
using TempWorkspace = testing::TempDir;

// The largest line a request can carry; rows use it to check lookups, searches and steps at the
// very top of the signed range.
constexpr std::int64_t kMaxLine = std::numeric_limits<std::int64_t>::max();

// Builds the metadata of one probe covering lines start to end; the task text must be a valid
// TaskDefinitionId, and the default path is the one the resolution tests treat as the configured
// source.
BundleDebugProbe probe(std::string_view function, std::string_view task, std::uint32_t start, std::uint32_t end,
                       std::string_view source_path = "src/build.rs") {
    return core::debug_probe(source_path, start, end, function, TaskDefinitionId::from(task).value());
}

// Reads a fixture under the probes folder byte for byte; a fixture that cannot be opened leaves
// the text empty here instead of failing.
std::string fixture_text(std::string_view name) {
    std::ifstream in(std::string(BRAMBLEKNOT_FIXTURES) + "/probes/" + std::string(name), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Parses request text written in the tests, which must be valid JSON since value() is taken
// unchecked.
Json request(std::string_view text) { return parse_json(text).value(); }

// The event notes of one thread; at() throws if the thread is not in the map.
std::vector<std::string> notes(const AdapterState& state, std::int64_t id) {
    return state.threads.at(id).event_lines;
}

// -- resolution

TEST(ResolvedBreakpoint, WritesTheDapBreakpointInNameOrder) {
    // Keys come out in name order whatever the field order, the largest 64-bit id stays an
    // unsigned number, and a negative line passes through unclamped; an invalid UTF-8 byte in the
    // message is replaced, not dropped.
    const std::vector<std::pair<ResolvedBreakpoint, std::string>> rows = {
        {{"m", 1, -3, false}, R"({"id":1,"line":-3,"message":"m","verified":false})"},
        {{"ok", 18446744073709551615ULL, kMaxLine, true},
         R"({"id":18446744073709551615,"line":9223372036854775807,"message":"ok","verified":true})"},
        {{"bad \xFF", 2, 7, false}, "{\"id\":2,\"line\":7,\"message\":\"bad \xEF\xBF\xBD\",\"verified\":false}"},
    };
    for (const auto& [breakpoint, text] : rows) {
        EXPECT_EQ(to_compact(breakpoint.to_dap()), text);
        // Checked on every row, so even a small id must not be written as a signed number.
        EXPECT_TRUE(breakpoint.to_dap()["id"].is_number_unsigned());
    }
}

// The fixture's four probes come back in file order, and a probe's task id need not match its
// function name (compile_windows belongs to task compile-windows).
TEST(LoadProbes, ReadsTheConfiguredFileAndKeepsItsPathText) {
    TempWorkspace workspace;
    workspace.write("proj/src/build.rs", fixture_text("pipeline.rs"));
    workspace.write("proj/src/latin1.rs", "#[brambleknot::task]\nfn caf\xE9() {}\n");
    const std::string root = workspace.path("proj").string();
    const std::string absolute = root + "/src/build.rs";

    EXPECT_EQ(load_bundle_debug_probes(root, "src/build.rs"),
              (std::vector<BundleDebugProbe>{probe("build_main", "build", 5, 11),
                                             probe("compile_linux", "compile_linux", 12, 16),
                                             probe("compile_windows", "compile-windows", 17, 21),
                                             probe("package_release", "package_release", 22, 24)}));
    // An absolute source path ignores the root and is kept verbatim as each probe's source_path.
    const std::vector<BundleDebugProbe> by_absolute = load_bundle_debug_probes("elsewhere", absolute);
    ASSERT_EQ(by_absolute.size(), 4u);
    EXPECT_EQ(by_absolute[0].source_path, absolute);
    // A missing file, a file with a byte that is not UTF-8, and a directory all give an empty list
    // instead of an error.
    EXPECT_TRUE(load_bundle_debug_probes(root, "src/missing.rs").empty());
    EXPECT_TRUE(load_bundle_debug_probes(root, "src/latin1.rs").empty());
    EXPECT_TRUE(load_bundle_debug_probes(root, "src").empty());
}

// A fifo, a device, a standard-input alias and a path with an embedded NUL must each yield zero
// probes.
TEST(LoadProbes, SourcesThatAreNoRegularFileHaveNoProbes) {
    TempWorkspace workspace;
    workspace.write("proj/src/build.rs", fixture_text("pipeline.rs"));
    workspace.make_directory("proj/src");
    ASSERT_EQ(::mkfifo(workspace.path("proj/src/fifo.rs").c_str(), 0600), 0);
    const std::string root = workspace.path("proj").string();
    // The last path is 13 bytes with a trailing NUL; it is not cut at the NUL, so the real
    // src/build.rs beside it, with four probes, is not read.
    const std::vector<std::string> paths = {"src/fifo.rs", "/dev/zero", "/dev/stdin", "/proc/self/fd/0",
                                            std::string("src/build.rs\0", 13)};
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        // Opening a fifo for reading blocks until a writer appears and /dev/zero never ends, so
        // each load runs under run_bounded and hands back its count as text.
        const auto count =
            testing::run_bounded([&] { return std::to_string(load_bundle_debug_probes(root, path).size()); });
        EXPECT_EQ(count, "0");
    }
}

// Probes with an overlap (11-15 and 14-16) and a gap (17-20); no source file is written here and
// source_path keeps its default.
AdapterState state_with_probes(const TempWorkspace& workspace) {
    AdapterState state;
    state.project_root = workspace.root().string();
    state.debug_probes = {probe("build_main", "build", 5, 10), probe("compile_linux", "compile-linux", 11, 15),
                          probe("overlap", "overlap", 14, 16), probe("package_release", "package-release", 21, 23)};
    return state;
}

// Each requested line takes the first probe in list order that covers it, ids count up from 1 in
// request order, and the record of verified lines keeps request order and duplicates.
TEST(ResolveBreakpoints, MapsLinesToTheFirstCoveringProbe) {
    TempWorkspace workspace;
    AdapterState state = state_with_probes(workspace);
    const std::string linux_message = "Mapped to Brambleknot debug probe " + state.debug_probes[1].probe_id +
                                      " for task compile-linux";
    const std::string none = "No Brambleknot debug probe metadata covers this source line";
    struct Row {
        std::int64_t line;
        bool verified;
        std::string message;
    };
    const std::vector<Row> rows = {
        {5, true, "Mapped to Brambleknot debug probe " + state.debug_probes[0].probe_id + " for task build"},
        {14, true, linux_message},
        {16, true, "Mapped to Brambleknot debug probe " + state.debug_probes[2].probe_id + " for task overlap"},
        {18, false, none},
        {0, false, none},
        {-4, false, none},
        {4294967296, false, none},
        {kMaxLine, false, none},
        {23, true, "Mapped to Brambleknot debug probe " + state.debug_probes[3].probe_id + " for task package-release"},
        {14, true, linux_message},
    };
    std::vector<std::int64_t> lines;
    for (const Row& row : rows) lines.push_back(row.line);

    const std::vector<ResolvedBreakpoint> resolved = resolve_breakpoints_for_source(state, std::nullopt, lines);
    ASSERT_EQ(resolved.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].line);
        // The expected id is the row's position plus one.
        EXPECT_EQ(resolved[i], (ResolvedBreakpoint{rows[i].message, i + 1, rows[i].line, rows[i].verified}));
    }
    EXPECT_EQ(state.verified_breakpoint_lines, (std::vector<std::int64_t>{5, 14, 16, 23, 14}));

    // An empty request empties the record instead of leaving the previous lines in place.
    EXPECT_TRUE(resolve_breakpoints_for_source(state, std::nullopt, {}).empty());
    EXPECT_TRUE(state.verified_breakpoint_lines.empty());
}

// A request path is accepted when absent, relative, written with ./ and doubled slashes, or
// absolute; a change of case or a .. path that names another file is refused.
TEST(ResolveBreakpoints, RefusesOtherFilesAndKeepsTheRecordedLines) {
    TempWorkspace workspace;
    workspace.write("src/build.rs", fixture_text("pipeline.rs"));
    AdapterState state = state_with_probes(workspace);
    // 5 falls in build_main and 21 in package_release, while 30 lies beyond every probe, so an
    // accepted request records {5, 21}.
    const std::vector<std::int64_t> first = {5, 21, 30};
    const std::string configured = workspace.path("src/build.rs").string();

    struct Row {
        std::optional<std::string> path;
        bool applies;
    };
    const std::vector<Row> rows = {
        {std::nullopt, true},
        {"src/build.rs", true},
        {"./src//build.rs", true},
        {configured, true},
        {"src/other.rs", false},
        {"SRC/build.rs", false},
        {workspace.path("src/../src/other.rs").string(), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path.value_or("(no path)"));
        // Reset before each row so a refused request can be seen leaving the earlier record
        // untouched.
        state.verified_breakpoint_lines = {99};
        const std::optional<std::string_view> path =
            row.path ? std::optional<std::string_view>(*row.path) : std::nullopt;
        const std::vector<ResolvedBreakpoint> resolved = resolve_breakpoints_for_source(state, path, first);
        ASSERT_EQ(resolved.size(), 3u);
        for (std::size_t i = 0; i < resolved.size(); ++i) {
            EXPECT_EQ(resolved[i].id, i + 1);
            EXPECT_EQ(resolved[i].line, first[i]);
        }
        if (row.applies) {
            EXPECT_EQ(state.verified_breakpoint_lines, (std::vector<std::int64_t>{5, 21}));
        } else {
            // A refusal still answers every line with its own id and line, but none is verified
            // and each names the configured path.
            for (const ResolvedBreakpoint& breakpoint : resolved) {
                EXPECT_EQ(breakpoint, (ResolvedBreakpoint{"This debug session is configured for `src/build.rs`; "
                                                          "breakpoints from another source file are not applied",
                                                          breakpoint.id, breakpoint.line, false}));
            }
            EXPECT_EQ(state.verified_breakpoint_lines, (std::vector<std::int64_t>{99}));
        }
    }
}

TEST(ResolveBreakpoints, WithoutProbesUsesTheEnclosingFunction) {
    TempWorkspace workspace;
    workspace.write("src/build.rs",
                    "// header\n"
                    "use std::fmt;\n"
                    "pub async fn build_main() {\n"
                    "    let a = 1;\n"
                    "}\n");
    AdapterState state;
    state.project_root = workspace.root().string();
    const std::string mapped = "Mapped to Brambleknot virtual source location";
    const std::string none = "No Brambleknot debug probe metadata covers this source line";
    const std::vector<std::pair<std::int64_t, bool>> rows = {
        {1, false}, {2, false}, {3, true}, {4, true}, {0, false}, {-1, false}, {500, true}, {kMaxLine, true},
    };
    std::vector<std::int64_t> lines;
    for (const auto& [line, verified] : rows) lines.push_back(line);
    const std::vector<ResolvedBreakpoint> resolved = resolve_breakpoints_for_source(state, "src/build.rs", lines);
    ASSERT_EQ(resolved.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].first);
        EXPECT_EQ(resolved[i].verified, rows[i].second);
        EXPECT_EQ(resolved[i].message, rows[i].second ? mapped : none);
    }
    EXPECT_EQ(state.verified_breakpoint_lines, (std::vector<std::int64_t>{3, 4, 500, kMaxLine}));

    // With std::nullopt the state's own source_path is used; a path that does not exist leaves
    // every line unmapped and empties the record.
    state.source_path = "src/missing.rs";
    for (const ResolvedBreakpoint& breakpoint : resolve_breakpoints_for_source(state, std::nullopt, lines)) {
        EXPECT_EQ(breakpoint.message, none);
    }
    EXPECT_TRUE(state.verified_breakpoint_lines.empty());
}

// OpenCounter counts how often the file is opened while a row runs; each request must open it once
// however many lines it checks.
TEST(SourceReads, EveryLineOfOneRequestIsLookedUpInOneRead) {
    TempWorkspace workspace;
    const std::filesystem::path file =
        workspace.write("src/build.rs", "fn main() {\n    let a = 1;\n    let b = 2;\n}\n");
    AdapterState state;
    state.project_root = workspace.root().string();
    state.verified_breakpoint_lines = {1, 2, 3, 4};
    // Every line lies in main (thread 1), so a lookup for thread 2 goes through all of them.
    struct Row {
        std::string name;
        std::function<void(AdapterState&)> run;
    };
    const std::vector<Row> rows = {
        {"setBreakpoints without probes",
         [](AdapterState& s) {
             const std::vector<std::int64_t> lines = {1, 2, 3, 4};
             EXPECT_EQ(resolve_breakpoints_for_source(s, std::nullopt, lines).size(), 4u);
         }},
        {"the stop thread and its first verified line",
         [](AdapterState& s) {
             // TaskSource carries one read of the file into the three lookups below, which is how
             // they add up to a single open.
             TaskSource source(s);
             EXPECT_EQ(stopped_thread_for_breakpoint(s, source), 1);
             EXPECT_EQ(first_verified_line_of_thread(s, 2, source), std::nullopt);
             EXPECT_EQ(first_verified_line_of_thread(s, 1, source), 1);
         }},
        {"a confirmed stop on a thread no line belongs to",
         [](AdapterState& s) { position_confirmed_breakpoint_stop(s, 2); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        testing::OpenCounter opens(file);
        row.run(state);
        EXPECT_EQ(opens.take(), 1);
    }
}

TEST(EnclosingFunction, LooksUpwardFromTheLineByTheFnRule) {
    struct Row {
        std::string text;
        std::int64_t line;
        std::optional<std::string> name;
    };
    const std::string two = "fn first() {}\nlet x = 1;\npub fn second() {}\n";
    // A second space before the name, `fn(` in a type, a non-ASCII name and a negative line give
    // no name; a CRLF line ending is not taken into the name.
    const std::vector<Row> rows = {
        {two, 0, "first"},
        {two, 1, "first"},
        {two, 2, "first"},
        {two, 3, "second"},
        {two, 99, "second"},
        {two, kMaxLine, "second"},
        {two, -1, std::nullopt},
        {"", 1, std::nullopt},
        {"\n", 1, std::nullopt},
        {"let a = 1;\nfn  spaced() {}\n", 2, std::nullopt},
        {"// see fn parse_args\nlet a = 1;\n", 2, "parse_args"},
        {"let f: fn(u8) = g; fn main() {}\n", 1, "main"},
        {"fn windows_env()\r\nlet a = 1;\r\n", 2, "windows_env"},
        {"fn caf\xE9() {}\n", 1, std::nullopt},
    };
    TempWorkspace workspace;
    AdapterState state;
    state.project_root = workspace.root().string();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text + " @ " + std::to_string(row.line));
        workspace.write("src/build.rs", row.text);
        EXPECT_EQ(source_function_name_at_line(state, row.line), row.name);
    }
    state.source_path = "src/missing.rs";
    // A source file that does not exist gives no name rather than an error.
    EXPECT_EQ(source_function_name_at_line(state, 1), std::nullopt);
}

TEST(ProbeSymbols, AreSortedAndUniqueForCoveredVerifiedLines) {
    AdapterState state;
    state.debug_probes = {probe("b", "b", 1, 9), probe("a", "a", 10, 19), probe("c", "c", 20, 29, "./src/build.rs")};
    struct Row {
        std::vector<std::int64_t> lines;
        std::vector<std::string> symbols;
    };
    const std::vector<Row> rows = {
        {{}, {}},
        {{2, 3}, {"brambleknot.probe.b"}},
        {{2, 12}, {"brambleknot.probe.a", "brambleknot.probe.b"}},
        {{12, 2, 15}, {"brambleknot.probe.a", "brambleknot.probe.b"}},
        {{25, -1, 0, 40}, {}},
    };
    for (const Row& row : rows) {
        state.verified_breakpoint_lines = row.lines;
        EXPECT_EQ(state.requested_probe_symbols(), row.symbols);
    }
    EXPECT_EQ(probe_symbol("compile_linux"), "brambleknot.probe.compile_linux");
}

// -- threads of requests and lines

TEST(RequestThread, ReadsOnlyIntegerThreadIds) {
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> rows = {
        {R"({"arguments":{"threadId":-5}})", -5},
        {R"({"arguments":{"threadId":9223372036854775807}})", kMaxLine},
        {R"({"arguments":{"threadId":3.0}})", std::nullopt},
        {R"({"arguments":{"threadId":"3"}})", std::nullopt},
        {R"({"arguments":{"threadId":18446744073709551615}})", std::nullopt},
        {R"({"arguments":{}})", std::nullopt},
        {R"({"arguments":[3]})", std::nullopt},
        {R"({"command":"stackTrace"})", std::nullopt},
    };
    for (const auto& [text, id] : rows) {
        SCOPED_TRACE(text);
        EXPECT_EQ(request_thread_id(request(text)), id);
    }
}

// An unknown or unreadable id falls back to thread 1, so the lookup returns null only when that
// fallback is gone too; a known id is still found after thread 1 is erased.
TEST(RequestThread, FallsBackToThreadOneOrNone) {
    AdapterState state;
    const std::vector<std::pair<std::string, std::int64_t>> rows = {
        {R"({"arguments":{"threadId":3}})", 3},
        {R"({"arguments":{"threadId":77}})", 1},
        {R"({"arguments":{"threadId":"2"}})", 1},
        {R"({})", 1},
    };
    for (const auto& [text, id] : rows) {
        const VirtualThread* thread = request_thread(request(text), state);
        ASSERT_NE(thread, nullptr);
        EXPECT_EQ(thread->id, id);
    }
    state.threads.erase(1);
    EXPECT_EQ(request_thread(request(R"({"arguments":{"threadId":77}})"), state), nullptr);
    EXPECT_EQ(request_thread(request(R"({"arguments":{"threadId":4}})"), state)->id, 4);
    state.threads.clear();
    EXPECT_EQ(request_thread(request(R"({})"), state), nullptr);
}

// On the simulated backend with probes, the covering probe's function name picks the thread by
// keyword, ignoring case: Package_Release goes to 4, linux_windows to 2 (linux wins over windows),
// compile_WINDOWS to 3 and main to 1.
TEST(ThreadForSourceLine, ChoosesByProbeKeywordStoppedTaskOrLine) {
    TempWorkspace workspace;
    workspace.write("src/build.rs",
                    "fn Package_Release() {}\n"      // 1
                    "fn linux_windows() {}\n"        // 2
                    "fn compile_WINDOWS() {}\n"      // 3
                    "fn main() {}\n"                 // 4
                    "\n"                             // 5
                    "pub fn compile_linux() {}\n");  // 6
    struct Row {
        RuntimeBackend backend;
        bool with_probes;
        std::optional<std::string> stopped_task;
        std::int64_t line;
        std::int64_t thread;
    };
    const auto demo = RuntimeBackend::Simulated;
    const auto local = RuntimeBackend::LocalServices;
    const std::vector<Row> rows = {
        {demo, true, std::nullopt, 1, 4},
        {demo, true, std::nullopt, 2, 2},
        {demo, true, std::nullopt, 3, 3},
        {demo, true, std::nullopt, 4, 1},
        // Services backends: a covered line goes to the stopped task's thread, else to thread 1.
        {local, true, std::nullopt, 1, 1},
        {local, true, "compile-windows", 1, 3},
        {local, true, "nobody", 2, 1},
        // Outside every probe the enclosing function's keyword decides, on every backend.
        {local, true, std::nullopt, 6, 2},
        {local, false, "compile-windows", 3, 3},
        {demo, false, std::nullopt, 1, 4},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.line) + " on backend " +
                     std::string(runtime_backend_debug_name(row.backend)));
        AdapterState state;
        state.project_root = workspace.root().string();
        state.runtime_backend = row.backend;
        if (row.with_probes) {
            state.debug_probes = {probe("Package_Release", "p", 1, 1), probe("linux_windows", "l", 2, 2),
                                  probe("compile_WINDOWS", "w", 3, 3), probe("main", "main", 4, 5)};
        }
        if (row.stopped_task) state.stopped_task = TaskInstanceId::from(*row.stopped_task).value();
        EXPECT_EQ(thread_for_source_line(state, row.line), row.thread);
    }
}

// The workspace has no source file, so no function is found and the line is matched against each
// thread's own line: 52 is thread 3's, 64 is thread 4's, and an unmatched line goes to thread 1.
TEST(ThreadForSourceLine, WithoutAFunctionUsesTheThreadAtThatLine) {
    TempWorkspace workspace;
    AdapterState state;
    state.project_root = workspace.root().string();
    state.debug_probes = {probe("compile_linux", "l", 100, 110)};
    EXPECT_EQ(thread_for_source_line(state, 52), 3);
    EXPECT_EQ(thread_for_source_line(state, 64), 4);
    EXPECT_EQ(thread_for_source_line(state, 999), 1);
    // A line outside the 32-bit probe range is never matched against the probes.
    state.threads.at(2).source_line = 4294967396;
    state.debug_probes = {probe("compile_windows", "w", 0, 4294967295)};
    // 4294967396 is 2^32 + 100; it goes to thread 2 by its own line, whereas 100 falls in the
    // windows probe and goes to thread 3.
    EXPECT_EQ(thread_for_source_line(state, 4294967396), 2);
    EXPECT_EQ(thread_for_source_line(state, 100), 3);
}

// The default state stops on thread 2, a LocalServices state on thread 1, and a simulated state
// without thread 2 also on thread 1, as does an empty map.
TEST(StopThread, DefaultAndBreakpointStopThreads) {
    AdapterState state;
    EXPECT_EQ(default_stop_thread(state), 2);
    state.runtime_backend = RuntimeBackend::LocalServices;
    EXPECT_EQ(default_stop_thread(state), 1);
    state.runtime_backend = RuntimeBackend::Simulated;
    state.threads.erase(2);
    EXPECT_EQ(default_stop_thread(state), 1);
    state.threads.clear();
    EXPECT_EQ(default_stop_thread(state), 1);

    TempWorkspace workspace;
    state = AdapterState();
    state.project_root = workspace.root().string();
    EXPECT_EQ(stopped_thread_for_breakpoint(state), 1);
    // 52 is thread 3's line and comes first in the record, so thread 3 is chosen over thread 2,
    // whose line is 42.
    state.verified_breakpoint_lines = {52, 42};
    EXPECT_EQ(stopped_thread_for_breakpoint(state), 3);
    state.stopped_task = TaskInstanceId::from("package-release").value();
    // A stopped task that a thread shows outranks the verified lines; an unknown task falls back
    // to them.
    EXPECT_EQ(stopped_thread_for_breakpoint(state), 4);
    state.stopped_task = TaskInstanceId::from("gone").value();
    EXPECT_EQ(stopped_thread_for_breakpoint(state), 3);
}

// A failed task's record names its task without putting it into the state; the stop goes to
// the first thread that shows that task, else where a breakpoint stop would go.
TEST(StopThread, AFailedTaskStopsOnItsOwnThread) {
    TempWorkspace workspace;
    AdapterState state;
    state.project_root = workspace.root().string();
    state.verified_breakpoint_lines = {64};
    state.threads.at(4).task_instance_id = TaskInstanceId::from("compile-windows").value();
    struct Row {
        std::optional<std::string> failed_task;
        std::int64_t thread;
    };
    const std::vector<Row> rows = {{"compile-windows", 3}, {"compile-linux", 2}, {"gone", 4}, {std::nullopt, 4}};
    for (const Row& row : rows) {
        EXPECT_EQ(stopped_thread_for_failed_task(state, row.failed_task), row.thread) << row.failed_task.value_or("none");
    }
}

// -- all-stop and steps

TEST(FreezeAllAtLine, FreezesEveryRunningThreadAndMovesTheTarget) {
    AdapterState state;
    state.threads.at(1).state = DebugRuntimeState::completed();
    state.threads.at(2).state = DebugRuntimeState::failed("boom");
    EXPECT_EQ(freeze_all_at_line(state, 3, 42, false, 4), std::nullopt);
    EXPECT_EQ(state.debug_epoch, 1u);
    EXPECT_EQ(state.threads.at(1).state, DebugRuntimeState::completed());
    EXPECT_EQ(state.threads.at(2).state, DebugRuntimeState::failed("boom"));
    EXPECT_EQ(state.threads.at(3).state, DebugRuntimeState::frozen());
    EXPECT_EQ(state.threads.at(4).state, DebugRuntimeState::frozen());
    EXPECT_EQ(state.threads.at(3).source_line, 42);
    EXPECT_EQ(notes(state, 3), (std::vector<std::string>{"compile windows: waiting", "debug epoch 1 all-stop"}));
    EXPECT_EQ(notes(state, 4), (std::vector<std::string>{"package artifacts: waiting"}));

    // A second stop at a thread that does not exist freezes nothing new and moves no thread.
    EXPECT_EQ(freeze_all_at_line(state, 9, 7, false, 4), std::nullopt);
    EXPECT_EQ(state.debug_epoch, 2u);
    EXPECT_EQ(state.threads.at(3).source_line, 42);

    state.threads.clear();
    // An empty map with the simulation flag on still succeeds and raises the epoch.
    EXPECT_EQ(freeze_all_at_line(state, 3, 42, true, 4), std::nullopt);
    EXPECT_EQ(state.debug_epoch, 3u);
}

// A failure is all or nothing: the epoch stays 0 and the threads are unchanged. An unfreezable
// thread 2 is reported ahead of the simulated failure on thread 4, and threads already frozen,
// completed or failed are skipped.
TEST(FreezeAllAtLine, ReportsTheFirstRunningParticipantThatCannotFreeze) {
    struct Row {
        std::string name;
        std::function<void(AdapterState&)> setup;
        bool simulate;
        std::optional<std::string> failure;
    };
    const std::string package = "debug all-stop failed: participant `package-release` on thread 4 could not freeze";
    const std::vector<Row> rows = {
        {"simulated failure of a running thread 4", [](AdapterState&) {}, true, package},
        {"flag off", [](AdapterState&) {}, false, std::nullopt},
        {"thread 4 already frozen",
         [](AdapterState& s) { s.threads.at(4).state = DebugRuntimeState::frozen(); }, true, std::nullopt},
        {"thread 4 completed",
         [](AdapterState& s) { s.threads.at(4).state = DebugRuntimeState::completed(); }, true, std::nullopt},
        {"thread 2 not freezable",
         [](AdapterState& s) { s.threads.at(2).freezable = false; }, true,
         "debug all-stop failed: participant `compile-linux` on thread 2 could not freeze"},
        {"thread 3 not freezable but failed",
         [](AdapterState& s) {
             s.threads.at(3).freezable = false;
             s.threads.at(3).state = DebugRuntimeState::failed("x");
         },
         false, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        AdapterState state;
        row.setup(state);
        const ThreadMap before = state.threads;
        const std::optional<FreezeFailure> failure = freeze_all_at_line(state, 2, 42, row.simulate, 4);
        if (row.failure) {
            ASSERT_TRUE(failure.has_value());
            EXPECT_EQ(failure->message(), *row.failure);
            EXPECT_EQ(state.debug_epoch, 0u);
            EXPECT_EQ(state.threads, before);
        } else {
            EXPECT_EQ(failure, std::nullopt);
            EXPECT_EQ(state.debug_epoch, 1u);
        }
    }
    // The failure carries the task and thread as fields as well as in its message.
    AdapterState state;
    const auto failure = freeze_all_at_line(state, 2, 42, true, 4);
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->task_instance_id.as_str(), "package-release");
    EXPECT_EQ(failure->thread_id, 4);
}

// Each step raises the epoch once, then freezes the target and moves it down one line with a note.
// A missing target steps thread 2 instead, completed and failed threads are stepped too, the
// largest line stays put and -1 becomes 0. With neither the target nor thread 2 only the epoch
// changes.
TEST(StepThread, FreezesAndAdvancesOneThread) {
    struct Row {
        std::string name;
        std::function<void(AdapterState&)> setup;
        std::int64_t requested;
        std::optional<std::int64_t> stepped;
        std::int64_t line;
    };
    const std::vector<Row> rows = {
        {"thread 3", [](AdapterState&) {}, 3, 3, 53},
        {"missing thread steps thread 2", [](AdapterState&) {}, 9, 2, 43},
        {"completed thread",
         [](AdapterState& s) { s.threads.at(4).state = DebugRuntimeState::completed(); }, 4, 4, 65},
        {"failed thread", [](AdapterState& s) { s.threads.at(1).state = DebugRuntimeState::failed("x"); }, 1, 1, 13},
        {"line at the maximum stays there", [](AdapterState& s) { s.threads.at(2).source_line = kMaxLine; }, 2, 2,
         kMaxLine},
        {"negative line", [](AdapterState& s) { s.threads.at(2).source_line = -1; }, 2, 2, 0},
        {"neither the thread nor thread 2", [](AdapterState& s) { s.threads.erase(2); }, 9, std::nullopt, 0},
        {"empty map", [](AdapterState& s) { s.threads.clear(); }, 2, std::nullopt, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        AdapterState state;
        state.debug_epoch = 6;
        row.setup(state);
        const ThreadMap before = state.threads;
        step_thread(state, row.requested, "step over");
        EXPECT_EQ(state.debug_epoch, 7u);
        for (const auto& [id, thread] : state.threads) {
            if (row.stepped && id == *row.stepped) {
                EXPECT_EQ(thread.state, DebugRuntimeState::frozen());
                EXPECT_EQ(thread.source_line, row.line);
                EXPECT_EQ(thread.event_lines.back(), "debug epoch 7 step over");
            } else {
                EXPECT_EQ(thread, before.at(id));
            }
        }
    }
}

// The largest line is verified through the enclosing compile_windows, which also sends the stop to
// thread 3. The freeze takes epoch 1 and the step epoch 2, and the step leaves the line at the
// maximum instead of overflowing.
TEST(StepThread, SaturatesALineReachedThroughTheEnclosingFunction) {
    TempWorkspace workspace;
    workspace.write("src/build.rs", "fn compile_windows() {\n}\n");
    AdapterState state;
    state.project_root = workspace.root().string();
    const std::vector<std::int64_t> lines = {kMaxLine};
    ASSERT_TRUE(resolve_breakpoints_for_source(state, std::nullopt, lines).front().verified);
    const std::int64_t stopped = stopped_thread_for_breakpoint(state);
    EXPECT_EQ(stopped, 3);
    ASSERT_EQ(freeze_all_at_line(state, stopped, state.verified_breakpoint_lines.front(), false, 4), std::nullopt);
    step_thread(state, stopped, "step in");
    EXPECT_EQ(state.threads.at(3).source_line, kMaxLine);
    EXPECT_EQ(notes(state, 3).back(), "debug epoch 2 step in");
}

// The hit symbol minus its prefix names a function, and the first probe of that name is used; the
// stop moves to the first verified line, in request order, inside it. Failing that, the stopped
// thread's first verified line is used, then the first verified line of all; with no verified
// lines or a missing thread nothing moves, and the epoch stays 5 in every row.
TEST(PositionConfirmedStop, ChoosesTheLineOfTheHitProbeOrOfTheThread) {
    struct Row {
        std::string name;
        std::optional<std::string> hit;
        std::vector<std::int64_t> verified;
        std::int64_t stopped;
        std::optional<std::int64_t> line;
    };
    // Probe lines: linux 10-19, windows 20-29, linux_again 30-39.
    const std::vector<Row> rows = {
        {"first verified line inside the hit probe", "brambleknot.probe.compile_windows", {12, 25, 22}, 2, 25},
        {"hit probe covers no verified line", "brambleknot.probe.compile_windows", {35, 12}, 2, 35},
        {"only the first probe of that name counts", "brambleknot.probe.compile_linux", {35, 22}, 3, 22},
        {"unknown probe", "brambleknot.probe.unknown", {22, 12}, 2, 12},
        {"symbol without the prefix", "compile_windows", {12, 22}, 3, 22},
        {"prefix alone", "brambleknot.probe.", {12, 22}, 3, 22},
        {"no hit symbol", std::nullopt, {12, 22}, 3, 22},
        {"no line maps to the thread", std::nullopt, {12, 22}, 4, 12},
        {"no verified lines", "brambleknot.probe.compile_windows", {}, 2, std::nullopt},
        {"stopped thread missing", "brambleknot.probe.compile_windows", {25}, 9, std::nullopt},
    };
    TempWorkspace workspace;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        AdapterState state;
        state.project_root = workspace.root().string();
        state.debug_epoch = 5;
        state.debug_probes = {probe("compile_linux", "l", 10, 19), probe("compile_windows", "w", 20, 29),
                              probe("compile_linux", "l2", 30, 39)};
        state.hit_probe_symbol = row.hit;
        state.verified_breakpoint_lines = row.verified;
        const ThreadMap before = state.threads;
        position_confirmed_breakpoint_stop(state, row.stopped);
        EXPECT_EQ(state.debug_epoch, 5u);
        for (const auto& [id, thread] : state.threads) {
            if (row.line && id == row.stopped) {
                EXPECT_EQ(thread.source_line, *row.line);
                EXPECT_EQ(thread.event_lines.back(), "debug epoch 5 confirmed frozen by all participants");
            } else {
                EXPECT_EQ(thread, before.at(id));
            }
        }
    }
}

// -- restart compatibility

TEST(RestartCompatibility, RecognisesWholeProcessRequests) {
    const std::vector<std::pair<std::string, bool>> rows = {
        {R"({"arguments":{"requiresWholeProcessRestart":true}})", true},
        {R"({"arguments":{"requiresWholeProcessRestart":"true"}})", false},
        {R"({"arguments":{"requiresWholeProcessRestart":false}})", false},
        {R"({"arguments":{"compatibility":"Whole-Process"}})", true},
        {R"({"arguments":{"sourceCompatibility":"INCOMPATIBLE"}})", true},
        {R"({"arguments":{"sourceEditCompatibility":"whole_process"}})", true},
        {R"({"arguments":{"taskCompatibility":"incompatible"}})", true},
        {R"({"arguments":{"compatibility":" whole-process"}})", false},
        {R"({"arguments":{"compatibility":"whole process"}})", false},
        {R"({"arguments":{"compatibility":"compatible"}})", false},
        {R"({"arguments":{"compatibility":["incompatible"]}})", false},
        {R"({"arguments":{"sourceEdit":{"compatibility":"whole_process"}}})", true},
        {R"({"arguments":{"sourceEdit":{"compatibility":"task"}}})", false},
        {R"({"arguments":{"sourceEdit":"incompatible"}})", false},
        {R"({"arguments":{}})", false},
        {R"({"arguments":"incompatible"})", false},
        {R"({"compatibility":"incompatible"})", false},
    };
    for (const auto& [text, expected] : rows) {
        SCOPED_TRACE(text);
        EXPECT_EQ(restart_requires_whole_process(request(text)), expected);
    }
    // The value must match apart from case and separator, so a trailing space or an empty string
    // is not incompatible.
    EXPECT_TRUE(is_incompatible_restart("WHOLE_process"));
    EXPECT_FALSE(is_incompatible_restart("incompatible "));
    EXPECT_FALSE(is_incompatible_restart(""));
}

}  // namespace
}  // namespace brambleknot::model
