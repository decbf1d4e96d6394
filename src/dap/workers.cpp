#include "dap/workers.hpp"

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

std::string prefixed(std::string_view prefix, const Error& error) { return std::string(prefix) + error.one_line(); }

// Exceptions never cross a thread: whatever a worker's body throws becomes its error text.
template <class Body>
auto guarded(std::string_view prefix, Body body)
    -> std::expected<typename std::remove_cvref_t<decltype(body())>::value_type, std::string> {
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

std::string internal_error(std::string_view prefix) {
    try {
        throw;
    } catch (const std::exception& e) {
        return std::string(prefix) + "internal error: " + e.what();
    } catch (...) {
        return std::string(prefix) + "internal error: unknown exception";
    }
}

Result<LaunchedRuntime> launch(AdapterState state, std::stop_token stop) {
    if (state.attach) {
        Result<RuntimeLaunchRecord> record = runtime_client::attach_services_runtime(state);
        if (!record) return fail(std::move(record.error()));
        state.apply_attach_record(std::move(*record));
        return LaunchedRuntime{std::move(state), std::nullopt};
    }
    if (state.runtime_backend == RuntimeBackend::LocalServices) {
        Result<runtime_client::LocalServicesLaunch> launched =
            runtime_client::run_local_services_runtime(state, {}, std::move(stop));
        if (!launched) return fail(std::move(launched.error()));
        state.apply_runtime_record(std::move(launched->record));
        return LaunchedRuntime{std::move(state), std::move(launched->session)};
    }
    Result<RuntimeLaunchRecord> record = runtime_client::run_live_services_runtime(state, std::move(stop));
    if (!record) return fail(std::move(record.error()));
    state.apply_runtime_record(std::move(*record));
    return LaunchedRuntime{std::move(state), std::nullopt};
}

std::string_view launch_prefix(const AdapterState& state) {
    if (state.attach) return "services runtime attach failed: ";
    return state.runtime_backend == RuntimeBackend::LocalServices ? "local services runtime launch failed: "
                                                                  : "live services runtime launch failed: ";
}

// -- the resumes of stray epochs on live coordinators, which the end of the adapter waits for

struct LiveReleases {
    std::mutex mutex;
    std::condition_variable ended;
    int running = 0;
};

LiveReleases& live_releases() {
    static LiveReleases releases;
    return releases;
}

// Counts one resume for as long as it runs, when it goes to a live coordinator (a local one
// is stopped at the end anyway).
class LiveReleaseScope {
public:
    explicit LiveReleaseScope(const AdapterState& state)
        : live_(state.runtime_backend == RuntimeBackend::LiveServices) {
        if (!live_) return;
        std::lock_guard hold(live_releases().mutex);
        ++live_releases().running;
    }
    ~LiveReleaseScope() {
        if (!live_) return;
        std::lock_guard hold(live_releases().mutex);
        --live_releases().running;
        live_releases().ended.notify_all();
    }
    LiveReleaseScope(const LiveReleaseScope&) = delete;
    LiveReleaseScope& operator=(const LiveReleaseScope&) = delete;

private:
    bool live_;
};

// Resumes an epoch on the calling thread; the error text of a refusal, if any. The caller counts
// it (LiveReleaseScope) for the end of the adapter to wait on.
std::optional<std::string> release_epoch(const AdapterState& state, std::uint64_t epoch) {
    try {
        Result<runtime_client::DebugEpochResponse> resumed = runtime_client::resume_debug_epoch(state, epoch);
        if (resumed || runtime_client::is_inactive_epoch_error(resumed.error(), epoch, state)) return std::nullopt;
        return prefixed("coordinator debug epoch resume failed: ", resumed.error());
    } catch (...) {
        return internal_error("coordinator debug epoch resume failed: ");
    }
}

// Posts the worker's one event; a refused event is dropped with everything it holds.
template <class Event>
void post(const EventSender& sender, Event event) {
    (void)sender.send(AdapterEvent(std::move(event)));
}

// The epoch a refused observer or pause result holds frozen, and where it lives.
std::optional<std::pair<const AdapterState*, std::uint64_t>> frozen_in(const AdapterEvent& event) {
    if (const auto* observed = std::get_if<RuntimeObserved>(&event)) {
        if (!observed->result) {
            if (observed->result.error().epoch) return std::pair{&observed->origin, *observed->result.error().epoch};
        } else if (const auto* hit = std::get_if<runtime_client::BreakpointHit>(&*observed->result);
                   hit != nullptr && hit->record.debug_epoch) {
            return std::pair{&observed->origin, *hit->record.debug_epoch};
        }
    } else if (const auto* paused = std::get_if<PauseFinished>(&event)) {
        if (paused->result && paused->result->active_epoch) {
            return std::pair{&*paused->result, *paused->result->active_epoch};
        }
        if (!paused->result && paused->result.error().epoch) {
            return std::pair{&paused->origin, *paused->result.error().epoch};
        }
    }
    return std::nullopt;
}

// Posts an event that may hold an epoch frozen; when the loop has ended, resumes that epoch here.
void post_holding_epoch(const EventSender& sender, AdapterEvent event) {
    const std::optional<AdapterEvent> refused = sender.send_or_return(std::move(event));
    if (!refused) return;
    if (auto frozen = frozen_in(*refused)) {
        const LiveReleaseScope counted(*frozen->first);
        (void)release_epoch(*frozen->first, frozen->second);
    }
}

// -- restarts

// The coordinator's verdict on a task restart, as the refusal it makes when it is not usable.
std::optional<std::string> restart_refusal(const runtime_client::TaskRestartResponse& answer,
                                           const TaskInstanceId& task) {
    if (!answer.accepted) {
        std::string text = "coordinator refused task restart for `" + task.as_str() + "`: " + answer.message;
        if (answer.requires_whole_process_restart) text += "; whole virtual-process restart required";
        if (answer.active_task) text += "; selected task is still active";
        if (answer.completed_event_observed) text += "; only terminal task-event metadata is available";
        return text;
    }
    if (!answer.clean_boundary_available) {
        return "coordinator accepted task restart for `" + task.as_str() + "` without a clean checkpoint boundary";
    }
    if (!answer.restarted_task_instance) return "coordinator accepted task restart without its stable task-instance ID";
    return std::nullopt;
}

void relaunch_coordinator_main(RestartFinished& finished, AdapterState state, std::stop_token stop) {
    Result<RuntimeLaunchRecord> record = runtime_client::relaunch_services_main_runtime(state, std::move(stop));
    if (!record) {
        finished.error = "coordinator main restart failed: " + record.error().one_line();
        return;
    }
    state.apply_runtime_record(std::move(*record));
    state.debug_epoch = 0;
    state.active_epoch.reset();
    state.stopped_task.reset();
    state.hit_probe_symbol.reset();
    finished.state = std::move(state);
    finished.console = "Rebuilt the current bundle and restarted the failed coordinator main from its entry boundary\n";
}

void restart_thread_task(RestartFinished& finished, AdapterState state, std::int64_t thread_id, std::stop_token stop) {
    const auto failed = [&](const std::string& chain) { finished.error = "coordinator task restart failed: " + chain; };
    const auto chosen = state.threads.find(thread_id);
    const auto source = chosen != state.threads.end() ? chosen : state.threads.find(1);
    if (source == state.threads.end()) return failed("selected debug thread does not map to a virtual task");
    const TaskInstanceId task = source->second.task_instance_id;

    Result<runtime_client::TaskRestartResponse> answer = runtime_client::restart_task(state, task, std::move(stop));
    if (!answer) return failed(answer.error().one_line());
    if (std::optional<std::string> refusal = restart_refusal(*answer, task)) return failed(*refusal);
    if (chosen != state.threads.end()) {
        chosen->second.task_instance_id = *answer->restarted_task_instance;
        if (!answer->restarted_attempt_id) {
            // The thread keeps the new task instance although the restart is reported as failed.
            failed("coordinator accepted task restart without a new attempt ID");
            finished.state = std::move(state);
            return;
        }
        chosen->second.task_attempt_id = *answer->restarted_attempt_id;
    }
    state.debug_probes = load_bundle_debug_probes(state.project_root, state.source_path);
    const std::string message = "Coordinator restarted logical task `" + answer->restarted_task_instance->as_str() +
                                "` as attempt `" + answer->restarted_attempt_id.value_or("unknown") +
                                "` from the rebuilt bundle and a clean runtime checkpoint boundary";
    if (chosen != state.threads.end()) {
        chosen->second.state = DebugRuntimeState::running();
        chosen->second.event_lines.push_back(message);
    }
    state.failed = false;
    state.status = message;
    finished.state = std::move(state);
    finished.console = message + "\n";
}

}  // namespace

RuntimeLaunched launch_worker_result(AdapterState state, std::uint64_t generation, std::stop_token stop) {
    const std::string_view prefix = launch_prefix(state);
    return RuntimeLaunched{guarded(prefix, [&] { return launch(std::move(state), std::move(stop)); }), generation};
}

RuntimeObserved observer_result(AdapterState state, std::uint64_t baseline_epoch, const std::atomic<bool>& cancelled,
                                std::uint64_t generation) {
    constexpr std::string_view prefix = "runtime observation failed: ";
    RuntimeObserved observed{std::unexpected(WorkerFailure{}), generation, {}};
    try {
        runtime_client::ObserverResult outcome =
            runtime_client::wait_for_services_runtime_outcome(state, baseline_epoch, cancelled);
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

PauseFinished pause_worker_result(AdapterState state, std::int64_t thread_id, std::uint64_t generation) {
    PauseFinished paused{std::unexpected(WorkerFailure{}), generation, {}};
    try {
        Result<std::int64_t> line = pause_line(state, thread_id);
        if (!line) {
            paused.result = std::unexpected(WorkerFailure{line.error().one_line(), std::nullopt});
        } else if (std::optional<FreezeFailure> failure = freeze_all_at_line(state, thread_id, *line, false, 0)) {
            paused.result = std::unexpected(WorkerFailure{failure->message(), std::nullopt});
        } else if (auto recorded = record_coordinator_debug_epoch(state, thread_id, "pause"); !recorded) {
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
    paused.origin = std::move(state);
    return paused;
}

ResumeFinished resume_worker_result(AdapterState state, std::uint64_t generation) {
    constexpr std::string_view prefix = "coordinator debug epoch resume failed: ";
    const std::optional<std::uint64_t> epoch = state.active_epoch;
    try {
        if (Status resumed = resume_coordinator_epoch(state); !resumed) {
            return ResumeFinished{std::unexpected(WorkerFailure{prefixed(prefix, resumed.error()), epoch}), generation};
        }
        return ResumeFinished{std::move(state), generation};
    } catch (...) {
        return ResumeFinished{std::unexpected(WorkerFailure{internal_error(prefix), epoch}), generation};
    }
}

BreakpointsSynced breakpoint_update_result(const AdapterState& state, std::uint64_t generation) {
    std::expected<bool, std::string> sent = guarded("coordinator breakpoint update failed: ", [&]() -> Result<bool> {
        if (Status done = runtime_client::set_services_debug_breakpoints(state); !done) return fail(done.error());
        return true;
    });
    return BreakpointsSynced{sent ? std::nullopt : std::optional<std::string>(std::move(sent.error())), generation};
}

RestartFinished restart_worker_result(AdapterState state, Json request, std::int64_t thread_id, bool relaunch_main,
                                      bool was_observed, std::uint64_t generation, std::stop_token stop) {
    RestartFinished finished;
    finished.request = std::move(request);
    finished.was_observed = was_observed;
    finished.generation = generation;
    const std::string_view prefix =
        relaunch_main ? "coordinator main restart failed: " : "coordinator task restart failed: ";
    try {
        if (relaunch_main) {
            relaunch_coordinator_main(finished, std::move(state), std::move(stop));
        } else {
            restart_thread_task(finished, std::move(state), thread_id, std::move(stop));
        }
    } catch (...) {
        finished.state.reset();
        finished.error = internal_error(prefix);
    }
    return finished;
}

EpochReleased epoch_release_result(const AdapterState& state, std::uint64_t epoch, std::uint64_t generation) {
    return EpochReleased{release_epoch(state, epoch), generation};
}

Status start_launch_worker(AdapterState state, EventSender sender, std::uint64_t generation, std::stop_token stop) {
    return spawn_detached([state = std::move(state), sender = std::move(sender), generation,
                           stop = std::move(stop)]() mutable {
        post(sender, launch_worker_result(std::move(state), generation, std::move(stop)));
    });
}

Status start_runtime_observer(AdapterState state, EventSender sender, std::uint64_t generation,
                              ObservationToken token, std::uint64_t baseline_epoch) {
    return spawn_detached([state = std::move(state), sender = std::move(sender), generation, token = std::move(token),
                           baseline_epoch]() mutable {
        post_holding_epoch(sender, observer_result(std::move(state), baseline_epoch, *token.cancelled, generation));
    });
}

Status start_pause_worker(AdapterState state, EventSender sender, std::int64_t thread_id, std::uint64_t generation) {
    return spawn_detached([state = std::move(state), sender = std::move(sender), thread_id, generation]() mutable {
        post_holding_epoch(sender, pause_worker_result(std::move(state), thread_id, generation));
    });
}

Status start_resume_worker(AdapterState state, EventSender sender, std::uint64_t generation) {
    return spawn_detached([state = std::move(state), sender = std::move(sender), generation]() mutable {
        post(sender, resume_worker_result(std::move(state), generation));
    });
}

Status start_breakpoint_update_worker(AdapterState state, EventSender sender, std::uint64_t generation) {
    return spawn_detached([state = std::move(state), sender = std::move(sender), generation]() mutable {
        post(sender, breakpoint_update_result(state, generation));
    });
}

Status start_restart_worker(AdapterState state, EventSender sender, Json request, std::int64_t thread_id,
                            bool relaunch_main, bool was_observed, std::uint64_t generation, std::stop_token stop) {
    return spawn_detached([state = std::move(state), sender = std::move(sender), request = std::move(request),
                           thread_id, relaunch_main, was_observed, generation, stop = std::move(stop)]() mutable {
        post(sender, restart_worker_result(std::move(state), std::move(request), thread_id, relaunch_main,
                                           was_observed, generation, std::move(stop)));
    });
}

Status start_epoch_release(AdapterState state, EventSender sender, std::uint64_t epoch, std::uint64_t generation) {
    // Counted from before the thread starts, so the end of the adapter cannot miss it.
    auto counted = std::make_shared<LiveReleaseScope>(state);
    return spawn_detached([state = std::move(state), sender = std::move(sender), epoch, generation,
                           counted = std::move(counted)]() mutable {
        post(sender, epoch_release_result(state, epoch, generation));
        counted.reset();
    });
}

Status release_live_session(const AdapterState& state, const std::vector<std::uint64_t>& unshown,
                            const EventSender& sender, std::uint64_t generation) {
    if (state.runtime_backend != RuntimeBackend::LiveServices) return {};
    std::vector<std::uint64_t> epochs = unshown;
    if (state.active_epoch) epochs.push_back(*state.active_epoch);
    for (const std::uint64_t epoch : epochs) {
        if (Status started = start_epoch_release(state, sender, epoch, generation); !started) return started;
    }
    return {};
}

Status spawn_runtime_observer(const EventSender& sender, const AdapterState& state, std::uint64_t generation,
                              std::optional<ObservationToken>& slot) {
    cancel_observation(slot);
    if (state.runtime_backend == RuntimeBackend::Simulated) return {};
    ObservationToken token;
    slot = token;
    const std::uint64_t baseline = state.active_epoch.value_or(state.debug_epoch);
    return start_runtime_observer(state, sender, generation, std::move(token), baseline);
}

void wait_for_live_epoch_releases(std::chrono::milliseconds bound) {
    LiveReleases& releases = live_releases();
    std::unique_lock hold(releases.mutex);
    releases.ended.wait_for(hold, bound, [&] { return releases.running == 0; });
}

}  // namespace brambleknot::dap
