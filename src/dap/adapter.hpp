// The event loop of the adapter: its state, the request dispatch and the entry.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "dap/channel.hpp"
#include "dap/dap_protocol.hpp"
#include "model/virtual_model.hpp"
#include "runtime_client/held_epochs.hpp"

namespace brambleknot::dap {

// -- the loop's state

// The loop's handle on a running runtime observer: one shared cancel flag.
struct ObservationToken {
    std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
};

// Everything the loop owns besides its writer and channel; only the loop thread touches it.
struct LoopState {
    AdapterState state;
    std::optional<LocalRuntimeSession> local_session;
    std::optional<ObservationToken> observation;
    // Tells current worker results from stale ones; saturates at its maximum.
    std::uint64_t generation = 0;
    bool observing = false;
    bool launch_in_flight = false;
    // Set by a `launch` or `attach` that failed, cleared by one that succeeds: the refusal
    // `configurationDone` answers meanwhile, so no runtime starts from a half-configured state.
    std::optional<std::string> failed_configuration;

    // -- the work and the hold of this debugging session

    // The generation at the start of this debugging session (the last `launch` or `attach`, or
    // the end of its local runtime). A result from this session that came too late to apply
    // still has its failure reported; one from an earlier session is dropped silently.
    std::uint64_t session_generation = 0;
    // What this session holds on its coordinator (debug epochs, armed probes), shared with its
    // workers; the only record of it. A new session starts a new one.
    std::shared_ptr<runtime_client::HeldEpochs> held = std::make_shared<runtime_client::HeldEpochs>();
    // The stopped event of the stop the process is held in, as it was shown: a `pause` then
    // shows it again instead of freezing the process twice.
    std::optional<Json> shown_stop;
    // The generation the last pause worker started under: the pause is in flight while this is
    // the current generation.
    std::optional<std::uint64_t> pause_generation;
    // The generation of a resume worker in flight, whose success starts an observer.
    std::optional<std::uint64_t> observer_follows_generation;
    // Stops the blocking work of this session (a launch setting up its runtime, the build of a
    // restart) once a newer `launch` or `attach`, or the end of the adapter, replaces it.
    std::stop_source session_stop;
    // The restart under way (answered when its worker is done), and the requests that change
    // the runtime's state, which wait for it and are then handled in the order they came.
    std::optional<Json> restarting;
    std::deque<Json> waiting;
    // The local runtime's node has ended, and with it the virtual process.
    bool session_ended = false;
};

// Whether a result carrying `generation` belongs to the loop's current debugging session.
inline bool is_current_session(const LoopState& loop, std::uint64_t generation) {
    return generation >= loop.session_generation;
}
// Ends the session's blocking work and starts a new session at the current generation, with a
// new record; returns the old session's record, closed, for its release.
std::shared_ptr<runtime_client::HeldEpochs> start_new_session(LoopState& loop);

// Whether the request waits while a restart is under way: it would change the runtime's state
// after the restart.
bool waits_for_restart(std::string_view command);

// Empties the slot; a token taken out has its cancel flag set.
void cancel_observation(std::optional<ObservationToken>& slot);
// Adds one to the generation unless it is at its maximum.
void raise_launch_generation(std::uint64_t& generation);

class LoopContext;

// A request handler: the body of the success response, or the failed response's message
// (the error's one-line text). Writes only events and output of its own through the context.
using RequestHandler = Result<Json> (*)(LoopContext& context, const Json& request);
using HandlerTable = std::map<std::string, RequestHandler, std::less<>>;

// What a request handler or a worker-result step works with, for one event of the loop.
class LoopContext {
public:
    LoopContext(LoopState& loop, DapWriter& writer, const EventSender& sender)
        : loop(loop), sender(sender), writer_(writer) {}
    LoopContext(const LoopContext&) = delete;
    LoopContext& operator=(const LoopContext&) = delete;

    LoopState& loop;
    // Clone it for a worker.
    const EventSender& sender;

    // Writes an event now (before the response); a failed write ends the loop.
    Status event(std::string_view name, Json body);
    // Writes an "output" event now; a failed write ends the loop.
    Status output(std::string_view category, std::string_view text);

    // Queues a step to run right after a successful response, in the order queued. A step
    // that fails ends the loop with its error, so a step reports its own failures as output.
    void after_response(std::move_only_function<Status(LoopContext&)> step);
    void event_after_response(std::string name, Json body);
    void output_after_response(std::string category, std::string text);

    // For a success body too large to build as a tree first: the handler returns what this
    // returns, and the response carries what `append_body` appends (compact JSON, members in
    // name order) instead, written straight into the outgoing text before the handler's
    // request is done.
    Json serialized_body(std::function<void(std::string&)> append_body);

    // The handler's request is answered later (a worker carries it and the loop answers it when
    // the result arrives); no response is written now. Queued steps still run.
    void defer_response() { deferred_ = true; }
    // Answers a request whose response was deferred: success with `body`, or the failure message.
    Status respond(const Json& request, const Result<Json>& body);

    // Ends the loop with success once the response and the queued steps are written.
    void end_loop() { ending_ = true; }
    // Ends the loop with `error` (exit status 1); the request gets no response. The first
    // error counts.
    void fail_loop(Error error);

    bool ending() const { return ending_; }
    const std::optional<Error>& loop_error() const { return loop_error_; }

private:
    friend void dispatch_request(LoopContext& context, const Json& request, const HandlerTable& handlers);

    DapWriter& writer_;
    std::vector<std::move_only_function<Status(LoopContext&)>> after_response_;
    std::optional<Error> loop_error_;
    std::function<void(std::string&)> serialized_body_;
    bool ending_ = false;
    bool deferred_ = false;
};

// Answers the restart under way and the requests waiting for it, each with the failure "the
// debugging session ended before this request was done": the session ends before they could be
// done. False when a write failed (the loop then ends with it).
bool answer_ended_requests(LoopContext& context);

// Every supported "command", compared byte for byte.
const HandlerTable& request_handlers();

// Runs the handler of the request's "command" and writes its one response, then the steps
// queued after it. An exception from the handler becomes a failed response, except a failed
// allocation: that ends the loop ("out of memory") wherever it happens, in the handler, while
// a message is built or written, or in a step after the response.
void dispatch_request(LoopContext& context, const Json& request,
                      const HandlerTable& handlers = request_handlers());

// The request handlers live in handlers_launch, handlers_inspect and handlers_control.

// -- the loop and the entry point

// How the loop ended without an error: by the client or the end of input, or by a signal.
struct LoopEnd {
    std::optional<int> signal;
};

// What the loop waits on besides its channel; -1 leaves one out.
struct LoopSources {
    // The DAP input (standard input), framed on the loop thread.
    int input = -1;
    // The read end of the termination-signal pipe.
    int signals = -1;
};

// Handles events one at a time until one of them ends the loop.
Result<LoopEnd> run_event_loop(LoopState& loop, DapWriter& writer, const EventSender& sender,
                               EventReceiver& receiver, LoopSources sources = {});

// The whole adapter over standard input and output. Returns when the loop has ended and
// released what it held; when a termination signal ended it, the process ends by that signal.
Status run_adapter();

}  // namespace brambleknot::dap
