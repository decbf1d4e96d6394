// Launching the entry task on a services backend: the bundle build, the process start, the
// armed probe symbols and the main task, reported as one record. None of these functions
// changes the caller's state.
#pragma once

#include <filesystem>
#include <stop_token>
#include <string_view>

#include "core/error.hpp"
#include "runtime_client/local_runtime.hpp"
#include "runtime_client/transport.hpp"

namespace brambleknot::runtime_client {

// Where the main task of a debug launch writes its artifact, inside the process's file system.
inline constexpr std::string_view kDebugArtifactPath = "/vfs/artifacts/dap-output.txt";

// How a stop request ends a launch past its bundle build.
inline constexpr std::string_view kLaunchCancelledText = "Brambleknot debug launch was cancelled";

// Builds the bundle in the workspace root, starts the process (restarts it when the state's
// restart_existing is set), arms the probe symbols of the verified breakpoints, launches the
// bundle's entry as the process's main task and reports it. The endpoint is used unchanged.
// The first failure ends the launch; nothing done before it is undone. A stop request ends the
// build at once (kBuildCancelledText); past the build, it ends the launch once the request under
// way has ended (kLaunchCancelledText).
Result<RuntimeLaunchRecord> launch_services_debug_entrypoint(std::string_view endpoint, const AdapterState& state,
                                                             const std::filesystem::path& workspace_root,
                                                             std::stop_token stop = {});
// The launch on the live services backend: at the state's normalised endpoint, built in the
// current directory.
Result<RuntimeLaunchRecord> run_live_services_runtime(const AdapterState& state, std::stop_token stop = {});
// The live launch with "restart": true whatever the state says: how a failed coordinator main
// starts again from its entry.
Result<RuntimeLaunchRecord> relaunch_services_main_runtime(const AdapterState& state, std::stop_token stop = {});

// A local launch: its record, and the coordinator and node that run it.
struct LocalServicesLaunch {
    RuntimeLaunchRecord record;
    LocalRuntimeSession session;
};

// The launch on the local services backend: starts the private coordinator and node
// (start_local_services_runtime), then launches the entry on them at the coordinator's address.
// Every failure stops the node, then the coordinator, before it is returned. A stop request
// kills the coordinator, the node and the build at once, whatever the launch is doing, and
// ends it with the cancellation text of the stage it reached once they are reaped.
Result<LocalServicesLaunch> run_local_services_runtime(const AdapterState& state, const LocalRuntimeTiming& timing = {},
                                                        std::stop_token stop = {});

// Sends the probe symbols of the state's verified breakpoints (possibly none) to the endpoint,
// used as given; the answer is only checked for an error.
Status set_services_debug_breakpoints_at(std::string_view endpoint, const AdapterState& state);
// The same at the state's normalised coordinator endpoint: the breakpoint update.
Status set_services_debug_breakpoints(const AdapterState& state);

}  // namespace brambleknot::runtime_client
