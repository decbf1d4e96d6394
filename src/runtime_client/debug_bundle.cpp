#include "runtime_client/debug_bundle.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <utility>

#include "core/base64.hpp"
#include "core/file.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "runtime_client/child_process.hpp"
#include "runtime_client/local_tools.hpp"

namespace brambleknot::runtime_client {

namespace {

// Reads a descriptor to its end; a read failure is the operating system's error.
Result<std::string> read_to_end(int fd) {
    std::string bytes;
    char buffer[64 * 1024];
    while (true) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return fail(os_error_text(errno));
        if (count == 0) return bytes;
        bytes.append(buffer, static_cast<std::size_t>(count));
    }
}

// The module and its entrypoint list are read like every input file (regular files only, never
// waiting on a FIFO), up to a bound far above any task bundle.
constexpr std::uint64_t kMaxBundleFileBytes = std::uint64_t{256} << 20;

Result<std::string> read_file_bytes(const std::filesystem::path& path) {
    return read_regular_file(path.native(), kMaxBundleFileBytes);
}

const Json* find_entrypoint(const Json& entrypoints, std::string_view entry) {
    for (const Json& element : entrypoints) {
        if (string_member(element, "name") == entry) return &element;
    }
    return nullptr;
}

}  // namespace

Result<DebugBundle> build_debug_bundle(const model::AdapterState& state, const std::filesystem::path& workspace_root) {
    auto command = local_tools::local_tool_command(local_tools::kCliProgram, workspace_root);
    ChildSpec spec;
    spec.program = std::move(command.program);
    spec.arguments = std::move(command.arguments);
    spec.arguments.insert(spec.arguments.end(), {"build", "--project", state.project_root, "--json"});
    spec.working_directory = workspace_root;
    spec.role = ChildRole::Build;
    spec.pipe_stdout = true;
    spec.stderr_mode = StderrMode::Drained;
    spec.stderr_keep = std::string::npos;  // captured whole
    auto child = spawn_child(spec);
    if (!child) return fail(std::move(child.error()));

    const UniqueFd stdout_pipe = child->take_stdout();
    auto output = read_to_end(stdout_pipe.get());
    auto status = child->wait();
    if (!output) return fail(std::move(output.error()));
    if (!status) return fail(std::move(status.error()));
    const std::string errors = child->take_stderr()->wait_for_end(std::nullopt);
    if (!status->success()) {
        return fail("Brambleknot bundle build failed before debug launch: " +
                    std::string(trim_white_space(lossy_utf8(errors))));
    }

    auto description = parse_json(*output);
    if (!description) return fail(std::move(description.error()));
    const Json* artifact = member(*description, "bundle_artifact");
    const Json* module = artifact != nullptr ? member(*artifact, "module") : nullptr;
    if (module == nullptr || !module->is_string()) return fail("bundle build omitted module path");
    const std::filesystem::path module_path = workspace_root / module->get_ref<const std::string&>();

    auto module_bytes = read_file_bytes(module_path);
    if (!module_bytes) return fail(std::move(module_bytes.error()));
    if (module_path.relative_path().empty()) return fail("bundle module path has no parent");

    auto list_text = read_file_bytes(module_path.parent_path() / "entrypoints.json");
    if (!list_text) return fail(std::move(list_text.error()));
    auto entrypoints = parse_json(*list_text);
    if (!entrypoints) return fail(std::move(entrypoints.error()));
    const Json* entrypoint = entrypoints->is_array() ? find_entrypoint(*entrypoints, state.entry) : nullptr;
    if (entrypoint == nullptr) return fail("bundle has no entrypoint `" + state.entry + "`");
    auto export_name = string_member(*entrypoint, "export");
    if (!export_name) return fail("entrypoint `" + state.entry + "` omitted its Wasm export");
    auto stable_id = string_member(*entrypoint, "stable_id");
    if (!stable_id) return fail("entrypoint `" + state.entry + "` omitted its stable definition ID");

    auto digest = artifact != nullptr ? string_member(*artifact, "bundle_digest") : std::nullopt;
    if (!digest) return fail("bundle build omitted bundle digest");

    return DebugBundle{core::base64_encode(*module_bytes), std::move(*digest), std::move(*export_name),
                       std::move(*stable_id)};
}

}  // namespace brambleknot::runtime_client
