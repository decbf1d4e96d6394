#include "runtime_client/debug_bundle.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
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

std::string standin(std::string_view name) { return std::string(BRAMBLEKNOT_STANDINS) + "/" + std::string(name); }

std::string read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string decode_base64(const std::string& text) {
    std::string bytes(text.size() / 4 * 3, '\0');
    const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                       reinterpret_cast<const unsigned char*>(text.data()),
                                       static_cast<int>(text.size()));
    if (length < 0) return "<not Base64>";
    const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
    bytes.resize(static_cast<std::size_t>(length) - padding);
    return bytes;
}

// A workspace with one task source under the project folder, and a timeline for the stand-ins.
struct Workspace {
    Workspace(std::string project_root) {
        state.project_root = project_root;
        const std::string source = read_bytes(std::string(BRAMBLEKNOT_FIXTURES) + "/demo/src/build.rs");
        folder.write((std::filesystem::path(project_root) / "src/build.rs").string(), source);
    }

    TempDir folder;
    model::AdapterState state;
    const std::filesystem::path timeline = folder.path("timeline.jsonl");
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
        EXPECT_EQ((*started)["args"], Json({"build", "--project", project, "--json"}));
        EXPECT_EQ((*started)["cwd"], workspace.folder.path().string());
        EXPECT_EQ((*started)["fds"]["0"], "/dev/null");
        const std::string module = (*built)["module"];
        EXPECT_FALSE(std::filesystem::path(module).is_absolute());
        EXPECT_EQ(bundle->bundle_digest, (*built)["bundle_digest"]);
        EXPECT_EQ(bundle->export_name, "brambleknot_entry_build");
        EXPECT_EQ(bundle->stable_id, "build");
        EXPECT_EQ(bundle->wasm_module_base64.find('\n'), std::string::npos);
        EXPECT_TRUE(decode_base64(bundle->wasm_module_base64) == read_bytes(workspace.folder.path() / module));
    }
}

TEST(DebugBundleTest, TheFirstEntryOfThatNameWins) {
    testing::prefer_build_python();
    const ScopedVariable cli("BRAMBLEKNOT_CLI_BIN", standin("cli.py"));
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
        for (const auto& [name, value] : row.environment) variables.push_back(std::make_unique<ScopedVariable>(name, value));
        Workspace workspace(".");
        // A read that waited on the FIFO would wait for a writer: one comes after a deadline.
        const testing::FifoWriterAfter unblock(workspace.folder.path("target-standin/bundle/module.fifo"));
        auto bundle = build_debug_bundle(workspace.state, workspace.folder.path());
        ASSERT_FALSE(bundle) << row.error;
        EXPECT_EQ(bundle.error().one_line(), row.error);
        EXPECT_TRUE(registered_children().empty()) << row.error;
    }
}

TEST(DebugBundleTest, WithoutAProgramBesideTheAdapterTheBuildToolRunsTheTool) {
    testing::prefer_build_python();
    const TempDir tools;
    std::filesystem::create_symlink(standin("cargo.py"), tools.path("cargo"));
    const char* path = std::getenv("PATH");
    const ScopedVariable search_path("PATH", tools.path().string() + ":" + (path != nullptr ? path : ""));
    const ScopedVariable cli("BRAMBLEKNOT_CLI_BIN", std::nullopt);
    const ScopedVariable target("CARGO_TARGET_DIR", std::nullopt);
    Workspace workspace("project");
    auto bundle = build_debug_bundle(workspace.state, workspace.folder.path());
    ASSERT_TRUE(bundle) << bundle.error().one_line();

    const auto events = testing::read_timeline(workspace.timeline);
    const auto cargo = testing::timeline_event(events, "cargo", "started");
    const auto tool = testing::timeline_event(events, "cli", "started");
    ASSERT_TRUE(cargo && tool);
    EXPECT_EQ((*cargo)["args"], Json({"run", "-q", "-p", "brambleknot-cli", "--bin", "brambleknot", "--", "build",
                                      "--project", "project", "--json"}));
    EXPECT_EQ((*cargo)["cwd"], workspace.folder.path().string());
    EXPECT_EQ((*tool)["args"], Json({"build", "--project", "project", "--json"}));
    EXPECT_EQ((*tool)["pid"], (*cargo)["pid"]);
}

}  // namespace
}  // namespace brambleknot::runtime_client
