/*
 * Answers DAP variables requests. A reference is mapped to the thread that owns it and to which of
 * that thread's eight lists it names; rows_of then dispatches to a builder that turns thread and
 * adapter state into name/value rows. Under the simulated backend the lists show fixed demo
 * values; otherwise they show what the participant reported, with a diagnostic row where it
 * reported nothing. An unknown reference yields an empty list, not an error.
 */
#include "model/variables.hpp"

#include <algorithm>
#include <array>

namespace brambleknot::model {
namespace {

enum class ListKind {
    SourceLocals,
    WasmLocals,
    TaskArgs,
    Runtime,
    RecentOutput,
    HandleDetail,
    Vfs,
    CommandSpec,
};

// Lists are checked in enumerator order, so if a thread held two equal references the earlier list
// would win.
std::optional<ListKind> list_of(const VirtualThread& thread, std::int64_t reference) {
    if (reference == thread.source_locals_reference) return ListKind::SourceLocals;
    if (reference == thread.wasm_locals_reference) return ListKind::WasmLocals;
    if (reference == thread.task_args_reference) return ListKind::TaskArgs;
    if (reference == thread.runtime_reference) return ListKind::Runtime;
    if (reference == thread.recent_output_reference) return ListKind::RecentOutput;
    if (reference == thread.handle_detail_reference) return ListKind::HandleDetail;
    if (reference == thread.vfs_reference) return ListKind::Vfs;
    if (reference == thread.command_spec_reference) return ListKind::CommandSpec;
    return std::nullopt;
}

// Owner points into the state's ThreadMap, so it stays valid only while the threads are unchanged;
// here it lives within one variables_response call.
struct Owner {
    const VirtualThread* thread;
    ListKind list;
};

// Every thread's references derive from its id: id + 2000 ... id + 9000, or the coordinator
// main's fixed numbers on thread 1. So only thread 1 and the eight ids reference - k * 1000 can
// carry a number; looking those up keeps a request independent of the number of threads.
std::optional<Owner> find_owner(const ThreadMap& threads, std::int64_t reference) {
    // Nine slots: thread 1 plus one candidate for each k from 2 to 9. For reference 5007 the
    // candidates are 1, 3007, 2007, 1007, 7 and four negative ids; thread 7 owns it if one of its
    // references equals 5007.
    std::array<std::int64_t, 9> candidates{};
    std::size_t count = 0;
    candidates[count++] = 1;
    for (std::int64_t k = 2; k <= 9; ++k) {
        std::int64_t id = 0;
        // A subtraction that would overflow 64 bits is dropped, so a reference near the minimum
        // yields fewer candidates instead of wrapping.
        if (!__builtin_sub_overflow(reference, k * 1000, &id)) candidates[count++] = id;
    }
    // Candidates are tried in ascending id, so the lowest thread id claiming the number wins.
    std::sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(count));
    for (std::size_t i = 0; i < count; ++i) {
        auto it = threads.find(candidates[i]);
        if (it == threads.end()) continue;
        // A thread that exists but holds no such reference is skipped and the search goes on.
        if (auto list = list_of(it->second, reference)) return Owner{&it->second, *list};
    }
    return std::nullopt;
}

bool is_demo(const AdapterState& state) { return state.runtime_backend == RuntimeBackend::Simulated; }

Json row(std::string_view name, std::string_view value) {
    Json out = Json::object();
    // Name and value go through lossy_utf8, so invalid UTF-8 in reported text cannot break the
    // JSON.
    out["name"] = lossy_utf8(name);
    out["value"] = lossy_utf8(value);
    // A zero reference marks the row as a leaf the client cannot expand.
    out["variablesReference"] = 0;
    return out;
}

Json typed_row(std::string_view name, std::string_view type, std::string_view value) {
    Json out = row(name, value);
    out["type"] = std::string(type);
    return out;
}

// The two counters of the runtime list go out as unsigned JSON integers, not as text.
Json row_with_number(std::string_view name, std::uint64_t value) {
    Json out = Json::object();
    out["name"] = std::string(name);
    out["value"] = value;
    out["variablesReference"] = 0;
    return out;
}

std::string or_text(const std::optional<std::string>& value, std::string_view placeholder) {
    return value ? *value : std::string(placeholder);
}

Json wasm_locals_rows(const VirtualThread& thread) {
    Json rows = Json::array();
    for (const auto& [name, value] : thread.local_values) {
        rows.push_back(typed_row(name, "wasm-frame-local", value));
    }
    // The diagnostic row appears only when there are no locals at all.
    if (thread.local_values.empty()) {
        rows.push_back(typed_row(
            "wasm-local-diagnostic", "unavailable-local",
            "the frozen node participant did not report inspectable Wasm frame locals at this safepoint"));
    }
    return rows;
}

Json task_args_rows(const VirtualThread& thread) {
    Json rows = Json::array();
    for (const auto& [name, value] : thread.task_args) rows.push_back(typed_row(name, "task-argument", value));
    for (const auto& [name, value] : thread.handles) rows.push_back(typed_row(name, "runtime-handle", value));
    // Arguments come before handles; the diagnostic appears only when both are empty.
    if (thread.task_args.empty() && thread.handles.empty()) {
        rows.push_back(typed_row("runtime-boundary-diagnostic", "diagnostic",
                                 "the frozen runtime participant reported no task arguments or handles at this probe"));
    }
    return rows;
}

std::string stdout_display(const VirtualThread& thread) {
    return output_tail_display(thread.stdout_tail, thread.stdout_bytes, thread.stdout_truncated, "stdout");
}

std::string stderr_display(const VirtualThread& thread) {
    return output_tail_display(thread.stderr_tail, thread.stderr_bytes, thread.stderr_truncated, "stderr");
}

Json runtime_rows(const AdapterState& state, const VirtualThread& thread) {
    Json rows = Json::array();
    rows.push_back(row("virtual_process_id", state.virtual_process_id.as_str()));
    rows.push_back(row("virtual_thread", thread.label));
    rows.push_back(row("task_attempt_id", thread.task_attempt_id));
    rows.push_back(row("node", or_text(thread.node, "unknown")));
    rows.push_back(row("restart_compatible",
                       !thread.restart_compatible ? "unknown" : *thread.restart_compatible ? "true" : "false"));
    rows.push_back(row_with_number("debug_epoch", state.debug_epoch));
    rows.push_back(row("state", thread.state.debug_text()));
    rows.push_back(row("runtime_backend", runtime_backend_debug_name(state.runtime_backend)));
    rows.push_back(row_with_number("coordinator_task_events", state.coordinator_task_events));
    // Without a thread command status, the adapter-wide status is shown.
    rows.push_back(row("command_status", or_text(thread.command_status, state.status)));
    Json spec = row("command_spec", command_spec_summary(state, thread));
    // The command_spec row is expandable only when the thread reported a command status, and then
    // it opens the CommandSpec list.
    if (thread.command_status) spec["variablesReference"] = thread.command_spec_reference;
    rows.push_back(std::move(spec));
    rows.push_back(row("stdout_tail", stdout_display(thread)));
    rows.push_back(row("stderr_tail", stderr_display(thread)));
    return rows;
}

Json recent_output_rows(const VirtualThread& thread) {
    Json rows = Json::array();
    rows.push_back(row("stdout_tail", stdout_display(thread)));
    rows.push_back(row("stderr_tail", stderr_display(thread)));
    // Event lines keep their order and are named from "line_0" up.
    for (std::size_t i = 0; i < thread.event_lines.size(); ++i) {
        rows.push_back(row("line_" + std::to_string(i), thread.event_lines[i]));
    }
    return rows;
}

std::string_view demo_program(std::int64_t thread_id) {
    // Thread 1 is shown as the coordinator's wasm; every other id is shown as cargo.
    return thread_id == 1 ? "coordinator-side wasm" : "cargo";
}

std::string_view demo_required_capability(std::int64_t thread_id) {
    return thread_id == 1 ? "none" : "Command";
}

Json handle_detail_rows(const AdapterState& state, const VirtualThread& thread) {
    Json rows = Json::array();
    rows.push_back(row("task", thread.task_instance_id.as_str()));
    rows.push_back(row("attempt", thread.task_attempt_id));
    // In the demo the environment comes from the thread id and the thread's own environment_id is
    // ignored.
    rows.push_back(row("environment", is_demo(state) ? std::string(demo_environment(thread.id))
                                                      : or_text(thread.environment_id, "unknown")));
    rows.push_back(row("kind", thread.id == 1 ? "wasm entrypoint" : "wasm task"));
    rows.push_back(row("required_capability", is_demo(state) ? demo_required_capability(thread.id)
                                                             : "not reported by the frozen node participant"));
    return rows;
}

Json vfs_rows(const AdapterState& state, const VirtualThread& thread) {
    Json rows = Json::array();
    // Outside the demo only the reported checkpoint and artifact path are shown; the demo builds
    // its VFS entries from the project root and task.
    if (!is_demo(state)) {
        rows.push_back(row("runtime-vfs-diagnostic",
                           or_text(thread.vfs_checkpoint, "the coordinator has no current VFS checkpoint identity")));
        rows.push_back(row("reported_artifact_path", or_text(state.artifact_path, "unavailable")));
        return rows;
    }
    rows.push_back(row("/vfs/artifacts", artifact_handle_value(state, thread)));
    rows.push_back(row("/vfs/sources", "source://local-checkout/" + project_snapshot_suffix(state.project_root)));
    // The digest depends only on the project root and task instance, so it is the same on every
    // request.
    rows.push_back(row("/vfs/blobs", blob_digest(state.project_root, thread.task_instance_id.as_str())));
    rows.push_back(row("durability", "best-effort until explicitly exported or stored"));
    return rows;
}

Json command_spec_rows(const AdapterState& state, const VirtualThread& thread) {
    Json rows = Json::array();
    if (!is_demo(state)) {
        rows.push_back(row("status", or_text(thread.command_status,
                                             "no native command state was reported by this participant")));
        rows.push_back(row("command-spec-diagnostic",
                           "the node debug snapshot does not yet report native command program, arguments, or "
                           "capability requirements"));
        return rows;
    }
    rows.push_back(row("program", demo_program(thread.id)));
    rows.push_back(row("args", command_args_summary(state, thread.id)));
    rows.push_back(row("required_capability", demo_required_capability(thread.id)));
    rows.push_back(row("status", state.status));
    return rows;
}

Json rows_of(const AdapterState& state, const Owner& owner) {
    const VirtualThread& thread = *owner.thread;
    switch (owner.list) {
        case ListKind::SourceLocals: return source_locals_variables(state, thread);
        case ListKind::WasmLocals: return wasm_locals_rows(thread);
        case ListKind::TaskArgs: return task_args_rows(thread);
        case ListKind::Runtime: return runtime_rows(state, thread);
        case ListKind::RecentOutput: return recent_output_rows(thread);
        case ListKind::HandleDetail: return handle_detail_rows(state, thread);
        case ListKind::Vfs: return vfs_rows(state, thread);
        case ListKind::CommandSpec: return command_spec_rows(state, thread);
    }
    // Reached only if the list holds a value outside the enumerators; the switch returns for all
    // of them.
    return Json::array();
}

}  // namespace

Json variables_response(const AdapterState& state, std::int64_t reference) {
    Json body = Json::object();
    const auto owner = find_owner(state.threads, reference);
    // An unknown reference answers with an empty variables array rather than failing the request.
    body["variables"] = owner ? rows_of(state, *owner) : Json::array();
    return body;
}

std::string output_tail_display(std::string_view tail, std::uint64_t bytes, bool truncated,
                                std::string_view stream) {
    if (tail.empty()) {
        // An empty tail shows the byte count instead, e.g. "no stdout captured (0 bytes)".
        return "no " + std::string(stream) + " captured (" + std::to_string(bytes) + " bytes)";
    }
    std::string out(tail);
    // The truncation marker goes on its own line after the kept tail.
    if (truncated) out += "\n... truncated";
    return out;
}

std::string command_args_summary(const AdapterState& state, std::int64_t thread_id) {
    // Thread 1 shows its entry; every other thread shows a cargo test command, e.g. root "/p"
    // gives "test --quiet --manifest-path /p/Cargo.toml", joined with '/' even if the root already
    // ends with one.
    if (thread_id == 1) return "entry=" + state.entry;
    return "test --quiet --manifest-path " + state.project_root + "/Cargo.toml";
}

std::string command_spec_summary(const AdapterState& state, const VirtualThread& thread) {
    if (!is_demo(state)) return or_text(thread.command_status, "no native command state reported");
    // For thread 2 with status "running" and root "/p": "cargo test --quiet --manifest-path
    // /p/Cargo.toml (running)".
    return std::string(demo_program(thread.id)) + " " + command_args_summary(state, thread.id) + " (" +
           state.status + ")";
}

std::string_view demo_environment(std::int64_t thread_id) {
    // Ids 1 and 4 both map to the coordinator; any id outside 1 to 4 is "unconstrained".
    switch (thread_id) {
        case 1: return "coordinator";
        case 2: return "linux";
        case 3: return "windows";
        case 4: return "coordinator";
        default: return "unconstrained";
    }
}

std::string blob_digest(std::string_view first, std::string_view second) {
    // The digest depends on the fixed tag and on both parts in order, so swapping the parts
    // changes it.
    return Digest::from_parts({"blob:v1", first, second}).as_str();
}

}  // namespace brambleknot::model
