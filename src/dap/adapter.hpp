// The event loop of the adapter: its state, its channel, the request dispatch and the entry.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "dap/dap_protocol.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "model/virtual_model.hpp"

namespace brambleknot::dap {

using model::AdapterState;
using model::RuntimeBackend;

// Placeholder for the owner of the local runtime's child processes; dropping it stops them.
struct LocalRuntimeSession {};

// Placeholder for what the runtime observer reports when it ends.
struct RuntimeOutcome {};

// The loop's handle on a running runtime observer: one shared cancel flag.
struct ObservationToken {
    std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
};

// -- events that reach the loop through its channel

// One DAP message as parsed, whatever its "type".
struct Request {
    Json message;
};
// Standard input has ended.
struct InputClosed {};
// Standard input could not be read or framed; `error` is the whole text for the user.
struct InputFailed {
    std::string error;
};
// SIGTERM, SIGINT or SIGHUP arrived: the loop ends as at end of input, then the process
// ends by that signal.
struct SignalReceived {
    int signal = 0;
};

// What a successful launch worker hands back.
struct LaunchedRuntime {
    AdapterState state;
    std::optional<LocalRuntimeSession> local_session;
};
struct RuntimeLaunched {
    std::expected<LaunchedRuntime, std::string> result;
    std::uint64_t generation = 0;
};
struct RuntimeObserved {
    std::expected<RuntimeOutcome, std::string> result;
    std::uint64_t generation = 0;
};
struct PauseFinished {
    std::expected<AdapterState, std::string> result;
    std::uint64_t generation = 0;
};
struct ResumeFinished {
    std::expected<AdapterState, std::string> result;
    std::uint64_t generation = 0;
};
struct BreakpointsSynced {
    std::optional<std::string> error;
    std::uint64_t generation = 0;
};

using AdapterEvent = std::variant<Request, InputClosed, InputFailed, SignalReceived, RuntimeLaunched,
                                  RuntimeObserved, PauseFinished, ResumeFinished, BreakpointsSynced>;

// -- the channel: unbounded, many senders, one receiver

namespace detail {
struct EventChannel {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<AdapterEvent> queue;
    // Lets the receiver look for work without taking the lock.
    std::atomic<bool> queued{false};
    bool receiver_waiting = false;
    bool closed = false;
};
}  // namespace detail

class EventReceiver;

// A sending end; copies are clones of it. Posting never waits.
class EventSender {
public:
    // Posts `event`; returns false, dropping the event, once the receiver is gone.
    bool send(AdapterEvent event) const;

private:
    friend std::pair<EventSender, EventReceiver> make_event_channel();
    explicit EventSender(std::shared_ptr<detail::EventChannel> channel) : channel_(std::move(channel)) {}
    std::shared_ptr<detail::EventChannel> channel_;
};

// The loop's receiving end. Closing it drops every queued event and fails later posts.
class EventReceiver {
public:
    EventReceiver(EventReceiver&&) = default;
    EventReceiver& operator=(EventReceiver&&) = delete;
    ~EventReceiver() { close(); }

    // Waits for the next event. The loop holds a sender, so there always can be one.
    AdapterEvent receive();
    // The next event if one is queued.
    std::optional<AdapterEvent> try_receive();
    void close();

private:
    friend std::pair<EventSender, EventReceiver> make_event_channel();
    explicit EventReceiver(std::shared_ptr<detail::EventChannel> channel) : channel_(std::move(channel)) {}
    // Takes everything queued at once, so a burst costs one lock.
    bool take_queued();

    std::shared_ptr<detail::EventChannel> channel_;
    std::deque<AdapterEvent> taken_;
};

// A fresh channel of `AdapterEvent`.
std::pair<EventSender, EventReceiver> make_event_channel();

// -- the loop's state

// Everything the loop owns besides its writer and channel; only the loop thread touches it.
struct LoopState {
    AdapterState state;
    std::optional<LocalRuntimeSession> local_session;
    std::optional<ObservationToken> observation;
    // Tells current worker results from stale ones; saturates at its maximum.
    std::uint64_t generation = 0;
    bool observing = false;
    bool launch_in_flight = false;
};

// Empties the slot; a token taken out has its cancel flag set.
void cancel_observation(std::optional<ObservationToken>& slot);
// Adds one to the generation unless it is at its maximum.
void raise_launch_generation(std::uint64_t& generation);

// Starts an unnamed, detached thread; fails with "failed to spawn thread" when refused.
Status spawn_detached(std::move_only_function<void()> body);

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
    bool ending_ = false;
};

// Every supported "command", compared byte for byte.
const HandlerTable& request_handlers();

// Runs the handler of the request's "command" and writes its one response, then the steps
// queued after it. An exception from the handler becomes a failed response.
void dispatch_request(LoopContext& context, const Json& request,
                      const HandlerTable& handlers = request_handlers());

// The request handlers live in handlers_launch, handlers_inspect and handlers_control.

// -- the loop and the entry point

// Starts the thread that frames `source` (standard input by default) and posts each message.
Status spawn_input_reader(EventSender sender,
                          std::unique_ptr<ByteSource> source = std::make_unique<FdSource>(0));

// How the loop ended without an error: by the client or the end of input, or by a signal.
struct LoopEnd {
    std::optional<int> signal;
};

// Handles events one at a time until one of them ends the loop.
Result<LoopEnd> run_event_loop(LoopState& loop, DapWriter& writer, const EventSender& sender,
                               EventReceiver& receiver);

// The whole adapter over standard input and output. Returns when the loop has ended and
// released what it held; when a termination signal ended it, the process ends by that signal.
Status run_adapter();

}  // namespace brambleknot::dap
