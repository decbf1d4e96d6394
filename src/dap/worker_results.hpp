// What the loop does with each worker result: stale ones are dropped silently, current ones
// are applied in the order of their steps.
#pragma once

#include <cstdint>

#include "dap/adapter.hpp"
#include "dap/channel.hpp"

namespace brambleknot::dap {

// Whether a result carrying `generation` is current for the loop.
inline bool is_current_generation(const LoopState& loop, std::uint64_t generation) {
    return loop.generation == generation;
}

// Applies one worker result (any event but a request, the end of input or a signal). A write
// that fails, or a worker that cannot be started, ends the loop through the context.
void handle_worker_result(LoopContext& context, AdapterEvent& event);

}  // namespace brambleknot::dap
