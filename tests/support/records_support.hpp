// Test support for runtime records: fixtures, temporary project folders, records read from
// JSON and threads summarised as JSON so whole threads compare in one assertion.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "support/temp_dir.hpp"
#include "model/virtual_model.hpp"

namespace brambleknot::model::records_testing {

namespace fs = std::filesystem;

// Reads the whole file as raw bytes (binary mode, so no newline translation) and throws when the
// file cannot be opened, so a missing fixture fails the test instead of parsing as empty input.
inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Fixtures sit in the records subfolder of the build-configured BRAMBLEKNOT_FIXTURES folder; for
// example "launch.json" resolves to BRAMBLEKNOT_FIXTURES/records/launch.json.
inline fs::path fixture_path(std::string_view name) { return fs::path(BRAMBLEKNOT_FIXTURES) / "records" / name; }

// A fixture that does not parse throws with its own name and the parser's one-line error, so the
// failing test points at the broken file.
inline Json load_fixture(std::string_view name) {
    auto parsed = parse_json(read_file(fixture_path(name)));
    if (!parsed) throw std::runtime_error(std::string(name) + ": " + parsed.error().one_line());
    return *parsed;
}

using TempFolder = brambleknot::testing::TempDir;

// Maps the backend names used in fixtures to RuntimeBackend, with "demo" selecting Simulated; any
// other name throws rather than falling back to a default.
inline RuntimeBackend backend_named(std::string_view name) {
    if (name == "local-services") return RuntimeBackend::LocalServices;
    if (name == "live-services") return RuntimeBackend::LiveServices;
    if (name == "demo") return RuntimeBackend::Simulated;
    throw std::runtime_error("unknown backend " + std::string(name));
}

// Members missing from the JSON keep the record's defaults; null means none.
inline RuntimeLaunchRecord record_from_json(const Json& json) {
    // The fallbacks here are what a fixture gets by omitting a member; note that "events" defaults
    // to an object wrapping an empty "events" array, not to a bare array.
    RuntimeLaunchRecord record;
    record.coordinator_endpoint = json.value("coordinator_endpoint", "127.0.0.1:4100");
    record.node = json.value("node", "node-1");
    record.details = json.value("details", Json::object());
    record.events = json.value("events", Json{{"events", Json::array()}});
    record.stdout_tail = json.value("stdout_tail", "");
    record.stderr_tail = json.value("stderr_tail", "");
    // These optional members are assigned only when their key is present, so an absent key leaves
    // them empty.
    if (json.contains("artifact_path")) record.artifact_path = json["artifact_path"].get<std::string>();
    if (json.contains("stopped_task")) record.stopped_task = json["stopped_task"].get<std::string>();
    if (json.contains("hit_probe_symbol")) record.hit_probe_symbol = json["hit_probe_symbol"].get<std::string>();
    if (json.contains("debug_epoch")) record.debug_epoch = json["debug_epoch"].get<std::uint64_t>();
    if (json.contains("exit_status")) record.exit_status = json["exit_status"].get<std::int32_t>();
    // Byte counts and the task-event count default to zero and the flags to false when their key
    // is absent.
    record.stdout_bytes = json.value("stdout_bytes", std::uint64_t{0});
    record.stderr_bytes = json.value("stderr_bytes", std::uint64_t{0});
    record.coordinator_task_events = json.value("coordinator_task_events", std::uint64_t{0});
    record.task_launched = json.value("task_launched", false);
    record.stdout_truncated = json.value("stdout_truncated", false);
    record.stderr_truncated = json.value("stderr_truncated", false);
    record.fully_frozen = json.value("fully_frozen", false);
    return record;
}

// Works for any value that tests as a boolean and dereferences, such as std::optional: an empty
// one gives JSON null, a filled one gives the JSON of its content.
inline Json optional_json(const auto& value) { return value ? Json(*value) : Json(nullptr); }

// Each pair becomes a two-element array rather than an object member, so order and repeated names
// survive; for example ("x", "1") then ("x", "2") gives [["x","1"],["x","2"]].
inline Json pairs_json(const NamedValues& values) {
    Json out = Json::array();
    for (const auto& [name, value] : values) out.push_back(Json::array({name, value}));
    return out;
}

// Only Failed carries its message, giving text such as "Failed: boom"; the "?" after the switch is
// reached only for a kind outside the four listed.
inline std::string state_text(const DebugRuntimeState& state) {
    switch (state.kind()) {
        case DebugRuntimeState::Kind::Running: return "Running";
        case DebugRuntimeState::Kind::Frozen: return "Frozen";
        case DebugRuntimeState::Kind::Completed: return "Completed";
        case DebugRuntimeState::Kind::Failed: return "Failed: " + state.message();
    }
    return "?";
}

// Every field of a thread; "refs" lists the references in declaration order.
inline Json thread_summary(const VirtualThread& t) {
    Json s = Json::object();
    s["id"] = t.id;
    s["frame"] = t.frame_id;
    // The eight references go into the array in a fixed order, so an expected "refs" array must
    // list them in that same order.
    s["refs"] = Json::array({t.source_locals_reference, t.wasm_locals_reference, t.task_args_reference,
                             t.runtime_reference, t.recent_output_reference, t.handle_detail_reference,
                             t.vfs_reference, t.command_spec_reference});
    s["task"] = t.task_instance_id.as_str();
    s["attempt"] = t.task_attempt_id;
    s["definition"] = t.task_definition_id.as_str();
    s["label"] = t.label;
    s["line"] = t.source_line;
    s["state"] = state_text(t.state);
    s["freezable"] = t.freezable;
    s["notes"] = t.event_lines;
    // Each output stream is summarised as a [bytes, tail, truncated] triple.
    s["stdout"] = Json::array({t.stdout_bytes, t.stdout_tail, t.stdout_truncated});
    s["stderr"] = Json::array({t.stderr_bytes, t.stderr_tail, t.stderr_truncated});
    s["frames"] = t.stack_frames;
    s["locals"] = pairs_json(t.local_values);
    s["args"] = pairs_json(t.task_args);
    s["handles"] = pairs_json(t.handles);
    // Empty optional fields become null, so an expected summary can assert that a field is absent.
    s["command_status"] = optional_json(t.command_status);
    s["node"] = optional_json(t.node);
    s["environment"] = optional_json(t.environment_id);
    s["vfs"] = optional_json(t.vfs_checkpoint);
    s["restart_compatible"] = optional_json(t.restart_compatible);
    s["coordinator_main"] = t.coordinator_main;
    return s;
}

// The members of `expected` compared with the same members of `actual`; returns the mismatches.
inline std::string mismatches(const Json& expected, const Json& actual) {
    // Only members of `expected` are checked, so `actual` may carry extra ones; each mismatch is
    // appended as " key: missing;" or, for example, " line: expected 3, got 4;", and an empty
    // result means every checked member matched.
    std::string out;
    for (auto it = expected.begin(); it != expected.end(); ++it) {
        if (!actual.contains(it.key())) {
            out += " " + it.key() + ": missing;";
        } else if (actual[it.key()] != it.value()) {
            out += " " + it.key() + ": expected " + to_compact(it.value()) + ", got " + to_compact(actual[it.key()]) + ";";
        }
    }
    return out;
}

}  // namespace brambleknot::model::records_testing
