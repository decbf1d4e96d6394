// Source breakpoints resolved against the debug probes of the task source, and the thread,
// freeze, step and stop rules that DAP requests and debugging stops go through.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/bundle.hpp"
#include "core/json.hpp"
#include "model/source.hpp"
#include "model/virtual_model.hpp"

namespace brambleknot::model {

// The coordinator names a probe by this prefix followed by the probe's function name.
inline constexpr std::string_view kProbeSymbolPrefix = "brambleknot.probe.";

// The probe symbol of a function name.
std::string probe_symbol(std::string_view function);

// One requested source breakpoint after resolution.
struct ResolvedBreakpoint {
    std::string message;
    std::uint64_t id = 0;  // 1-based position of the line in the request
    std::int64_t line = 0;  // the requested line, unchanged
    bool verified = false;

    // The DAP Breakpoint object {"id", "line", "message", "verified"}.
    Json to_dap() const;

    bool operator==(const ResolvedBreakpoint&) const = default;
};

// The debug probes of a task source file; an unreadable or unparsable file has none.
std::vector<BundleDebugProbe> load_bundle_debug_probes(std::string_view project_root,
                                                       std::string_view source_path);

// Resolves the lines of a setBreakpoints request; for the configured file (or no path) the
// verified lines replace the state's verified breakpoint lines.
std::vector<ResolvedBreakpoint> resolve_breakpoints_for_source(AdapterState& state,
                                                               std::optional<std::string_view> path,
                                                               std::span<const std::int64_t> lines);

// The name of the function around a line of the configured source file, by the "fn " line rule.
// A request that looks up many lines asks one TaskSource instead, which reads the file once.
std::optional<std::string> source_function_name_at_line(const AdapterState& state, std::int64_t line);

// The "fn " line rule of probe discovery.
using core::parse_rust_function_name;

// The participant that could not take part in an all-stop freeze.
struct FreezeFailure {
    TaskInstanceId task_instance_id;
    std::int64_t thread_id = 0;

    // "debug all-stop failed: participant `<task>` on thread <id> could not freeze".
    std::string message() const;

    bool operator==(const FreezeFailure&) const = default;
};

// "threadId" of the request's arguments when it is an integer that fits 64 signed bits.
std::optional<std::int64_t> request_thread_id(const Json& request);

// The thread a request names, else thread 1, else none (nullptr).
const VirtualThread* request_thread(const Json& request, const AdapterState& state);

// The demo all-stop: freezes every running thread and moves the target to the line, or
// changes nothing and names the first running participant that cannot freeze.
std::optional<FreezeFailure> freeze_all_at_line(AdapterState& state, std::int64_t thread_id,
                                                std::int64_t line, bool simulate_failure,
                                                std::int64_t failing_participant);

// The demo single step of one thread (thread 2 when the id names none).
void step_thread(AdapterState& state, std::int64_t thread_id, std::string_view label);

// The thread a source line belongs to. The forms with a TaskSource let one request ask about
// many lines with one read of the source file.
std::int64_t thread_for_source_line(const AdapterState& state, std::int64_t line);
std::int64_t thread_for_source_line(const AdapterState& state, std::int64_t line, TaskSource& source);

// The first verified breakpoint line (in list order) that belongs to the thread.
std::optional<std::int64_t> first_verified_line_of_thread(const AdapterState& state, std::int64_t thread_id,
                                                          TaskSource& source);

// The thread a stop reports when it names none of its own.
std::int64_t default_stop_thread(const AdapterState& state);

// The thread a breakpoint stop is shown on.
std::int64_t stopped_thread_for_breakpoint(const AdapterState& state);
std::int64_t stopped_thread_for_breakpoint(const AdapterState& state, TaskSource& source);

// The thread a failed task's stop is shown on: the first thread showing the task that the
// record named (its `stopped_task`, taken before the record was applied), else the
// breakpoint stop's thread.
std::int64_t stopped_thread_for_failed_task(const AdapterState& state, const std::optional<std::string>& failed_task);

// Moves the stopped thread to the verified breakpoint line that the confirmed stop reached.
void position_confirmed_breakpoint_stop(AdapterState& state, std::int64_t stopped_thread);

// Whether a restart or restartFrame request asks for more than a task restart.
bool restart_requires_whole_process(const Json& request);

// "whole-process", "whole_process" or "incompatible", ignoring ASCII letter case.
bool is_incompatible_restart(std::string_view text);

}  // namespace brambleknot::model
