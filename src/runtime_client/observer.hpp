// The runtime observer: polls the coordinator while a virtual process runs on a services
// backend, until the main task ends, a task fails and awaits an operator, or a probe hit has
// frozen the process in a debug epoch.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>
#include <variant>

#include "core/error.hpp"
#include "core/json.hpp"
#include "runtime_client/held_epochs.hpp"
#include "runtime_client/runtime_client.hpp"
#include "runtime_client/transport.hpp"
#include "model/virtual_model.hpp"

namespace brambleknot::runtime_client {

// A probe was hit in an epoch newer than the baseline, and the epoch is fully or partially frozen.
struct BreakpointHit {
    RuntimeLaunchRecord record;
    // Set when the epochs between this and the hit are still to be looked at, once the hit is
    // reported (`resume_earlier_hits`).
    std::optional<std::uint64_t> unscanned_from;
};
// A current task snapshot is "failed_awaiting_action".
struct TaskFailed {
    RuntimeLaunchRecord record;
};
// The coordinator main has reported its terminal event.
struct Finished {
    RuntimeLaunchRecord record;
};
// The observation was cancelled; from `terminal_runtime_outcome`: no terminal event.
struct Stopped {};

// The observer's result.
using RuntimeOutcome = std::variant<BreakpointHit, TaskFailed, Finished, Stopped>;

// How the observer passes time; tests shorten the freeze wait or drive a fake clock.
struct ObserverTiming {
    using Clock = std::chrono::steady_clock;

    Clock::duration cycle_pause = std::chrono::milliseconds(100);
    Clock::duration freeze_deadline = std::chrono::seconds(60);
    Clock::duration freeze_poll = std::chrono::milliseconds(50);
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
    std::function<void(Clock::duration)> sleep;  // empty: the calling thread sleeps
};

// What the observer ends with: an outcome, or a failure that may leave the hit epoch it was
// freezing frozen (for its reporter to resume).
using ObserverResult = std::expected<RuntimeOutcome, EpochFailure>;

// Polls until the first outcome, an error, or cancellation. The flag is read before the first
// cycle and after each pause between cycles only, so a cycle under way always completes.
//
// A hit epoch enters `held` (the session's record, when given) as soon as it is read, and
// leaves it when the freeze wait finds it resumed. The coordinator names only its newest hit.
// When that hit is more than one epoch above the baseline, an earlier hit may have frozen the
// process in between, unreported: every epoch among the `kEarlierHitScan` below it that the
// coordinator shows frozen and that no one else in the session is handling is resumed
// (`resume_earlier_hits`). With a record, an observer that has not been cancelled leaves that
// to its caller, after the hit is reported (the hit's `unscanned_from`); without one, it does
// it before reporting the hit. A cancelled observer enters them in the record for the session
// to resume.
ObserverResult wait_for_services_runtime_outcome(const AdapterState& state, std::uint64_t baseline_epoch,
                                                 const std::atomic<bool>& cancelled, HeldEpochs* held = nullptr);
// The same observer with other timing; only tests and benchmarks use it.
ObserverResult wait_for_services_runtime_outcome(const AdapterState& state, std::uint64_t baseline_epoch,
                                                 const std::atomic<bool>& cancelled, const ObserverTiming& timing,
                                                 HeldEpochs* held = nullptr);

// Resumes the epochs above `from` and below `hit_epoch` that are still frozen and that nobody in
// the session handles; with `cancelled`, enters them in `held` instead (see above). Best effort.
void resume_earlier_hits(const AdapterState& state, HeldEpochs* held, std::uint64_t from, std::uint64_t hit_epoch,
                         bool cancelled);

// `Finished` for the newest "coordinator_main" event past the first `seen` of a
// list_task_events answer, else `Stopped`. Sends nothing; `endpoint` only goes into the record.
RuntimeOutcome terminal_runtime_outcome(std::string_view endpoint, std::uint64_t seen, const Json& task_events);

}  // namespace brambleknot::runtime_client
