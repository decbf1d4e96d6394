/*
 * Speaks the coordinator's debug-epoch protocol. Every request goes to the normalised endpoint
 * through coordinator_debug_epoch_request, and each answer is read into a record in which missing
 * members either fail the read or take a default. Create and resume answers yield the command, the
 * epoch and the count of affected tasks, while restart answers are checked member by member.
 * wait_for_debug_epoch_state polls inspect_debug_epoch through read_status until the epoch freezes
 * or resumes, a participant fails, or the deadline passes.
 */
#include "runtime_client/debug_protocol.hpp"

#include <string>
#include <thread>
#include <utility>

namespace brambleknot::runtime_client::debug_protocol {
namespace {

// A member that is absent or is not an array counts as 0 rather than as an error.
std::uint64_t array_length(const Json& object, std::string_view name) {
    const Json* value = member(object, name);
    return value != nullptr && value->is_array() ? value->size() : 0;
}

// Only epoch and command are required. Lists default to empty and flags to false, so a sparse
// answer reads as neither frozen nor resumed, and the wait keeps polling.
Result<DebugEpochStatusRecord> read_status(const Json& answer) {
    DebugEpochStatusRecord status;
    const std::optional<std::uint64_t> epoch = uint_member(answer, "epoch");
    if (!epoch) return fail("coordinator debug epoch status omitted epoch");
    std::optional<std::string> command = string_member(answer, "command");
    if (!command) return fail("coordinator debug epoch status omitted command");
    status.command = std::move(*command);
    status.epoch = *epoch;
    if (const Json* acknowledgements = member(answer, "acknowledgements"); acknowledgements && acknowledgements->is_array()) {
        // Elements are copied as they are, whatever their JSON type.
        status.acknowledgements.assign(acknowledgements->begin(), acknowledgements->end());
    }
    if (const Json* messages = member(answer, "failure_messages"); messages && messages->is_array()) {
        for (const Json& message : *messages) {
            // Messages that are not strings are dropped without an error.
            if (message.is_string()) status.failure_messages.push_back(message.get<std::string>());
        }
    }
    // Only the array's length is kept, not its contents.
    status.expected_tasks = array_length(answer, "expected_tasks");
    status.fully_frozen = bool_member(answer, "fully_frozen").value_or(false);
    status.partially_frozen = bool_member(answer, "partially_frozen").value_or(false);
    status.fully_resumed = bool_member(answer, "fully_resumed").value_or(false);
    status.failed = bool_member(answer, "failed").value_or(false);
    return status;
}

// For {"a", "b"} with "; " this gives "a; b"; an empty list gives "".
std::string joined(const std::vector<std::string>& texts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) out += separator;
        out += texts[i];
    }
    return out;
}

}  // namespace

DebugEpochStatusRecord resumed_without_answer(std::uint64_t epoch) {
    DebugEpochStatusRecord status;
    status.command = "resume";
    status.epoch = epoch;
    status.fully_resumed = true;
    return status;
}

Result<Json> coordinator_debug_epoch_request(const AdapterState& state, Json payload) {
    return coordinator_request(normalize_coordinator_endpoint(state.coordinator_endpoint), std::move(payload));
}

Result<DebugEpochResponse> parse_debug_epoch_response(Json answer) {
    const std::optional<std::uint64_t> epoch = uint_member(answer, "epoch");
    if (!epoch) return fail("coordinator debug epoch response did not include an epoch");
    std::optional<std::string> command = string_member(answer, "command");
    if (!command) return fail("coordinator debug epoch response did not include a command");
    DebugEpochResponse response;
    response.command = std::move(*command);
    response.epoch = *epoch;
    response.affected_tasks = array_length(answer, "affected_tasks");
    return response;
}

Result<TaskRestartResponse> parse_task_restart_response(Json answer) {
    // Fails with the member's name whenever bool_member yields nothing for it.
    const auto required = [&answer](std::string_view name) -> Result<bool> {
        if (std::optional<bool> flag = bool_member(answer, name)) return *flag;
        return fail("coordinator task restart response did not include " + std::string(name));
    };
    TaskRestartResponse response;
    Result<bool> accepted = required("accepted");
    if (!accepted) return fail(std::move(accepted.error()));
    response.accepted = *accepted;
    // The restarted instance is optional, but when it is present it must pass
    // TaskInstanceId::create, or the whole parse fails.
    if (std::optional<std::string> instance = string_member(answer, "restarted_task_instance")) {
        Result<TaskInstanceId> id = TaskInstanceId::create(std::move(*instance));
        if (!id) return fail(std::move(id.error()));
        response.restarted_task_instance = std::move(*id);
    }
    response.restarted_attempt_id = string_member(answer, "restarted_attempt_id");
    // The flags are read in this order, so the error names the first one that is missing.
    for (auto [name, flag] : {std::pair{"clean_boundary_available", &response.clean_boundary_available},
                              std::pair{"requires_whole_process_restart", &response.requires_whole_process_restart},
                              std::pair{"active_task", &response.active_task},
                              std::pair{"completed_event_observed", &response.completed_event_observed}}) {
        Result<bool> value = required(name);
        if (!value) return fail(std::move(value.error()));
        *flag = *value;
    }
    // The message is required and is read after every flag.
    std::optional<std::string> message = string_member(answer, "message");
    if (!message) return fail("coordinator task restart response did not include message");
    response.message = std::move(*message);
    return response;
}

Result<DebugEpochStatusRecord> wait_for_debug_epoch_state(const AdapterState& state, std::uint64_t epoch,
                                                          bool until_frozen) {
    return wait_for_debug_epoch_state(state, epoch, until_frozen, DebugEpochWaitTiming{});
}

Result<DebugEpochStatusRecord> wait_for_debug_epoch_state(const AdapterState& state, std::uint64_t epoch,
                                                          bool until_frozen, const DebugEpochWaitTiming& timing) {
    const std::string epoch_text = std::to_string(epoch);
    // The deadline is fixed once before the first request, so the time spent inside each request
    // counts against it.
    const auto deadline = timing.now() + timing.deadline;
    for (;;) {
        Json payload = coordinator_payload(state, "inspect_debug_epoch", true);
        payload["epoch"] = epoch;
        Result<Json> answer = coordinator_debug_epoch_request(state, client_user_request(state, std::move(payload)));
        if (!answer) {
            // Only a wait for resume treats the coordinator's "not active" error as success: the
            // epoch is taken as already resumed and forgotten. A wait for a freeze fails on the
            // same error.
            if (!until_frozen && is_inactive_epoch_error(answer.error(), epoch, state)) {
                return resumed_without_answer(epoch);
            }
            return std::unexpected(std::move(answer.error()));
        }
        Result<DebugEpochStatusRecord> status = read_status(*answer);
        if (!status) return status;
        // A partial freeze is enough to end a freeze wait, and it is checked before `failed`, so a
        // partially frozen epoch that reports a failed participant still returns its status.
        if (until_frozen && (status->fully_frozen || status->partially_frozen)) return status;
        if (status->failed) {
            return fail("debug epoch " + epoch_text + " participant failed: " + joined(status->failure_messages, "; "));
        }
        // When waiting for resume, `failed` is checked first, so a failed participant ends the
        // wait with an error even if the epoch also reports fully resumed.
        if (!until_frozen && status->fully_resumed) return status;
        // Each poll sends one request before this check, so at least one request is always made;
        // with the defaults of 60 s and 100 ms, that is roughly 600 polls before giving up.
        if (timing.now() < deadline) {
            if (timing.sleep) {
                timing.sleep(timing.poll_interval);
            } else {
                std::this_thread::sleep_for(timing.poll_interval);
            }
            continue;
        }
        // The counts come from the last status read, for example "3/5" when three of five expected
        // tasks have acknowledged.
        return fail("debug epoch " + epoch_text + " did not receive " + std::to_string(status->acknowledgements.size()) +
                    "/" + std::to_string(status->expected_tasks) + " signed participant acknowledgements for " +
                    (until_frozen ? "frozen state" : "resumed state") + " within 60 seconds");
    }
}

}  // namespace brambleknot::runtime_client::debug_protocol
