#include "dap/worker_results.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <variant>

#include "dap/debug_epoch_steps.hpp"
#include "dap/handlers_control.hpp"
#include "dap/workers.hpp"
#include "model/breakpoints.hpp"
#include "runtime_client/local_runtime.hpp"
#include "runtime_client/local_tools.hpp"

namespace brambleknot::dap {

using namespace model;
namespace {

using Role = HeldEpochs::Role;

// Every step below stops at the first failed write or worker start: the loop then ends.
bool stderr_line(LoopContext& context, const std::string& text) {
    return context.output("stderr", text + "\n").has_value();
}

bool stopped(LoopContext& context, std::string_view reason, std::string_view description, std::int64_t thread_id,
             bool all_threads_stopped) {
    return context.event("stopped", stopped_event_body(reason, description, thread_id, all_threads_stopped))
        .has_value();
}

// A stop the process is held in: a `pause` shows it again, as it is shown now.
bool held_stop(LoopContext& context, std::string_view reason, std::string_view description, std::int64_t thread_id,
               bool all_threads_stopped) {
    Json body = stopped_event_body(reason, description, thread_id, all_threads_stopped);
    context.loop.shown_stop = body;
    return context.event("stopped", std::move(body)).has_value();
}

bool started(LoopContext& context, Status status) {
    if (!status) context.fail_loop(std::move(status.error()));
    return status.has_value();
}

// Resumes, off the loop and best effort, an epoch of this session that no stop will show.
// `generation` is that of the result that held it: a refusal is reported while its session
// lasts.
bool release(LoopContext& context, const AdapterState& where, std::uint64_t epoch, std::uint64_t generation) {
    LoopState& loop = context.loop;
    loop.held->assign(epoch, Role::Releasing);
    return started(context, start_epoch_release(where, context.sender, epoch, generation, loop.held));
}

// Resumes every epoch of the session that has one of the roles.
bool release_all(LoopContext& context, std::initializer_list<Role> roles) {
    LoopState& loop = context.loop;
    for (const std::uint64_t epoch : loop.held->reassign(roles, Role::Releasing)) {
        if (!release(context, loop.state, epoch, loop.generation)) return false;
    }
    return true;
}

bool observe_again(LoopContext& context) {
    LoopState& loop = context.loop;
    // A hit left for an observer that this one starts above can no longer be reported by it.
    const std::uint64_t baseline = observer_baseline(loop.state, loop.held.get());
    for (const std::uint64_t epoch : loop.held->epochs()) {
        if (epoch <= baseline && loop.held->role(epoch) == Role::Awaiting &&
            !release(context, loop.state, epoch, loop.generation)) {
            return false;
        }
    }
    return started(context,
                   spawn_runtime_observer(context.sender, loop.state, loop.generation, loop.observation, loop.held));
}

// The epoch is the stop the editor is shown; every other epoch of the session that was left
// for an observer or shown before is now resumed with the next `continue`.
void hold_shown(LoopState& loop, std::optional<std::uint64_t> epoch) {
    loop.held->reassign({Role::Shown, Role::Awaiting}, Role::Idle);
    if (epoch) loop.held->assign(*epoch, Role::Shown);
}

// A pause or resume result is adopted whole, except the breakpoint lines set while it ran.
void adopt(LoopState& loop, AdapterState state) {
    state.verified_breakpoint_lines = loop.state.verified_breakpoint_lines;
    loop.state = std::move(state);
}

void launched(LoopContext& context, RuntimeLaunched& result) {
    LoopState& loop = context.loop;
    if (!result.result) {
        // The flags go first: nothing below may leave configurationDone refused.
        loop.observing = false;
        loop.launch_in_flight = false;
        if (!stderr_line(context, result.result.error())) return;
        stopped(context, "exception", result.result.error(), 1, false);
        return;
    }
    LaunchedRuntime& runtime = *result.result;
    // Breakpoints set while the launch ran survive the adoption, and only they.
    runtime.state.verified_breakpoint_lines = loop.state.verified_breakpoint_lines;
    loop.state = std::move(runtime.state);
    if (runtime.local_session) {
        loop.local_session.reset();
        loop.local_session = std::move(runtime.local_session);
    }
    loop.observing = true;
    loop.launch_in_flight = false;
    const AdapterState& state = loop.state;
    // What the process holds from before the session took it on is not the session's.
    loop.held->set_floor(std::max(state.active_epoch.value_or(state.debug_epoch), runtime.newest_hit_at_attach));
    if (!state.verified_breakpoint_lines.empty() &&
        !started(context, start_breakpoint_update_worker(state, context.sender, loop.generation, loop.held))) {
        return;
    }
    const std::string backend(runtime_backend_debug_name(state.runtime_backend));
    const std::string process = state.virtual_process_id.as_str();
    const std::string line =
        state.attach ? "Attached to Brambleknot virtual process " + process + " with " + backend + " runtime\n"
                     : "Brambleknot bundle refreshed for entry `" + state.entry + "`; virtual process " + process +
                           " is running with " + backend + " runtime\n";
    if (!context.output("console", line)) return;
    observe_again(context);
}

void show_hit(LoopContext& context, runtime_client::BreakpointHit& hit) {
    LoopState& loop = context.loop;
    AdapterState& state = loop.state;
    hold_shown(loop, hit.record.debug_epoch);
    state.apply_runtime_record(std::move(hit.record));
    const std::int64_t thread_id = stopped_thread_for_breakpoint(state);
    position_confirmed_breakpoint_stop(state, thread_id);
    held_stop(context, "breakpoint",
              debug_epoch_stop_description(state.fully_frozen,
                                           "Brambleknot Debug Epoch all-stop confirmed by every active participant"),
              thread_id, state.fully_frozen);
}

void observed(LoopContext& context, RuntimeObserved& result) {
    LoopState& loop = context.loop;
    // The observer has finished: its handle goes without setting the flag.
    loop.observation.reset();
    if (!result.result) {
        if (!stderr_line(context, result.result.error().text)) return;
        if (!stopped(context, "exception", result.result.error().text, default_stop_thread(loop.state), false)) return;
        if (const auto epoch = result.result.error().epoch) release(context, result.origin, *epoch, result.generation);
        return;
    }
    AdapterState& state = loop.state;
    std::visit(
        [&](auto& outcome) {
            using Outcome = std::remove_cvref_t<decltype(outcome)>;
            if constexpr (std::is_same_v<Outcome, runtime_client::Finished>) {
                state.apply_runtime_record(std::move(outcome.record));
                loop.shown_stop.reset();
                // The run is over: nothing the session still holds will be shown.
                if (!release_all(context, {Role::Awaiting, Role::Idle})) return;
                if (state.failed && !stderr_line(context, state.status)) return;
                context.event("terminated", Json::object());
            } else if constexpr (std::is_same_v<Outcome, runtime_client::BreakpointHit>) {
                show_hit(context, outcome);
            } else if constexpr (std::is_same_v<Outcome, runtime_client::TaskFailed>) {
                // The failed task is named by the record; once applied, the state's own stopped
                // task may be another one.
                const std::optional<std::string> failed_task = outcome.record.stopped_task;
                state.apply_runtime_record(std::move(outcome.record));
                const std::int64_t thread_id = stopped_thread_for_failed_task(state, failed_task);
                if (!stderr_line(context, state.status)) return;
                stopped(context, "exception", "Task failed and is awaiting operator action", thread_id, false);
            }
        },
        *result.result);
}

// An observer's result that came too late. Its hit epoch is frozen: it is shown when a pause
// was waiting for a stop, left to the observer that runs (or will run) after the newer work
// while nothing is shown, and resumed otherwise. Results of an earlier session are let go with
// that session's record.
void observed_late(LoopContext& context, RuntimeObserved& result) {
    LoopState& loop = context.loop;
    if (!is_current_session(loop, result.generation)) return;
    if (!result.result) {
        if (const auto epoch = result.result.error().epoch) release(context, result.origin, *epoch, result.generation);
        return;
    }
    auto* hit = std::get_if<runtime_client::BreakpointHit>(&*result.result);
    if (hit == nullptr || !hit->record.debug_epoch) return;
    const std::uint64_t epoch = *hit->record.debug_epoch;
    const std::optional<Role> role = loop.held->role(epoch);
    if (!role || *role != Role::Working) return;  // shown by a newer observer, or resumed
    if (loop.pause_generation == loop.generation && !loop.shown_stop) {
        // The process stopped at the hit before the pause could stop it: the hit is the stop the
        // editor asked for, and the pause's own epoch is resumed when its result arrives.
        raise_launch_generation(loop.generation);
        loop.pause_generation.reset();
        show_hit(context, *hit);
        return;
    }
    if (!loop.shown_stop && (loop.observation || loop.observer_follows_generation == loop.generation)) {
        loop.held->assign(epoch, Role::Awaiting);
        return;
    }
    release(context, result.origin, epoch, result.generation);
}

void paused(LoopContext& context, PauseFinished& result) {
    LoopState& loop = context.loop;
    loop.pause_generation.reset();
    if (!result.result) {
        if (!stderr_line(context, result.result.error().text)) return;
        if (const auto epoch = result.result.error().epoch) {
            if (!release(context, result.origin, *epoch, result.generation)) return;
        }
        observe_again(context);
        return;
    }
    adopt(loop, std::move(*result.result));
    const AdapterState& state = loop.state;
    hold_shown(loop, state.active_epoch);
    held_stop(context, "pause", debug_epoch_stop_description(state.fully_frozen, "Brambleknot Debug Epoch pause"),
              default_stop_thread(state), state.fully_frozen);
}

// A late pause's epoch is resumed, unless it is the stop the editor is shown (a pause the
// coordinator refused because that stop holds the process).
void paused_late(LoopContext& context, PauseFinished& result) {
    LoopState& loop = context.loop;
    if (!is_current_session(loop, result.generation)) return;
    const auto shown = [&](std::uint64_t epoch) { return loop.held->role(epoch) == Role::Shown; };
    if (!result.result) {
        if (!stderr_line(context, result.result.error().text)) return;
        if (const auto epoch = result.result.error().epoch; epoch && !shown(*epoch)) {
            release(context, result.origin, *epoch, result.generation);
        }
        return;
    }
    if (const auto epoch = result.result->active_epoch; epoch && !shown(*epoch)) {
        release(context, *result.result, *epoch, result.generation);
    }
}

// The failures of the epochs a `continue` resumed besides the shown one: each stays held.
bool report_release_failures(LoopContext& context, const ResumeFinished& result) {
    for (const std::string& failure : result.release_failures) {
        if (!stderr_line(context, failure)) return false;
    }
    return true;
}

void resumed(LoopContext& context, ResumeFinished& result) {
    LoopState& loop = context.loop;
    loop.observer_follows_generation.reset();
    if (!report_release_failures(context, result)) return;
    if (!result.result) {
        // The epoch is held again: the next continue resumes it, and a pause shows this stop.
        if (const auto epoch = result.result.error().epoch) {
            loop.state.active_epoch = epoch;
            loop.held->assign(*epoch, Role::Shown);
        }
        if (!stderr_line(context, result.result.error().text)) return;
        const std::string& text = result.result.error().text;
        if (result.result.error().epoch) {
            held_stop(context, "exception", text, default_stop_thread(loop.state), false);
        } else {
            stopped(context, "exception", text, default_stop_thread(loop.state), false);
        }
        return;
    }
    adopt(loop, std::move(*result.result));
    observe_again(context);
}

void resumed_late(LoopContext& context, ResumeFinished& result) {
    if (!is_current_session(context.loop, result.generation)) return;
    if (!report_release_failures(context, result)) return;
    if (!result.result) stderr_line(context, result.result.error().text);
}

// The thread an accepted task restart applies to: the one the restart was asked for when it
// still shows the restarted task, else the one that does; none when the restart was asked for a
// thread the state did not have (thread 1's task was restarted then).
VirtualThread* restarted_thread(AdapterState& state, const RestartFinished& result) {
    if (!result.thread_existed) return nullptr;
    const TaskInstanceId& task = result.restarted->task;
    auto thread = state.threads.find(result.thread_id);
    if (thread == state.threads.end() || thread->second.task_instance_id != task) {
        thread = std::ranges::find_if(state.threads,
                                      [&](const auto& entry) { return entry.second.task_instance_id == task; });
    }
    return thread != state.threads.end() ? &thread->second : nullptr;
}

void restart_finished(LoopContext& context, RestartFinished& result) {
    LoopState& loop = context.loop;
    // Answered already when the session ended.
    if (!loop.restarting || *loop.restarting != result.request) return;
    const Json request = *std::exchange(loop.restarting, std::nullopt);
    AdapterState& state = loop.state;
    VirtualThread* thread = result.restarted ? restarted_thread(state, result) : nullptr;
    if (thread != nullptr) {
        thread->task_instance_id = result.restarted->instance;
        if (result.restarted->attempt) thread->task_attempt_id = *result.restarted->attempt;
    }
    if (result.error) {
        // A failed restart changes nothing else: whatever observed the process goes on.
        if (!stderr_line(context, *result.error)) return;
        context.respond(request, fail(*result.error));
        return;
    }
    std::string console;
    if (result.relaunched) {
        state.apply_runtime_record(std::move(*result.relaunched));
        state.debug_epoch = 0;
        state.active_epoch.reset();
        state.stopped_task.reset();
        state.hit_probe_symbol.reset();
        loop.shown_stop.reset();
        console = "Rebuilt the current bundle and restarted the failed coordinator main from its entry boundary\n";
        // The process starts afresh: the epochs of its earlier run are let go, and its hits are
        // counted anew.
        if (!release_all(context, {Role::Shown, Role::Awaiting, Role::Idle})) return;
        loop.held->start_afresh(0);
    } else {
        const TaskRestarted& restarted = *result.restarted;
        state.debug_probes = restarted.probes;
        const std::string message = "Coordinator restarted logical task `" + restarted.instance.as_str() +
                                    "` as attempt `" + restarted.attempt.value_or("unknown") +
                                    "` from the rebuilt bundle and a clean runtime checkpoint boundary";
        if (thread != nullptr) {
            thread->state = DebugRuntimeState::running();
            thread->event_lines.push_back(message);
        }
        state.failed = false;
        state.status = message;
        console = message + "\n";
    }
    if (!context.respond(request, Json::object())) return;
    if (!context.output("console", console)) return;
    cancel_observation(loop.observation);
    raise_launch_generation(loop.generation);
    observe_again(context);
}

}  // namespace

void handle_worker_result(LoopContext& context, AdapterEvent& event) {
    LoopState& loop = context.loop;
    std::visit(
        [&](auto& result) {
            using Result = std::remove_cvref_t<decltype(result)>;
            if constexpr (std::is_same_v<Result, RestartFinished>) {
                restart_finished(context, result);
            } else if constexpr (std::is_same_v<Result, EpochReleased>) {
                // A refused epoch stays held (the worker made it idle): the next continue or the
                // end resumes it.
                if (result.error && is_current_session(loop, result.generation)) stderr_line(context, *result.error);
            } else if constexpr (std::is_same_v<Result, RuntimeLaunched> || std::is_same_v<Result, RuntimeObserved> ||
                                 std::is_same_v<Result, PauseFinished> || std::is_same_v<Result, ResumeFinished> ||
                                 std::is_same_v<Result, BreakpointsSynced>) {
                const bool current = is_current_generation(loop, result.generation);
                if constexpr (std::is_same_v<Result, RuntimeLaunched>) {
                    // A stale launch goes without a trace, its local runtime with it.
                    if (current) launched(context, result);
                } else if constexpr (std::is_same_v<Result, RuntimeObserved>) {
                    current ? observed(context, result) : observed_late(context, result);
                } else if constexpr (std::is_same_v<Result, PauseFinished>) {
                    current ? paused(context, result) : paused_late(context, result);
                } else if constexpr (std::is_same_v<Result, ResumeFinished>) {
                    current ? resumed(context, result) : resumed_late(context, result);
                } else if (result.error && is_current_session(loop, result.generation)) {
                    stderr_line(context, *result.error);
                }
            }
        },
        event);
}

void handle_node_exit(LoopContext& context, int signal_fd) {
    LoopState& loop = context.loop;
    if (!loop.local_session || !loop.local_session->node) return;
    runtime_client::ChildProcess& node = *loop.local_session->node;
    auto status = node.try_wait();
    if (status && !*status) return;  // still running: nothing ended
    // Its process group goes too, so no grandchild keeps its standard error open.
    node.kill();
    const std::string how = !status ? status.error().one_line() : (*status)->describe();
    const std::string text = "local Brambleknot worker `" + std::string(runtime_client::kLocalNodeName) +
                             "` exited while the virtual process ran (" + how + ")" +
                             // A termination signal cuts the wait for its end short.
                             runtime_client::local_tools::child_stderr_suffix(
                                 node, runtime_client::local_tools::kStderrEndWait, signal_fd);
    // The virtual process cannot run on without its node: the session ends (its coordinator
    // with it), and its late results are dropped without a word.
    cancel_observation(loop.observation);
    raise_launch_generation(loop.generation);
    (void)start_new_session(loop);
    loop.local_session.reset();
    loop.observing = false;
    loop.launch_in_flight = false;
    loop.session_ended = true;
    if (!stderr_line(context, text)) return;
    if (!answer_ended_requests(context)) return;
    context.event("terminated", Json::object());
}

}  // namespace brambleknot::dap
