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

// The marker that stands in for the session secret wherever outside text repeats it.
inline constexpr std::string_view kRedactedSecret = "[redacted]";

// The document that write_view_state renders: five one-row arrays, members sorted.
Json view_state_document(const AdapterState& state, const RuntimeLaunchRecord& record);

// Replaces <project_root>/.brambleknot/views.json whole; readers never see a torn file.
Status write_view_state(const AdapterState& state, const RuntimeLaunchRecord& record);

// The text with every occurrence of the session secret (when set and non-empty) replaced.
std::string redact_session_secret(std::string_view text, const std::optional<std::string>& secret);

}  // namespace brambleknot::model
