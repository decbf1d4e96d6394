/*
 * Tests for build_debug_bundle, which runs a build tool as a child process, parses its JSON reply,
 * reads the module file the reply names and returns the bundle for the entry named build. The tool
 * is cli.py from BRAMBLEKNOT_STANDINS, named by BRAMBLEKNOT_CLI_BIN, or cargo found on PATH when
 * that variable is unset. Environment variables set per row pick an exit code, a signal, output
 * floods or a named fault, and each one must end the build with a set error text. The scripts
 * append events to the timeline file that Workspace puts in the environment. The tests read that
 * timeline to check arguments, working folder, descriptors and pids, and they finish by checking
 * that the child registry is empty.
 */
#include "runtime_client/debug_bundle.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <fstream>
#include <iostream>
#include <iterator>

#include "runtime_client/child_process.hpp"
#include "support/bounded.hpp"
#include "support/environment.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace brambleknot::runtime_client {
namespace {

using testing::ScopedVariable;
using testing::TempDir;

// Joins the folder built into the test through BRAMBLEKNOT_STANDINS with the script name.
std::string standin(std::string_view name) { return std::string(BRAMBLEKNOT_STANDINS) + "/" + std::string(name); }

std::string read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // The whole file as raw bytes; a missing file gives an empty string.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string decode_base64(const std::string& text) {
    // EVP_DecodeBlock writes 3 bytes for each 4 characters, so this size is enough.
    std::string bytes(text.size() / 4 * 3, '\0');
    const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                       reinterpret_cast<const unsigned char*>(text.data()),
                                       static_cast<int>(text.size()));
    // A negative length means the input was invalid; the marker text can never equal a module's
    // bytes.
    if (length < 0) return "<not Base64>";
    // EVP_DecodeBlock counts '=' padding as zero bytes, so these are cut off: "YQ==" decodes to 3
    // bytes, minus 2, giving 1.
    const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
    bytes.resize(static_cast<std::size_t>(length) - padding);
    return bytes;
}

// A workspace with one task source under the project folder, and a timeline for the stand-ins.
struct Workspace {
    // Copies the fixture build.rs to src/build.rs under project_root inside the temporary folder;
    // project_root itself is kept as given, relative or not.
    Workspace(std::string project_root) {
        state.project_root = project_root;
        const std::string source = read_bytes(std::string(BRAMBLEKNOT_FIXTURES) + "/demo/src/build.rs");
        folder.write((std::filesystem::path(project_root) / "src/build.rs").string(), source);
    }

    // Declared before timeline, which is built from folder.path(); members are initialised in
    // declaration order.
    TempDir folder;
    model::AdapterState state;
    const std::filesystem::path timeline = folder.path("timeline.jsonl");
    // Names the timeline file in the environment for as long as the Workspace exists.
    const ScopedVariable timeline_variable{"BRAMBLEKNOT_STANDIN_TIMELINE", timeline.string()};
};

TEST(DebugBundleTest, BuildsTheEntrysBundleFromTheToolsDescription) {
    testing::prefer_build_python();
    const ScopedVariable cli("BRAMBLEKNOT_CLI_BIN", standin("cli.py"));
    // The module path is relative exactly when the project is, and then counts from the root.
    for (const std::string project : {".", "nested/project"}) {
        Workspace workspace(project);
        auto bundle = build_debug_bundle(workspace.state, workspace.folder.path());
        ASSERT_TRUE(bundle) << bundle.error().one_line();

        const auto events = testing::read_timeline(workspace.timeline);
        const auto started = testing::timeline_event(events, "cli", "started");
        const auto built = testing::timeline_event(events, "cli", "built");
        ASSERT_TRUE(started && built);
        // The project is passed as given, with --json asking for the machine-readable reply.
        EXPECT_EQ((*started)["args"], Json({"build", "--project", project, "--json"}));
        EXPECT_EQ((*started)["cwd"], workspace.folder.path().string());
        EXPECT_EQ((*started)["fds"]["0"], "/dev/null");
        const std::string module = (*built)["module"];
        EXPECT_FALSE(std::filesystem::path(module).is_absolute());
        // The digest must come straight from the tool's reply.
        EXPECT_EQ(bundle->bundle_digest, (*built)["bundle_digest"]);
        EXPECT_EQ(bundle->export_name, "brambleknot_entry_build");
        EXPECT_EQ(bundle->stable_id, "build");
        // The Base64 text must be a single unbroken line.
        EXPECT_EQ(bundle->wasm_module_base64.find('\n'), std::string::npos);
        // Decoding must give the module file's exact bytes.
        EXPECT_TRUE(decode_base64(bundle->wasm_module_base64) == read_bytes(workspace.folder.path() / module));
    }
}

TEST(DebugBundleTest, TheFirstEntryOfThatNameWins) {
    testing::prefer_build_python();
    const ScopedVariable cli("BRAMBLEKNOT_CLI_BIN", standin("cli.py"));
    // With this fault the description lists more than one entry named build, and the fields of the
    // first must be returned.
    const ScopedVariable faults("BRAMBLEKNOT_STANDIN_CLI_FAULTS", "shadowed_entries");
    Workspace workspace(".");
    auto bundle = build_debug_bundle(workspace.state, workspace.folder.path());
    ASSERT_TRUE(bundle) << bundle.error().one_line();
    EXPECT_EQ(bundle->export_name, "brambleknot_entry_build");
    EXPECT_EQ(bundle->stable_id, "build");
}

TEST(DebugBundleTest, EachFailureEndsTheBuildWithItsText) {
    testing::prefer_build_python();
    const ScopedVariable cli("BRAMBLEKNOT_CLI_BIN", standin("cli.py"));
    struct Row {
        std::vector<std::pair<std::string, std::string>> environment;
        std::string error;
    };
    const std::string failed = "Brambleknot bundle build failed before debug launch: ";
    // Whitespace-only stderr leaves just the prefix, and otherwise only the trimmed text follows
    // it. Parse failures carry the JSON parser's own message, and missing files carry the system
    // error text.
    const std::vector<Row> rows = {
        {{{"BRAMBLEKNOT_STANDIN_CLI_EXIT", "2"}, {"BRAMBLEKNOT_STANDIN_CLI_STDERR", " \n\t\n"}}, failed},
        {{{"BRAMBLEKNOT_STANDIN_CLI_EXIT", "1"}, {"BRAMBLEKNOT_STANDIN_CLI_STDERR", "\n  error[E0425]: x\n  \n"}},
         failed + "error[E0425]: x"},
        {{{"BRAMBLEKNOT_STANDIN_CLI_SIGNAL", "KILL"}}, failed},
        {{{"BRAMBLEKNOT_STANDIN_CLI_FAULTS", "progress_line"}},
         "[json.exception.parse_error.101] parse error at line 1, column 4: syntax error while parsing value - "
         "invalid literal; last read: '   C'"},
        {{{"BRAMBLEKNOT_STANDIN_CLI_FAULTS", "no_module"}}, "bundle build omitted module path"},
        {{{"BRAMBLEKNOT_STANDIN_CLI_FAULTS", "missing_module"}}, "No such file or directory (os error 2)"},
        {{{"BRAMBLEKNOT_STANDIN_CLI_FAULTS", "module_without_parent"}}, "Is a directory (os error 21)"},
        {{{"BRAMBLEKNOT_STANDIN_CLI_FAULTS", "module_fifo"}}, "not a regular file"},
        {{{"BRAMBLEKNOT_STANDIN_CLI_FAULTS", "module_nul"}}, "file name contained an unexpected NUL byte"},
        {{{"BRAMBLEKNOT_STANDIN_CLI_FAULTS", "entrypoints_missing"}}, "No such file or directory (os error 2)"},
        {{{"BRAMBLEKNOT_STANDIN_CLI_FAULTS", "entrypoints_not_json"}},
         "[json.exception.parse_error.101] parse error at line 1, column 11: syntax error while parsing value - "
         "unexpected end of input; expected '[', '{', or a literal"},
        {{{"BRAMBLEKNOT_STANDIN_CLI_FAULTS", "entrypoints_not_array"}}, "bundle has no entrypoint `build`"},
        {{{"BRAMBLEKNOT_STANDIN_CLI_FAULTS", "no_entry"}}, "bundle has no entrypoint `build`"},
        {{{"BRAMBLEKNOT_STANDIN_CLI_FAULTS", "no_export"}}, "entrypoint `build` omitted its Wasm export"},
        {{{"BRAMBLEKNOT_STANDIN_CLI_FAULTS", "no_stable_id"}}, "entrypoint `build` omitted its stable definition ID"},
        {{{"BRAMBLEKNOT_STANDIN_CLI_FAULTS", "no_digest"}}, "bundle build omitted bundle digest"},
        {{{"BRAMBLEKNOT_CLI_BIN", "/nonexistent/brambleknot"}}, "No such file or directory (os error 2)"},
    };
    for (const auto& row : rows) {
        std::vector<std::unique_ptr<ScopedVariable>> variables;
        // Each variable is undone when the vector is destroyed at the end of the row.
        for (const auto& [name, value] : row.environment) variables.push_back(std::make_unique<ScopedVariable>(name, value));
        Workspace workspace(".");
        // A read that waited on the FIFO would wait for a writer: one comes after a deadline.
        const testing::FifoWriterAfter unblock(workspace.folder.path("target-standin/bundle/module.fifo"));
        auto bundle = build_debug_bundle(workspace.state, workspace.folder.path());
        ASSERT_FALSE(bundle) << row.error;
        EXPECT_EQ(bundle.error().one_line(), row.error);
        // A failed build must still leave no child registered.
        EXPECT_TRUE(registered_children().empty()) << row.error;
    }
}

// A figure of this process's /proc/self/status, in KiB ("VmRSS", "VmHWM").
std::size_t status_kib(std::string_view name) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        // stoull skips the spaces after the colon and stops at " kB".
        if (line.starts_with(std::string(name) + ":")) return std::stoull(line.substr(name.size() + 1));
    }
    // Zero when the field is absent.
    return 0;
}

// Starts this process's peak resident size afresh from its current size.
void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }

TEST(DebugBundleTest, AFloodOfOutputIsCutOffWhileMemoryStaysBounded) {
    testing::prefer_build_python();
    testing::become_subreaper();
    const ScopedVariable cli("BRAMBLEKNOT_CLI_BIN", standin("cli.py"));
    // 300 million bytes, far more than any bound this test allows the build to keep.
    const std::string flood = std::to_string(300'000'000);
    const std::string failed = "Brambleknot bundle build failed before debug launch: ";
    struct Row {
        std::string label;
        std::vector<std::pair<std::string, std::string>> environment;
        std::string error_start;  // empty: the build succeeds
        std::string error_end;
        std::size_t tail_limit;  // the most the error may hold beyond its start
    };
    // Standard output over 16777216 bytes (16 MiB) is refused outright. A failed build's stderr is
    // cut to its newest part, at most 1 MiB beyond the prefix, ending with the tool's last line. A
    // flood on stderr alone does not make a successful build fail.
    const std::vector<Row> rows = {
        {"standard output", {{"BRAMBLEKNOT_STANDIN_CLI_STDOUT_BYTES", flood}},
         "Brambleknot bundle build output is longer than 16777216 bytes", "", 0},
        {"standard error of a failed build",
         {{"BRAMBLEKNOT_STANDIN_CLI_STDERR_BYTES", flood}, {"BRAMBLEKNOT_STANDIN_CLI_EXIT", "1"}},
         failed + "xxxx", "xxxx\nerror: the stand-in build failed", std::size_t{1} << 20},
        {"standard error of a build that succeeds", {{"BRAMBLEKNOT_STANDIN_CLI_STDERR_BYTES", flood}}, "", "", 0},
    };
    // Far below the flood; above the output bound, the standard error kept and their copies
    // (about 16 MiB are seen in the normal build, 38 MiB under the sanitizers, 90 MiB under
    // ThreadSanitizer, whose shadow memory is resident beside every byte the process touches).
#if defined(__SANITIZE_THREAD__)
    constexpr std::size_t kGrowthLimitKib = 192 << 10;
#else
    // 64<<10 KiB is 64 MiB; under ThreadSanitizer the limit is 192 MiB.
    constexpr std::size_t kGrowthLimitKib = 64 << 10;
#endif
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        std::vector<std::unique_ptr<ScopedVariable>> variables;
        for (const auto& [name, value] : row.environment) variables.push_back(std::make_unique<ScopedVariable>(name, value));
        Workspace workspace(".");
        // Resetting first makes VmHWM minus VmRSS the peak reached during this one build.
        reset_peak_memory();
        const std::size_t before = status_kib("VmRSS");
        auto bundle = build_debug_bundle(workspace.state, workspace.folder.path());
        const std::size_t growth = status_kib("VmHWM") - before;
        std::cout << row.label << ": peak resident growth " << growth << " KiB\n";
        EXPECT_LT(growth, kGrowthLimitKib);
        if (row.error_start.empty()) {
            EXPECT_TRUE(bundle) << bundle.error().one_line().substr(0, 200);
        } else {
            ASSERT_FALSE(bundle);
            const std::string error = bundle.error().one_line();
            EXPECT_TRUE(error.starts_with(row.error_start)) << error.substr(0, 200);
            EXPECT_TRUE(error.ends_with(row.error_end)) << error.substr(error.size() - std::min<std::size_t>(error.size(), 200));
            // The kept tail adds at most tail_limit bytes to the prefix.
            EXPECT_LE(error.size(), row.error_start.size() + row.tail_limit);
        }
        // Every process the timeline says was started must be gone once the build has returned.
        for (pid_t pid : testing::started_pids(testing::read_timeline(workspace.timeline))) {
            EXPECT_TRUE(testing::wait_until_gone(pid)) << pid;
        }
        EXPECT_TRUE(registered_children().empty());
    }
}

TEST(DebugBundleTest, TheBuildsExitEndsTheWaitWhateverItsGrandchildHolds) {
    testing::prefer_build_python();
    testing::become_subreaper();
    const ScopedVariable cli("BRAMBLEKNOT_CLI_BIN", standin("cli.py"));
    // The grandchild holds standard output and standard error far longer than the test may take.
    const ScopedVariable grandchild("BRAMBLEKNOT_STANDIN_CLI_GRANDCHILD_SECONDS", "60");
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "the build fails" : "the build succeeds");
        std::optional<ScopedVariable> exit;
        if (fails) exit.emplace("BRAMBLEKNOT_STANDIN_CLI_EXIT", "2");
        Workspace workspace(".");
        const auto begun = std::chrono::steady_clock::now();
        auto bundle = build_debug_bundle(workspace.state, workspace.folder.path());
        // The grandchild holds the pipes for 60 seconds, so finishing in under 10 shows that the
        // build's exit, not end of file on the pipes, ends the wait.
        EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(10));
        if (fails) {
            ASSERT_FALSE(bundle);
            EXPECT_EQ(bundle.error().one_line(),
                      "Brambleknot bundle build failed before debug launch: error: the stand-in build failed");
        } else {
            EXPECT_TRUE(bundle) << bundle.error().one_line();
        }
        // What the build left running in its group goes with it.
        const auto held = testing::timeline_event(testing::read_timeline(workspace.timeline), "cli", "grandchild");
        ASSERT_TRUE(held);
        // The grandchild belonged to the build's group and must be killed with it.
        EXPECT_TRUE(testing::wait_until_gone((*held)["grandchild_pid"].get<pid_t>(), std::chrono::seconds(5)));
        EXPECT_TRUE(registered_children().empty());
    }
}

TEST(DebugBundleTest, WithoutAProgramBesideTheAdapterTheBuildToolRunsTheTool) {
    testing::prefer_build_python();
    const TempDir tools;
    // A cargo named in a temporary folder placed first on PATH is found before any other.
    std::filesystem::create_symlink(standin("cargo.py"), tools.path("cargo"));
    const char* path = std::getenv("PATH");
    const ScopedVariable search_path("PATH", tools.path().string() + ":" + (path != nullptr ? path : ""));
    // Unsetting both variables makes build_debug_bundle fall back to running the tool through
    // cargo.
    const ScopedVariable cli("BRAMBLEKNOT_CLI_BIN", std::nullopt);
    const ScopedVariable target("CARGO_TARGET_DIR", std::nullopt);
    Workspace workspace("project");
    auto bundle = build_debug_bundle(workspace.state, workspace.folder.path());
    ASSERT_TRUE(bundle) << bundle.error().one_line();

    const auto events = testing::read_timeline(workspace.timeline);
    const auto cargo = testing::timeline_event(events, "cargo", "started");
    const auto tool = testing::timeline_event(events, "cli", "started");
    ASSERT_TRUE(cargo && tool);
    // cargo runs the CLI package with the same build arguments after the -- separator.
    EXPECT_EQ((*cargo)["args"], Json({"run", "-q", "-p", "brambleknot-cli", "--bin", "brambleknot", "--", "build",
                                      "--project", "project", "--json"}));
    EXPECT_EQ((*cargo)["cwd"], workspace.folder.path().string());
    EXPECT_EQ((*tool)["args"], Json({"build", "--project", "project", "--json"}));
    // The same pid shows that the tool ran in the process cargo.py started as, not in a separate
    // child of it.
    EXPECT_EQ((*tool)["pid"], (*cargo)["pid"]);
}

}  // namespace
}  // namespace brambleknot::runtime_client
