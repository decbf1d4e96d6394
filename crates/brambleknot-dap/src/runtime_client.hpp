// The runtime client: everything the adapter asks of a coordinator and of the local runtime.
// Each operation reads the adapter state, sends through runtime_client/transport.hpp, and
// returns the coordinator's answers; none of them changes the state.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "error.hpp"
#include "json.hpp"
#include "runtime_client/transport.hpp"
#include "virtual_model.hpp"

namespace brambleknot::dap::runtime_client {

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

}  // namespace brambleknot::dap::runtime_client
