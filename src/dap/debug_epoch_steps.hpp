// The adapter's steps around a coordinator debug epoch: record an all-stop in the state,
// resume the epoch the state holds, and describe a stop. On the demo backend the first two
// succeed and change nothing.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "model/virtual_model.hpp"
#include "runtime_client/held_epochs.hpp"
#include "runtime_client/runtime_client.hpp"

namespace brambleknot::dap {

// The description a stop gets when some participants of its debug epoch did not freeze.
inline constexpr std::string_view kPartialFreezeWarning =
    "Brambleknot Debug Epoch is partially frozen; missing or failed participants remain running or "
    "unavailable, so inspected state may be inconsistent";

// Opens an epoch at the task of the thread (else of the default stop thread), waits until it
// is frozen and records it: threads, status text, `debug_epoch`, `active_epoch`, `fully_frozen`.
// `reason` is "pause" or "breakpoint". On failure the state is unchanged; an epoch that was
// already created is named in the failure, for the caller to resume once it has reported it.
// Errors carry no prefix.
//
// With the session's record (`held`), the epoch enters it the moment the coordinator names it,
// and a coordinator that refuses because the process "is already held by debug epoch N", N
// being an epoch the session holds and is not resuming, gives N as the epoch to record.
std::expected<void, runtime_client::EpochFailure> record_coordinator_debug_epoch(
    model::AdapterState& state, std::int64_t thread_id, std::string_view reason,
    runtime_client::HeldEpochs* held = nullptr);

// The epoch a refusal names as already holding the process ("is already held by debug epoch N").
std::optional<std::uint64_t> holding_epoch_of(const Error& error);

// Resumes the state's active epoch and waits until it is resumed; clears `active_epoch`.
// Without an active epoch it does nothing. An epoch the coordinator no longer holds ("debug
// epoch N is not active for P") counts as resumed. On failure the state is unchanged.
Status resume_coordinator_epoch(model::AdapterState& state);

// `description` when every participant froze, else the partial-freeze warning.
std::string debug_epoch_stop_description(bool fully_frozen, std::string_view description);

}  // namespace brambleknot::dap
