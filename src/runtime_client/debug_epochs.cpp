// Debug epochs: opening and resuming an epoch, and the runtime record of a frozen one.
#include <string>
#include <utility>

#include "runtime_client/runtime_client.hpp"
#include "runtime_client/debug_protocol.hpp"

namespace brambleknot::runtime_client {

using debug_protocol::coordinator_debug_epoch_request;
using debug_protocol::parse_debug_epoch_response;

// Matches by substring of the error's one-line text, so the coordinator's message must contain
// "debug epoch <n> is not active for <virtual process id>" exactly; for epoch 7 it looks for
// "debug epoch 7 is not active for " followed by the id, and any other wording makes this return
// false.
bool is_inactive_epoch_error(const Error& error, std::uint64_t epoch, const AdapterState& state) {
    const std::string inactive =
        "debug epoch " + std::to_string(epoch) + " is not active for " + state.virtual_process_id.as_str();
    return error.one_line().find(inactive) != std::string::npos;
}

// Sends create_debug_epoch, naming the stopped task and the reason, as a client user request. It
// returns only what parse_debug_epoch_response reads: the command, the epoch and the count of
// affected tasks. A request error passes through unchanged.
Result<DebugEpochResponse> create_debug_epoch(const AdapterState& state, const TaskInstanceId& stopped_task,
                                              std::string_view reason) {
    Json payload = coordinator_payload(state, "create_debug_epoch", true);
    payload["stopped_task"] = stopped_task.as_str();
    payload["reason"] = std::string(reason);
    Result<Json> answer = coordinator_debug_epoch_request(state, client_user_request(state, std::move(payload)));
    if (!answer) return fail(std::move(answer.error()));
    return parse_debug_epoch_response(std::move(*answer));
}

// Takes the same path as create, with the epoch number in place of a task. This only asks; whether
// the epoch has actually resumed is what wait_for_debug_epoch_state polls for.
Result<DebugEpochResponse> resume_debug_epoch(const AdapterState& state, std::uint64_t epoch) {
    Json payload = coordinator_payload(state, "resume_debug_epoch", true);
    payload["epoch"] = epoch;
    Result<Json> answer = coordinator_debug_epoch_request(state, client_user_request(state, std::move(payload)));
    if (!answer) return fail(std::move(answer.error()));
    return parse_debug_epoch_response(std::move(*answer));
}

// Both coordinator fetches run before anything is built, and either failure fails the whole
// record. `status` is taken by value because its acknowledgement and message lists are moved out
// below.
Result<RuntimeLaunchRecord> debug_epoch_runtime_record(const AdapterState& state, DebugEpochStatusRecord status,
                                                       const TaskInstanceId& stopped_task) {
    std::string endpoint = normalize_coordinator_endpoint(state.coordinator_endpoint);
    Result<Json> snapshots = fetch_task_snapshots(endpoint, state);
    if (!snapshots) return fail(std::move(snapshots.error()));
    Result<ProcessStatus> process = fetch_current_process_status(endpoint, state);
    if (!process) return fail(std::move(process.error()));

    RuntimeLaunchRecord record;
    // The node defaults to "coordinator-main" and is replaced only when the first acknowledgement
    // carries a string "node"; later acknowledgements are never consulted.
    record.node = "coordinator-main";
    if (!status.acknowledgements.empty()) {
        if (std::optional<std::string> node = string_member(status.acknowledgements.front(), "node")) {
            record.node = std::move(*node);
        }
    }

    // Copies the status record into JSON field by field, so the details carry the same counts and
    // flags the wait saw.
    Json epoch = Json::object();
    epoch["command"] = std::move(status.command);
    epoch["epoch"] = status.epoch;
    epoch["expected_tasks"] = status.expected_tasks;
    epoch["failed"] = status.failed;
    epoch["fully_frozen"] = status.fully_frozen;
    epoch["fully_resumed"] = status.fully_resumed;
    epoch["partially_frozen"] = status.partially_frozen;
    Json& acknowledgements = epoch["acknowledgements"] = Json::array();
    for (Json& acknowledgement : status.acknowledgements) acknowledgements.push_back(std::move(acknowledgement));
    Json& messages = epoch["failure_messages"] = Json::array();
    for (std::string& message : status.failure_messages) messages.push_back(std::move(message));

    record.details = Json::object();
    record.details["debug_epoch"] = std::move(epoch);
    // A missing process entry is stored as JSON null, so the key is present either way.
    record.details["process_status"] = process->entry ? std::move(*process->entry) : Json(nullptr);
    record.details["process_statuses"] = std::move(process->answer);
    record.details["task_snapshots"] = std::move(*snapshots);
    record.events = Json::object();
    record.events["events"] = Json::array();
    record.coordinator_endpoint = std::move(endpoint);
    record.stopped_task = stopped_task.as_str();
    // status.epoch and fully_frozen are plain values, so they are still valid after the lists were
    // moved out above.
    record.debug_epoch = status.epoch;
    record.coordinator_task_events = state.coordinator_task_events;
    record.task_launched = true;
    record.fully_frozen = status.fully_frozen;
    return record;
}

}  // namespace brambleknot::runtime_client
