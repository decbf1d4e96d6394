#include "dap/workers.hpp"

#include <exception>
#include <string>
#include <type_traits>
#include <utility>

#include "dap/debug_epoch_steps.hpp"
#include "dap/handlers_control.hpp"
#include "model/breakpoints.hpp"
#include "runtime_client/attach.hpp"
#include "runtime_client/launch.hpp"
#include "runtime_client/observer.hpp"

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

Result<LaunchedRuntime> launch(AdapterState state) {
    if (state.attach) {
        Result<RuntimeLaunchRecord> record = runtime_client::attach_services_runtime(state);
        if (!record) return fail(std::move(record.error()));
        state.apply_attach_record(std::move(*record));
        return LaunchedRuntime{std::move(state), std::nullopt};
    }
    if (state.runtime_backend == RuntimeBackend::LocalServices) {
        Result<runtime_client::LocalServicesLaunch> launched = runtime_client::run_local_services_runtime(state);
        if (!launched) return fail(std::move(launched.error()));
        state.apply_runtime_record(std::move(launched->record));
        return LaunchedRuntime{std::move(state), std::move(launched->session)};
    }
    Result<RuntimeLaunchRecord> record = runtime_client::run_live_services_runtime(state);
    if (!record) return fail(std::move(record.error()));
    state.apply_runtime_record(std::move(*record));
    return LaunchedRuntime{std::move(state), std::nullopt};
}

std::string_view launch_prefix(const AdapterState& state) {
    if (state.attach) return "services runtime attach failed: ";
    return state.runtime_backend == RuntimeBackend::LocalServices ? "local services runtime launch failed: "
                                                                  : "live services runtime launch failed: ";
}

// Posts the worker's one event; a refused event is dropped with everything it holds.
template <class Event>
void post(const EventSender& sender, Event event) {
    (void)sender.send(AdapterEvent(std::move(event)));
}

}  // namespace

RuntimeLaunched launch_worker_result(AdapterState state, std::uint64_t generation) {
    const std::string_view prefix = launch_prefix(state);
    return RuntimeLaunched{guarded(prefix, [&] { return launch(std::move(state)); }), generation};
}

RuntimeObserved observer_result(const AdapterState& state, std::uint64_t baseline_epoch,
                                const std::atomic<bool>& cancelled, std::uint64_t generation) {
    return RuntimeObserved{guarded("runtime observation failed: ",
                                   [&] {
                                       return runtime_client::wait_for_services_runtime_outcome(state, baseline_epoch,
                                                                                                cancelled);
                                   }),
                           generation};
}

PauseFinished pause_worker_result(AdapterState state, std::int64_t thread_id, std::uint64_t generation) {
    std::expected<AdapterState, std::string> result = [&]() -> std::expected<AdapterState, std::string> {
        try {
            Result<std::int64_t> line = pause_line(state, thread_id);
            if (!line) return std::unexpected(line.error().one_line());
            if (std::optional<FreezeFailure> failure = freeze_all_at_line(state, thread_id, *line, false, 0)) {
                return std::unexpected(failure->message());
            }
            if (Status recorded = record_coordinator_debug_epoch(state, thread_id, "pause"); !recorded) {
                return std::unexpected(prefixed("coordinator debug epoch failed: ", recorded.error()));
            }
            return std::move(state);
        } catch (const std::exception& e) {
            return std::unexpected(std::string("coordinator debug epoch failed: internal error: ") + e.what());
        } catch (...) {
            return std::unexpected(std::string("coordinator debug epoch failed: internal error: unknown exception"));
        }
    }();
    return PauseFinished{std::move(result), generation};
}

ResumeFinished resume_worker_result(AdapterState state, std::uint64_t generation) {
    return ResumeFinished{guarded("coordinator debug epoch resume failed: ",
                                  [&]() -> Result<AdapterState> {
                                      if (Status resumed = resume_coordinator_epoch(state); !resumed) {
                                          return fail(std::move(resumed.error()));
                                      }
                                      return std::move(state);
                                  }),
                          generation};
}

BreakpointsSynced breakpoint_update_result(const AdapterState& state, std::uint64_t generation) {
    std::expected<bool, std::string> sent = guarded("coordinator breakpoint update failed: ", [&]() -> Result<bool> {
        if (Status done = runtime_client::set_services_debug_breakpoints(state); !done) return fail(done.error());
        return true;
    });
    return BreakpointsSynced{sent ? std::nullopt : std::optional<std::string>(std::move(sent.error())), generation};
}

Status start_launch_worker(AdapterState state, EventSender sender, std::uint64_t generation) {
    return spawn_detached([state = std::move(state), sender = std::move(sender), generation]() mutable {
        post(sender, launch_worker_result(std::move(state), generation));
    });
}

Status start_runtime_observer(AdapterState state, EventSender sender, std::uint64_t generation,
                              ObservationToken token, std::uint64_t baseline_epoch) {
    return spawn_detached([state = std::move(state), sender = std::move(sender), generation, token = std::move(token),
                           baseline_epoch]() mutable {
        RuntimeObserved observed = observer_result(state, baseline_epoch, *token.cancelled, generation);
        post(sender, std::move(observed));
    });
}

Status start_pause_worker(AdapterState state, EventSender sender, std::int64_t thread_id, std::uint64_t generation) {
    return spawn_detached([state = std::move(state), sender = std::move(sender), thread_id, generation]() mutable {
        post(sender, pause_worker_result(std::move(state), thread_id, generation));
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

Status spawn_runtime_observer(const EventSender& sender, const AdapterState& state, std::uint64_t generation,
                              std::optional<ObservationToken>& slot) {
    cancel_observation(slot);
    if (state.runtime_backend == RuntimeBackend::Simulated) return {};
    ObservationToken token;
    slot = token;
    const std::uint64_t baseline = state.active_epoch.value_or(state.debug_epoch);
    return start_runtime_observer(state, sender, generation, std::move(token), baseline);
}

}  // namespace brambleknot::dap
