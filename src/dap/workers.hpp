// The runtime workers: everything that blocks on the runtime runs on one of them, so that the
// loop keeps answering the client. Each is an unnamed, detached thread that gets its inputs by
// value, posts exactly one `AdapterEvent` carrying the generation it was started with, and never
// writes to the client. A worker whose post is refused (the loop has ended) drops what it holds:
// a local runtime session among it stops its children, and a debug epoch it holds frozen is
// resumed, best effort.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <vector>

#include "core/error.hpp"
#include "dap/adapter.hpp"
#include "dap/channel.hpp"

namespace brambleknot::dap {

// -- what each worker computes, on the calling thread (the started workers run these)

// Attach, or launch on the local or live services backend, and apply the record. A stop request
// ends a launch that is still setting up (its children stopped).
RuntimeLaunched launch_worker_result(AdapterState state, std::uint64_t generation, std::stop_token stop = {});
// Polls until the first outcome, an error, or the cancel flag.
RuntimeObserved observer_result(AdapterState state, std::uint64_t baseline_epoch, const std::atomic<bool>& cancelled,
                                std::uint64_t generation);
// An all-stop at the thread's freeze line, recorded as a coordinator debug epoch.
PauseFinished pause_worker_result(AdapterState state, std::int64_t thread_id, std::uint64_t generation);
// Resumes the epoch the state holds frozen.
ResumeFinished resume_worker_result(AdapterState state, std::uint64_t generation);
// Sends the coordinator the probe symbols of the verified breakpoints.
BreakpointsSynced breakpoint_update_result(const AdapterState& state, std::uint64_t generation);
// Restarts the task of `thread_id` from a rebuilt bundle, or relaunches the coordinator main
// when `relaunch_main`; `request` is carried back for the loop to answer.
RestartFinished restart_worker_result(AdapterState state, Json request, std::int64_t thread_id, bool relaunch_main,
                                      bool was_observed, std::uint64_t generation, std::stop_token stop = {});
// Asks the coordinator to resume an epoch nobody will show; an epoch it no longer holds counts
// as resumed.
EpochReleased epoch_release_result(const AdapterState& state, std::uint64_t epoch, std::uint64_t generation);

// -- the workers; each fails only with "failed to spawn thread"

Status start_launch_worker(AdapterState state, EventSender sender, std::uint64_t generation, std::stop_token stop = {});
Status start_runtime_observer(AdapterState state, EventSender sender, std::uint64_t generation,
                              ObservationToken token, std::uint64_t baseline_epoch);
Status start_pause_worker(AdapterState state, EventSender sender, std::int64_t thread_id, std::uint64_t generation);
Status start_resume_worker(AdapterState state, EventSender sender, std::uint64_t generation);
Status start_breakpoint_update_worker(AdapterState state, EventSender sender, std::uint64_t generation);
Status start_restart_worker(AdapterState state, EventSender sender, Json request, std::int64_t thread_id,
                            bool relaunch_main, bool was_observed, std::uint64_t generation, std::stop_token stop);
// The epoch-release worker: `epoch_release_result` on a thread of its own.
Status start_epoch_release(AdapterState state, EventSender sender, std::uint64_t epoch, std::uint64_t generation);

// Resumes every epoch a live session holds frozen (the state's own, and hits left to an observer)
// on epoch-release workers, once the session is over; nothing for any other backend.
Status release_live_session(const AdapterState& state, const std::vector<std::uint64_t>& unshown,
                            const EventSender& sender, std::uint64_t generation);

// Cancels the observation in the slot, then, unless the backend is the demo one, starts an
// observer with a new token (kept in the slot), a copy of the state and the baseline epoch:
// the state's active epoch, else its debug epoch.
Status spawn_runtime_observer(const EventSender& sender, const AdapterState& state, std::uint64_t generation,
                              std::optional<ObservationToken>& slot);

// Waits until every resume of a stray epoch on a live coordinator has ended, `bound` at most:
// how the end of the adapter lets a detached live process run on without waiting long.
void wait_for_live_epoch_releases(std::chrono::milliseconds bound);

}  // namespace brambleknot::dap
