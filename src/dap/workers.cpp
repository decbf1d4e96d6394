/*
 * Runs the adapter's blocking runtime operations (launch or attach, observation, pause, resume,
 * breakpoint updates, task or main restarts and epoch releases) on detached threads, and posts
 * each outcome back to the loop as one AdapterEvent. Each start_* function moves its own copies of
 * the state, the sender, the generation and the held record into the thread. The matching *_result
 * function does the work and turns every failure or exception into prefixed error text, so the
 * loop gets a result it can judge by generation. Releases and resumes sent to a coordinator that
 * outlives the adapter are counted in a process-wide tally that the adapter's end waits on, within
 * a bound. ArmingProbes and the held record note armed probes and hold the session's end back
 * while a request is out.
 */
#include "dap/workers.hpp"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include "dap/debug_epoch_steps.hpp"
#include "dap/handlers_control.hpp"
#include "model/breakpoints.hpp"
#include "runtime_client/attach.hpp"
#include "runtime_client/launch.hpp"
#include "runtime_client/observer.hpp"
#include "runtime_client/runtime_client.hpp"

namespace brambleknot::dap {

using namespace model;
namespace {

// The error's one-line text follows the prefix, as in "runtime observation failed: " followed by
// that line.
std::string prefixed(std::string_view prefix, const Error& error) { return std::string(prefix) + error.one_line(); }

// Exceptions never cross a thread: whatever a worker's body throws becomes its error text.
template <class Body>
auto guarded(std::string_view prefix, Body body)
    -> std::expected<typename std::remove_cvref_t<decltype(body())>::value_type, std::string> {
    // The body returns an expected with an Error; the value type is taken from it, so a body
    // returning Result<LaunchedRuntime> gives expected<LaunchedRuntime, std::string>.
    try {
        auto result = body();
        if (!result) return std::unexpected(prefixed(prefix, result.error()));
        return std::move(*result);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(prefix) + "internal error: " + e.what());
    } catch (...) {
        return std::unexpected(std::string(prefix) + "internal error: unknown exception");
    }
}

// Must be called inside a catch handler: the bare `throw;` rethrows the exception being handled so
// its text can be read, and with none active the program terminates.
std::string internal_error(std::string_view prefix) {
    try {
        throw;
    } catch (const std::exception& e) {
        return std::string(prefix) + "internal error: " + e.what();
    } catch (...) {
        return std::string(prefix) + "internal error: unknown exception";
    }
}

// Notes the probes a request arms before it is sent, and holds the session's end back until
// it has been answered: the end clears them. None once the session is over.
class ArmingProbes {
public:
    // Probes are noted as armed only with a record, an Opening that is not too late, and at least
    // one verified breakpoint line; with no lines there is nothing to arm.
    ArmingProbes(HeldEpochs* held, const AdapterState& state) : opening_(held) {
        if (held != nullptr && !opening_.too_late() && !state.verified_breakpoint_lines.empty()) {
            held->note_probes_armed();
        }
    }

    // The session is over: the update would arm probes that nobody clears.
    bool too_late() const { return opening_.too_late(); }

private:
    HeldEpochs::Opening opening_;
};

// The branches are tried in this order, so attach wins over any backend. Only a local launch hands
// its session back to the loop; attach and live launches give none.
Result<LaunchedRuntime> launch(AdapterState state, std::stop_token stop, HeldEpochs* held) {
    // A live launch arms the probes of its breakpoints on a coordinator that outlives it.
    const ArmingProbes arming(!state.attach && state.runtime_backend == RuntimeBackend::LiveServices ? held : nullptr,
                              state);
    if (state.attach) {
        Result<RuntimeLaunchRecord> record = runtime_client::attach_services_runtime(state);
        if (!record) return fail(std::move(record.error()));
        state.apply_attach_record(std::move(*record));
        // What the process did before the session took it on is not the session's: its hits
        // are no hits of this session. Best effort; without it, an old hit costs one look.
        Result<std::optional<std::uint64_t>> newest = runtime_client::newest_hit_epoch(state);
        // A failed or empty lookup gives 0, the lowest floor.
        return LaunchedRuntime{std::move(state), std::nullopt, newest ? newest->value_or(0) : 0};
    }
    if (state.runtime_backend == RuntimeBackend::LocalServices) {
        Result<runtime_client::LocalServicesLaunch> launched =
            runtime_client::run_local_services_runtime(state, {}, std::move(stop));
        if (!launched) return fail(std::move(launched.error()));
        state.apply_runtime_record(std::move(launched->record));
        return LaunchedRuntime{std::move(state), std::move(launched->session), 0};
    }
    Result<RuntimeLaunchRecord> record = runtime_client::run_live_services_runtime(state, std::move(stop));
    if (!record) return fail(std::move(record.error()));
    state.apply_runtime_record(std::move(*record));
    return LaunchedRuntime{std::move(state), std::nullopt, 0};
}

// Follows the branch order of launch, so every prefix names the path that actually ran.
std::string_view launch_prefix(const AdapterState& state) {
    if (state.attach) return "services runtime attach failed: ";
    return state.runtime_backend == RuntimeBackend::LocalServices ? "local services runtime launch failed: "
                                                                  : "live services runtime launch failed: ";
}

// -- the releases of what a session holds on a coordinator that outlives the adapter, which the
// end of the adapter waits for

struct SessionReleases {
    // Guards `running`, and is the lock that the wait on `ended` takes.
    std::mutex mutex;
    // Notified on each count-out; the waiter checks for zero under the mutex.
    std::condition_variable ended;
    // Number of counted releases still running.
    int running = 0;
};

// Never destroyed: a release the end of the adapter stopped waiting for may still count itself
// out while the process ends.
SessionReleases& session_releases() {
    // Allocated on first use (a thread-safe static initialisation) and never deleted.
    static SessionReleases* const instance = new SessionReleases;
    return *instance;
}

// Counts one release for as long as it runs, when it goes to a coordinator that outlives the
// adapter (a local one is stopped at the end anyway).
class ReleaseScope {
public:
    // Only releases to a coordinator that outlives the adapter are counted; the rest leave the
    // tally alone.
    explicit ReleaseScope(const AdapterState& state) : counted_(process_outlives_adapter(state)) {
        if (!counted_) return;
        std::lock_guard hold(session_releases().mutex);
        ++session_releases().running;
    }
    // Decrements and notifies under the lock, so a waiter cannot miss the step to zero.
    ~ReleaseScope() {
        if (!counted_) return;
        std::lock_guard hold(session_releases().mutex);
        --session_releases().running;
        session_releases().ended.notify_all();
    }
    ReleaseScope(const ReleaseScope&) = delete;
    ReleaseScope& operator=(const ReleaseScope&) = delete;

private:
    // Fixed at construction, so the destructor undoes exactly what the constructor did.
    bool counted_;
};

// Resumes an epoch of the record on the calling thread: it leaves the record when the
// coordinator took the resume, and stays there, idle, when it refused; the error text of a
// refusal, if any.
std::optional<std::string> release_epoch(const AdapterState& state, std::uint64_t epoch, HeldEpochs* held) {
    // With a record, the release goes through it; without one, the epoch is only resumed on the
    // coordinator. No text means the coordinator took it.
    try {
        const Status resumed = held != nullptr ? runtime_client::release_held_epoch(state, *held, epoch)
                                               : runtime_client::resume_held_epoch(state, epoch);
        if (!resumed) return prefixed("coordinator debug epoch resume failed: ", resumed.error());
        return std::nullopt;
    } catch (...) {
        // An exception leaves the epoch idle in the record, the same as a refusal, so a later
        // continue or the end can still resume it.
        if (held != nullptr) held->assign(epoch, HeldEpochs::Role::Idle);
        return internal_error("coordinator debug epoch resume failed: ");
    }
}

// Posts the worker's one event; a refused event is dropped with everything it holds.
template <class Event>
void post(const EventSender& sender, Event event) {
    (void)sender.send(AdapterEvent(std::move(event)));
}

// -- restarts

// The coordinator's verdict on a task restart, as the refusal it makes when it is not usable.
std::optional<std::string> restart_refusal(const runtime_client::TaskRestartResponse& answer,
                                           const TaskInstanceId& task) {
    // The reasons are appended in a fixed order; a refusal that needs a whole-process restart
    // while the task is active reads "...: message; whole virtual-process restart required;
    // selected task is still active".
    if (!answer.accepted) {
        std::string text = "coordinator refused task restart for `" + task.as_str() + "`: " + answer.message;
        if (answer.requires_whole_process_restart) text += "; whole virtual-process restart required";
        if (answer.active_task) text += "; selected task is still active";
        if (answer.completed_event_observed) text += "; only terminal task-event metadata is available";
        return text;
    }
    // An accepted restart is still reported as failed without a clean boundary or a new instance
    // ID.
    if (!answer.clean_boundary_available) {
        return "coordinator accepted task restart for `" + task.as_str() + "` without a clean checkpoint boundary";
    }
    if (!answer.restarted_task_instance) return "coordinator accepted task restart without its stable task-instance ID";
    return std::nullopt;
}

// Probes are noted as armed only when the coordinator outlives the adapter. On success the new
// record is passed on whole, for the loop to apply.
void relaunch_coordinator_main(RestartFinished& finished, const AdapterState& state, std::stop_token stop,
                               HeldEpochs* held) {
    const ArmingProbes arming(process_outlives_adapter(state) ? held : nullptr, state);
    Result<RuntimeLaunchRecord> record = runtime_client::relaunch_services_main_runtime(state, std::move(stop));
    if (!record) {
        finished.error = "coordinator main restart failed: " + record.error().one_line();
        return;
    }
    finished.relaunched = std::move(*record);
}

void restart_thread_task(RestartFinished& finished, const AdapterState& state, std::int64_t thread_id,
                         std::stop_token stop) {
    const auto failed = [&](const std::string& chain) { finished.error = "coordinator task restart failed: " + chain; };
    // A thread ID the state does not have falls back to thread 1; with no thread 1 either, the
    // restart fails before anything is sent.
    const auto chosen = state.threads.find(thread_id);
    const auto source = chosen != state.threads.end() ? chosen : state.threads.find(1);
    if (source == state.threads.end()) return failed("selected debug thread does not map to a virtual task");
    const TaskInstanceId task = source->second.task_instance_id;

    Result<runtime_client::TaskRestartResponse> answer = runtime_client::restart_task(state, task, std::move(stop));
    if (!answer) return failed(answer.error().one_line());
    if (std::optional<std::string> refusal = restart_refusal(*answer, task)) return failed(*refusal);
    // Set before the attempt check, with empty probes, so a restart without an attempt ID still
    // moves the thread to the new instance.
    finished.restarted = TaskRestarted{task, *answer->restarted_task_instance, answer->restarted_attempt_id, {}};
    if (finished.thread_existed && !answer->restarted_attempt_id) {
        // The thread takes the new task instance although the restart is reported as failed.
        return failed("coordinator accepted task restart without a new attempt ID");
    }
    // Probes are loaded from the bundle only once every check has passed.
    finished.restarted->probes = load_bundle_debug_probes(state.project_root, state.source_path);
}

}  // namespace

RuntimeLaunched launch_worker_result(AdapterState state, std::uint64_t generation, std::stop_token stop,
                                     HeldEpochs* held) {
    // Taken before the state is moved into launch, since it reads the state.
    const std::string_view prefix = launch_prefix(state);
    return RuntimeLaunched{guarded(prefix, [&] { return launch(std::move(state), std::move(stop), held); }),
                           generation};
}

// The origin is filled on every path, success or failure, so a late or failed result can release
// its frozen epoch against the state it came from.
RuntimeObserved observer_result(AdapterState state, std::uint64_t baseline_epoch, const std::atomic<bool>& cancelled,
                                std::uint64_t generation, HeldEpochs* held) {
    constexpr std::string_view prefix = "runtime observation failed: ";
    // The placeholder failure is replaced on every path below.
    RuntimeObserved observed{std::unexpected(WorkerFailure{}), generation, {}};
    try {
        runtime_client::ObserverResult outcome =
            runtime_client::wait_for_services_runtime_outcome(state, baseline_epoch, cancelled, held);
        if (outcome) {
            observed.result = std::move(*outcome);
        } else {
            observed.result =
                std::unexpected(WorkerFailure{prefixed(prefix, outcome.error()), outcome.error().frozen_epoch});
        }
    } catch (...) {
        observed.result = std::unexpected(WorkerFailure{internal_error(prefix), std::nullopt});
    }
    observed.origin = std::move(state);
    return observed;
}

PauseFinished pause_worker_result(AdapterState state, std::int64_t thread_id, std::uint64_t generation,
                                  HeldEpochs* held) {
    // The steps run in order and stop at the first failure; only the coordinator record step can
    // report a frozen epoch. On success the state is the result and the origin stays empty.
    PauseFinished paused{std::unexpected(WorkerFailure{}), generation, {}};
    try {
        Result<std::int64_t> line = pause_line(state, thread_id);
        if (!line) {
            paused.result = std::unexpected(WorkerFailure{line.error().one_line(), std::nullopt});
        } else if (std::optional<FreezeFailure> failure = freeze_all_at_line(state, thread_id, *line, false, 0)) {
            paused.result = std::unexpected(WorkerFailure{failure->message(), std::nullopt});
        } else if (auto recorded = record_coordinator_debug_epoch(state, thread_id, "pause", held); !recorded) {
            const runtime_client::EpochFailure& refused = recorded.error();
            paused.result = std::unexpected(
                WorkerFailure{prefixed("coordinator debug epoch failed: ", refused), refused.frozen_epoch});
        } else {
            paused.result = std::move(state);
            return paused;
        }
    } catch (...) {
        paused.result =
            std::unexpected(WorkerFailure{internal_error("coordinator debug epoch failed: "), std::nullopt});
    }
    // Reached only on failure, when the state has not been moved.
    paused.origin = std::move(state);
    return paused;
}

ResumeFinished resume_worker_result(AdapterState state, std::uint64_t generation,
                                    const std::vector<std::uint64_t>& others, HeldEpochs* held) {
    constexpr std::string_view prefix = "coordinator debug epoch resume failed: ";
    // Read before the state can be moved into the result, so a failure still names its epoch.
    const std::optional<std::uint64_t> epoch = state.active_epoch;
    ResumeFinished finished{std::unexpected(WorkerFailure{}), generation, {}};
    try {
        if (Status resumed = resume_coordinator_epoch(state); !resumed) {
            finished.result = std::unexpected(WorkerFailure{prefixed(prefix, resumed.error()), epoch});
        } else {
            finished.result = std::move(state);
        }
    } catch (...) {
        finished.result = std::unexpected(WorkerFailure{internal_error(prefix), epoch});
    }
    // The shown epoch leaves the record when resumed, and stays idle in it when refused.
    if (held != nullptr && epoch) {
        if (finished.result) {
            held->released(*epoch);
        } else {
            held->assign(*epoch, HeldEpochs::Role::Idle);
        }
    }
    // The state is moved only on success, so on failure the original is still whole and the other
    // epochs are released against it.
    const AdapterState& where = finished.result ? *finished.result : state;
    // A refused epoch adds its text and the loop goes on; the others are still tried.
    for (const std::uint64_t other : others) {
        if (std::optional<std::string> refused = release_epoch(where, other, held)) {
            finished.release_failures.push_back(std::move(*refused));
        }
    }
    return finished;
}

BreakpointsSynced breakpoint_update_result(const AdapterState& state, std::uint64_t generation, HeldEpochs* held,
                                           std::uint64_t ticket) {
    // The ProbeTurn, built from the ticket issued on the loop, spans the whole update. When the
    // session is already over, nothing is sent and success is reported.
    std::expected<bool, std::string> sent = guarded("coordinator breakpoint update failed: ", [&]() -> Result<bool> {
        const HeldEpochs::ProbeTurn turn(held, ticket);
        const ArmingProbes arming(held, state);
        if (arming.too_late()) return true;
        if (Status done = runtime_client::set_services_debug_breakpoints(state); !done) return fail(done.error());
        // An update that sent an empty set of lines leaves no probes armed.
        if (held != nullptr && state.verified_breakpoint_lines.empty()) held->note_probes_cleared();
        return true;
    });
    return BreakpointsSynced{sent ? std::nullopt : std::optional<std::string>(std::move(sent.error())), generation};
}

RestartFinished restart_worker_result(AdapterState state, Json request, std::int64_t thread_id, bool relaunch_main,
                                      std::uint64_t generation, std::stop_token stop, HeldEpochs* held) {
    RestartFinished finished;
    finished.request = std::move(request);
    finished.thread_id = thread_id;
    // Recorded before the work, so the loop can tell a missing thread (thread 1 restarted instead)
    // from one that existed.
    finished.thread_existed = state.threads.contains(thread_id);
    finished.generation = generation;
    const std::string_view prefix =
        relaunch_main ? "coordinator main restart failed: " : "coordinator task restart failed: ";
    try {
        if (relaunch_main) {
            relaunch_coordinator_main(finished, state, std::move(stop), held);
        } else {
            restart_thread_task(finished, state, thread_id, std::move(stop));
        }
    } catch (...) {
        // An exception clears any partial outcome, so the loop sees only the error.
        finished.relaunched.reset();
        finished.restarted.reset();
        finished.error = internal_error(prefix);
    }
    return finished;
}

EpochReleased epoch_release_result(const AdapterState& state, std::uint64_t epoch, std::uint64_t generation,
                                   HeldEpochs* held) {
    return EpochReleased{release_epoch(state, epoch, held), generation};
}

Status start_launch_worker(AdapterState state, EventSender sender, std::uint64_t generation, std::stop_token stop,
                           HeldRecord held) {
    // The captures are moved into the mutable lambda; the thread works only on its own copies.
    return spawn_detached([state = std::move(state), sender = std::move(sender), generation, stop = std::move(stop),
                           held = std::move(held)]() mutable {
        post(sender, launch_worker_result(std::move(state), generation, std::move(stop), held.get()));
    });
}

Status start_runtime_observer(AdapterState state, EventSender sender, std::uint64_t generation,
                              ObservationToken token, std::uint64_t baseline_epoch, HeldRecord held) {
    return spawn_detached([state = std::move(state), sender = std::move(sender), generation, token = std::move(token),
                           baseline_epoch, held = std::move(held)]() mutable {
        RuntimeObserved observed =
            observer_result(std::move(state), baseline_epoch, *token.cancelled, generation, held.get());
        // Holds the first unscanned epoch and the shown hit's epoch, for the scan of earlier hits.
        std::optional<std::pair<std::uint64_t, std::uint64_t>> unscanned;
        if (observed.result) {
            if (const auto* hit = std::get_if<runtime_client::BreakpointHit>(&*observed.result);
                hit != nullptr && hit->unscanned_from && hit->record.debug_epoch) {
                unscanned.emplace(*hit->unscanned_from, *hit->record.debug_epoch);
            }
        }
        // The earlier hits are looked at once the hit is on its way to the editor.
        std::optional<AdapterState> origin;
        // Copied before the post, which moves the whole result away, and only when a scan will
        // follow.
        if (unscanned) origin = observed.origin;
        post(sender, std::move(observed));
        if (unscanned) {
            try {
                runtime_client::resume_earlier_hits(*origin, held.get(), unscanned->first, unscanned->second, false);
            } catch (...) {
                // Best effort, as the scan is.
            }
        }
    });
}

Status start_pause_worker(AdapterState state, EventSender sender, std::int64_t thread_id, std::uint64_t generation,
                          HeldRecord held) {
    return spawn_detached([state = std::move(state), sender = std::move(sender), thread_id, generation,
                           held = std::move(held)]() mutable {
        post(sender, pause_worker_result(std::move(state), thread_id, generation, held.get()));
    });
}

Status start_resume_worker(AdapterState state, EventSender sender, std::uint64_t generation,
                           std::vector<std::uint64_t> others, HeldRecord held) {
    // Counted from before the thread starts, so the end of the adapter cannot miss it.
    auto counted = std::make_shared<ReleaseScope>(state);
    return spawn_detached([state = std::move(state), sender = std::move(sender), generation,
                           others = std::move(others), held = std::move(held), counted = std::move(counted)]() mutable {
        post(sender, resume_worker_result(std::move(state), generation, others, held.get()));
        // The count drops only after the result has been posted.
        counted.reset();
    });
}

Status start_breakpoint_update_worker(AdapterState state, EventSender sender, std::uint64_t generation,
                                      HeldRecord held) {
    // Issued here, on the loop, so the updates go out in the order the editor asked for them.
    const std::uint64_t ticket = held ? held->issue_probe_update() : 0;
    return spawn_detached([state = std::move(state), sender = std::move(sender), generation, held = std::move(held),
                           ticket]() mutable {
        post(sender, breakpoint_update_result(state, generation, held.get(), ticket));
    });
}

Status start_restart_worker(AdapterState state, EventSender sender, Json request, std::int64_t thread_id,
                            bool relaunch_main, std::uint64_t generation, std::stop_token stop, HeldRecord held) {
    return spawn_detached([state = std::move(state), sender = std::move(sender), request = std::move(request),
                           thread_id, relaunch_main, generation, stop = std::move(stop),
                           held = std::move(held)]() mutable {
        post(sender, restart_worker_result(std::move(state), std::move(request), thread_id, relaunch_main, generation,
                                           std::move(stop), held.get()));
    });
}

Status start_epoch_release(AdapterState state, EventSender sender, std::uint64_t epoch, std::uint64_t generation,
                           HeldRecord held) {
    // Counted from before the thread starts, so the end of the adapter cannot miss it.
    auto counted = std::make_shared<ReleaseScope>(state);
    return spawn_detached([state = std::move(state), sender = std::move(sender), epoch, generation,
                           held = std::move(held), counted = std::move(counted)]() mutable {
        post(sender, epoch_release_result(state, epoch, generation, held.get()));
        counted.reset();
    });
}

// A simulated backend never outlives; attach or a live launch does; a local launch does not.
// Attach with a local services backend counts as outliving.
bool process_outlives_adapter(const AdapterState& state) {
    return state.runtime_backend != RuntimeBackend::Simulated &&
           (state.attach || state.runtime_backend == RuntimeBackend::LiveServices);
}

Status release_session(const AdapterState& state, HeldRecord held, std::chrono::milliseconds bound) {
    // The record is closed for every backend before the check below.
    held->close();
    if (!process_outlives_adapter(state)) return {};
    // Fixed before the thread starts, so the bound counts from this call.
    const auto deadline = HeldEpochs::Clock::now() + bound;
    auto counted = std::make_shared<ReleaseScope>(state);
    return spawn_detached([state, held = std::move(held), deadline, counted = std::move(counted)]() mutable {
        try {
            runtime_client::release_session_hold(state, *held, deadline);
        } catch (...) {
            // Best effort: what could not be let go stays with the coordinator.
        }
        counted.reset();
    });
}

Status spawn_runtime_observer(const EventSender& sender, const AdapterState& state, std::uint64_t generation,
                              std::optional<ObservationToken>& slot, HeldRecord held) {
    // Any earlier observation is cancelled first; for a simulated backend the slot then stays
    // empty and no thread starts.
    cancel_observation(slot);
    if (state.runtime_backend == RuntimeBackend::Simulated) return {};
    ObservationToken token;
    // The slot keeps a copy of the token, through which the loop can cancel the thread it starts.
    slot = token;
    const std::uint64_t baseline = observer_baseline(state, held.get());
    return start_runtime_observer(state, sender, generation, std::move(token), baseline, std::move(held));
}

// Without a record, the active epoch or else the debug epoch; with one, the larger of floor and
// highest hit, so floor 7 and highest hit 4 give 7.
std::uint64_t observer_baseline(const AdapterState& state, const HeldEpochs* held) {
    if (held == nullptr) return state.active_epoch.value_or(state.debug_epoch);
    return std::max(held->floor(), held->highest_hit());
}

void wait_for_session_releases(std::chrono::milliseconds bound) {
    SessionReleases& releases = session_releases();
    std::unique_lock hold(releases.mutex);
    // Returns once the count is zero or the bound passes, whichever comes first; releases still
    // running at the timeout are not reported.
    releases.ended.wait_for(hold, bound, [&] { return releases.running == 0; });
}

}  // namespace brambleknot::dap
