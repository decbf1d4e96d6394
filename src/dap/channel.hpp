// The loop's channel: every `AdapterEvent` that reaches the event loop, and the unbounded,
// many-sender, one-receiver queue that carries them.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "model/virtual_model.hpp"
#include "runtime_client/local_runtime.hpp"
#include "runtime_client/observer.hpp"

namespace brambleknot::dap {

using model::AdapterState;
using model::RuntimeBackend;
using model::RuntimeLaunchRecord;
using core::TaskInstanceId;
using runtime_client::LocalRuntimeSession;
// What the runtime observer reports when it ends.
using runtime_client::RuntimeOutcome;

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
    // An attach: the newest hit the coordinator named when the session took the process on.
    std::uint64_t newest_hit_at_attach = 0;
};
struct RuntimeLaunched {
    std::expected<LaunchedRuntime, std::string> result;
    std::uint64_t generation = 0;
};
// A worker's failure: its text for the editor, and the debug epoch it concerns. For the
// observer and the pause worker that is an epoch the failed work left frozen, which the loop
// resumes once the text is out; for the resume worker the epoch it could not resume, which the
// loop holds again.
struct WorkerFailure {
    std::string text;
    std::optional<std::uint64_t> epoch;
};
struct RuntimeObserved {
    std::expected<RuntimeOutcome, WorkerFailure> result;
    std::uint64_t generation = 0;
    // The observer's copy of the state: where to resume a hit epoch the loop does not show.
    AdapterState origin;
};
struct PauseFinished {
    // On success the pause's state, which holds its epoch.
    std::expected<AdapterState, WorkerFailure> result;
    std::uint64_t generation = 0;
    // On failure the worker's copy of the state: where to resume the epoch it left frozen.
    AdapterState origin;
};
struct ResumeFinished {
    std::expected<AdapterState, WorkerFailure> result;
    std::uint64_t generation = 0;
    // The failures of the other epochs the session held that the worker resumed besides the
    // shown one: each stays in the session's record, for the next `continue` or the end.
    std::vector<std::string> release_failures = {};
};
struct BreakpointsSynced {
    std::optional<std::string> error;
    std::uint64_t generation = 0;
};
// What an accepted task restart changes: the thread that showed `task` takes the new instance
// and attempt, and the probes are reloaded from the task source.
struct TaskRestarted {
    TaskInstanceId task;
    TaskInstanceId instance;
    std::optional<std::string> attempt;
    std::vector<core::BundleDebugProbe> probes;
};
// A task restart or a relaunch of the coordinator main has ended. The loop applies it to its
// state as it is then, and answers its request.
struct RestartFinished {
    Json request;
    // The thread the restart was asked for, and whether the state had it when the restart began.
    std::int64_t thread_id = 0;
    bool thread_existed = false;
    // A relaunch of the coordinator main that succeeded: its record.
    std::optional<RuntimeLaunchRecord> relaunched;
    // A task restart the coordinator accepted (also when it sent no attempt id, which fails).
    std::optional<TaskRestarted> restarted;
    // The failure text ("coordinator task restart failed: ..."), or nothing on success.
    std::optional<std::string> error;
    std::uint64_t generation = 0;
};
// A stray debug epoch was resumed (best effort); `error` when the coordinator refused.
struct EpochReleased {
    std::optional<std::string> error;
    std::uint64_t generation = 0;
};
// The worker node of the held local runtime has ended.
struct NodeExited {};

using AdapterEvent = std::variant<Request, InputClosed, InputFailed, SignalReceived, NodeExited, RuntimeLaunched,
                                  RuntimeObserved, PauseFinished, ResumeFinished, BreakpointsSynced,
                                  RestartFinished, EpochReleased>;

// -- the channel: unbounded, many senders, one receiver

namespace detail {
struct EventChannel {
    EventChannel();
    ~EventChannel();
    EventChannel(const EventChannel&) = delete;
    EventChannel& operator=(const EventChannel&) = delete;

    std::mutex mutex;
    std::deque<AdapterEvent> queue;
    bool closed = false;
    // An eventfd, readable while an event may be queued: the receiver waits on it with poll,
    // together with its other descriptors. It lives as long as any end, so a late sender never
    // writes to a number that has been reused.
    int wake = -1;
    int wake_errno = 0;
};
}  // namespace detail

class EventReceiver;

// A sending end; copies are clones of it. Posting never waits.
class EventSender {
public:
    // Posts `event`; returns false, dropping the event, once the receiver is gone.
    bool send(AdapterEvent event) const;
    // Posts `event`; hands it back, untouched, once the receiver is gone.
    std::optional<AdapterEvent> send_or_return(AdapterEvent event) const;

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

    // Fails when the system refused the wake descriptor; the channel cannot be waited on then.
    Status usable() const;
    // Readable (for poll) while an event may be queued; reading it is try_receive's business.
    int wake_descriptor() const { return channel_->wake; }
    // Waits for the next event.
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

// Starts an unnamed, detached thread; fails with "failed to spawn thread" when refused.
Status spawn_detached(std::move_only_function<void()> body);

}  // namespace brambleknot::dap
