// What the loop does with each worker result, and with the end of its local runtime's node.
// A result whose generation is current is applied in the order of its steps. One that came too
// late to apply is dropped, but never with a debug epoch frozen behind the editor's back: every
// epoch is in the session's record, and a late result only decides its role there (a hit that
// a pause was waiting for is shown; any other epoch is resumed, or left for the observer that
// will report it while nothing is shown). A restart is applied to the state as it is when its
// answer comes, and answered then; while its debugging session lasts, no failure goes unheard
// (a late one is reported as "stderr" output, without a stop).
#pragma once

#include <cstdint>

#include "dap/adapter.hpp"
#include "dap/channel.hpp"

namespace brambleknot::dap {

// Whether a result carrying `generation` is current for the loop.
inline bool is_current_generation(const LoopState& loop, std::uint64_t generation) {
    return loop.generation == generation;
}

// Applies one worker result (any event but a request, the end of input, a signal or the node's
// end). A write that fails, or a worker that cannot be started, ends the loop through the context.
void handle_worker_result(LoopContext& context, AdapterEvent& event);

// The worker node of the held local runtime has ended: the editor is told how (stderr output
// naming the node, its exit status or signal and the end of its standard error), the local
// runtime is stopped and the debugging session ends with "terminated". The wait for the end of
// its standard error stops once `signal_fd` (the termination-signal pipe) is readable.
void handle_node_exit(LoopContext& context, int signal_fd = -1);

}  // namespace brambleknot::dap
