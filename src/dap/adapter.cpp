// Thread model of the adapter (keep this true when adding threads or shared values).
//
// - Loop thread (the main thread): runs `run_event_loop`. It alone owns the `LoopState` (the
//   `AdapterState`, the local runtime session, the observation token, the launch generation, the
//   session's generation, stop source and record handle, the flags, the stop the process is held
//   in, the restart under way and the requests waiting for it), the `DapWriter`, the DAP input with
//   its framer, the receiving end of the channel and one sending end of its own, so receiving never
//   fails for lack of senders. It waits in one poll over four descriptors: standard input, the
//   channel's wake descriptor (an eventfd), the termination-signal pipe and the exit descriptor (a
//   pidfd) of the held local runtime's node. It reads and frames standard input itself, and handles
//   one `AdapterEvent` at a time, to completion: a request per framed message, then one
//   `InputClosed` or `InputFailed` at the end of input; a `SignalReceived` from the signal pipe; a
//   `NodeExited` when the node ends; worker results from the channel. Messages already read are
//   handled in order before the next wait. While a restart is under way, the requests that would
//   change the runtime's state after it wait in the loop's queue and are handled in the order they
//   came once the restart has been answered; the others are answered at once. An allocation that
//   fails on it ends the loop like any other fatal error: while reading, as an input failure;
//   anywhere else (a handler, a message being built or written, a step after a response, a worker
//   result) with "out of memory".
// - Worker threads (dap/workers.hpp): the launch worker, the runtime observer, the pause,
//   resume, breakpoint-update and restart workers, the epoch-release worker and the
//   session-release worker, started by the loop for runtime work that blocks. Each gets a copy
//   of the `AdapterState`, a clone of the sending end, the generation current at its start and
//   a handle on the session's record (below); the observer also one handle of its
//   `ObservationToken` and its baseline epoch; the launch and restart workers a token of the
//   session's stop source; the restart worker the request it answers. Each posts exactly one
//   result carrying its generation (the session-release worker posts nothing; an observer that
//   posted a hit then resumes the frozen hits below it, under an opening of the record); the
//   first event queued after the loop emptied the channel makes its wake descriptor readable.
//   Workers never touch the loop's state; the loop applies a current result and deals with a
//   late one (dap/worker_results.hpp): a late result is dropped with all it holds (a local runtime
//   session stops its children), except that a debug epoch it names is shown (a hit a pause was
//   waiting for), left for the observer that will report it, or resumed; and a failure of the
//   current session is still reported. A restart is answered when its result comes, or with
//   the end of the session, whichever is first. Several workers may run at once, each with
//   connections of its own; a launch or pause worker rewrites views.json on its own thread.
// - The session's record, `HeldEpochs` (runtime_client/held_epochs.hpp), one per debugging
//   session, shared by the loop and that session's workers under its own mutex: every debug
//   epoch the session has opened (a pause) or learned of (a hit, an epoch seen by the scan for
//   unreported hits), with what is being done with it (a worker's, shown, left for an
//   observer, idle, being resumed), the probes it may have armed, and the requests under way
//   that may add to it. An epoch enters on whatever thread reads its number and leaves only
//   when its resume is confirmed; showing it, handing it to a worker or a result going stale
//   changes its role, never whether it is held. `continue` resumes the shown epoch and every
//   idle one. Every way out of a session (a newer `launch` or `attach`, the end of its node, the
//   end of the adapter by any path) stops the work under way, closes the record (an epoch a
//   worker enters afterwards is that worker's to resume at once) and, when the process outlives
//   the adapter, hands the record to a session-release worker, which clears the probes and
//   resumes everything held; the end of the adapter waits for those releases two seconds at
//   most.
// - Signal handler (SIGTERM, SIGINT, SIGHUP, on whichever thread the system picks): writes the
//   signal's number into the signal pipe and nothing else. After the loop has released
//   everything, the process re-raises that signal with its default disposition.
// - Child-process threads of the runtime client (the spawner and the readers of children's
//   pipes, described in runtime_client/child_process.hpp) serve whoever starts a child and
//   touch nothing of the loop's.
// - Every thread is unnamed and detached. When the loop ends it closes its receiving end:
//   queued events are dropped and later posts fail, so leftover threads end with the process.
//   A worker whose post is refused stops the children its result holds; the epochs it holds are
//   in the record, which the end of the session releases.
//
// Values more than one thread touches, each guarded where it lives:
// - the channel's queue (its mutex) and wake eventfd (dap/channel.cpp);
// - each session's record of what it holds (its mutex and condition variable,
//   runtime_client/held_epochs.cpp);
// - each observer's atomic cancel flag (set by the loop, read by that observer);
// - the session's `std::stop_source` (the loop requests the stop on a newer `launch` or
//   `attach` and at the end; the launch and restart workers and the stop callbacks they
//   register read it);
// - the count of releases under way to a coordinator that outlives the adapter (a mutex and
//   condition variable in dap/workers.cpp), which the end of the adapter waits on, two seconds
//   at most;
// - the standard-output lock, held for the whole of each frame (dap/dap_protocol.cpp);
// - the view-state file's write lock and its temporary-name counter (model/view_state.cpp),
//   which serialise the rewrites of views.json by the loop and the workers;
// - the control transport's one-shot response-loss flag (an atomic compare-and-swap), the lock
//   of the extra CA file that tests add for HTTPS (control/control_session.cpp), and the HTTP
//   library, loaded once on first use under its own lock (control/curl_library.cpp);
// - the child-process registry and the spawner's queue (runtime_client/child_process.cpp).
//
// Nothing the loop does waits unseen by a termination signal: standard input is read only
// when poll says it is ready, runtime work (restarts included) runs on workers, and a frame
// that does not fit into standard output is written on under poll together with the signal
// pipe; a signal then ends the process with that frame cut short, the only way a frame is
// ever cut. That poll also reads standard input on, into the loop's own buffer and up to
// `DapInput::kHeldWhileWriting` bytes not yet framed, so a client that writes before it reads
// never waits on the adapter while the adapter waits on it. The end of the adapter waits at
// most two seconds, and only for the release of what it held on a process that runs on.
//
// Standard output carries frames only: at start-up the DAP stream moves to a private
// close-on-exec descriptor and descriptor 1 is pointed at /dev/null, so nothing else in the
// process, and no child, can write into the stream. Descriptors 0 to 2 are checked before
// anything else is opened: a closed one gets /dev/null, so no internal pipe ever takes its
// number.
#include "dap/adapter.hpp"

#include <cerrno>
#include <chrono>
#include <exception>
#include <limits>
#include <new>
#include <utility>

#include <poll.h>
#include <unistd.h>

#include "dap/handlers_control.hpp"
#include "dap/handlers_inspect.hpp"
#include "dap/handlers_launch.hpp"
#include "dap/input.hpp"
#include "dap/worker_results.hpp"
#include "dap/workers.hpp"
#include "model/view_state.hpp"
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

std::shared_ptr<runtime_client::HeldEpochs> start_new_session(LoopState& loop) {
    loop.session_stop.request_stop();
    loop.session_stop = std::stop_source();
    loop.session_generation = loop.generation;
    loop.pause_generation.reset();
    loop.observer_follows_generation.reset();
    loop.shown_stop.reset();
    auto ended = std::exchange(loop.held, std::make_shared<runtime_client::HeldEpochs>());
    ended->close();
    return ended;
}

bool waits_for_restart(std::string_view command) {
    return command == "restart" || command == "restartFrame" || command == "continue" || command == "pause" ||
           command == "setBreakpoints" || command == "configurationDone";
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

Status LoopContext::respond(const Json& request, const Result<Json>& body) {
    Status written =
        body ? writer_.response(request, true, *body) : writer_.error_response(request, body.error().one_line());
    if (!written) fail_loop(written.error());
    return written;
}

void LoopContext::fail_loop(Error error) {
    if (!loop_error_) loop_error_ = std::move(error);
}

// -- requests of this module

namespace {

Result<Json> handle_initialize(LoopContext&, const Json&) { return initialize_capabilities(); }

// `terminate` and `disconnect`: the loop ends once "terminated" has followed the response; a
// request still under way is answered first.
Result<Json> handle_terminate(LoopContext& context, const Json&) {
    if (!answer_ended_requests(context)) return Json::object();
    cancel_observation(context.loop.observation);
    context.event_after_response("terminated", Json::object());
    context.end_loop();
    return Json::object();
}

Result<Json> handle_unsupported(LoopContext&, const Json& request) {
    return fail("unsupported DAP command: " + string_member(request, "command").value_or(""));
}

// What ends the loop when an allocation on it fails: whatever was half done, answering it would
// need memory again. The text fits the string's own storage, so reporting it allocates nothing.
Error out_of_memory() { return Error("out of memory"); }

Result<Json> run_guarded(RequestHandler handler, LoopContext& context, const Json& request) {
    try {
        return handler(context, request);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        return fail(std::string("internal error: ") + e.what());
    } catch (...) {
        return fail("internal error: unknown exception");
    }
}

}  // namespace

// The answer of a request whose work had not finished when the session ended.
constexpr std::string_view kEndedFirst = "the debugging session ended before this request was done";

bool answer_ended_requests(LoopContext& context) {
    LoopState& loop = context.loop;
    if (std::optional<Json> restart = std::exchange(loop.restarting, std::nullopt)) {
        if (!context.respond(*restart, fail(std::string(kEndedFirst)))) return false;
    }
    for (const Json& waiting : std::exchange(loop.waiting, {})) {
        if (!context.respond(waiting, fail(std::string(kEndedFirst)))) return false;
    }
    return true;
}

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

void dispatch_request(LoopContext& context, const Json& request, const HandlerTable& handlers) try {
    RequestHandler handler = handle_unsupported;
    if (const Json* command = member(request, "command"); command != nullptr && command->is_string()) {
        auto found = handlers.find(command->get_ref<const std::string&>());
        if (found != handlers.end()) handler = found->second;
    }
    Result<Json> body = run_guarded(handler, context, request);
    if (context.loop_error_) return;

    Status written = !body                     ? context.writer_.error_response(request, body.error().one_line())
                     : context.deferred_        ? Status()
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
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const std::exception& e) {
            done = fail(std::string("internal error: ") + e.what());
        } catch (...) {
            done = fail("internal error: unknown exception");
        }
        if (!done) context.fail_loop(std::move(done.error()));
        if (context.loop_error_) return;
    }
} catch (const std::bad_alloc&) {
    context.fail_loop(out_of_memory());
}

// -- the loop

namespace {

// Handles one event completely; returns how the loop ends when the event ends it.
std::optional<Result<LoopEnd>> handle_one(LoopState& loop, DapWriter& writer, const EventSender& sender,
                                          AdapterEvent& event, int signal_fd) {
    LoopContext context(loop, writer, sender);
    if (auto* request = std::get_if<Request>(&event)) {
        const std::optional<std::string> command = string_member(request->message, "command");
        if (loop.restarting && command && waits_for_restart(*command)) {
            // Handled in the order it came once the restart under way has been answered.
            loop.waiting.push_back(std::move(request->message));
            return std::nullopt;
        }
        dispatch_request(context, request->message);
    } else if (std::holds_alternative<InputClosed>(event)) {
        // The client may still read what it asked for.
        cancel_observation(loop.observation);
        if (!answer_ended_requests(context)) return std::unexpected(*context.loop_error());
        return LoopEnd{};
    } else if (auto* failed = std::get_if<InputFailed>(&event)) {
        // The requests read before the malformed one were whole: each still gets its answer.
        cancel_observation(loop.observation);
        if (!answer_ended_requests(context)) return std::unexpected(*context.loop_error());
        return fail(std::move(failed->error));
    } else if (auto* signalled = std::get_if<SignalReceived>(&event)) {
        cancel_observation(loop.observation);
        return LoopEnd{signalled->signal};
    } else {
        try {
            if (std::holds_alternative<NodeExited>(event)) {
                handle_node_exit(context, signal_fd);
            } else {
                handle_worker_result(context, event);
            }
        } catch (const std::bad_alloc&) {
            context.fail_loop(out_of_memory());
        }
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

// Handles one event, then the requests that waited for a restart once it has been answered.
std::optional<Result<LoopEnd>> handle_event(LoopState& loop, DapWriter& writer, const EventSender& sender,
                                            AdapterEvent& event, int signal_fd) {
    if (auto end = handle_one(loop, writer, sender, event, signal_fd)) return end;
    while (!loop.restarting && !loop.waiting.empty()) {
        AdapterEvent next = Request{std::move(loop.waiting.front())};
        loop.waiting.pop_front();
        if (auto end = handle_one(loop, writer, sender, next, signal_fd)) return end;
    }
    return std::nullopt;
}

// Lends the loop's input to the writer while the loop runs: a frame waiting to be written
// reads the input on, into the buffer the loop frames from, and the loop handles those
// messages afterwards in order.
class InputLentToWriter {
public:
    InputLentToWriter(DapWriter& writer, DapInput* input) : writer_(writer) { writer_.read_while_waiting(input); }
    ~InputLentToWriter() { writer_.read_while_waiting(nullptr); }
    InputLentToWriter(const InputLentToWriter&) = delete;
    InputLentToWriter& operator=(const InputLentToWriter&) = delete;

private:
    DapWriter& writer_;
};

}  // namespace

Result<LoopEnd> run_event_loop(LoopState& loop, DapWriter& writer, const EventSender& sender,
                               EventReceiver& receiver, LoopSources sources) {
    std::optional<DapInput> input;
    if (sources.input >= 0) input.emplace(sources.input);
    const InputLentToWriter lent(writer, input ? &*input : nullptr);
    while (true) {
        // Messages already read go first, one at a time, so a request that ends the loop
        // leaves the rest unread.
        if (input) {
            if (auto event = input->next_event()) {
                if (auto end = handle_event(loop, writer, sender, *event, sources.signals)) return std::move(*end);
                continue;
            }
        }
        // The node of the held local runtime: its end is the session's.
        const int node_exit =
            loop.local_session && loop.local_session->node ? loop.local_session->node->exit_descriptor() : -1;
        pollfd waits[4] = {{sources.signals, POLLIN, 0},
                           {receiver.wake_descriptor(), POLLIN, 0},
                           {input ? input->fd() : -1, POLLIN, 0},
                           {node_exit, POLLIN, 0}};
        if (::poll(waits, 4, -1) < 0) {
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
        if (waits[3].revents != 0) {
            AdapterEvent event = NodeExited{};
            if (auto end = handle_event(loop, writer, sender, event, sources.signals)) return std::move(*end);
        }
    }
}

namespace {

// How long the end of the adapter waits for a live process it held frozen to be resumed.
constexpr std::chrono::milliseconds kExitReleaseBound{2000};

}  // namespace

Status run_adapter() {
    // The loop runs on this thread and owns the session's state.
    model::own_view_state_writes();
    auto output_closed = reserve_standard_descriptors();
    if (!output_closed) return std::unexpected(std::move(output_closed.error()));
    ignore_broken_pipes();
    runtime_client::reset_child_signal();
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
        // The work under way stops first; then a process that runs on after the editor has gone
        // is let go: its probes cleared, every debug epoch the session holds resumed.
        cancel_observation(loop.observation);
        loop.session_stop.request_stop();
        (void)release_session(loop.state, loop.held, kExitReleaseBound);
        // Released in this order; the state itself goes with the scope.
        receiver.close();
        loop.local_session.reset();
        // Whatever a worker was still starting, or a result still in the channel held.
        runtime_client::stop_all_children();
        wait_for_session_releases(kExitReleaseBound);
    }
    if (!end) return std::unexpected(std::move(end.error()));
    if (end->signal) end_by_signal(*end->signal);
    return {};
}

}  // namespace brambleknot::dap
