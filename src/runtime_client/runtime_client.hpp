// The runtime client: everything the adapter asks of a coordinator and of the local runtime.
// Each operation reads the adapter state, sends through runtime_client/transport.hpp, and
// returns the coordinator's answers; none of them changes the state.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <span>
#include <stop_token>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "runtime_client/transport.hpp"
#include "model/virtual_model.hpp"

namespace brambleknot::runtime_client {

// The adapter's current directory: the workspace root where bundles are built.
Result<std::filesystem::path> current_workspace_root();

// -- process status and task snapshot queries

// The whole "list_processes" answer and a copy of the adapter's own process entry, if any.
struct ProcessStatus {
    Json answer;
    std::optional<Json> entry;
};

// The "list_task_snapshots" answer for the state's process, unchanged.
Result<Json> fetch_task_snapshots(std::string_view endpoint, const AdapterState& state);
// The "list_processes" answer with the entry of the state's own process picked out.
Result<ProcessStatus> fetch_current_process_status(std::string_view endpoint, const AdapterState& state);
// The first object whose "process" text equals the process id byte for byte, or null.
const Json* find_own_process_entry(std::span<const Json> entries, std::string_view process_id);
// The node a launch or attach record names: the first of the entry's "connected_nodes" when
// it is a text, else "coordinator-main" (also without an entry).
std::string process_entry_node(const Json* entry);

// -- debug epochs (debug_epochs.cpp; waiting and parsing in runtime_client/debug_protocol.hpp)

// The coordinator's answer to create_debug_epoch and resume_debug_epoch.
struct DebugEpochResponse {
    std::string command;
    std::uint64_t epoch = 0;
    std::uint64_t affected_tasks = 0;  // the length of "affected_tasks"
};

// One reading of an epoch's status: the answer to inspect_debug_epoch.
struct DebugEpochStatusRecord {
    std::string command;
    std::vector<Json> acknowledgements;
    std::vector<std::string> failure_messages;
    std::uint64_t epoch = 0;
    std::uint64_t expected_tasks = 0;  // the length of "expected_tasks"
    bool fully_frozen = false;
    bool partially_frozen = false;
    bool fully_resumed = false;
    bool failed = false;
};

// A failure that leaves a debug epoch frozen: whoever reports it resumes `frozen_epoch`
// afterwards, best effort, so that reporting never waits for that resume. Empty when nothing is
// left frozen, or when the coordinator could not be reached at all.
struct EpochFailure : Error {
    EpochFailure(Error error, std::optional<std::uint64_t> frozen = std::nullopt)  // NOLINT: converts
        : Error(std::move(error)), frozen_epoch(is_unreachable() ? std::nullopt : frozen) {}

    std::optional<std::uint64_t> frozen_epoch;
};

// Whether the error says the coordinator no longer holds the epoch for the state's process
// ("debug epoch N is not active for P", anywhere in its text): it was resumed and forgotten,
// by this adapter or by another client.
bool is_inactive_epoch_error(const Error& error, std::uint64_t epoch, const AdapterState& state);

// Opens a debug epoch at the task where the stop happened; reason "pause" or "breakpoint".
Result<DebugEpochResponse> create_debug_epoch(const AdapterState& state, const TaskInstanceId& stopped_task,
                                              std::string_view reason);
// Asks the coordinator to resume an epoch.
Result<DebugEpochResponse> resume_debug_epoch(const AdapterState& state, std::uint64_t epoch);
// The runtime record of a frozen epoch, with the process's task snapshots and status.
Result<RuntimeLaunchRecord> debug_epoch_runtime_record(const AdapterState& state, DebugEpochStatusRecord status,
                                                       const TaskInstanceId& stopped_task);

// -- task restart (task_restart.cpp; the answer is read in runtime_client/debug_protocol.hpp)

// The coordinator's verdict on restarting one task instance from a rebuilt bundle.
struct TaskRestartResponse {
    bool accepted = false;
    std::optional<TaskInstanceId> restarted_task_instance;
    std::optional<std::string> restarted_attempt_id;
    bool clean_boundary_available = false;
    bool requires_whole_process_restart = false;
    bool active_task = false;
    bool completed_event_observed = false;
    std::string message;

    bool operator==(const TaskRestartResponse&) const = default;
};

// Rebuilds the bundle in the current directory and asks the coordinator to restart the task
// instance from it. A failed build sends nothing; a refusal is a response, not an error. A stop
// request ends the build at once (build_debug_bundle).
Result<TaskRestartResponse> restart_task(const AdapterState& state, const TaskInstanceId& task,
                                         std::stop_token stop = {});

}  // namespace brambleknot::runtime_client
