// The view-state file ".brambleknot/views.json": a summary of the last applied runtime record
// for the editor's own views.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "model/virtual_model.hpp"

namespace brambleknot::model {

// The document that write_view_state renders: five one-row arrays, members sorted.
Json view_state_document(const AdapterState& state, const RuntimeLaunchRecord& record);

// Replaces <project_root>/.brambleknot/views.json whole with the document's text, the state's
// session secret hidden in its string values; readers never see a torn file. A write made on the
// thread that owns the session's state (own_view_state_writes) is the newest, and stamps the
// state; a write from another thread's copy made before the owner's last write is older than
// what is on disk and is left out (successfully).
Status write_view_state(const AdapterState& state, const RuntimeLaunchRecord& record);

// Makes the calling thread the one that owns the session's state (the adapter's loop).
void own_view_state_writes();

}  // namespace brambleknot::model
