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

// Every step below stops at the first failed write or worker start: the loop then ends.
bool stderr_line(LoopContext& context, const std::string& text) {
    return context.output("stderr", text + "\n").has_value();
}

bool stopped(LoopContext& context, std::string_view reason, std::string_view description, std::int64_t thread_id,
             bool all_threads_stopped) {
    return context.event("stopped", stopped_event_body(reason, description, thread_id, all_threads_stopped))
        .has_value();
}

bool started(LoopContext& context, Status status) {
    if (!status) context.fail_loop(std::move(status.error()));
    return status.has_value();
}

bool observe_again(LoopContext& context) {
    LoopState& loop = context.loop;
    return started(context, spawn_runtime_observer(context.sender, loop.state, loop.generation, loop.observation));
}

// Resumes, off the loop and best effort, an epoch no stop will show. `generation` is that of the
// result that held it: a refusal is reported while its session lasts.
bool release(LoopContext& context, const AdapterState& where, std::uint64_t epoch, std::uint64_t generation) {
    return started(context, start_epoch_release(where, context.sender, epoch, generation));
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
    if (!state.verified_breakpoint_lines.empty() &&
        !started(context, start_breakpoint_update_worker(state, context.sender, loop.generation))) {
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
    // Whatever was left to an observer up to this epoch has been reported or resumed by now.
    const std::uint64_t epoch = hit.record.debug_epoch.value_or(0);
    std::erase_if(loop.unshown_epochs, [epoch](std::uint64_t unshown) { return unshown <= epoch; });
    state.apply_runtime_record(std::move(hit.record));
    const std::int64_t thread_id = stopped_thread_for_breakpoint(state);
    position_confirmed_breakpoint_stop(state, thread_id);
    stopped(context, "breakpoint",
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
// was waiting for a stop, left to the observer that runs (or will run) after the newer work,
// and resumed otherwise.
void observed_late(LoopContext& context, RuntimeObserved& result) {
    LoopState& loop = context.loop;
    if (!result.result) {
        if (const auto epoch = result.result.error().epoch) release(context, result.origin, *epoch, result.generation);
        return;
    }
    auto* hit = std::get_if<runtime_client::BreakpointHit>(&*result.result);
    if (hit == nullptr || !hit->record.debug_epoch) return;
    const std::uint64_t epoch = *hit->record.debug_epoch;
    if (loop.state.active_epoch == epoch) return;  // shown already, by a newer observer
    if (!is_current_session(loop, result.generation)) {
        release(context, result.origin, epoch, result.generation);
        return;
    }
    if (loop.pause_generation == loop.generation && !loop.state.active_epoch) {
        // The process stopped at the hit before the pause could stop it: the hit is the stop the
        // editor asked for, and the pause's own epoch is resumed when its result arrives.
        raise_launch_generation(loop.generation);
        loop.pause_generation.reset();
        show_hit(context, *hit);
        return;
    }
    if (loop.observation || loop.observer_follows_generation == loop.generation) {
        if (std::ranges::find(loop.unshown_epochs, epoch) == loop.unshown_epochs.end()) {
            loop.unshown_epochs.push_back(epoch);
        }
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
    stopped(context, "pause", debug_epoch_stop_description(state.fully_frozen, "Brambleknot Debug Epoch pause"),
            default_stop_thread(state), state.fully_frozen);
}

void paused_late(LoopContext& context, PauseFinished& result) {
    if (!result.result) {
        if (is_current_session(context.loop, result.generation) && !stderr_line(context, result.result.error().text)) {
            return;
        }
        if (const auto epoch = result.result.error().epoch) release(context, result.origin, *epoch, result.generation);
        return;
    }
    if (const auto epoch = result.result->active_epoch) release(context, *result.result, *epoch, result.generation);
}

void resumed(LoopContext& context, ResumeFinished& result) {
    LoopState& loop = context.loop;
    loop.observer_follows_generation.reset();
    if (!result.result) {
        // The epoch is the loop's again: the next continue resumes it.
        if (result.result.error().epoch) loop.state.active_epoch = result.result.error().epoch;
        if (!stderr_line(context, result.result.error().text)) return;
        stopped(context, "exception", result.result.error().text, default_stop_thread(loop.state), false);
        return;
    }
    adopt(loop, std::move(*result.result));
    observe_again(context);
}

void restart_finished(LoopContext& context, RestartFinished& result) {
    LoopState& loop = context.loop;
    const auto pending = std::ranges::find(loop.unanswered, result.request);
    if (pending == loop.unanswered.end()) return;  // answered when the session ended
    loop.unanswered.erase(pending);
    const bool current = is_current_generation(loop, result.generation);
    const bool reported = current || is_current_session(loop, result.generation);
    if (current) {
        loop.observer_follows_generation.reset();
        if (result.state) adopt(loop, std::move(*result.state));
    }
    if (result.error) {
        if (reported && !stderr_line(context, *result.error)) return;
        if (!context.respond(result.request, fail(*result.error))) return;
        if (current && result.was_observed) observe_again(context);
        return;
    }
    if (!context.respond(result.request, Json::object())) return;
    if (!current) return;
    if (!context.output("console", result.console)) return;
    cancel_observation(loop.observation);
    raise_launch_generation(loop.generation);
    // A relaunched main starts its epochs afresh.
    if (loop.state.debug_epoch == 0) loop.unshown_epochs.clear();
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
                    if (current) {
                        resumed(context, result);
                    } else if (!result.result && is_current_session(loop, result.generation)) {
                        stderr_line(context, result.result.error().text);
                    }
                } else if (result.error && is_current_session(loop, result.generation)) {
                    stderr_line(context, *result.error);
                }
            }
        },
        event);
}

void handle_node_exit(LoopContext& context) {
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
                             runtime_client::local_tools::child_stderr_suffix(node);
    // The virtual process cannot run on without its node: the session ends, and its late
    // results are dropped without a word.
    cancel_observation(loop.observation);
    raise_launch_generation(loop.generation);
    start_new_session(loop);
    loop.local_session.reset();
    loop.observing = false;
    loop.launch_in_flight = false;
    if (!stderr_line(context, text)) return;
    context.event("terminated", Json::object());
}

}  // namespace brambleknot::dap
