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
// session secret hidden in its string values; readers never see a torn file.
Status write_view_state(const AdapterState& state, const RuntimeLaunchRecord& record);

}  // namespace brambleknot::model
