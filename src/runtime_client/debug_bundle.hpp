// The bundle of a debug launch: the command-line tool's build and the entrypoint it names.
#pragma once

#include <cstddef>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "model/virtual_model.hpp"

namespace brambleknot::runtime_client {

// The bundle of one launch or task restart.
struct DebugBundle {
    std::string wasm_module_base64;  // the module's bytes, standard padded Base64 on one line
    std::string bundle_digest;       // the build's "/bundle_artifact/bundle_digest", unchanged
    std::string export_name;         // the entrypoint's "export": the Wasm export that starts it
    std::string stable_id;           // the entrypoint's "stable_id": its stable definition id

    bool operator==(const DebugBundle&) const = default;
};

// The most of the build's standard output that is read (far above any build description), and
// the newest bytes of its standard error that are kept for the failure's text.
inline constexpr std::size_t kBuildOutputLimit = std::size_t{16} << 20;
inline constexpr std::size_t kBuildStderrKeep = std::size_t{1} << 20;

// How a stop request ends the build.
inline constexpr std::string_view kBuildCancelledText = "Brambleknot bundle build was cancelled";

// Runs "build --project <project_root> --json" of the command-line tool in the workspace root,
// waits for it without a time limit, and assembles the bundle of the state's entry from the
// build description, the module file and the "entrypoints.json" beside it. The build's exit
// ends its output, whoever else holds the pipe; what is left of its process group then goes.
// Output beyond kBuildOutputLimit kills the build's group and fails. A stop request kills the
// group at once and fails with kBuildCancelledText.
Result<DebugBundle> build_debug_bundle(const model::AdapterState& state, const std::filesystem::path& workspace_root,
                                       std::stop_token stop = {});

}  // namespace brambleknot::runtime_client
