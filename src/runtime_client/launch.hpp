// Launching the entry task on a services backend: the bundle build, the process start, the
// armed probe symbols and the main task, reported as one record. None of these functions
// changes the caller's state.
#pragma once

#include <string_view>

#include "core/error.hpp"
#include "runtime_client/transport.hpp"

namespace brambleknot::runtime_client {

// Sends the probe symbols of the state's verified breakpoints (possibly none) to the endpoint,
// used as given; the answer is only checked for an error.
Status set_services_debug_breakpoints_at(std::string_view endpoint, const AdapterState& state);
// The same at the state's normalised coordinator endpoint: the breakpoint update.
Status set_services_debug_breakpoints(const AdapterState& state);

}  // namespace brambleknot::runtime_client
