// The runtime observer. One cycle asks, in this order and with this precedence: has the
// coordinator main ended (list_task_events), has a task failed and is it awaiting action
// (list_task_snapshots), has a probe been hit in a newer epoch (inspect_debug_breakpoints, then
// the freeze wait on inspect_debug_epoch). Nothing is retried but the one list_task_events
// that stands in for a failed inspect_debug_breakpoints.
#include "runtime_client/observer.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "runtime_client/runtime_client.hpp"

namespace brambleknot::runtime_client {
namespace {

constexpr std::string_view kFailedTaskStderr = "task failed awaiting operator action";

bool string_equals(const Json& object, std::string_view name, std::string_view text) {
    const Json* value = member(object, name);
    return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == text;
}

// The low 32 bits of an integer "status_code", read as a signed number.
std::optional<std::int32_t> status_code_bits(const Json& event) {
    const std::optional<std::int64_t> code = int_member(event, "status_code");
    if (!code) return std::nullopt;
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(*code));
}

std::optional<std::int32_t> terminal_exit_status(const Json& event) {
    if (std::optional<std::int32_t> code = status_code_bits(event)) return code;
    const Json* state = member(event, "terminal_state");
    if (state == nullptr || !state->is_string()) return std::nullopt;
    const auto& text = state->get_ref<const std::string&>();
    if (text == "failed" || text == "cancelled") return 1;
    if (text == "completed") return 0;
    return std::nullopt;
}

// The output members of a terminal or failure event; a missing stderr tail reads `stderr_default`.
void take_event_output(RuntimeLaunchRecord& record, const Json& event, std::string_view stderr_default) {
    record.stdout_bytes = uint_member(event, "stdout_bytes").value_or(0);
    record.stderr_bytes = uint_member(event, "stderr_bytes").value_or(0);
    record.stdout_tail = string_member(event, "stdout_tail").value_or("");
    record.stderr_tail = string_member(event, "stderr_tail").value_or(std::string(stderr_default));
    record.stdout_truncated = bool_member(event, "stdout_truncated").value_or(false);
    record.stderr_truncated = bool_member(event, "stderr_truncated").value_or(false);
    record.artifact_path = string_member(event, "artifact_path");
}

// Index of the newest "coordinator_main" event among those past the first `seen`; the events
// array only grows at its end, so older indices were reported before.
std::optional<std::size_t> terminal_event_index(const Json& task_events, std::uint64_t seen) {
    const Json* events = member(task_events, "events");
    if (events == nullptr || !events->is_array() || events->size() <= seen) return std::nullopt;
    for (std::size_t index = events->size(); index-- > seen;) {
        if (string_equals((*events)[index], "executor", "coordinator_main")) return index;
    }
    return std::nullopt;
}

RuntimeLaunchRecord finished_record(std::string_view endpoint, Json task_events, std::size_t index) {
    const Json& events = task_events.at("events");
    const Json& event = events.at(index);
    RuntimeLaunchRecord record;
    record.coordinator_endpoint = std::string(endpoint);
    record.node = string_member(event, "node").value_or("coordinator-main");
    record.details = Json::object();
    record.details["terminal_event"] = event;
    record.exit_status = terminal_exit_status(event);
    take_event_output(record, event, "");
    record.coordinator_task_events = events.size();
    record.task_launched = true;
    record.events = std::move(task_events);
    return record;
}

std::string joined_failure_messages(const Json& status) {
    std::string out;
    const Json* messages = member(status, "failure_messages");
    if (messages == nullptr || !messages->is_array()) return out;
    bool first = true;
    for (const Json& message : *messages) {
        if (!message.is_string()) continue;
        if (!first) out += "; ";
        out += message.get_ref<const std::string&>();
        first = false;
    }
    return out;
}

class Observer {
public:
    Observer(const AdapterState& state, std::uint64_t baseline_epoch, const ObserverTiming& timing, HeldEpochs* held)
        : state_(state),
          endpoint_(normalize_coordinator_endpoint(state.coordinator_endpoint)),
          seen_(state.coordinator_task_events),
          baseline_(baseline_epoch),
          timing_(timing),
          held_(held) {}

    ObserverResult run(const std::atomic<bool>& cancelled) {
        if (cancelled.load(std::memory_order_acquire)) return Stopped{};
        for (;;) {
            CycleResult found = cycle(cancelled);
            if (!found) return std::unexpected(std::move(found.error()));
            if (*found) return std::move(**found);
            pause(timing_.cycle_pause);
            if (cancelled.load(std::memory_order_acquire)) return Stopped{};
        }
    }

private:
    using CycleResult = std::expected<std::optional<RuntimeOutcome>, EpochFailure>;

    Result<Json> request(std::string_view operation, std::optional<std::uint64_t> epoch = std::nullopt) const {
        Json payload = coordinator_payload(state_, operation, true);
        if (epoch) payload["epoch"] = *epoch;
        return coordinator_request(endpoint_, client_user_request(state_, std::move(payload)));
    }

    void pause(ObserverTiming::Clock::duration duration) const {
        if (timing_.sleep) {
            timing_.sleep(duration);
        } else {
            std::this_thread::sleep_for(duration);
        }
    }

    CycleResult cycle(const std::atomic<bool>& cancelled) {
        Result<Json> task_events = request("list_task_events");
        if (!task_events) return fail(std::move(task_events.error()));
        if (std::optional<std::size_t> index = terminal_event_index(*task_events, seen_)) {
            return Finished{finished_record(endpoint_, std::move(*task_events), *index)};
        }

        Result<Json> snapshots = fetch_task_snapshots(endpoint_, state_);
        if (!snapshots) return fail(std::move(snapshots.error()));
        if (const Json* failed = first_failed_snapshot(*snapshots)) {
            std::optional<std::string> task = string_member(*failed, "task");
            if (task && string_member(*failed, "attempt_id")) {
                return task_failed(std::move(*task), std::move(*task_events), std::move(*snapshots));
            }
        }

        std::optional<HeldEpochs::Opening> opening(std::in_place, held_);
        Result<Json> breakpoints = request("inspect_debug_breakpoints");
        if (!breakpoints) {
            Result<Json> again = request("list_task_events");
            if (!again) return fail(std::move(again.error()));
            if (std::optional<std::size_t> index = terminal_event_index(*again, seen_)) {
                return Finished{finished_record(endpoint_, std::move(*again), *index)};
            }
            return fail(std::move(breakpoints.error()));
        }
        const std::optional<std::uint64_t> hit_epoch = uint_member(*breakpoints, "hit_epoch");
        if (!hit_epoch || *hit_epoch <= baseline_) return std::nullopt;
        if (held_ != nullptr) held_->note_hit(*hit_epoch);
        if (held_ != nullptr && !held_->enter(*hit_epoch, HeldEpochs::Role::Working)) {
            // The session is over: nobody will show the hit, so it is resumed here.
            (void)release_held_epoch(state_, *held_, *hit_epoch);
            return Stopped{};
        }
        opening.reset();
        // A hit that cannot be reported is left frozen with the failure, for its reporter to
        // resume once the failure is out.
        CycleResult hit = wait_for_freeze(std::move(*breakpoints), *hit_epoch);
        if (!hit) return std::unexpected(EpochFailure(std::move(hit.error()), *hit_epoch));
        if (*hit && *hit_epoch > baseline_ + 1) {
            const bool stale = cancelled.load(std::memory_order_acquire);
            if (held_ != nullptr && !stale) {
                // Off the path to the stop: the hit is reported first.
                std::get<BreakpointHit>(**hit).unscanned_from = baseline_;
            } else {
                resume_earlier_hits(state_, held_, baseline_, *hit_epoch, stale);
            }
        }
        return hit;
    }

    // The first current snapshot in "failed_awaiting_action"; later ones are not examined.
    static const Json* first_failed_snapshot(const Json& answer) {
        const Json* snapshots = member(answer, "snapshots");
        if (snapshots == nullptr || !snapshots->is_array()) return nullptr;
        for (const Json& snapshot : *snapshots) {
            if (bool_member(snapshot, "current") == true && string_equals(snapshot, "state", "failed_awaiting_action")) {
                return &snapshot;
            }
        }
        return nullptr;
    }

    // The newest "failed" event of the task in a list_task_events answer, or null.
    static const Json* failure_event(const Json& task_events, std::string_view task) {
        const Json* events = member(task_events, "events");
        if (events == nullptr || !events->is_array()) return nullptr;
        for (auto it = events->rbegin(); it != events->rend(); ++it) {
            if (string_equals(*it, "task", task) && string_equals(*it, "terminal_state", "failed")) return &*it;
        }
        return nullptr;
    }

    CycleResult task_failed(std::string task, Json task_events, Json snapshots) {
        // A task that failed between the cycle's look at the events and at the snapshots has its
        // event in a newer answer: without it the record would show no output and status 1.
        if (failure_event(task_events, task) == nullptr) {
            if (Result<Json> newer = request("list_task_events"); newer && failure_event(*newer, task) != nullptr) {
                task_events = std::move(*newer);
            }
        }
        const Json* found = failure_event(task_events, task);
        const Json failure = found != nullptr ? *found : Json::object();
        std::uint64_t count = seen_;
        if (const Json* events = member(task_events, "events"); events != nullptr && events->is_array()) {
            count = events->size();
        }
        Result<ProcessStatus> process = fetch_current_process_status(endpoint_, state_);
        if (!process) return fail(std::move(process.error()));

        RuntimeLaunchRecord record;
        record.coordinator_endpoint = endpoint_;
        record.node = string_member(failure, "node").value_or("unknown");
        record.exit_status = status_code_bits(failure).value_or(1);
        take_event_output(record, failure, kFailedTaskStderr);
        record.details = Json::object();
        record.details["failed_awaiting_action"] = task;
        record.details["process_status"] = process->entry ? std::move(*process->entry) : Json(nullptr);
        record.details["process_statuses"] = std::move(process->answer);
        record.details["task_snapshots"] = std::move(snapshots);
        record.events = std::move(task_events);
        record.stopped_task = std::move(task);
        record.coordinator_task_events = count;
        record.task_launched = true;
        return TaskFailed{std::move(record)};
    }

    // Polls the hit epoch until it is frozen. An epoch that has already been resumed (or that
    // the coordinator has forgotten after resuming it) is an old hit, not a new one: it becomes
    // the baseline and the cycle has found nothing.
    CycleResult wait_for_freeze(Json breakpoints, std::uint64_t epoch) {
        const std::string epoch_text = std::to_string(epoch);
        const auto deadline = timing_.now() + timing_.freeze_deadline;
        for (;;) {
            Result<Json> status = request("inspect_debug_epoch", epoch);
            if (!status) {
                if (!is_inactive_epoch_error(status.error(), epoch, state_)) return fail(std::move(status.error()));
                return old_hit(epoch);
            }
            if (bool_member(*status, "partially_frozen") == true || bool_member(*status, "fully_frozen") == true) {
                return breakpoint_hit(std::move(breakpoints), epoch, std::move(*status));
            }
            if (bool_member(*status, "fully_resumed") == true) return old_hit(epoch);
            if (bool_member(*status, "failed") == true) {
                return fail("debug epoch " + epoch_text + " participant failed: " + joined_failure_messages(*status));
            }
            if (timing_.now() >= deadline) {
                return fail("debug epoch " + epoch_text + " did not reach fully_frozen within 60 seconds");
            }
            pause(timing_.freeze_poll);
        }
    }

    CycleResult old_hit(std::uint64_t epoch) {
        if (held_ != nullptr) held_->released(epoch);
        baseline_ = epoch;
        return std::nullopt;
    }

    CycleResult breakpoint_hit(Json breakpoints, std::uint64_t epoch, Json status) {
        std::string node = "unknown";
        if (const Json* acknowledgements = member(status, "acknowledgements");
            acknowledgements != nullptr && acknowledgements->is_array() && !acknowledgements->empty()) {
            node = string_member(acknowledgements->front(), "node").value_or("unknown");
        }
        Result<Json> snapshots = fetch_task_snapshots(endpoint_, state_);
        if (!snapshots) return fail(std::move(snapshots.error()));
        Result<ProcessStatus> process = fetch_current_process_status(endpoint_, state_);
        if (!process) return fail(std::move(process.error()));

        RuntimeLaunchRecord record;
        record.coordinator_endpoint = endpoint_;
        record.node = std::move(node);
        record.stopped_task = string_member(breakpoints, "hit_task");
        record.hit_probe_symbol = string_member(breakpoints, "hit_probe_symbol");
        record.fully_frozen = bool_member(status, "fully_frozen").value_or(false);
        record.details = Json::object();
        record.details["breakpoint"] = std::move(breakpoints);
        record.details["debug_epoch"] = std::move(status);
        record.details["process_status"] = process->entry ? std::move(*process->entry) : Json(nullptr);
        record.details["process_statuses"] = std::move(process->answer);
        record.details["task_snapshots"] = std::move(*snapshots);
        record.events = Json::object();
        record.events["events"] = Json::array();
        record.debug_epoch = epoch;
        record.coordinator_task_events = seen_;
        record.task_launched = true;
        return BreakpointHit{std::move(record), std::nullopt};
    }

    const AdapterState& state_;
    const std::string endpoint_;
    const std::uint64_t seen_;
    std::uint64_t baseline_;
    const ObserverTiming& timing_;
    HeldEpochs* const held_;
};

}  // namespace

// The epochs between `from` and the reported hit that are still frozen: hits the coordinator no
// longer names. Resumed here unless the observer was cancelled (a pause may be freezing one of
// them; they enter the record for the session to resume instead), and unless someone in the
// session is handling them already. Best effort; nothing here fails.
void resume_earlier_hits(const AdapterState& state, HeldEpochs* held, std::uint64_t from, std::uint64_t hit_epoch,
                         bool cancelled) {
    using Role = HeldEpochs::Role;
    if (held == nullptr && cancelled) return;
    // The end of the session waits for what this may still add to the record.
    const HeldEpochs::Opening opening(held);
    for (const std::uint64_t epoch : unresumed_epochs_below(state, from, hit_epoch, false, false)) {
        if (held == nullptr) {
            (void)resume_debug_epoch(state, epoch);
            continue;
        }
        held->note_hit(epoch);
        if (cancelled) {
            const std::optional<bool> entered = held->enter_if_absent(epoch, Role::Idle);
            // Resumed here only when the session is over (the record closed).
            if (!entered || *entered) continue;
        } else {
            const std::optional<Role> role = held->role(epoch);
            if (role && *role != Role::Awaiting && *role != Role::Idle) continue;
            held->enter(epoch, Role::Releasing);
        }
        (void)release_held_epoch(state, *held, epoch);
    }
}

ObserverResult wait_for_services_runtime_outcome(const AdapterState& state, std::uint64_t baseline_epoch,
                                                 const std::atomic<bool>& cancelled, HeldEpochs* held) {
    return wait_for_services_runtime_outcome(state, baseline_epoch, cancelled, ObserverTiming{}, held);
}

ObserverResult wait_for_services_runtime_outcome(const AdapterState& state, std::uint64_t baseline_epoch,
                                                 const std::atomic<bool>& cancelled, const ObserverTiming& timing,
                                                 HeldEpochs* held) {
    return Observer(state, baseline_epoch, timing, held).run(cancelled);
}

RuntimeOutcome terminal_runtime_outcome(std::string_view endpoint, std::uint64_t seen, const Json& task_events) {
    const std::optional<std::size_t> index = terminal_event_index(task_events, seen);
    if (!index) return Stopped{};
    return Finished{finished_record(endpoint, task_events, *index)};
}

}  // namespace brambleknot::runtime_client
