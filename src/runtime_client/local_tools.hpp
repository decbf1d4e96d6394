// The runtime's companion programs: which program starts each of them, and what a failed
// child left on its standard error.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime_client/child_process.hpp"

namespace brambleknot::runtime_client::local_tools {

// The workspace's development build tool, which builds a companion from its source package and
// runs it, and the variable that moves its build output directory. The task sources are Rust,
// so the workspace builds with cargo.
inline constexpr std::string_view kDevelopmentBuildTool = "cargo";
inline constexpr std::string_view kBuildTargetDirectoryVariable = "CARGO_TARGET_DIR";
// The build output directory under the workspace root when the variable is unset.
inline constexpr std::string_view kDefaultBuildOutputDirectory = "target";

// One companion program: the variable that overrides it, its program name and its package.
struct CompanionProgram {
    std::string_view override_variable;
    std::string_view program;
    std::string_view package;
};

inline constexpr CompanionProgram kCoordinatorProgram{"BRAMBLEKNOT_COORDINATOR_BIN", "brambleknot-coordinator",
                                                      "brambleknot-coordinator"};
inline constexpr CompanionProgram kNodeProgram{"BRAMBLEKNOT_NODE_BIN", "brambleknot-node", "brambleknot-node"};
inline constexpr CompanionProgram kCliProgram{"BRAMBLEKNOT_CLI_BIN", "brambleknot", "brambleknot-cli"};

// A program to start and its leading arguments; the caller adds its own after them.
struct ToolCommand {
    std::string program;
    std::vector<std::string> arguments;

    bool operator==(const ToolCommand&) const = default;
};

// The program that starts a companion: the override variable's value when the variable is
// present (even empty), else a regular file of the program's name beside the running
// executable unless that executable lies in the build output directory, else the build tool
// with "run -q -p PACKAGE --bin PROGRAM --". Never fails; reads the environment at each call.
ToolCommand local_tool_command(std::string_view override_variable, std::string_view program,
                               std::string_view package, const std::filesystem::path& workspace_root);
// The same with the running executable's path given (nothing: it could not be found).
ToolCommand local_tool_command(std::string_view override_variable, std::string_view program,
                               std::string_view package, const std::filesystem::path& workspace_root,
                               const std::optional<std::filesystem::path>& executable);

inline ToolCommand local_tool_command(const CompanionProgram& companion, const std::filesystem::path& workspace_root) {
    return local_tool_command(companion.override_variable, companion.program, companion.package, workspace_root);
}

// Where the build tool writes: the target-directory variable (a relative value under the
// workspace root), else "target" under the root.
std::filesystem::path build_output_directory(const std::filesystem::path& workspace_root);

// How long `child_stderr_suffix` waits for the end of standard error after the child ended;
// only a grandchild that escaped the child's process group can hold the pipe that long.
inline constexpr std::chrono::milliseconds kStderrEndWait{1000};

// Empty, or "; worker stderr: " and the child's trimmed standard error. Takes the drained
// standard error out of the child (a second call gives the empty text); text that is not
// UTF-8, or only white space, gives the empty text.
// The wait ends early once `interrupt` (a descriptor, when not -1) is readable.
std::string child_stderr_suffix(ChildProcess& child, std::chrono::milliseconds end_wait = kStderrEndWait,
                                int interrupt = -1);

}  // namespace brambleknot::runtime_client::local_tools
