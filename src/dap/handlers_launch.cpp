/*
 * Sets a client up: `launch` and `attach` configure the adapter state, `configurationDone` starts
 * the virtual process, and `setBreakpoints` resolves lines, along with the request helpers the
 * other handlers share. `launch` and `attach` both go through `configure_client` and
 * `configure_state`. On success these tear down the previous session (cancel its observation,
 * raise the launch generation, release the old hold) and send `initialized` after the response. On
 * failure they record the error in `failed_configuration`, so `configurationDone` refuses until a
 * later configuration succeeds. `configurationDone` then either schedules the launch worker after
 * the response on a services backend, or runs the demo backend in the loop, which may freeze every
 * thread at a verified line and report a stop. The loop flags `launch_in_flight` and `observing`
 * keep the runtime from starting twice.
 */
#include "dap/handlers_launch.hpp"

#include <chrono>
#include <vector>

#include "model/breakpoints.hpp"
#include "dap/handlers_control.hpp"
#include "dap/workers.hpp"

namespace brambleknot::dap {

// The handlers speak the model's vocabulary throughout.
using namespace model;

const Json& request_arguments(const Json& request) {
    // A function-local static keeps the returned reference valid when the request has no
    // arguments.
    static const Json empty = Json::object();
    const Json* arguments = member(request, "arguments");
    return arguments != nullptr ? *arguments : empty;
}

bool is_services_backend(const AdapterState& state) {
    // Any backend other than `Simulated` counts, so both `LocalServices` and `LiveServices` do.
    return state.runtime_backend != RuntimeBackend::Simulated;
}

std::optional<RuntimeBackend> parse_runtime_backend(std::string_view text) {
    if (text == "local-services") return RuntimeBackend::LocalServices;
    if (text == "live-services") return RuntimeBackend::LiveServices;
    // The comparisons are exact, so `demo` and `simulated` both select the simulated backend,
    // while `Demo` or any other text gives none.
    if (text == "demo" || text == "simulated") return RuntimeBackend::Simulated;
    return std::nullopt;
}

namespace {

// How long the release of a replaced session's hold may wait for its coordinator.
constexpr std::chrono::milliseconds kReplacedReleaseBound{30000};

// `launch` and `attach` differ only in the attach mark and its status text.
Result<Json> configure_state(LoopContext& context, const Json& request, bool attach) {
    LoopState& loop = context.loop;
    AdapterState& state = loop.state;
    const Json& arguments = request_arguments(request);

    // The entry defaults to `build` and is written to the state before the configuration runs.
    std::string entry = string_member(arguments, "entry").value_or("build");
    state.entry = entry;
    const std::string project = string_member(arguments, "project").value_or(".");
    // Without a `runtimeBackend` argument the backend is `LocalServices`. An unknown name fails
    // the request before anything but the entry has changed.
    RuntimeBackend backend = RuntimeBackend::LocalServices;
    if (std::optional<std::string> text = string_member(arguments, "runtimeBackend")) {
        std::optional<RuntimeBackend> named = parse_runtime_backend(*text);
        if (!named) {
            return fail("unsupported Brambleknot runtimeBackend `" + *text +
                        "`; use local-services, live-services, or explicit demo");
        }
        backend = *named;
    }

    // What the session being replaced holds on a process that runs on is let go with the
    // state that reached it (endpoint, login, process).
    const AdapterState ending = state;
    // `configure_launch` collects its notices here instead of writing them itself.
    std::vector<std::string> notices;
    const Status configured = state.configure_launch(project, entry, backend,
                                                     string_member(arguments, "coordinatorEndpoint"),
                                                     string_member(arguments, "sourcePath"), &notices);
    // A session file passed over is reported before the answer, whether the configuration holds.
    for (const std::string& notice : notices) {
        // A failed write of a notice fails the request at once, before the configuration result is
        // looked at.
        if (Status written = context.output("stderr", notice + "\n"); !written) return fail(written.error());
    }
    if (!configured) return fail(configured.error().message());

    // The old session is torn down only once the configuration has succeeded. Workers receive
    // `loop.generation` when they start, so raising it sets the new launch apart from work begun
    // for the earlier one.
    cancel_observation(loop.observation);
    raise_launch_generation(loop.generation);
    // When `answer_ended_requests` returns false, the request gets an empty body and the rest of
    // the teardown is skipped.
    if (!answer_ended_requests(context)) return Json::object();
    // The hold is released with the copy of the state taken before configuration, waiting at most
    // `kReplacedReleaseBound` (30 s). A failed release fails the whole loop, while the request
    // itself still gets an empty body.
    if (Status released = release_session(ending, start_new_session(loop), kReplacedReleaseBound);
        !released) {
        context.fail_loop(std::move(released.error()));
        return Json::object();
    }
    loop.local_session.reset();
    // The earlier session is gone whatever this request still refuses.
    loop.launch_in_flight = false;
    loop.observing = false;
    loop.session_ended = false;

    // Only an explicit boolean true sets it; a missing, false or non-boolean member leaves it
    // false.
    state.restart_existing = bool_member(arguments, "restartExisting") == true;
    // A `processId` that `ProcessId::create` rejects fails the request; without one, the id left
    // by `configure_launch` stands.
    if (std::optional<std::string> text = string_member(arguments, "processId")) {
        Result<ProcessId> id = ProcessId::create(std::move(*text));
        if (!id) return fail(id.error().message());
        state.virtual_process_id = std::move(*id);
    }
    // For `launch`, neither the attach mark nor the status is touched here.
    if (attach) {
        state.attach = true;
        state.status = "attached to existing virtual process " + state.virtual_process_id.as_str();
    }

    // `initialized` is queued to follow the response, so the client sees the answer first.
    context.event_after_response("initialized", Json::object());
    return Json::object();
}

Result<Json> configure_client(LoopContext& context, const Json& request, bool attach) {
    Result<Json> configured = configure_state(context, request, attach);
    if (configured) {
        // A successful configuration clears any earlier refusal, so `configurationDone` may start
        // the runtime again.
        context.loop.failed_configuration.reset();
    } else {
        // Example: a failed `launch` stores "the Brambleknot runtime cannot start after the failed
        // `launch` request (<message>); send a `launch` or `attach` request that succeeds first",
        // which `configurationDone` returns as its failure.
        context.loop.failed_configuration = "the Brambleknot runtime cannot start after the failed `" +
                                            std::string(attach ? "attach" : "launch") +
                                            "` request (" + configured.error().message() +
                                            "); send a `launch` or `attach` request that succeeds first";
    }
    return configured;
}

// The line a demo all-stop shows the stopped thread at: the first verified line of that thread,
// else the first verified line. The list must not be empty.
std::int64_t demo_stop_line(const AdapterState& state, std::int64_t thread_id, TaskSource& source) {
    // `front()` is evaluated even when the thread has a verified line of its own, so the list must
    // be non-empty. `start_demo_process` returns before calling this when it is empty.
    return first_verified_line_of_thread(state, thread_id, source).value_or(state.verified_breakpoint_lines.front());
}

// The launch runs on the launch worker; its result reaches the loop as `RuntimeLaunched`.
Result<Json> start_services_launch(LoopContext& context) {
    // Every loop change waits until after the response. `launch_in_flight` set here makes a second
    // `configurationDone` fail, and the worker receives the freshly raised generation, the session
    // stop token and the hold.
    context.after_response([](LoopContext& after) -> Status {
        LoopState& loop = after.loop;
        cancel_observation(loop.observation);
        raise_launch_generation(loop.generation);
        loop.launch_in_flight = true;
        loop.observing = false;
        loop.session_ended = false;
        return start_launch_worker(loop.state, after.sender, loop.generation, loop.session_stop.get_token(),
                                   loop.held);
    });
    return Json::object();
}

Result<Json> start_demo_process(LoopContext& context) {
    LoopState& loop = context.loop;
    AdapterState& state = loop.state;
    const std::string& process = state.virtual_process_id.as_str();
    // Status and console output are the only things this backend sets up; no worker is started.
    state.status = state.attach ? "attached to existing virtual process " + process
                                : "running under simulated debug adapter state";
    context.output_after_response("console",
                                  "Brambleknot explicit demo backend started virtual process " + process + "\n");
    // Setting `observing` makes a later `configurationDone` refuse to start again.
    loop.observing = true;
    // With no verified breakpoint lines, the process stays running and no stop is reported.
    if (state.verified_breakpoint_lines.empty()) return Json::object();

    TaskSource source(state);
    const std::int64_t thread_id = stopped_thread_for_breakpoint(state, source);
    const std::int64_t line = demo_stop_line(state, thread_id, source);
    if (std::optional<FreezeFailure> failure = freeze_all_at_line(state, thread_id, line, false, 0)) {
        // The request is answered already; the failure reaches the client as output only.
        context.output_after_response("stderr", failure->message() + "\n");
        return Json::object();
    }
    // The stop is reported as a breakpoint with `allThreadsStopped` true, sent only after the
    // freeze succeeded.
    context.event_after_response(
        "stopped", stopped_event_body("breakpoint", "Brambleknot explicit demo all-stop", thread_id, true));
    return Json::object();
}

}  // namespace

Result<Json> handle_launch(LoopContext& context, const Json& request) {
    return configure_client(context, request, false);
}

Result<Json> handle_attach(LoopContext& context, const Json& request) {
    return configure_client(context, request, true);
}

Result<Json> handle_configuration_done(LoopContext& context, const Json&) {
    // Either flag means a runtime was already started for this session, by the launch worker or by
    // the demo backend.
    if (context.loop.launch_in_flight || context.loop.observing) {
        return fail("the Brambleknot runtime has already been started for this DAP session");
    }
    // A configuration that failed blocks the start until a later `launch` or `attach` succeeds and
    // clears it.
    if (context.loop.failed_configuration) return fail(*context.loop.failed_configuration);
    if (is_services_backend(context.loop.state)) return start_services_launch(context);
    return start_demo_process(context);
}

Result<Json> handle_set_breakpoints(LoopContext& context, const Json& request) {
    const Json& arguments = request_arguments(request);
    std::optional<std::string> path;
    // The path stays empty when there is no `source` object or it has no string `path`.
    if (const Json* source = member(arguments, "source")) path = string_member(*source, "path");

    std::vector<std::int64_t> lines;
    // When `breakpoints` is missing or not an array, an empty line list is passed on.
    if (const Json* breakpoints = member(arguments, "breakpoints"); breakpoints != nullptr && breakpoints->is_array()) {
        lines.reserve(breakpoints->size());
        for (const Json& breakpoint : *breakpoints) {
            // Breakpoints without an integer `line` are skipped, so the answer can hold fewer
            // entries than the request.
            if (std::optional<std::int64_t> line = int_member(breakpoint, "line")) lines.push_back(*line);
        }
    }

    AdapterState& state = context.loop.state;
    const std::vector<ResolvedBreakpoint> resolved =
        resolve_breakpoints_for_source(state, path ? std::optional<std::string_view>(*path) : std::nullopt, lines);
    Json answered = Json::array();
    for (const ResolvedBreakpoint& breakpoint : resolved) answered.push_back(breakpoint.to_dap());

    // The breakpoint-update worker is started only while a services process is observed. Otherwise
    // the resolved breakpoints are answered here and nothing is sent to the coordinator.
    if (context.loop.observing && is_services_backend(state)) {
        context.after_response([](LoopContext& after) -> Status {
            return start_breakpoint_update_worker(after.loop.state, after.sender, after.loop.generation,
                                                  after.loop.held);
        });
    }
    Json body = Json::object();
    body["breakpoints"] = std::move(answered);
    return body;
}

Result<Json> handle_set_exception_breakpoints(LoopContext&, const Json&) {
    Json body = Json::object();
    // Any filters the client asks for are answered with an empty list.
    body["breakpoints"] = Json::array();
    return body;
}

}  // namespace brambleknot::dap
