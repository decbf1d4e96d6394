// The requests that set a debugging client up: launch, attach, the breakpoints and
// configurationDone, with the helpers every request handler shares.
#pragma once

#include <string>

#include "dap/adapter.hpp"
#include "model/virtual_model.hpp"

namespace brambleknot::dap {

// The request's "arguments"; an empty object when it has none. Members of arguments that are
// not an object read as missing through the lenient JSON helpers.
const Json& request_arguments(const Json& request);

// Whether the state runs on the local or live services backend.
bool is_services_backend(const AdapterState& state);

// The backend a "runtimeBackend" text names; none for a text that names no backend.
std::optional<RuntimeBackend> parse_runtime_backend(std::string_view text);

// `launch`: configures the state for a new virtual process, then sends `initialized`.
Result<Json> handle_launch(LoopContext& context, const Json& request);
// `attach`: as `launch`, for a virtual process that already runs.
Result<Json> handle_attach(LoopContext& context, const Json& request);
// `configurationDone`: starts the launch worker on a services backend; the demo backend runs
// in the loop and stops at the first verified line.
Result<Json> handle_configuration_done(LoopContext& context, const Json& request);
// `setBreakpoints`: resolves the lines of one source file against the debug probes; while a
// services process is observed, the breakpoint-update worker sends them to the coordinator.
Result<Json> handle_set_breakpoints(LoopContext& context, const Json& request);
// `setExceptionBreakpoints`: exception filters are not supported, so none is ever set.
Result<Json> handle_set_exception_breakpoints(LoopContext& context, const Json& request);

}  // namespace brambleknot::dap
