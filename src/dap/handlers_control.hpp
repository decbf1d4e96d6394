// The requests that move a virtual process: continue, the three steps, pause and the restarts,
// and the one shape of every stop the adapter reports.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "dap/adapter.hpp"
#include "dap/debug_epoch_steps.hpp"

namespace brambleknot::dap {

// How `continue` and `pause` refuse once the virtual process has ended with its local runtime.
inline constexpr std::string_view kSessionEnded =
    "the debugging session has ended; start a new one with a `launch` or `attach` request";

// The line a pause freezes `thread_id` at: its first verified line, else the first verified
// line, else the thread's own line.
Result<std::int64_t> pause_line(const model::AdapterState& state, std::int64_t thread_id);

// The body of a "stopped" event: exactly "allThreadsStopped", "description", "reason", "threadId".
Json stopped_event_body(std::string_view reason, std::string_view description, std::int64_t thread_id,
                        bool all_threads_stopped);

// `continue`: resumes every frozen thread; the demo backend runs on to the next verified line.
Result<Json> handle_continue(LoopContext& context, const Json& request);
// `next`: one demo step over.
Result<Json> handle_next(LoopContext& context, const Json& request);
// `stepIn`: one demo step in.
Result<Json> handle_step_in(LoopContext& context, const Json& request);
// `stepOut`: one demo step out.
Result<Json> handle_step_out(LoopContext& context, const Json& request);
// `pause`: an all-stop of every participant.
Result<Json> handle_pause(LoopContext& context, const Json& request);
// `restart` and `restartFrame`: restarts one task after a compatible source edit.
Result<Json> handle_restart(LoopContext& context, const Json& request);

}  // namespace brambleknot::dap
