// The runtime workers: everything that blocks on the runtime runs on one of them, so that the
// loop keeps answering the client. Each is an unnamed, detached thread that gets its inputs by
// value, posts exactly one `AdapterEvent` carrying the generation it was started with, and never
// writes to the client. A worker whose post is refused (the loop has ended) drops what it holds;
// a local runtime session among it then stops its children.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "core/error.hpp"
#include "dap/adapter.hpp"
#include "dap/channel.hpp"

namespace brambleknot::dap {

// -- what each worker computes, on the calling thread (the started workers run these)

// Attach, or launch on the local or live services backend, and apply the record.
RuntimeLaunched launch_worker_result(AdapterState state, std::uint64_t generation);
// Polls until the first outcome, an error, or the cancel flag.
RuntimeObserved observer_result(const AdapterState& state, std::uint64_t baseline_epoch,
                                const std::atomic<bool>& cancelled, std::uint64_t generation);
// An all-stop at the thread's freeze line, recorded as a coordinator debug epoch.
PauseFinished pause_worker_result(AdapterState state, std::int64_t thread_id, std::uint64_t generation);
// Resumes the epoch the state holds frozen.
ResumeFinished resume_worker_result(AdapterState state, std::uint64_t generation);
// Sends the coordinator the probe symbols of the verified breakpoints.
BreakpointsSynced breakpoint_update_result(const AdapterState& state, std::uint64_t generation);

// -- the workers; each fails only with "failed to spawn thread"

Status start_launch_worker(AdapterState state, EventSender sender, std::uint64_t generation);
Status start_runtime_observer(AdapterState state, EventSender sender, std::uint64_t generation,
                              ObservationToken token, std::uint64_t baseline_epoch);
Status start_pause_worker(AdapterState state, EventSender sender, std::int64_t thread_id, std::uint64_t generation);
Status start_resume_worker(AdapterState state, EventSender sender, std::uint64_t generation);
Status start_breakpoint_update_worker(AdapterState state, EventSender sender, std::uint64_t generation);

// Cancels the observation in the slot, then, unless the backend is the demo one, starts an
// observer with a new token (kept in the slot), a copy of the state and the baseline epoch:
// the state's active epoch, else its debug epoch.
Status spawn_runtime_observer(const EventSender& sender, const AdapterState& state, std::uint64_t generation,
                              std::optional<ObservationToken>& slot);

}  // namespace brambleknot::dap
