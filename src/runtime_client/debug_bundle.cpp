#include "runtime_client/debug_bundle.hpp"

#include <fcntl.h>
#include <poll.h>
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

// Reads the build's standard output until the build has ended and the pipe holds nothing more
// (or, without an exit descriptor, until the pipe's end). A grandchild that keeps the pipe open
// cannot keep the launch waiting, and the output is never held beyond the bound.
Result<std::string> read_build_output(ChildProcess& build, int pipe, const std::stop_token& stop) {
    if (::fcntl(pipe, F_SETFL, ::fcntl(pipe, F_GETFL) | O_NONBLOCK) != 0) return fail(os_error_text(errno));
    const StopDescriptor stopped(stop);
    std::string bytes;
    bool ended = false;   // the pipe's end was read
    bool exited = false;  // the build has ended: one more read takes what it wrote before
    char buffer[64 * 1024];
    while (true) {
        while (!ended) {
            const ssize_t count = ::read(pipe, buffer, sizeof buffer);
            if (count < 0 && errno == EINTR) continue;
            if (count < 0 && errno == EAGAIN) break;
            if (count < 0) return fail(os_error_text(errno));
            if (count == 0) {
                ended = true;
                break;
            }
            if (bytes.size() + static_cast<std::size_t>(count) > kBuildOutputLimit) {
                build.kill();
                return fail("Brambleknot bundle build output is longer than " + std::to_string(kBuildOutputLimit) +
                            " bytes");
            }
            bytes.append(buffer, static_cast<std::size_t>(count));
        }
        if (exited || (ended && build.exit_descriptor() < 0)) return bytes;
        pollfd watched[3] = {
            {ended ? -1 : pipe, POLLIN, 0}, {build.exit_descriptor(), POLLIN, 0}, {stopped.get(), POLLIN, 0}};
        const int ready = ::poll(watched, 3, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return fail(os_error_text(errno));
        if (stop.stop_requested()) {
            build.kill();
            return fail(std::string(kBuildCancelledText));
        }
        if (watched[1].revents != 0) exited = true;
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

Result<DebugBundle> build_debug_bundle(const model::AdapterState& state, const std::filesystem::path& workspace_root,
                                       std::stop_token stop) {
    if (stop.stop_requested()) return fail(std::string(kBuildCancelledText));
    auto command = local_tools::local_tool_command(local_tools::kCliProgram, workspace_root);
    ChildSpec spec;
    spec.program = std::move(command.program);
    spec.arguments = std::move(command.arguments);
    spec.arguments.insert(spec.arguments.end(), {"build", "--project", state.project_root, "--json"});
    spec.working_directory = workspace_root;
    spec.role = ChildRole::Build;
    spec.pipe_stdout = true;
    spec.stderr_mode = StderrMode::Drained;
    spec.stderr_keep = kBuildStderrKeep;
    auto child = spawn_child(spec);
    if (!child) return fail(std::move(child.error()));

    const UniqueFd stdout_pipe = child->take_stdout();
    auto output = read_build_output(*child, stdout_pipe.get(), stop);
    if (!output) return fail(std::move(output.error()));
    // The build has ended, unreaped, so its group's id is still its own: whatever it left
    // running there goes, and with it every hold on the pipes.
    child->kill();
    auto status = child->wait();
    if (!status) return fail(std::move(status.error()));
    if (!status->success()) {
        const std::string errors = child->take_stderr()->wait_for_end(local_tools::kStderrEndWait);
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
