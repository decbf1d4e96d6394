// The wire side of coordinator debug epochs: the epoch sender, the reading of create and
// resume answers, and the wait for an epoch to freeze or resume.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "core/error.hpp"
#include "core/json.hpp"
#include "runtime_client/runtime_client.hpp"
#include "model/virtual_model.hpp"

namespace brambleknot::runtime_client::debug_protocol {

// How long a wait lasts and how it passes time; tests shorten it or drive a fake clock.
struct DebugEpochWaitTiming {
    using Clock = std::chrono::steady_clock;

    Clock::duration deadline = std::chrono::seconds(60);
    Clock::duration poll_interval = std::chrono::milliseconds(100);
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
    std::function<void(Clock::duration)> sleep;  // empty: the calling thread sleeps
};

// The status of an epoch the coordinator has forgotten after resuming it: "resume", fully
// resumed, no acknowledgements.
DebugEpochStatusRecord resumed_without_answer(std::uint64_t epoch);

// Sends a (wrapped) payload to the state's normalised coordinator endpoint.
Result<Json> coordinator_debug_epoch_request(const AdapterState& state, Json payload);

// Reads the answer to create_debug_epoch or resume_debug_epoch.
Result<DebugEpochResponse> parse_debug_epoch_response(Json answer);

// Reads the answer to restart_task, member by member, stopping at the first one missing.
Result<TaskRestartResponse> parse_task_restart_response(Json answer);

// Polls inspect_debug_epoch until the epoch is frozen (until_frozen) or resumed, 60 s at most.
Result<DebugEpochStatusRecord> wait_for_debug_epoch_state(const AdapterState& state, std::uint64_t epoch,
                                                          bool until_frozen);
// The same wait with other timing; only tests use it.
Result<DebugEpochStatusRecord> wait_for_debug_epoch_state(const AdapterState& state, std::uint64_t epoch,
                                                          bool until_frozen, const DebugEpochWaitTiming& timing);

}  // namespace brambleknot::runtime_client::debug_protocol
