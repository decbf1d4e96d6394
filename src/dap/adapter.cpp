// Thread model of the adapter (keep this true when adding threads or shared values).
//
// - Loop thread (the main thread): runs `run_event_loop`. It alone owns the `LoopState`
//   (the `AdapterState`, the local runtime session, the observation token, the launch
//   generation and the flags), the `DapWriter`, the receiving end of the channel and one
//   sending end of its own, so receiving never fails for lack of senders. It handles one
//   `AdapterEvent` at a time, to completion, in arrival order.
// - Input reader thread: owns the buffered reader over standard input and a clone of the
//   sending end. It posts one `Request` per framed message, then exactly one `InputClosed` or
//   `InputFailed`, and stops; it also stops when a post fails because the loop has gone. It
//   never writes to standard output.
// - Signal watcher thread: reads the self-pipe that the SIGTERM/SIGINT/SIGHUP handler writes
//   (the handler does nothing else) and posts `SignalReceived`. After the loop has released
//   everything, the process re-raises that signal with its default disposition.
// - Worker threads: started by the loop for runtime work that blocks. Each gets a copy of the
//   `AdapterState`, a clone of the sending end and the generation current at its start, and
//   posts exactly one result carrying that generation. Workers never touch the loop's state.
// - Every thread is unnamed and detached. When the loop ends it closes its receiving end:
//   queued events are dropped and later posts fail, so leftover threads end with the process.
//
// What crosses threads: only `AdapterEvent` values through the channel, the observer's atomic
// cancel flag, and the process-wide standard-output lock (held for the whole of each frame).
//
// Standard output carries frames only: at start-up the DAP stream moves to a private
// close-on-exec descriptor and descriptor 1 is pointed at /dev/null, so nothing else in the
// process, and no child, can write into the stream.
#include "dap/adapter.hpp"

#include <exception>
#include <limits>

#include "dap/handlers_control.hpp"
#include "dap/handlers_inspect.hpp"
#include "dap/handlers_launch.hpp"
#include "dap/input.hpp"
#include "runtime_client/child_process.hpp"

namespace brambleknot::dap {

// -- loop state

void cancel_observation(std::optional<ObservationToken>& slot) {
    if (!slot) return;
    slot->cancelled->store(true);
    slot.reset();
}

void raise_launch_generation(std::uint64_t& generation) {
    if (generation != std::numeric_limits<std::uint64_t>::max()) ++generation;
}

// -- context

Status LoopContext::event(std::string_view name, Json body) {
    auto written = writer_.event(name, std::move(body));
    if (!written) fail_loop(written.error());
    return written;
}

Status LoopContext::output(std::string_view category, std::string_view text) {
    auto written = writer_.output(category, text);
    if (!written) fail_loop(written.error());
    return written;
}

void LoopContext::after_response(std::move_only_function<Status(LoopContext&)> step) {
    after_response_.push_back(std::move(step));
}

void LoopContext::event_after_response(std::string name, Json body) {
    after_response([name = std::move(name), body = std::move(body)](LoopContext& context) mutable {
        return context.event(name, std::move(body));
    });
}

void LoopContext::output_after_response(std::string category, std::string text) {
    after_response([category = std::move(category), text = std::move(text)](LoopContext& context) {
        return context.output(category, text);
    });
}

void LoopContext::fail_loop(Error error) {
    if (!loop_error_) loop_error_ = std::move(error);
}

// -- requests of this module

namespace {

Result<Json> handle_initialize(LoopContext&, const Json&) { return initialize_capabilities(); }

// `terminate` and `disconnect`: the loop ends once "terminated" has followed the response.
Result<Json> handle_terminate(LoopContext& context, const Json&) {
    cancel_observation(context.loop.observation);
    context.event_after_response("terminated", Json::object());
    context.end_loop();
    return Json::object();
}

Result<Json> handle_unsupported(LoopContext&, const Json& request) {
    return fail("unsupported DAP command: " + string_member(request, "command").value_or(""));
}

Result<Json> run_guarded(RequestHandler handler, LoopContext& context, const Json& request) {
    try {
        return handler(context, request);
    } catch (const std::exception& e) {
        return fail(std::string("internal error: ") + e.what());
    } catch (...) {
        return fail("internal error: unknown exception");
    }
}

}  // namespace

const HandlerTable& request_handlers() {
    static const HandlerTable table = {
        {"initialize", handle_initialize},
        {"terminate", handle_terminate},
        {"disconnect", handle_terminate},
        // -- launch, attach and configuration requests
        {"launch", handle_launch},
        {"attach", handle_attach},
        {"configurationDone", handle_configuration_done},
        {"setBreakpoints", handle_set_breakpoints},
        {"setExceptionBreakpoints", handle_set_exception_breakpoints},
        // -- inspection requests
        {"threads", handle_threads},
        {"stackTrace", handle_stack_trace},
        {"scopes", handle_scopes},
        {"variables", handle_variables},
        {"source", handle_source},
        {"evaluate", handle_evaluate},
        // -- execution-control requests
        {"continue", handle_continue},
        {"next", handle_next},
        {"stepIn", handle_step_in},
        {"stepOut", handle_step_out},
        {"pause", handle_pause},
        {"restart", handle_restart},
        {"restartFrame", handle_restart},
    };
    return table;
}

void dispatch_request(LoopContext& context, const Json& request, const HandlerTable& handlers) {
    RequestHandler handler = handle_unsupported;
    if (const Json* command = member(request, "command"); command != nullptr && command->is_string()) {
        auto found = handlers.find(command->get_ref<const std::string&>());
        if (found != handlers.end()) handler = found->second;
    }
    Result<Json> body = run_guarded(handler, context, request);
    if (context.loop_error_) return;

    Status written = body ? context.writer_.response(request, true, std::move(*body))
                          : context.writer_.error_response(request, body.error().one_line());
    if (!written) {
        context.fail_loop(std::move(written.error()));
        return;
    }
    if (!body) return;
    auto steps = std::move(context.after_response_);
    for (auto& step : steps) {
        Status done;
        try {
            done = step(context);
        } catch (const std::exception& e) {
            done = fail(std::string("internal error: ") + e.what());
        } catch (...) {
            done = fail("internal error: unknown exception");
        }
        if (!done) context.fail_loop(std::move(done.error()));
        if (context.loop_error_) return;
    }
}

// -- the loop

Result<LoopEnd> run_event_loop(LoopState& loop, DapWriter& writer, const EventSender& sender,
                               EventReceiver& receiver) {
    while (true) {
        AdapterEvent event = receiver.receive();
        LoopContext context(loop, writer, sender);
        if (auto* request = std::get_if<Request>(&event)) {
            dispatch_request(context, request->message);
        } else if (std::holds_alternative<InputClosed>(event)) {
            cancel_observation(loop.observation);
            return LoopEnd{};
        } else if (auto* failed = std::get_if<InputFailed>(&event)) {
            cancel_observation(loop.observation);
            return fail(std::move(failed->error));
        } else if (auto* signalled = std::get_if<SignalReceived>(&event)) {
            cancel_observation(loop.observation);
            return LoopEnd{signalled->signal};
        }
        // Worker results are applied here once the runtime workers exist; nothing posts them yet.
        if (context.loop_error()) return std::unexpected(*context.loop_error());
        if (context.ending()) return LoopEnd{};
    }
}

Status run_adapter() {
    ignore_broken_pipes();
    Result<LoopEnd> end;
    {
        DapWriter writer(take_standard_output());
        LoopState loop;
        auto [sender, receiver] = make_event_channel();
        end = [&]() -> Result<LoopEnd> {
            if (auto started = spawn_input_reader(sender); !started) {
                return std::unexpected(std::move(started.error()));
            }
            if (auto watching = watch_termination_signals(sender); !watching) {
                return std::unexpected(std::move(watching.error()));
            }
            return run_event_loop(loop, writer, sender, receiver);
        }();
        // Released in this order; the state itself goes with the scope.
        receiver.close();
        loop.observation.reset();
        loop.local_session.reset();
        // Whatever a worker was still starting, or a result still in the channel held.
        runtime_client::stop_all_children();
    }
    if (!end) return std::unexpected(std::move(end.error()));
    if (end->signal) end_by_signal(*end->signal);
    return {};
}

}  // namespace brambleknot::dap
