/*
 * Tests how local_tool_command chooses the command for a companion program, and how
 * child_stderr_suffix turns a child's captured stderr into an error suffix. The choice is checked
 * in a table against a workspace and a second directory laid out like an installed adapter, with
 * the override and build target variables set per row. The running test binary then takes the
 * adapter's place when no executable path is passed. The stderr tests spawn /bin/sh children with
 * drained stderr, including one whose grandchild leaves its session while still holding stderr
 * open.
 */
#include "runtime_client/local_tools.hpp"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/environment.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace brambleknot::runtime_client::local_tools {
namespace {

using testing::TempDir;

using testing::ScopedVariable;

// The command expected when the build tool starts the program: cargo runs the named package and
// binary, and arguments follow "--".
ToolCommand build_tool(std::string_view package, std::string_view program) {
    return {"cargo", {"run", "-q", "-p", std::string(package), "--bin", std::string(program), "--"}};
}

// The rows follow the order of choice: the override variable, even when empty, then a regular file
// or a link to one beside the executable. An executable inside the build directory, or no usable
// sibling, falls back to the build tool.
TEST(LocalToolsTest, ProgramChoiceTakesTheFirstWayThatApplies) {
    const TempDir workspace;
    const TempDir elsewhere;
    const auto& root = workspace.path();
    // Beside an installed adapter: a regular file, a folder and a link to a regular file.
    elsewhere.write("bin/brambleknot-node", "");
    elsewhere.make_directory("bin/brambleknot-coordinator");
    elsewhere.write("real/brambleknot", "");
    std::filesystem::create_symlink(elsewhere.path("real/brambleknot"), elsewhere.path("bin/brambleknot"));
    // Beside adapters built in the workspace.
    workspace.write("target/debug/brambleknot-node", "");
    workspace.write("out/debug/brambleknot-node", "");
    // Its folder only begins with "target", so the executable counts as outside the build
    // directory and its sibling is used.
    workspace.write("target-other/debug/brambleknot-node", "");

    struct Row {
        std::string label;
        std::optional<std::string> override_value;
        std::optional<std::string> target_directory;
        std::optional<std::filesystem::path> executable;
        CompanionProgram companion;
        ToolCommand expected;
    };
    const auto installed = elsewhere.path("bin/brambleknot-dap");
    const std::vector<Row> rows = {
        {"override", "/opt/node", std::nullopt, installed, kNodeProgram, {"/opt/node", {}}},
        {"empty override", "", std::nullopt, installed, kNodeProgram, {"", {}}},
        {"sibling", std::nullopt, std::nullopt, installed, kNodeProgram,
         {elsewhere.path("bin/brambleknot-node").string(), {}}},
        {"sibling is a folder", std::nullopt, std::nullopt, installed, kCoordinatorProgram,
         build_tool("brambleknot-coordinator", "brambleknot-coordinator")},
        {"sibling is a link to a file", std::nullopt, std::nullopt, installed, kCliProgram,
         {elsewhere.path("bin/brambleknot").string(), {}}},
        {"no sibling", std::nullopt, std::nullopt, elsewhere.path("empty/brambleknot-dap"), kCliProgram,
         build_tool("brambleknot-cli", "brambleknot")},
        {"no executable path", std::nullopt, std::nullopt, std::nullopt, kNodeProgram,
         build_tool("brambleknot-node", "brambleknot-node")},
        {"inside target", std::nullopt, std::nullopt, root / "target/debug/brambleknot-dap", kNodeProgram,
         build_tool("brambleknot-node", "brambleknot-node")},
        {"inside target, spelt loosely", std::nullopt, std::nullopt, root / "./target//debug/./brambleknot-dap",
         kNodeProgram, build_tool("brambleknot-node", "brambleknot-node")},
        {"a folder that only starts like target", std::nullopt, std::nullopt,
         root / "target-other/debug/brambleknot-dap", kNodeProgram,
         {(root / "target-other/debug/brambleknot-node").string(), {}}},
        {"relative target directory elsewhere", std::nullopt, "out", root / "target/debug/brambleknot-dap",
         kNodeProgram, {(root / "target/debug/brambleknot-node").string(), {}}},
        {"relative target directory", std::nullopt, "out", root / "out/debug/brambleknot-dap", kNodeProgram,
         build_tool("brambleknot-node", "brambleknot-node")},
        {"absolute target directory", std::nullopt, elsewhere.path("bin").string(), installed, kNodeProgram,
         build_tool("brambleknot-node", "brambleknot-node")},
    };
    // Both variables are scoped to one row and go back before the next row sets its own.
    for (const auto& row : rows) {
        const ScopedVariable override_variable(std::string(row.companion.override_variable), row.override_value);
        const ScopedVariable target(std::string(kBuildTargetDirectoryVariable), row.target_directory);
        const auto command = local_tool_command(row.companion.override_variable, row.companion.program,
                                                row.companion.package, root, row.executable);
        EXPECT_EQ(command, row.expected) << row.label;
    }
}

TEST(LocalToolsTest, TheRunningExecutableIsLookedUpByTheSystem) {
    // This test program stands for the adapter: a companion named like it lies beside it.
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    const std::string name = self.filename().string();
    const TempDir workspace;
    const ScopedVariable override_variable("BRAMBLEKNOT_TEST_COMPANION_BIN", std::nullopt);
    {
        const ScopedVariable target(std::string(kBuildTargetDirectoryVariable), std::nullopt);
        // No executable path is passed, so the function must find the running executable itself
        // and return it as the sibling.
        EXPECT_EQ(local_tool_command("BRAMBLEKNOT_TEST_COMPANION_BIN", name, "pkg", workspace.path()),
                  (ToolCommand{self.string(), {}}));
    }
    // Naming the binary's grandparent folder as the build directory puts the binary inside it, so
    // the build tool is chosen instead.
    const ScopedVariable target(std::string(kBuildTargetDirectoryVariable), self.parent_path().parent_path().string());
    EXPECT_EQ(local_tool_command("BRAMBLEKNOT_TEST_COMPANION_BIN", name, "pkg", workspace.path()),
              build_tool("pkg", name));
}

TEST(LocalToolsTest, StderrSuffixIsTheTrimmedTextOnce) {
    struct Row {
        std::string label;
        // A backslash pair becomes one backslash in the shell text, so printf turns \n into a line
        // feed and \377 into a single byte that is not valid UTF-8.
        std::string written;  // printf format
        std::string suffix;
    };
    const std::vector<Row> rows = {
        {"nothing", "", ""},
        {"white space", " \\n\\t \\n", ""},
        {"a word and a line feed", "complaint\\n", "; worker stderr: complaint"},
        {"lines", "\\n  first line\\nsecond line\\n\\n", "; worker stderr: first line\nsecond line"},
        {"not UTF-8", "bad \\377 byte\\n", ""},
    };
    for (const auto& row : rows) {
        ChildSpec spec;
        spec.program = "/bin/sh";
        spec.arguments = {"-c", "printf '" + row.written + "' >&2"};
        spec.stderr_mode = StderrMode::Drained;
        spec.stderr_keep = std::size_t{1} << 20;
        auto child = spawn_child(spec);
        ASSERT_TRUE(child) << child.error().one_line();
        ASSERT_TRUE(child->wait());
        EXPECT_EQ(child_stderr_suffix(*child), row.suffix) << row.label;
        // A second call on the same child returns nothing, so the text is given out only once.
        EXPECT_EQ(child_stderr_suffix(*child), "") << row.label;
    }
    // With the default spec stderr is not drained, so nothing is kept and the suffix is empty.
    ChildSpec uncaptured;
    uncaptured.program = "/bin/sh";
    uncaptured.arguments = {"-c", "echo lost >&2"};
    auto child = spawn_child(uncaptured);
    ASSERT_TRUE(child && child->wait());
    EXPECT_EQ(child_stderr_suffix(*child), "");
}

TEST(LocalToolsTest, StderrSuffixWaitsOnlyBrieflyForAGrandchildThatEscapedTheGroup) {
    testing::become_subreaper();
    ChildSpec spec;
    spec.program = "/bin/sh";
    // setsid takes the grandchild out of the child's group, so killing the group misses it.
    spec.arguments = {"-c", "echo early words >&2; setsid sleep 60 & echo $!; exit 4"};
    spec.pipe_stdout = true;
    spec.stderr_mode = StderrMode::Drained;
    spec.stderr_keep = std::size_t{1} << 20;
    auto child = spawn_child(spec);
    ASSERT_TRUE(child) << child.error().one_line();
    const UniqueFd output = child->take_stdout();
    std::string line;
    char c = 0;
    while (::read(output.get(), &c, 1) == 1 && c != '\n') line.push_back(c);
    const pid_t escaped = std::stoi(line);
    ASSERT_EQ(child->wait().value().describe(), "exit status: 4");

    const auto started = std::chrono::steady_clock::now();
    // The grandchild keeps the stderr pipe open, so the end of input never comes; the 100 ms wait
    // must still return the words already written, well under five seconds.
    EXPECT_EQ(child_stderr_suffix(*child, std::chrono::milliseconds(100)), "; worker stderr: early words");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    ::kill(escaped, SIGKILL);
    EXPECT_TRUE(testing::wait_until_gone(escaped));
}

}  // namespace
}  // namespace brambleknot::runtime_client::local_tools
