// The demo backend: a simulated virtual process of four tasks inside the adapter.
#pragma once

#include <cstdint>
#include <string_view>

#include "model/virtual_model.hpp"

namespace brambleknot::model::demo_backend {

// The four demo threads of an entry, keyed by id.
ThreadMap launch_threads(std::string_view entry);
// One demo thread; the task name serves as task instance and task definition.
VirtualThread thread(std::int64_t id, std::string_view task, std::string label, std::int64_t source_line);

}  // namespace brambleknot::model::demo_backend
