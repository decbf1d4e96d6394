// The requests with which an editor looks at the virtual process. They only read the state.
#pragma once

#include "dap/adapter.hpp"

namespace brambleknot::dap {

// `threads`: every virtual thread in ascending id order.
Result<Json> handle_threads(LoopContext& context, const Json& request);
// `stackTrace`: the one frame a virtual thread shows.
Result<Json> handle_stack_trace(LoopContext& context, const Json& request);
// `scopes`: the five scopes of the thread that owns the frame.
Result<Json> handle_scopes(LoopContext& context, const Json& request);
// `variables`: the rows a variables reference names.
Result<Json> handle_variables(LoopContext& context, const Json& request);
// `source`: the text of a task source file.
Result<Json> handle_source(LoopContext& context, const Json& request);
// `evaluate`: three keywords about the process; nothing is evaluated in the runtime.
Result<Json> handle_evaluate(LoopContext& context, const Json& request);

// Appends the body of a `threads` answer for a state to `body`, as compact JSON text.
void append_threads_body(std::string& body, const AdapterState& state);

}  // namespace brambleknot::dap
