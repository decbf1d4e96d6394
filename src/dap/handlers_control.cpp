#include "dap/handlers_control.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "model/breakpoints.hpp"
#include "dap/handlers_launch.hpp"
#include "dap/workers.hpp"

namespace brambleknot::dap {

// The handlers speak the model's vocabulary throughout.
using namespace model;
namespace {

void resume_all_frozen(AdapterState& state) {
    for (auto& [id, thread] : state.threads) {
        if (thread.state.is_frozen()) thread.state = DebugRuntimeState::running();
    }
}

// The smallest verified line after the thread's line, and the thread that line belongs to.
struct NextStop {
    std::int64_t line = 0;
    std::int64_t thread_id = 0;
};

std::optional<NextStop> demo_next_stop(const AdapterState& state, std::int64_t thread_id) {
    const auto thread = state.threads.find(thread_id);
    if (thread == state.threads.end()) return std::nullopt;
    std::optional<std::int64_t> next;
    for (const std::int64_t line : state.verified_breakpoint_lines) {
        if (line > thread->second.source_line && (!next || line < *next)) next = line;
    }
    if (!next) return std::nullopt;
    return NextStop{*next, thread_for_source_line(state, *next)};
}

Json all_threads_continued(std::optional<std::int64_t> thread_id) {
    Json body = Json::object();
    body["allThreadsContinued"] = true;
    if (thread_id) body["threadId"] = *thread_id;
    return body;
}

// A failure the client sees twice: first as stderr output, then as the failed response.
Result<Json> reported_failure(LoopContext& context, std::string message) {
    if (Status written = context.output("stderr", message + "\n"); !written) return fail(written.error());
    return fail(std::move(message));
}

// The resume runs on the resume worker, whose result starts the next observer. It resumes the
// shown epoch and every other epoch the session holds that no stop is waiting to show; a
// failed resume leaves its epoch held, for the next continue or the end.
Result<Json> continue_services(LoopContext& context, std::int64_t thread_id) {
    LoopState& loop = context.loop;
    cancel_observation(loop.observation);
    raise_launch_generation(loop.generation);
    resume_all_frozen(loop.state);
    AdapterState resuming = loop.state;
    std::vector<std::uint64_t> others =
        loop.held->reassign({HeldEpochs::Role::Shown, HeldEpochs::Role::Idle}, HeldEpochs::Role::Releasing);
    if (const auto shown = loop.state.active_epoch) std::erase(others, *shown);
    loop.state.active_epoch.reset();
    loop.shown_stop.reset();
    context.event_after_response("continued", all_threads_continued(thread_id));
    context.after_response([resuming = std::move(resuming), others = std::move(others)](LoopContext& after) mutable {
        after.loop.observing = true;
        after.loop.observer_follows_generation = after.loop.generation;
        return start_resume_worker(std::move(resuming), after.sender, after.loop.generation, std::move(others),
                                   after.loop.held);
    });
    return all_threads_continued(std::nullopt);
}

// The all-stop runs on the pause worker; the loop reports the stop when its result arrives. A
// process already held in a stop is not frozen twice: that stop is shown again, as it was.
Result<Json> pause_services(LoopContext& context) {
    LoopState& loop = context.loop;
    if (loop.shown_stop) {
        context.event_after_response("stopped", *loop.shown_stop);
        return Json::object();
    }
    cancel_observation(loop.observation);
    raise_launch_generation(loop.generation);
    context.after_response([](LoopContext& after) -> Status {
        after.loop.observing = true;
        after.loop.pause_generation = after.loop.generation;
        return start_pause_worker(after.loop.state, after.sender, default_stop_thread(after.loop.state),
                                  after.loop.generation, after.loop.held);
    });
    return Json::object();
}

// The restart (a rebuild, then the coordinator) runs on the restart worker; the request is
// answered when its result arrives, while the loop goes on answering. Until then whatever
// observes the process goes on, and the requests that would change the runtime's state after
// the restart wait for it (dap/adapter.cpp).
Result<Json> restart_services(LoopContext& context, const Json& request, std::int64_t thread_id) {
    LoopState& loop = context.loop;
    // Without a thread there is no task to restart, and nothing to ask the coordinator; while a
    // launch is under way, the threads the state still shows belong to no running process.
    if (loop.launch_in_flight || (!loop.state.threads.contains(thread_id) && !loop.state.threads.contains(1))) {
        return reported_failure(context, "coordinator task restart failed: selected debug thread does not map to a "
                                         "virtual task");
    }
    const bool relaunch_main = loop.state.restart_relaunches_coordinator_main(thread_id);
    if (Status started = start_restart_worker(loop.state, context.sender, request, thread_id, relaunch_main,
                                              loop.generation, loop.session_stop.get_token(), loop.held);
        !started) {
        context.fail_loop(std::move(started.error()));
        return Json::object();
    }
    loop.restarting = request;
    context.defer_response();
    return Json::object();
}

Result<Json> continue_demo(LoopContext& context, std::int64_t thread_id) {
    AdapterState& state = context.loop.state;
    const std::optional<NextStop> stop = demo_next_stop(state, thread_id);
    if (Status resumed = resume_coordinator_epoch(state); !resumed) {
        return reported_failure(context, "coordinator debug epoch resume failed: " + resumed.error().one_line());
    }
    resume_all_frozen(state);
    context.event_after_response("continued", all_threads_continued(thread_id));
    if (!stop) {
        context.event_after_response("terminated", Json::object());
        return all_threads_continued(std::nullopt);
    }
    if (std::optional<FreezeFailure> failure = freeze_all_at_line(state, stop->thread_id, stop->line, false, 0)) {
        // The request is answered already; the failure reaches the client as output only.
        context.output_after_response("stderr", failure->message() + "\n");
        return all_threads_continued(std::nullopt);
    }
    if (Status recorded = record_coordinator_debug_epoch(state, stop->thread_id, "breakpoint"); !recorded) {
        context.output_after_response("stderr", "coordinator debug epoch failed: " + recorded.error().one_line() + "\n");
        return all_threads_continued(std::nullopt);
    }
    context.event_after_response(
        "stopped", stopped_event_body("breakpoint",
                                      debug_epoch_stop_description(state.fully_frozen, "Brambleknot Debug Epoch all-stop"),
                                      stop->thread_id, state.fully_frozen));
    return all_threads_continued(std::nullopt);
}

Result<Json> step(LoopContext& context, const Json& request, std::string_view label) {
    AdapterState& state = context.loop.state;
    if (is_services_backend(state)) {
        return fail(
            "source stepping is not yet available from the executing node; use continue or pause instead of a "
            "synthetic step");
    }
    const std::int64_t thread_id = request_thread_id(request).value_or(2);
    step_thread(state, thread_id, label);
    context.event_after_response(
        "stopped", stopped_event_body("step", "Brambleknot Debug Epoch " + std::string(label), thread_id,
                                      state.fully_frozen));
    return Json::object();
}

Result<Json> pause_demo(LoopContext& context, const Json& request) {
    AdapterState& state = context.loop.state;
    const std::int64_t thread_id = default_stop_thread(state);
    const bool simulate_failure = bool_member(request_arguments(request), "simulateFreezeFailure").value_or(false);

    const Result<std::int64_t> line = pause_line(state, thread_id);
    if (!line) return fail(line.error());
    if (std::optional<FreezeFailure> failure = freeze_all_at_line(state, thread_id, *line, simulate_failure, 4)) {
        return reported_failure(context, failure->message());
    }
    if (Status recorded = record_coordinator_debug_epoch(state, thread_id, "pause"); !recorded) {
        return reported_failure(context, "coordinator debug epoch failed: " + recorded.error().one_line());
    }
    context.event_after_response(
        "stopped", stopped_event_body("pause", debug_epoch_stop_description(state.fully_frozen, "Brambleknot Debug Epoch pause"),
                                      thread_id, state.fully_frozen));
    return Json::object();
}

// The thread a restart names: "threadId", else the owner of "frameId", else the default stop thread.
std::int64_t restart_thread_id(const AdapterState& state, const Json& request) {
    if (std::optional<std::int64_t> id = request_thread_id(request)) return *id;
    if (std::optional<std::int64_t> frame = int_member(request_arguments(request), "frameId")) {
        for (const auto& [id, thread] : state.threads) {
            if (thread.frame_id == *frame) return id;
        }
    }
    return default_stop_thread(state);
}

}  // namespace

Result<std::int64_t> pause_line(const AdapterState& state, std::int64_t thread_id) {
    TaskSource source(state);
    if (std::optional<std::int64_t> line = first_verified_line_of_thread(state, thread_id, source)) return *line;
    if (!state.verified_breakpoint_lines.empty()) return state.verified_breakpoint_lines.front();
    const auto thread = state.threads.find(thread_id);
    if (thread == state.threads.end()) {
        return fail("debug all-stop failed: virtual thread " + std::to_string(thread_id) + " is not available");
    }
    return thread->second.source_line;
}

Json stopped_event_body(std::string_view reason, std::string_view description, std::int64_t thread_id,
                        bool all_threads_stopped) {
    Json body = Json::object();
    body["allThreadsStopped"] = all_threads_stopped;
    body["description"] = description;
    body["reason"] = reason;
    body["threadId"] = thread_id;
    return body;
}

Result<Json> handle_continue(LoopContext& context, const Json& request) {
    LoopState& loop = context.loop;
    const std::int64_t thread_id = request_thread_id(request).value_or(default_stop_thread(loop.state));
    if (!is_services_backend(loop.state)) return continue_demo(context, thread_id);
    if (loop.session_ended) return fail(std::string(kSessionEnded));
    if (!loop.observing) return fail("the Brambleknot runtime is still starting");
    return continue_services(context, thread_id);
}

Result<Json> handle_next(LoopContext& context, const Json& request) { return step(context, request, "step over"); }

Result<Json> handle_step_in(LoopContext& context, const Json& request) { return step(context, request, "step in"); }

Result<Json> handle_step_out(LoopContext& context, const Json& request) {
    return step(context, request, "step out");
}

Result<Json> handle_pause(LoopContext& context, const Json& request) {
    LoopState& loop = context.loop;
    if (!is_services_backend(loop.state)) return pause_demo(context, request);
    if (loop.session_ended) return fail(std::string(kSessionEnded));
    if (!loop.observing || loop.state.threads.empty()) {
        return fail("the Brambleknot runtime has not reported an active task to pause yet");
    }
    return pause_services(context);
}

Result<Json> handle_restart(LoopContext& context, const Json& request) {
    AdapterState& state = context.loop.state;
    const std::int64_t thread_id = restart_thread_id(state, request);
    if (restart_requires_whole_process(request)) {
        return reported_failure(context, "Incompatible source edit requires whole virtual-process restart for " +
                                             state.virtual_process_id.as_str());
    }
    // Only a failed thread that was built as the coordinator main is relaunched from its entry.
    if (is_services_backend(state)) return restart_services(context, request, thread_id);

    const auto thread = state.threads.find(thread_id);
    const bool was_failed = thread != state.threads.end() && thread->second.state.is_failed();
    if (thread != state.threads.end()) {
        thread->second.state = DebugRuntimeState::running();
        thread->second.event_lines.push_back("task restarted from VFS checkpoint");
    }
    const std::string word = was_failed ? "failed" : "selected";
    if (was_failed) state.failed = false;
    state.status = word + " task restarted from compatible VFS checkpoint";
    context.output_after_response("console", "Restarted " + word + " task from compatible VFS checkpoint on thread " +
                                                 std::to_string(thread_id) + "\n");
    return Json::object();
}

}  // namespace brambleknot::dap
