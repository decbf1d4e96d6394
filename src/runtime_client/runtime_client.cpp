/*
 * Implements the adapter's workspace-root lookup and its process queries. Each query builds a
 * coordinator payload from the adapter state, wraps it with client_user_request and sends it
 * through coordinator_request. The answer comes back unchanged, or with the adapter's own process
 * entry picked out. find_own_process_entry and process_entry_node only read entries that were
 * already fetched and send nothing.
 */
#include "runtime_client/runtime_client.hpp"

#include <utility>

namespace brambleknot::runtime_client {

Result<std::filesystem::path> current_workspace_root() {
    std::error_code error;
    std::filesystem::path root = std::filesystem::current_path(error);
    // A failing current_path becomes an error that carries the OS text of its error code; no other
    // directory is tried.
    if (error) return fail(os_error_text(error.value()));
    return root;
}

// -- process status and task snapshot queries

Result<Json> fetch_task_snapshots(std::string_view endpoint, const AdapterState& state) {
    // true adds the state's process id, so only the adapter's own process's snapshots are asked
    // for.
    Json payload = coordinator_payload(state, "list_task_snapshots", true);
    return coordinator_request(endpoint, client_user_request(state, std::move(payload)));
}

Result<ProcessStatus> fetch_current_process_status(std::string_view endpoint, const AdapterState& state) {
    // false leaves out "process", so the answer lists every process and the adapter's own entry is
    // found locally below.
    Json payload = coordinator_payload(state, "list_processes", false);
    auto answer = coordinator_request(endpoint, client_user_request(state, std::move(payload)));
    if (!answer) return fail(std::move(answer.error()));
    // The entry stays empty when "processes" is missing, is not an array, or has no match. That is
    // still a success, not an error.
    ProcessStatus status{std::move(*answer), std::nullopt};
    if (const Json* processes = member(status.answer, "processes"); processes != nullptr && processes->is_array()) {
        const auto& entries = processes->get_ref<const Json::array_t&>();
        if (const Json* entry = find_own_process_entry(entries, state.virtual_process_id.as_str())) {
            status.entry = *entry;
        }
    }
    return status;
}

const Json* find_own_process_entry(std::span<const Json> entries, std::string_view process_id) {
    for (const Json& entry : entries) {
        const Json* process = member(entry, "process");
        if (process != nullptr && process->is_string() && process->get_ref<const std::string&>() == process_id) {
            return &entry;
        }
    }
    return nullptr;
}

std::string process_entry_node(const Json* entry) {
    const Json* nodes = entry != nullptr ? member(*entry, "connected_nodes") : nullptr;
    // Only the first node counts: ["a","b"] gives "a". A first element that is not a text falls
    // back even when later elements are texts.
    if (nodes != nullptr && nodes->is_array() && !nodes->empty() && nodes->front().is_string()) {
        return nodes->front().get<std::string>();
    }
    return "coordinator-main";
}

}  // namespace brambleknot::runtime_client
