/*
 * Picks the command that starts each companion program, and turns a failed child's standard error
 * into a message suffix. local_tool_command tries three things in order: an environment override,
 * then a file beside the running executable (read through /proc/self/exe), then the build tool's
 * run command. The file beside the executable is skipped when that executable lies in the build
 * output directory. The inside test compares path components as text.
 */
#include "runtime_client/local_tools.hpp"

#include <cstdlib>
#include <system_error>

#include "core/text.hpp"

namespace brambleknot::runtime_client::local_tools {

namespace {

// The components of a path as they compare: no empty ones (repeated or trailing separators)
// and no "." except a leading one. Links are not resolved.
std::vector<std::filesystem::path> comparable_components(const std::filesystem::path& path) {
    std::vector<std::filesystem::path> components;
    for (const auto& element : path) {
        if (element.empty()) continue;
        // A leading "." is kept, so "./target" and "target" do not compare equal; the empty
        // trailing element dropped at 116 makes "/w/target/" match "/w/target".
        if (element == "." && !components.empty()) continue;
        components.push_back(element);
    }
    return components;
}

bool lies_inside(const std::filesystem::path& path, const std::filesystem::path& folder) {
    const auto inner = comparable_components(path);
    const auto outer = comparable_components(folder);
    // Whole components must match as a prefix: "/w/target/debug/x" lies inside "/w/target", but
    // "/w/targets/x" does not.
    if (outer.size() > inner.size()) return false;
    for (std::size_t i = 0; i < outer.size(); ++i) {
        if (inner[i] != outer[i]) return false;
    }
    return true;
}

std::optional<std::filesystem::path> running_executable() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return std::nullopt;
    return path;
}

}  // namespace

std::filesystem::path build_output_directory(const std::filesystem::path& workspace_root) {
    const std::string variable(kBuildTargetDirectoryVariable);
    if (const char* value = std::getenv(variable.c_str())) {
        const std::filesystem::path folder(value);
        // A relative value is taken under the workspace root, not the process's current directory.
        return folder.is_absolute() ? folder : workspace_root / folder;
    }
    return workspace_root / kDefaultBuildOutputDirectory;
}

ToolCommand local_tool_command(std::string_view override_variable, std::string_view program,
                               std::string_view package, const std::filesystem::path& workspace_root) {
    return local_tool_command(override_variable, program, package, workspace_root, running_executable());
}

ToolCommand local_tool_command(std::string_view override_variable, std::string_view program,
                               std::string_view package, const std::filesystem::path& workspace_root,
                               const std::optional<std::filesystem::path>& executable) {
    // A present but empty variable still wins and yields an empty program name.
    if (const char* value = std::getenv(std::string(override_variable).c_str())) return ToolCommand{value, {}};
    // An adapter built in this workspace always starts its companions through the build tool,
    // which rebuilds them from their current sources.
    if (executable && !lies_inside(*executable, build_output_directory(workspace_root))) {
        const auto sibling = executable->parent_path() / program;
        std::error_code error;
        // A failed check counts as absent and falls through to the build tool.
        if (std::filesystem::is_regular_file(sibling, error)) return ToolCommand{sibling.string(), {}};
    }
    return ToolCommand{std::string(kDevelopmentBuildTool),
                       {"run", "-q", "-p", std::string(package), "--bin", std::string(program), "--"}};
}

std::string child_stderr_suffix(ChildProcess& child, std::chrono::milliseconds end_wait, int interrupt) {
    const auto capture = child.take_stderr();
    if (!capture) return {};
    const std::string bytes = capture->wait_for_end(end_wait, interrupt);
    // Invalid UTF-8 drops the whole capture rather than part of it.
    if (!is_valid_utf8(bytes)) return {};
    const std::string_view trimmed = trim_white_space(bytes);
    if (trimmed.empty()) return {};
    return "; worker stderr: " + std::string(trimmed);
}

}  // namespace brambleknot::runtime_client::local_tools
