// The runtime workers: everything that blocks on the runtime runs on one of them, so that the
// loop keeps answering the client. Each is an unnamed, detached thread that gets its inputs by
// value, posts exactly one `AdapterEvent` carrying the generation it was started with, and never
// writes to the client. A worker whose post is refused (the loop has ended) drops what it holds:
// a local runtime session among it stops its children. What it holds on the coordinator is in
// the session's record (`HeldEpochs`), which the end of the session releases.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include "core/error.hpp"
#include "dap/adapter.hpp"
#include "dap/channel.hpp"
#include "runtime_client/held_epochs.hpp"

namespace brambleknot::dap {

using runtime_client::HeldEpochs;
// The session's record, shared by the loop and the session's workers.
using HeldRecord = std::shared_ptr<HeldEpochs>;

// -- what each worker computes, on the calling thread (the started workers run these)

// Attach, or launch on the local or live services backend, and apply the record. A stop request
// ends a launch that is still setting up (its children stopped).
RuntimeLaunched launch_worker_result(AdapterState state, std::uint64_t generation, std::stop_token stop = {},
                                     HeldEpochs* held = nullptr);
// Polls until the first outcome, an error, or the cancel flag.
RuntimeObserved observer_result(AdapterState state, std::uint64_t baseline_epoch, const std::atomic<bool>& cancelled,
                                std::uint64_t generation, HeldEpochs* held = nullptr);
// An all-stop at the thread's freeze line, recorded as a coordinator debug epoch.
PauseFinished pause_worker_result(AdapterState state, std::int64_t thread_id, std::uint64_t generation,
                                  HeldEpochs* held = nullptr);
// Resumes the epoch the state holds frozen, then each of `others` (epochs of the session that no
// stop shows), best effort; each resume confirmed leaves the record.
ResumeFinished resume_worker_result(AdapterState state, std::uint64_t generation,
                                    const std::vector<std::uint64_t>& others = {}, HeldEpochs* held = nullptr);
// Sends the coordinator the probe symbols of the verified breakpoints, once every update issued
// before `ticket` (of the session's record) has been sent.
BreakpointsSynced breakpoint_update_result(const AdapterState& state, std::uint64_t generation,
                                           HeldEpochs* held = nullptr, std::uint64_t ticket = 0);
// Restarts the task of `thread_id` from a rebuilt bundle, or relaunches the coordinator main
// when `relaunch_main`; `request` is carried back for the loop to answer.
RestartFinished restart_worker_result(AdapterState state, Json request, std::int64_t thread_id, bool relaunch_main,
                                      std::uint64_t generation, std::stop_token stop = {}, HeldEpochs* held = nullptr);
// Asks the coordinator to resume an epoch nobody will show; an epoch it no longer holds counts
// as resumed. A resume confirmed leaves the record; a refused one stays there, idle.
EpochReleased epoch_release_result(const AdapterState& state, std::uint64_t epoch, std::uint64_t generation,
                                   HeldEpochs* held = nullptr);

// -- the workers; each fails only with "failed to spawn thread"

Status start_launch_worker(AdapterState state, EventSender sender, std::uint64_t generation, std::stop_token stop,
                           HeldRecord held);
Status start_runtime_observer(AdapterState state, EventSender sender, std::uint64_t generation,
                              ObservationToken token, std::uint64_t baseline_epoch, HeldRecord held);
Status start_pause_worker(AdapterState state, EventSender sender, std::int64_t thread_id, std::uint64_t generation,
                          HeldRecord held);
Status start_resume_worker(AdapterState state, EventSender sender, std::uint64_t generation,
                           std::vector<std::uint64_t> others, HeldRecord held);
Status start_breakpoint_update_worker(AdapterState state, EventSender sender, std::uint64_t generation,
                                      HeldRecord held);
Status start_restart_worker(AdapterState state, EventSender sender, Json request, std::int64_t thread_id,
                            bool relaunch_main, std::uint64_t generation, std::stop_token stop, HeldRecord held);
// The epoch-release worker: `epoch_release_result` on a thread of its own. The epoch must be in
// the record as Releasing.
Status start_epoch_release(AdapterState state, EventSender sender, std::uint64_t epoch, std::uint64_t generation,
                           HeldRecord held);

// Whether the session's virtual process runs on after the adapter (a live launch, or an attach):
// what it holds there must be let go; a local runtime is stopped instead.
bool process_outlives_adapter(const AdapterState& state);

// Ends a session's hold on its process. The record is closed, so every epoch a worker still
// enters is that worker's to resume. When the process outlives the adapter, a session-release
// worker (`release_session_hold`) then lets it go within `bound`: the probes cleared, every
// epoch resumed, and the hits nobody read.
Status release_session(const AdapterState& state, HeldRecord held, std::chrono::milliseconds bound);

// The epoch above which an observer reports the coordinator's newest hit. Without a record, the
// state's active epoch, else its debug epoch. With the session's record, the highest hit the
// session has read (or the epoch the process was at when the session took it on, when higher):
// a pause's epoch is no hit, and a hit that raced a pause and was never read is still reported
// once the process runs again, rather than holding it frozen behind the editor's back.
std::uint64_t observer_baseline(const AdapterState& state, const HeldEpochs* held);

// Cancels the observation in the slot, then, unless the backend is the demo one, starts an
// observer with a new token (kept in the slot), a copy of the state and `observer_baseline`.
Status spawn_runtime_observer(const EventSender& sender, const AdapterState& state, std::uint64_t generation,
                              std::optional<ObservationToken>& slot, HeldRecord held);

// Waits until every release of what a session held on a coordinator that outlives the adapter
// has ended, `bound` at most: how the end of the adapter lets a detached process run on
// without waiting long.
void wait_for_session_releases(std::chrono::milliseconds bound);

}  // namespace brambleknot::dap
