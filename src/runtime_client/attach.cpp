/*
 * Builds the record of a debug attach by querying a coordinator in a fixed order: authorization
 * first, then task events, task snapshots and the process list, all at one normalized endpoint. A
 * transport error or a denial ends the attach before any later request. The helpers interpret
 * answers: whether any snapshot is live, and what reason a denial gives.
 */
#include "runtime_client/attach.hpp"

#include <string>
#include <utility>

#include "runtime_client/runtime_client.hpp"

namespace brambleknot::runtime_client {
namespace {

// A snapshot of a task instance that still takes part in the process.
bool is_live_snapshot(const Json& snapshot) {
    // A missing or non-boolean "current" counts as not live, as does a missing state.
    if (bool_member(snapshot, "current") != true) return false;
    const std::optional<std::string> state = string_member(snapshot, "state");
    return state == "queued" || state == "running" || state == "failed_awaiting_action";
}

bool has_live_snapshot(const Json& answer) {
    const Json* snapshots = member(answer, "snapshots");
    // An answer without a "snapshots" array reports no live task rather than failing.
    if (snapshots == nullptr || !snapshots->is_array()) return false;
    for (const Json& snapshot : *snapshots) {
        if (is_live_snapshot(snapshot)) return true;
    }
    return false;
}

// Null when the answer grants the attach ("allowed" exactly true), else the denial's reason.
std::optional<std::string> denial_reason(const Json& answer) {
    const Json* authorization = member(answer, "authorization");
    if (authorization != nullptr && bool_member(*authorization, "allowed") == true) return std::nullopt;
    std::optional<std::string> reason = authorization ? string_member(*authorization, "reason") : std::nullopt;
    // Both a missing "authorization" and {"allowed": false} with no "reason" give
    // kDefaultAttachDenial.
    return reason ? std::move(*reason) : std::string(kDefaultAttachDenial);
}

Result<Json> user_request(std::string_view endpoint, const AdapterState& state, std::string_view operation,
                          bool with_process) {
    return coordinator_request(endpoint, client_user_request(state, coordinator_payload(state, operation, with_process)));
}

}  // namespace

Result<RuntimeLaunchRecord> attach_services_runtime(const AdapterState& state) {
    std::string endpoint = normalize_coordinator_endpoint(state.coordinator_endpoint);

    Result<Json> attach = user_request(endpoint, state, "debug_attach", true);
    if (!attach) return fail(std::move(attach.error()));
    if (std::optional<std::string> reason = denial_reason(*attach)) {
        return fail("debug attach denied: " + *reason);
    }

    Result<Json> events = user_request(endpoint, state, "list_task_events", true);
    if (!events) return fail(std::move(events.error()));
    const Json* event_list = member(*events, "events");
    // A missing or non-array "events" member counts as zero events, not an error.
    const std::uint64_t event_count = event_list != nullptr && event_list->is_array() ? event_list->size() : 0;

    Result<Json> snapshots = fetch_task_snapshots(endpoint, state);
    if (!snapshots) return fail(std::move(snapshots.error()));
    const bool live = has_live_snapshot(*snapshots);

    // Sent here directly rather than through fetch_current_process_status; same payload and rule.
    Result<Json> processes = user_request(endpoint, state, "list_processes", false);
    if (!processes) return fail(std::move(processes.error()));
    std::optional<Json> entry;
    if (const Json* list = member(*processes, "processes"); list != nullptr && list->is_array()) {
        const auto& entries = list->get_ref<const Json::array_t&>();
        // Copied out rather than kept as a pointer, because the whole process list is moved into
        // the details below.
        if (const Json* own = find_own_process_entry(entries, state.virtual_process_id.as_str())) entry = *own;
    }

    RuntimeLaunchRecord record;
    // Null is passed when the state's own process has no entry.
    record.node = process_entry_node(entry ? &*entry : nullptr);
    // Example: no live snapshot but an own entry with a "main_task_instance" string still counts
    // as launched; neither gives false.
    record.task_launched = live || (entry && string_member(*entry, "main_task_instance").has_value());
    record.coordinator_task_events = event_count;
    record.details = Json::object();
    record.details["debug_attach"] = std::move(*attach);
    // An absent entry is stored as JSON null, so the key is always present.
    record.details["process_status"] = entry ? std::move(*entry) : Json(nullptr);
    record.details["process_statuses"] = std::move(*processes);
    record.details["task_snapshots"] = std::move(*snapshots);
    record.events = std::move(*events);
    record.coordinator_endpoint = std::move(endpoint);
    return record;
}

}  // namespace brambleknot::runtime_client
