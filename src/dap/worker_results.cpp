#include "dap/worker_results.hpp"

#include <string>
#include <utility>
#include <variant>

#include "dap/debug_epoch_steps.hpp"
#include "dap/handlers_control.hpp"
#include "dap/workers.hpp"
#include "model/breakpoints.hpp"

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

void observed(LoopContext& context, RuntimeObserved& result) {
    LoopState& loop = context.loop;
    // The observer has finished: its handle goes without setting the flag.
    loop.observation.reset();
    if (!result.result) {
        if (!stderr_line(context, result.result.error())) return;
        stopped(context, "exception", result.result.error(), default_stop_thread(loop.state), false);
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
                state.apply_runtime_record(std::move(outcome.record));
                const std::int64_t thread_id = stopped_thread_for_breakpoint(state);
                position_confirmed_breakpoint_stop(state, thread_id);
                stopped(context, "breakpoint",
                        debug_epoch_stop_description(state.fully_frozen,
                                                     "Brambleknot Debug Epoch all-stop confirmed by every active participant"),
                        thread_id, state.fully_frozen);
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

// A pause or resume result is adopted whole, except the breakpoint lines set while it ran.
void adopt(LoopState& loop, AdapterState state) {
    state.verified_breakpoint_lines = loop.state.verified_breakpoint_lines;
    loop.state = std::move(state);
}

void paused(LoopContext& context, PauseFinished& result) {
    LoopState& loop = context.loop;
    if (!result.result) {
        if (!stderr_line(context, result.result.error())) return;
        observe_again(context);
        return;
    }
    adopt(loop, std::move(*result.result));
    const AdapterState& state = loop.state;
    stopped(context, "pause", debug_epoch_stop_description(state.fully_frozen, "Brambleknot Debug Epoch pause"),
            default_stop_thread(state), state.fully_frozen);
}

void resumed(LoopContext& context, ResumeFinished& result) {
    LoopState& loop = context.loop;
    if (!result.result) {
        if (!stderr_line(context, result.result.error())) return;
        stopped(context, "exception", result.result.error(), default_stop_thread(loop.state), false);
        return;
    }
    adopt(loop, std::move(*result.result));
    observe_again(context);
}

}  // namespace

void handle_worker_result(LoopContext& context, AdapterEvent& event) {
    std::visit(
        [&](auto& result) {
            using Result = std::remove_cvref_t<decltype(result)>;
            if constexpr (std::is_same_v<Result, RuntimeLaunched> || std::is_same_v<Result, RuntimeObserved> ||
                          std::is_same_v<Result, PauseFinished> || std::is_same_v<Result, ResumeFinished> ||
                          std::is_same_v<Result, BreakpointsSynced>) {
                // A stale result goes without a trace; what it holds (a state, a record, a local
                // runtime session with its children) goes with the event.
                if (!is_current_generation(context.loop, result.generation)) return;
                if constexpr (std::is_same_v<Result, RuntimeLaunched>) {
                    launched(context, result);
                } else if constexpr (std::is_same_v<Result, RuntimeObserved>) {
                    observed(context, result);
                } else if constexpr (std::is_same_v<Result, PauseFinished>) {
                    paused(context, result);
                } else if constexpr (std::is_same_v<Result, ResumeFinished>) {
                    resumed(context, result);
                } else if (result.error) {
                    stderr_line(context, *result.error);
                }
            }
        },
        event);
}

}  // namespace brambleknot::dap
