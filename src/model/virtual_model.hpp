// The adapter state: one model of the debugging client, owned by the event loop and
// copied whole into workers. It holds no pointers into itself and shares nothing.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bundle.hpp"
#include "core/debug.hpp"
#include "core/digest.hpp"
#include "core/error.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"

namespace brambleknot::model {

using core::BundleDebugProbe;
using core::DebugRuntimeState;
using core::Digest;
using core::ProcessId;
using core::ProjectId;
using core::TaskDefinitionId;
using core::TaskInstanceId;
using core::TenantId;
using core::UserId;

enum class RuntimeBackend : std::uint8_t { Simulated, LocalServices, LiveServices };

// "simulated debug adapter state", "local services" or "live services".
std::string_view runtime_backend_label(RuntimeBackend backend);
// "Simulated", "LocalServices" or "LiveServices".
std::string_view runtime_backend_debug_name(RuntimeBackend backend);

using NamedValues = std::vector<std::pair<std::string, std::string>>;

// One task instance shown as a DAP thread.
struct VirtualThread {
    VirtualThread(TaskInstanceId instance, TaskDefinitionId definition)
        : task_instance_id(std::move(instance)), task_definition_id(std::move(definition)) {}

    std::int64_t id = 0;
    std::int64_t frame_id = 0;
    std::int64_t source_locals_reference = 0;
    std::int64_t wasm_locals_reference = 0;
    std::int64_t task_args_reference = 0;
    std::int64_t runtime_reference = 0;
    std::int64_t recent_output_reference = 0;
    std::int64_t handle_detail_reference = 0;
    std::int64_t vfs_reference = 0;
    std::int64_t command_spec_reference = 0;
    TaskInstanceId task_instance_id;
    std::string task_attempt_id;
    TaskDefinitionId task_definition_id;
    std::string label;
    std::int64_t source_line = 0;
    DebugRuntimeState state = DebugRuntimeState::running();
    bool freezable = true;
    std::vector<std::string> event_lines;
    std::uint64_t stdout_bytes = 0;
    std::uint64_t stderr_bytes = 0;
    std::string stdout_tail;
    std::string stderr_tail;
    bool stdout_truncated = false;
    bool stderr_truncated = false;
    std::vector<std::string> stack_frames;
    NamedValues local_values;
    NamedValues task_args;
    NamedValues handles;
    std::optional<std::string> command_status;
    std::optional<std::string> node;
    std::optional<std::string> environment_id;
    std::optional<std::string> vfs_checkpoint;
    std::optional<bool> restart_compatible;
    // Built from the process status as the coordinator main (always thread 1). A snapshot
    // thread numbered 1, and the demo's "main" thread, are not.
    bool coordinator_main = false;

    bool operator==(const VirtualThread&) const = default;
};

// A thread with its frame id and references set by the general rule (id + 1000 ... id + 9000).
VirtualThread make_thread(std::int64_t id, TaskInstanceId task_instance_id,
                          TaskDefinitionId task_definition_id);
// Applies the general reference rule to a thread id.
void assign_references(VirtualThread& thread, std::int64_t id);
// Applies the coordinator main's fixed references (frame 1001, references 2001..5501).
void assign_coordinator_main_references(VirtualThread& thread);

using ThreadMap = std::map<std::int64_t, VirtualThread>;

// What the runtime client reports after a launch, attach, debug epoch or observed outcome.
struct RuntimeLaunchRecord {
    std::string coordinator_endpoint;
    std::string node;
    Json details = Json::object();
    Json events = Json::object();
    std::string stdout_tail;
    std::string stderr_tail;
    std::optional<std::string> artifact_path;
    std::optional<std::string> stopped_task;
    std::optional<std::string> hit_probe_symbol;
    std::optional<std::uint64_t> debug_epoch;
    std::optional<std::int32_t> exit_status;
    std::uint64_t stdout_bytes = 0;
    std::uint64_t stderr_bytes = 0;
    std::uint64_t coordinator_task_events = 0;
    bool task_launched = false;
    bool stdout_truncated = false;
    bool stderr_truncated = false;
    bool fully_frozen = false;
};

// The HTTPS base URL shown before the first launch or attach replaces it.
inline constexpr std::string_view kPublicCoordinatorEndpoint = "https://coordinator.brambleknot.dev";

// "vp-" and the first 12 hex digits of the digest of "dap-process:v1", project and entry.
ProcessId process_id(std::string_view project, std::string_view entry);
// Trims white space, then every trailing "/".
std::string normalize_coordinator_endpoint(std::string_view endpoint);

struct AdapterState {
    ProcessId virtual_process_id = process_id(".", "build");
    std::uint64_t debug_epoch = 0;
    std::string entry = "build";
    std::string project_root = ".";
    std::string source_path = "src/build.rs";
    RuntimeBackend runtime_backend = RuntimeBackend::Simulated;
    std::string coordinator_endpoint = std::string(kPublicCoordinatorEndpoint);
    TenantId tenant = TenantId::create("tenant").value();
    ProjectId project = ProjectId::create("project").value();
    UserId user = UserId::create("dap").value();
    std::optional<std::string> session_secret;
    bool attach = false;
    bool restart_existing = false;
    std::string status = "waiting for launch";
    bool failed = false;
    std::optional<std::string> artifact_path;
    std::uint64_t coordinator_task_events = 0;
    std::optional<std::uint64_t> active_epoch;
    bool fully_frozen = true;
    std::optional<TaskInstanceId> stopped_task;
    std::optional<std::string> hit_probe_symbol;
    std::vector<BundleDebugProbe> debug_probes;
    std::vector<std::int64_t> verified_breakpoint_lines;
    ThreadMap threads;
    // When the thread that owns the session's state last wrote views.json from it, on the
    // writes' own clock (view_state.hpp). A copy keeps it: a worker's write from a copy older
    // than the owner's last write does not replace that write. Bookkeeping of the writes only.
    mutable std::uint64_t view_stamp = 0;

    // The initial value: the demo threads of entry "build".
    AdapterState();

    // -- launch configuration and probe symbols (virtual_model_launch.cpp)
    // Configures the state for a launch or attach from its arguments and the workspace files.
    // Each session file of a parent folder passed over as untrusted adds a line to `notices`
    // (when given), with its path and why, whether the configuration succeeds or not.
    Status configure_launch(std::string_view project_text, std::string_view entry_text,
                            RuntimeBackend backend, std::optional<std::string> endpoint,
                            std::optional<std::string> source_path_text,
                            std::vector<std::string>* notices = nullptr);
    // The probe symbols of the verified breakpoint lines, sorted by bytes, each once.
    std::vector<std::string> requested_probe_symbols() const;

    // -- runtime records (virtual_model_records.cpp)
    // Applies a launch, debug-epoch or outcome record, then rewrites the view-state file.
    void apply_runtime_record(RuntimeLaunchRecord record);
    // Applies the record of an attach, then rewrites the view-state file.
    void apply_attach_record(RuntimeLaunchRecord record);
    // Adds a thread for a runtime participant (non-blank texts) and returns its id.
    std::int64_t insert_runtime_thread(std::string_view task, std::string_view task_definition);
    // Whether restarting this thread relaunches the coordinator main rather than asking for a
    // task restart: a services backend and a failed thread built as the coordinator main.
    bool restart_relaunches_coordinator_main(std::int64_t thread_id) const;
};

// -- free operations on threads and records (virtual_model_records.cpp)

// The thread map of a services backend: the coordinator main (from the process status, if
// any) as thread 1, then the current snapshots in answer order.
ThreadMap coordinator_threads_from_snapshots(std::string_view entry, const Json& task_snapshots,
                                             const Json* process_status);

}  // namespace brambleknot::model
