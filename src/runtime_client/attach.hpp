// Attaching to a virtual process that already runs in a coordinator: nothing is built, started
// or launched.
#pragma once

#include <string_view>

#include "core/error.hpp"
#include "runtime_client/transport.hpp"

namespace brambleknot::runtime_client {

// The reason a denial gives when the coordinator's authorization names none.
inline constexpr std::string_view kDefaultAttachDenial = "debug attach was denied by coordinator authorization";

// Asks the coordinator for permission to debug the state's process, then reports its task
// events, task snapshots and process status as the record of the attach. Nothing is sent
// after a denial, and nothing is undone after a later failure.
Result<RuntimeLaunchRecord> attach_services_runtime(const AdapterState& state);

}  // namespace brambleknot::runtime_client
