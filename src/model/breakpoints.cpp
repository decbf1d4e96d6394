/*
 * Maps the editor's breakpoint lines onto the bundle's debug probes or, when there are none, onto
 * the enclosing function found by `TaskSource`, and keeps the verified lines in
 * `state.verified_breakpoint_lines`. That list is what the later stop helpers read:
 * `stopped_thread_for_breakpoint`, `first_verified_line_of_thread` and
 * `position_confirmed_breakpoint_stop` see only what the last resolve stored. `freeze_all_at_line`
 * and `step_thread` raise the shared debug epoch and freeze threads. Thread choices fall back to
 * thread 1 when nothing matches. The restart helpers read a request's arguments to decide whether
 * only a task or the whole process restarts.
 */
#include "model/breakpoints.hpp"

#include <algorithm>
#include <limits>

#include "core/file.hpp"
#include "model/source.hpp"

namespace brambleknot::model {
namespace {

// The ceiling `step_thread` holds `source_line` at, so its increment can never overflow.
constexpr std::int64_t kMaxLine = std::numeric_limits<std::int64_t>::max();

// Rejects a line outside 0 to the `uint32_t` maximum before any probe is compared, so a negative
// or huge line matches no probe at all.
bool fits_probe_lines(std::int64_t line) {
    return line >= 0 && line <= std::int64_t{std::numeric_limits<std::uint32_t>::max()};
}

bool probe_covers(const BundleDebugProbe& probe, std::int64_t line) {
    return line >= std::int64_t{probe.start_line} && line <= std::int64_t{probe.end_line};
}

// The first probe in vector order wins, so where probes overlap, the earlier one is chosen. The
// pointer stays valid only while the vector is unchanged.
const BundleDebugProbe* first_probe_covering(const std::vector<BundleDebugProbe>& probes, std::int64_t line) {
    if (!fits_probe_lines(line)) return nullptr;
    for (const BundleDebugProbe& probe : probes) {
        if (probe_covers(probe, line)) return &probe;
    }
    return nullptr;
}

// The demo keyword map from a function name to one of the demo thread ids.
std::int64_t demo_thread_for_function(std::string_view function) {
    // Lowers ASCII letters only, then tests the keywords in a fixed order. For example,
    // "BuildWindowsInstaller" gives 3, "linux_windows" gives 2 because "linux" is tested first,
    // and a name with no keyword gives 1.
    std::string lowered(function);
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (lowered.find("linux") != std::string::npos) return 2;
    if (lowered.find("windows") != std::string::npos) return 3;
    if (lowered.find("package") != std::string::npos) return 4;
    return 1;
}

// Scans every thread and returns the first whose task instance matches, in the container's
// iteration order.
std::optional<std::int64_t> thread_of_task(const AdapterState& state, const std::string& task) {
    for (const auto& [id, thread] : state.threads) {
        if (thread.task_instance_id.as_str() == task) return id;
    }
    return std::nullopt;
}

// A saturating increment: at the maximum the value stays put instead of wrapping to 0, so an epoch
// never goes backwards.
std::uint64_t raised(std::uint64_t value) {
    return value == std::numeric_limits<std::uint64_t>::max() ? value : value + 1;
}

// `ranges::equal` also compares lengths, so "incompatible" never matches "incompatibles". Only A
// to Z are folded.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

}  // namespace

// `position_confirmed_breakpoint_stop` strips this same prefix again to recover the function name
// from a hit symbol.
std::string probe_symbol(std::string_view function) {
    std::string symbol(kProbeSymbolPrefix);
    symbol += function;
    return symbol;
}

Json ResolvedBreakpoint::to_dap() const {
    Json breakpoint = Json::object();
    breakpoint["id"] = id;
    breakpoint["line"] = line;
    breakpoint["message"] = lossy_utf8(message);
    breakpoint["verified"] = verified;
    return breakpoint;
}

std::vector<BundleDebugProbe> load_bundle_debug_probes(std::string_view project_root,
                                                       std::string_view source_path) {
    // An unreadable or non-UTF-8 source gives no probes instead of an error.
    const Result<std::string> text = read_utf8_file(source_file_path(project_root, source_path));
    if (!text) return {};
    return core::discover_source_debug_probes(source_path, *text);
}

std::vector<ResolvedBreakpoint> resolve_breakpoints_for_source(AdapterState& state,
                                                               std::optional<std::string_view> path,
                                                               std::span<const std::int64_t> lines) {
    std::vector<ResolvedBreakpoint> resolved;
    resolved.reserve(lines.size());
    // For a foreign file, every line comes back unverified with the same message, and
    // `verified_breakpoint_lines` is left as it was. With no path given, resolution goes ahead
    // against the session's source.
    if (path && !source_paths_match(state.project_root, state.source_path, *path)) {
        const std::string message = "This debug session is configured for `" + state.source_path +
                                    "`; breakpoints from another source file are not applied";
        for (std::size_t i = 0; i < lines.size(); ++i) {
            // Ids are 1-based positions in the request: lines {7, 9} get ids 1 and 2.
            resolved.push_back({message, i + 1, lines[i], false});
        }
        return resolved;
    }

    // Without probes every line asks the enclosing-function lookup; the file is read once.
    TaskSource source(state);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::int64_t line = lines[i];
        ResolvedBreakpoint breakpoint{"No Brambleknot debug probe metadata covers this source line", i + 1, line,
                                      false};
        // Once any probes exist, only probes decide. A line no probe covers stays unverified even
        // when a function encloses it.
        if (!state.debug_probes.empty()) {
            if (const BundleDebugProbe* probe = first_probe_covering(state.debug_probes, line)) {
                breakpoint.verified = true;
                breakpoint.message = "Mapped to Brambleknot debug probe " + probe->probe_id + " for task " +
                                     probe->task_definition_id.as_str();
            }
        } else {
            if (source.function_name_at_line(line)) {
                breakpoint.verified = true;
                breakpoint.message = "Mapped to Brambleknot virtual source location";
            }
        }
        resolved.push_back(std::move(breakpoint));
    }

    // The list is replaced, not merged, by this request's verified lines in request order,
    // duplicates included.
    state.verified_breakpoint_lines.clear();
    for (const ResolvedBreakpoint& breakpoint : resolved) {
        if (breakpoint.verified) state.verified_breakpoint_lines.push_back(breakpoint.line);
    }
    return resolved;
}

std::optional<std::string> source_function_name_at_line(const AdapterState& state, std::int64_t line) {
    TaskSource source(state);
    return source.function_name_at_line(line);
}

std::string FreezeFailure::message() const {
    return "debug all-stop failed: participant `" + task_instance_id.as_str() + "` on thread " +
           std::to_string(thread_id) + " could not freeze";
}

std::optional<std::int64_t> request_thread_id(const Json& request) {
    const Json* arguments = member(request, "arguments");
    if (arguments == nullptr) return std::nullopt;
    return int_member(*arguments, "threadId");
}

const VirtualThread* request_thread(const Json& request, const AdapterState& state) {
    // A missing `threadId`, or one naming no thread, falls back to thread 1. The result is null
    // only when thread 1 is absent too.
    const std::int64_t wanted = request_thread_id(request).value_or(1);
    if (auto it = state.threads.find(wanted); it != state.threads.end()) return &it->second;
    if (auto it = state.threads.find(1); it != state.threads.end()) return &it->second;
    return nullptr;
}

std::optional<FreezeFailure> freeze_all_at_line(AdapterState& state, std::int64_t thread_id,
                                                std::int64_t line, bool simulate_failure,
                                                std::int64_t failing_participant) {
    // The whole check runs before anything changes, so the stop is all-or-nothing. On a failure
    // the epoch and every thread stay as they were. Threads that are not running are not asked to
    // freeze.
    for (const auto& [id, thread] : state.threads) {
        if (!thread.state.is_running()) continue;
        if (!thread.freezable || (simulate_failure && thread.id == failing_participant)) {
            return FreezeFailure{thread.task_instance_id, thread.id};
        }
    }
    // One epoch per all-stop. Every running thread then freezes, and only `thread_id` gets the
    // line and event. An unknown `thread_id` still freezes the rest.
    state.debug_epoch = raised(state.debug_epoch);
    for (auto& [id, thread] : state.threads) {
        if (thread.state.is_running()) thread.state = DebugRuntimeState::frozen();
    }
    if (auto it = state.threads.find(thread_id); it != state.threads.end()) {
        it->second.source_line = line;
        it->second.event_lines.push_back("debug epoch " + std::to_string(state.debug_epoch) + " all-stop");
    }
    return std::nullopt;
}

void step_thread(AdapterState& state, std::int64_t thread_id, std::string_view label) {
    // The epoch is raised before the lookup, so it advances even when neither the thread nor the
    // fallback thread 2 exists.
    state.debug_epoch = raised(state.debug_epoch);
    auto it = state.threads.find(thread_id);
    if (it == state.threads.end()) it = state.threads.find(2);
    if (it == state.threads.end()) return;
    VirtualThread& thread = it->second;
    thread.state = DebugRuntimeState::frozen();
    // The line can come from a breakpoint far past any file's end; it stays at the maximum.
    if (thread.source_line < kMaxLine) ++thread.source_line;
    thread.event_lines.push_back("debug epoch " + std::to_string(state.debug_epoch) + " " + std::string(label));
}

std::int64_t thread_for_source_line(const AdapterState& state, std::int64_t line) {
    TaskSource source(state);
    return thread_for_source_line(state, line, source);
}

std::int64_t thread_for_source_line(const AdapterState& state, std::int64_t line, TaskSource& source) {
    // Order of choice: a covering probe, then the function at the line (keyword map), then any
    // thread already at that line, then 1. With a probe, the simulated backend uses the probe's
    // function; other backends use the stopped task's thread, or 1.
    if (const BundleDebugProbe* probe = first_probe_covering(state.debug_probes, line)) {
        if (state.runtime_backend == RuntimeBackend::Simulated) return demo_thread_for_function(probe->function);
        if (!state.stopped_task) return 1;
        return thread_of_task(state, state.stopped_task->as_str()).value_or(1);
    }
    if (std::optional<std::string> function = source.function_name_at_line(line)) {
        return demo_thread_for_function(*function);
    }
    for (const auto& [id, thread] : state.threads) {
        if (thread.source_line == line) return id;
    }
    return 1;
}

std::int64_t default_stop_thread(const AdapterState& state) {
    // On the simulated backend, thread 2 is preferred when present; everywhere else the stop goes
    // to thread 1.
    if (state.runtime_backend == RuntimeBackend::Simulated && state.threads.contains(2)) return 2;
    return 1;
}

std::optional<std::int64_t> first_verified_line_of_thread(const AdapterState& state, std::int64_t thread_id,
                                                          TaskSource& source) {
    // Passing one shared `source` reads the file once for the whole scan. The first verified line
    // that maps to the thread wins.
    for (const std::int64_t line : state.verified_breakpoint_lines) {
        if (thread_for_source_line(state, line, source) == thread_id) return line;
    }
    return std::nullopt;
}

std::int64_t stopped_thread_for_breakpoint(const AdapterState& state) {
    TaskSource source(state);
    return stopped_thread_for_breakpoint(state, source);
}

std::int64_t stopped_thread_for_breakpoint(const AdapterState& state, TaskSource& source) {
    // Priority: the thread running the stopped task, then the thread of the first verified line,
    // then 1.
    if (state.stopped_task) {
        if (std::optional<std::int64_t> id = thread_of_task(state, state.stopped_task->as_str())) return *id;
    }
    if (!state.verified_breakpoint_lines.empty()) {
        return thread_for_source_line(state, state.verified_breakpoint_lines.front(), source);
    }
    return 1;
}

std::int64_t stopped_thread_for_failed_task(const AdapterState& state, const std::optional<std::string>& failed_task) {
    if (failed_task) {
        if (std::optional<std::int64_t> id = thread_of_task(state, *failed_task)) return *id;
    }
    // A failed task that matches no thread falls back to the breakpoint rules, not straight to
    // thread 1.
    return stopped_thread_for_breakpoint(state);
}

void position_confirmed_breakpoint_stop(AdapterState& state, std::int64_t stopped_thread) {
    const std::vector<std::int64_t>& verified = state.verified_breakpoint_lines;
    if (verified.empty()) return;
    std::optional<std::int64_t> chosen;
    // First choice is a verified line covered by the probe named in the hit symbol. Failing that,
    // the stopped thread's first verified line, then the first verified line. Example: a hit on
    // the prefix plus "pack", whose probe spans 20 to 30, with verified lines [5, 25], gives 25.
    if (state.hit_probe_symbol && state.hit_probe_symbol->starts_with(kProbeSymbolPrefix)) {
        const std::string_view function = std::string_view(*state.hit_probe_symbol).substr(kProbeSymbolPrefix.size());
        const auto probe = std::ranges::find_if(state.debug_probes, [&](const BundleDebugProbe& candidate) {
            return candidate.function == function;
        });
        if (probe != state.debug_probes.end()) {
            const auto line = std::ranges::find_if(verified, [&](std::int64_t l) { return probe_covers(*probe, l); });
            if (line != verified.end()) chosen = *line;
        }
    }
    if (!chosen) {
        TaskSource source(state);
        chosen = first_verified_line_of_thread(state, stopped_thread, source);
    }
    if (!chosen) chosen = verified.front();
    auto it = state.threads.find(stopped_thread);
    // An unknown thread leaves every thread untouched, even though a line was chosen.
    if (it == state.threads.end()) return;
    it->second.source_line = *chosen;
    it->second.event_lines.push_back("debug epoch " + std::to_string(state.debug_epoch) +
                                     " confirmed frozen by all participants");
}

// Case-insensitive, so "Whole-Process" and "INCOMPATIBLE" both count.
bool is_incompatible_restart(std::string_view text) {
    return equals_ignoring_ascii_case(text, "whole-process") || equals_ignoring_ascii_case(text, "whole_process") ||
           equals_ignoring_ascii_case(text, "incompatible");
}

bool restart_requires_whole_process(const Json& request) {
    const Json* arguments = member(request, "arguments");
    if (arguments == nullptr || !arguments->is_object()) return false;
    // An absent or false flag falls through to the string checks below.
    if (bool_member(*arguments, "requiresWholeProcessRestart") == true) return true;
    // Any one of these fields naming an incompatible edit is enough.
    for (const std::string_view name :
         {"compatibility", "sourceCompatibility", "sourceEditCompatibility", "taskCompatibility"}) {
        const std::optional<std::string> value = string_member(*arguments, name);
        if (value && is_incompatible_restart(*value)) return true;
    }
    // The same check applies one level down, on `arguments.sourceEdit.compatibility`.
    if (const Json* edit = member(*arguments, "sourceEdit")) {
        const std::optional<std::string> value = string_member(*edit, "compatibility");
        if (value && is_incompatible_restart(*value)) return true;
    }
    return false;
}

}  // namespace brambleknot::model
