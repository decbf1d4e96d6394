// Debug probes: the task and main functions that a task source file declares.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ids.hpp"

namespace brambleknot::core {

struct BundleDebugProbe {
    std::string probe_id;  // text form of the probe's Digest
    std::string source_path;  // exactly as the caller passed it
    std::string function;
    TaskDefinitionId task_definition_id;
    std::uint32_t start_line;  // 1-based, inclusive
    std::uint32_t end_line;  // 1-based, inclusive, never below start_line

    bool operator==(const BundleDebugProbe&) const = default;
};

// The probes of one file in source order; an unparsable file has none.
std::vector<BundleDebugProbe> discover_source_debug_probes(std::string_view source_path,
                                                           std::string_view source);

// The "fn " line rule: the name right after the first "fn " of the line, if any.
std::optional<std::string> parse_rust_function_name(std::string_view line);

// Builds a probe and its id from its fields.
BundleDebugProbe debug_probe(std::string_view source_path, std::uint32_t start_line,
                             std::uint32_t end_line, std::string_view function,
                             TaskDefinitionId task_definition_id);

}  // namespace brambleknot::core
