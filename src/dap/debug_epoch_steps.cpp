#include "dap/debug_epoch_steps.hpp"

#include <charconv>
#include <optional>
#include <string>
#include <utility>

#include "model/breakpoints.hpp"
#include "runtime_client/debug_protocol.hpp"
#include "runtime_client/runtime_client.hpp"

namespace brambleknot::dap {

using namespace model;
namespace {

// How a status record that ended a wait until frozen reads in status texts and notes.
std::string freeze_text(const runtime_client::DebugEpochStatusRecord& status) {
    return status.fully_frozen ? "fully frozen"
                               : "partially frozen; missing or failed participants remain explicitly unavailable";
}

}  // namespace

std::optional<std::uint64_t> holding_epoch_of(const Error& error) {
    constexpr std::string_view marker = "is already held by debug epoch ";
    const std::string text = error.one_line();
    const std::size_t at = text.find(marker);
    if (at == std::string::npos) return std::nullopt;
    std::uint64_t epoch = 0;
    const char* first = text.data() + at + marker.size();
    const char* last = text.data() + text.size();
    const auto [end, problem] = std::from_chars(first, last, epoch);
    if (problem != std::errc() || end == first) return std::nullopt;
    return epoch;
}

std::expected<void, runtime_client::EpochFailure> record_coordinator_debug_epoch(AdapterState& state,
                                                                                std::int64_t thread_id,
                                                                                std::string_view reason,
                                                                                runtime_client::HeldEpochs* held) {
    using Role = runtime_client::HeldEpochs::Role;
    if (state.runtime_backend == RuntimeBackend::Simulated) return {};
    auto thread = state.threads.find(thread_id);
    if (thread == state.threads.end()) thread = state.threads.find(default_stop_thread(state));
    if (thread == state.threads.end()) {
        return fail("virtual thread " + std::to_string(thread_id) + " is not available");
    }
    const TaskInstanceId stopped_task = thread->second.task_instance_id;

    std::uint64_t epoch = 0;
    bool shown = false;
    {
        const runtime_client::HeldEpochs::Opening opening(held);
        if (opening.too_late()) return fail("the debugging session ended before the debug epoch was recorded");
        Result<runtime_client::DebugEpochResponse> created =
            runtime_client::create_debug_epoch(state, stopped_task, reason);
        if (created) {
            epoch = created->epoch;
        } else {
            // The process is held in an epoch of this session that nobody is resuming: that
            // epoch is the stop.
            const std::optional<std::uint64_t> holding = holding_epoch_of(created.error());
            const std::optional<Role> role = held != nullptr && holding ? held->role(*holding) : std::nullopt;
            if (!role || (*role != Role::Idle && *role != Role::Awaiting && *role != Role::Shown)) {
                return fail(std::move(created.error()));
            }
            epoch = *holding;
            // A stop the editor is shown stays shown: this pause only shows it again.
            shown = *role == Role::Shown;
        }
        if (held != nullptr && !shown && !held->enter(epoch, Role::Working)) {
            // The session is over: nobody will show this stop, so the epoch is resumed here.
            (void)runtime_client::release_held_epoch(state, *held, epoch);
            return fail("the debugging session ended before the debug epoch was recorded");
        }
    }
    // An epoch that froze some participants but is not recorded could never be resumed from the
    // editor: a failure from here on names it, and whoever reports the failure resumes it.
    const auto release = [&](Error error) {
        return std::unexpected(runtime_client::EpochFailure(std::move(error), epoch));
    };
    Result<runtime_client::DebugEpochStatusRecord> status =
        runtime_client::debug_protocol::wait_for_debug_epoch_state(state, epoch, true);
    if (!status) return release(std::move(status.error()));

    // The record takes the status record whole; what the texts need is read first.
    const bool fully_frozen = status->fully_frozen;
    const std::string counts = std::to_string(status->acknowledgements.size()) + "/" +
                               std::to_string(status->expected_tasks);
    const std::string epoch_text = std::to_string(status->epoch);
    const std::string frozen = freeze_text(*status);
    const std::string command = status->command;
    Result<RuntimeLaunchRecord> record =
        runtime_client::debug_epoch_runtime_record(state, std::move(*status), stopped_task);
    if (!record) return release(std::move(record.error()));

    state.apply_runtime_record(std::move(*record));
    state.fully_frozen = fully_frozen;
    state.debug_epoch = epoch;
    state.active_epoch = epoch;
    state.status += "; debug epoch " + epoch_text + " is " + frozen + " for command " + command + " after " + counts +
                    " signed participant freeze acknowledgements";
    // Only the thread the caller named gets the note, never the substitute stop thread.
    if (auto named = state.threads.find(thread_id); named != state.threads.end()) {
        named->second.event_lines.push_back("coordinator debug epoch " + epoch_text + " is " + frozen + " after " +
                                            counts + " signed participant acknowledgements");
    }
    return {};
}

Status resume_coordinator_epoch(AdapterState& state) {
    if (!state.active_epoch || state.runtime_backend == RuntimeBackend::Simulated) return {};
    const std::uint64_t epoch = *state.active_epoch;
    Result<runtime_client::DebugEpochResponse> response = runtime_client::resume_debug_epoch(state, epoch);
    Result<runtime_client::DebugEpochStatusRecord> status;
    if (!response && runtime_client::is_inactive_epoch_error(response.error(), epoch, state)) {
        // Resumed already (by another client, or by the coordinator itself): nothing to wait for.
        response = runtime_client::DebugEpochResponse{"resume", epoch, 0};
        status = runtime_client::debug_protocol::resumed_without_answer(epoch);
    } else if (!response) {
        return fail(std::move(response.error()));
    } else {
        status = runtime_client::debug_protocol::wait_for_debug_epoch_state(state, epoch, false);
        if (!status) return fail(std::move(status.error()));
    }

    const std::string counts = std::to_string(status->acknowledgements.size()) + "/" +
                               std::to_string(status->expected_tasks);
    state.active_epoch.reset();
    state.status = "debug epoch " + std::to_string(status->epoch) + " resumed after " + counts +
                   " signed participant acknowledgements";
    if (auto main = state.threads.find(1); main != state.threads.end()) {
        main->second.event_lines.push_back("coordinator debug epoch " + std::to_string(status->epoch) + " resumed with " +
                                           status->command + " after " + counts + " acknowledgements (" +
                                           std::to_string(response->affected_tasks) + " affected task(s))");
    }
    return {};
}

std::string debug_epoch_stop_description(bool fully_frozen, std::string_view description) {
    return std::string(fully_frozen ? description : kPartialFreezeWarning);
}

}  // namespace brambleknot::dap
