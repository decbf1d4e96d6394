// Thread model of the adapter (keep this true when adding threads or shared values).
//
// - Loop thread (the main thread): runs `run_event_loop`. It alone owns the `LoopState`
//   (the `AdapterState`, the local runtime session, the observation token, the launch
//   generation and the flags), the `DapWriter`, the DAP input with its framer, the receiving
//   end of the channel and one sending end of its own, so receiving never fails for lack of
//   senders. It waits in one poll over three descriptors: standard input, the channel's wake
//   descriptor (an eventfd) and the termination-signal pipe. It reads and frames standard
//   input itself, and handles one `AdapterEvent` at a time, to completion: a request per framed
//   message, then one `InputClosed` or `InputFailed` at the end of input; a `SignalReceived`
//   from the signal pipe; worker results from the channel. Messages already read are handled
//   in order before the next wait.
// - Worker threads (dap/workers.hpp): the launch worker, the runtime observer, and the pause,
//   resume and breakpoint-update workers, started by the loop for runtime work that blocks.
//   Each gets a copy of the `AdapterState`, a clone of the sending end and the generation
//   current at its start (the observer also one handle of its `ObservationToken` and its
//   baseline epoch), and posts exactly one result carrying that generation; the first event
//   queued after the loop emptied the channel makes its wake descriptor readable. Workers never
//   touch the loop's state; the loop applies a current result (dap/worker_results.cpp) and
//   drops a stale one with all it holds. Several may run at once, each with connections of its
//   own, and a launch or pause worker rewrites views.json on its own thread (the model
//   serialises those writes). A task restart and the relaunch of the coordinator main are not
//   workers: they run on the loop thread and block it until the coordinator has answered.
// - Signal handler (SIGTERM, SIGINT, SIGHUP, on whichever thread the system picks): writes the
//   signal's number into the signal pipe and nothing else. After the loop has released
//   everything, the process re-raises that signal with its default disposition.
// - Child-process threads of the runtime client (the spawner and the readers of children's
//   pipes, described in runtime_client/child_process.hpp) serve whoever starts a child and
//   touch nothing of the loop's.
// - Every thread is unnamed and detached. When the loop ends it closes its receiving end:
//   queued events are dropped and later posts fail, so leftover threads end with the process.
//
// What crosses threads: only `AdapterEvent` values through the channel, the observer's atomic
// cancel flag, and the process-wide standard-output lock (held for the whole of each frame).
// A local runtime session travels inside a launch result: whoever drops that result (the loop
// for a stale one, the channel for one posted after the loop ended) stops its children, and
// `stop_all_children` at the end of `run_adapter` stops whatever a worker is still starting and
// refuses its later spawns.
//
// Nothing the loop does waits unseen by a termination signal: standard input is read only
// when poll says it is ready, and a frame that does not fit into standard output is written
// on under poll together with the signal pipe; a signal then ends the process with that frame
// cut short, the only way a frame is ever cut.
//
// Standard output carries frames only: at start-up the DAP stream moves to a private
// close-on-exec descriptor and descriptor 1 is pointed at /dev/null, so nothing else in the
// process, and no child, can write into the stream. Descriptors 0 to 2 are checked before
// anything else is opened: a closed one gets /dev/null, so no internal pipe ever takes its
// number.
#include "dap/adapter.hpp"

#include <cerrno>
#include <exception>
#include <limits>

#include <poll.h>
#include <unistd.h>

#include "dap/handlers_control.hpp"
#include "dap/handlers_inspect.hpp"
#include "dap/handlers_launch.hpp"
#include "dap/input.hpp"
#include "dap/worker_results.hpp"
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

Json LoopContext::serialized_body(std::function<void(std::string&)> append_body) {
    serialized_body_ = std::move(append_body);
    return Json();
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

    Status written = !body                     ? context.writer_.error_response(request, body.error().one_line())
                     : context.serialized_body_ ? context.writer_.serialized_response(request, context.serialized_body_)
                                                : context.writer_.response(request, true, std::move(*body));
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

namespace {

// Handles one event completely; returns how the loop ends when the event ends it.
std::optional<Result<LoopEnd>> handle_event(LoopState& loop, DapWriter& writer, const EventSender& sender,
                                            AdapterEvent& event, int signal_fd) {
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
    } else {
        handle_worker_result(context, event);
    }
    // Every session secret the state has held stays hidden for the rest of the process.
    writer.hide_secret(loop.state.session_secret);
    if (context.loop_error()) {
        // A write given up for a termination signal: the session ends by that signal.
        if (auto signal = signal_fd >= 0 ? take_termination_signal(signal_fd) : std::nullopt) {
            cancel_observation(loop.observation);
            return LoopEnd{*signal};
        }
        return std::unexpected(*context.loop_error());
    }
    if (context.ending()) return LoopEnd{};
    return std::nullopt;
}

}  // namespace

Result<LoopEnd> run_event_loop(LoopState& loop, DapWriter& writer, const EventSender& sender,
                               EventReceiver& receiver, LoopSources sources) {
    std::optional<DapInput> input;
    if (sources.input >= 0) input.emplace(sources.input);
    while (true) {
        // Messages already read go first, one at a time, so a request that ends the loop
        // leaves the rest unread.
        if (input) {
            if (auto event = input->next_event()) {
                if (auto end = handle_event(loop, writer, sender, *event, sources.signals)) return std::move(*end);
                continue;
            }
        }
        pollfd waits[3] = {{sources.signals, POLLIN, 0},
                           {receiver.wake_descriptor(), POLLIN, 0},
                           {input ? input->fd() : -1, POLLIN, 0}};
        if (::poll(waits, 3, -1) < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        if (waits[0].revents != 0) {
            if (auto signal = take_termination_signal(sources.signals)) {
                AdapterEvent event = SignalReceived{*signal};
                return std::move(*handle_event(loop, writer, sender, event, sources.signals));
            }
        }
        if (waits[1].revents != 0) {
            while (auto event = receiver.try_receive()) {
                if (auto end = handle_event(loop, writer, sender, *event, sources.signals)) return std::move(*end);
            }
        }
        if (waits[2].revents != 0) input->read_available();
    }
}

Status run_adapter() {
    auto output_closed = reserve_standard_descriptors();
    if (!output_closed) return std::unexpected(std::move(output_closed.error()));
    ignore_broken_pipes();
    auto signals = watch_termination_signals();
    if (!signals) return std::unexpected(std::move(signals.error()));
    Result<LoopEnd> end;
    {
        DapWriter writer(take_standard_output(*output_closed), *signals);
        LoopState loop;
        auto [sender, receiver] = make_event_channel();
        end = [&]() -> Result<LoopEnd> {
            if (auto usable = receiver.usable(); !usable) return std::unexpected(std::move(usable.error()));
            return run_event_loop(loop, writer, sender, receiver, LoopSources{STDIN_FILENO, *signals});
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
