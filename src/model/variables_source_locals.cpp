// The Source Locals list: the `let` bindings of the task function that encloses a thread's
// current line, with values for the few task API calls the runtime state can answer.
#include <algorithm>
#include <map>

#include "core/bundle.hpp"
#include "model/source.hpp"
#include "core/text.hpp"
#include "model/variables.hpp"

namespace brambleknot::model {
namespace {

using RuntimeValue = SourceLocalRuntimeValue;
using RuntimeBindings = std::map<std::string, RuntimeValue, std::less<>>;

// kNoSourceLocation and kEmptySource are each the only row of an early return; kNoLocals,
// kPopulated and kBestEffort fill the row that closes every scanned list.
constexpr std::string_view kNoSourceLocation =
    "cannot be inspected: the coordinator has no current source location for this attempt";
constexpr std::string_view kEmptySource =
    "cannot be inspected: source file is empty; task args and handles remain visible";
constexpr std::string_view kNoLocals =
    "cannot be inspected: no source-level `let` locals are in scope for this frame; task args and handles "
    "remain visible";
constexpr std::string_view kPopulated =
    "selected source-level Brambleknot API locals are populated from virtual-thread runtime state; "
    "non-Brambleknot locals remain best-effort until DWARF value snapshots are available";
constexpr std::string_view kBestEffort =
    "cannot be inspected: selected source-level local names are best-effort until DWARF/runtime value "
    "snapshots are available";

// Only ASCII letters, digits and underscore count; any other byte, including each byte of a
// non-ASCII character, ends an identifier.
bool is_identifier_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// This is the run of identifier bytes at the start, empty when the first byte is not one; a
// leading digit is accepted, so "1x = 2" gives "1x".
std::string_view leading_identifier(std::string_view text) {
    std::size_t end = 0;
    while (end < text.size() && is_identifier_char(text[end])) ++end;
    return text.substr(0, end);
}

// Scans back from the end: "let id = handle" gives "handle", while text ending in ";" or ")" gives
// an empty view.
std::string_view trailing_identifier(std::string_view text) {
    std::size_t start = text.size();
    while (start > 0 && is_identifier_char(text[start - 1])) --start;
    return text.substr(start);
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Builds a leaf row: variablesReference 0 tells the client it has no children. Name and value pass
// through lossy_utf8 because they come from the source file, while the type is always one of this
// file's fixed words.
Json local_row(std::string_view name, std::string_view type, std::string_view value) {
    Json out = Json::object();
    out["name"] = lossy_utf8(name);
    out["type"] = std::string(type);
    out["value"] = lossy_utf8(value);
    out["variablesReference"] = 0;
    return out;
}

// Gives the whole list for an early return: just the diagnostic row, in the same shape as the row
// that closes a scanned list.
Json diagnostic_only(std::string_view message) {
    Json rows = Json::array();
    rows.push_back(local_row("unavailable-local-diagnostic", "unavailable-local", message));
    return rows;
}

// The digest that a snapshot binding reports: the quoted text after the source's first "digest:".
// It is looked up in the text the request has read already, never in a second read of the file.
std::string snapshot_digest(const AdapterState& state, std::string_view text) {
    const std::size_t label = text.find("digest:");
    if (label != std::string_view::npos) {
        const std::size_t open = text.find('"', label);
        if (open != std::string_view::npos) {
            const std::size_t close = text.find('"', open + 1);
            if (close != std::string_view::npos) return std::string(text.substr(open + 1, close - open - 1));
        }
    }
    return "source://local-checkout/" + project_snapshot_suffix(state.project_root);
}

// Markers are checked in this order, so a statement naming both windows and linux reports windows;
// with no marker, the demo backend's environment for the spawned thread is shown.
std::string spawn_environment(std::string_view statement, std::int64_t thread_id) {
    if (contains(statement, "windows_env") || contains(statement, "env!(\"windows\")")) return "windows";
    if (contains(statement, "linux_command_env") || contains(statement, "env!(\"linux-command\")")) {
        return "linux-command";
    }
    if (contains(statement, "linux_env") || contains(statement, "env!(\"linux\")")) return "linux";
    if (contains(statement, "coordinator_env") || contains(statement, "env!(\"coordinator\")")) {
        return "coordinator";
    }
    return std::string(demo_environment(thread_id));
}

// Gives the text between `.name("` and the next quote, with no escape handling; gives nothing when
// either is missing.
std::optional<std::string_view> spawned_task_name(std::string_view statement) {
    constexpr std::string_view marker = ".name(\"";
    const std::size_t at = statement.find(marker);
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view rest = statement.substr(at + marker.size());
    const std::size_t close = rest.find('"');
    if (close == std::string_view::npos) return std::nullopt;
    return rest.substr(0, close);
}

// An explicit task name is matched against thread labels first. If there is none, or no label
// matches, the task argument is used with "_" turned into "-" ("compile_linux" becomes
// "compile-linux") and matched against task instance ids. The map runs in ascending id order, so
// the lowest matching id wins.
const VirtualThread* spawned_thread(const ThreadMap& threads, std::string_view statement,
                                    std::string_view task_argument) {
    if (auto name = spawned_task_name(statement)) {
        for (const auto& [id, thread] : threads) {
            if (thread.label == *name) return &thread;
        }
    }
    std::string task(task_argument);
    std::replace(task.begin(), task.end(), '_', '-');
    // The "package-release" argument also accepts the thread keyed 4, whatever its instance id.
    const bool package_release = task == "package-release";
    for (const auto& [id, thread] : threads) {
        if (thread.task_instance_id.as_str() == task || (package_release && id == 4)) return &thread;
    }
    return nullptr;
}

// Describes one recognised spawn call and the index of its argument that names the task.
struct SpawnPrefix {
    std::string_view prefix;
    std::size_t task_argument;
};

// Each prefix ends in "(", so "async_task(" cannot match inside "async_task_with_arg("; the first
// prefix found in the statement decides.
constexpr SpawnPrefix kSpawnPrefixes[] = {
    {"brambleknot::spawn::async_task(", 0},
    {"brambleknot::spawn::task(", 0},
    {"brambleknot::spawn::async_task_with_arg(", 1},
    {"brambleknot::spawn::task_with_arg(", 1},
};

// Gives the TaskHandle bound to name by an earlier `let`. It is null when there is no name, no
// such binding, or the binding holds another kind of value.
const RuntimeValue::TaskHandle* handle_named(const RuntimeBindings& bindings,
                                             const std::optional<std::string>& name) {
    if (!name) return nullptr;
    auto it = bindings.find(*name);
    if (it == bindings.end()) return nullptr;
    return std::get_if<RuntimeValue::TaskHandle>(&it->second.value);
}

// Tries, in order, a snapshot call, a spawn call, a `.virtual_thread_id()` on a known handle and a
// `.join()` on a known handle. Bindings holds only earlier lines' values, so a handle used before
// its `let` is not recognised.
std::optional<RuntimeValue> classify_statement(const AdapterState& state, std::string_view source_text,
                                               std::string_view statement, const RuntimeBindings& bindings) {
    if (contains(statement, "prepare_source_snapshot()")) {
        return RuntimeValue{RuntimeValue::SourceSnapshot{snapshot_digest(state, source_text)}};
    }
    for (const SpawnPrefix& spawn : kSpawnPrefixes) {
        auto arguments = extract_call_arguments(statement, spawn.prefix);
        if (!arguments) continue;
        // With too few arguments for the task index, this leaves the prefix loop and goes on to
        // the handle checks without trying the remaining prefixes.
        if (spawn.task_argument >= arguments->size()) break;
        const VirtualThread* thread = spawned_thread(state.threads, statement, (*arguments)[spawn.task_argument]);
        // A spawn call with no matching thread gives no value at all, and the handle checks are
        // not tried.
        if (thread == nullptr) return std::nullopt;
        return RuntimeValue{RuntimeValue::TaskHandle{thread->task_instance_id.as_str(),
                                                     spawn_environment(statement, thread->id),
                                                     thread->state.debug_text(), thread->id}};
    }
    if (auto handle = handle_named(bindings, receiver_before_method(statement, ".virtual_thread_id()"))) {
        return RuntimeValue{RuntimeValue::VirtualThreadId{handle->virtual_thread_id}};
    }
    if (auto handle = handle_named(bindings, receiver_before_method(statement, ".join()"))) {
        // The handle stores the thread id, so a thread no longer in the map gives no artifact
        // value.
        auto it = state.threads.find(handle->virtual_thread_id);
        if (it != state.threads.end()) {
            return RuntimeValue{RuntimeValue::Artifact{artifact_handle_value(state, it->second)}};
        }
    }
    return std::nullopt;
}

// The name a `let` line binds, or nothing when the line is no `let` or binds a pattern.
std::optional<std::string_view> let_binding_name(std::string_view line) {
    std::string_view rest = trim_start_white_space(line);
    // A space must follow "let" directly. A pattern such as "let (a, b)" yields no name because
    // "(" is not an identifier byte, while "let _ = x" yields "_".
    if (!rest.starts_with("let ")) return std::nullopt;
    rest = trim_start_white_space(rest.substr(4));
    if (rest.starts_with("mut ")) rest = trim_start_white_space(rest.substr(4));
    const std::string_view name = leading_identifier(rest);
    if (name.empty()) return std::nullopt;
    return name;
}

}  // namespace

// Texts are inserted without escaping, and the state is written unquoted as its debug text; a
// snapshot shows as SourceSnapshot { digest = "abc" }.
std::string SourceLocalRuntimeValue::display_text() const {
    struct Visitor {
        std::string operator()(const SourceSnapshot& v) const {
            return "SourceSnapshot { digest = \"" + v.digest + "\" }";
        }
        std::string operator()(const TaskHandle& v) const {
            return "TaskHandle { task = \"" + v.task + "\", virtual_thread_id = " +
                   std::to_string(v.virtual_thread_id) + ", env = \"" + v.env + "\", state = " + v.state + " }";
        }
        std::string operator()(const VirtualThreadId& v) const { return std::to_string(v.value); }
        std::string operator()(const Artifact& v) const { return "Artifact { id = \"" + v.id + "\" }"; }
    };
    return std::visit(Visitor{}, value);
}

Json source_locals_variables(const AdapterState& state, const VirtualThread& thread) {
    if (state.runtime_backend != RuntimeBackend::Simulated && thread.source_line < 1) {
        return diagnostic_only(kNoSourceLocation);
    }
    TaskSource source(state);
    if (!source.readable()) {
        return diagnostic_only("cannot be inspected: source file `" + source.file() +
                               "` is unavailable; task args and handles remain visible");
    }
    const std::span<const std::string_view> lines = source.lines();
    if (lines.empty()) return diagnostic_only(kEmptySource);

    const std::size_t last = lines.size() - 1;
    std::size_t current = 0;
    if (thread.source_line >= 2) {
        current = std::min(static_cast<std::uint64_t>(thread.source_line - 1), static_cast<std::uint64_t>(last));
    }
    // Scanning starts at the enclosing function's first line, or at the top of the file when no
    // function line is found at or above current.
    const std::size_t start = source.function_line_at_or_above(current).value_or(0);

    std::vector<SourceLocal> locals;
    RuntimeBindings bindings;
    bool any_value = false;
    for (std::size_t i = start; i <= current; ++i) {
        const auto name = let_binding_name(lines[i]);
        if (!name) continue;
        // The row keeps the 1-based line where the `let` starts, even when the statement runs on.
        SourceLocal local{std::string(*name), std::nullopt, static_cast<std::int64_t>(i) + 1};
        std::string statement(lines[i]);
        while (statement.find(';') == std::string::npos && i < current) {
            ++i;
            statement += '\n';
            statement += lines[i];
        }
        if (auto value = classify_statement(state, source.text(), statement, bindings)) {
            local.value = value->display_text();
            // Because of insert_or_assign, a later `let` of the same name shadows the earlier one
            // for later handle lookups, while both rows are still listed.
            bindings.insert_or_assign(local.name, std::move(*value));
            any_value = true;
        }
        locals.push_back(std::move(local));
    }

    Json rows = Json::array();
    for (const SourceLocal& local : locals) {
        if (local.value) {
            rows.push_back(local_row(local.name, "brambleknot-source-local", *local.value));
        } else {
            rows.push_back(local_row(local.name, "unavailable-local",
                                     "cannot be inspected: source-level local from line " +
                                         std::to_string(local.line) +
                                         " is known, but DWARF/runtime value snapshot is unavailable"));
        }
    }
    // No `let` found gives kNoLocals, at least one recognised value gives kPopulated, and names
    // without any value give kBestEffort.
    const std::string_view message = locals.empty() ? kNoLocals : any_value ? kPopulated : kBestEffort;
    rows.push_back(local_row("unavailable-local-diagnostic", "unavailable-local", message));
    return rows;
}

std::optional<std::vector<std::string>> extract_call_arguments(std::string_view statement,
                                                               std::string_view prefix) {
    // Only the first occurrence of prefix is examined; a later one in the same statement is not
    // tried.
    const std::size_t at = statement.find(prefix);
    if (at == std::string_view::npos) return std::nullopt;

    std::vector<std::string> arguments;
    std::string current;
    const auto finish_argument = [&] {
        const std::string_view trimmed = trim_white_space(current);
        if (!trimmed.empty()) arguments.emplace_back(trimmed);
        current.clear();
    };
    // depth counts open brackets after the call's own "(", and a comma or ")" splits or ends the
    // list only at depth 0. Strings are skipped along with their escapes, so "a,b)" inside quotes
    // does not split, and the quotes stay in the argument text.
    std::int64_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : statement.substr(at + prefix.size())) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            current += c;
            continue;
        }
        switch (c) {
            case '"': in_string = true; break;
            case '(':
            case '[':
            case '{': ++depth; break;
            case ']':
            case '}': --depth; break;
            case ')':
                if (depth == 0) {
                    // Empty arguments are dropped, so "f(a, , b)" gives ["a", "b"], and "f()"
                    // gives nothing rather than an empty list.
                    finish_argument();
                    if (arguments.empty()) return std::nullopt;
                    return arguments;
                }
                --depth;
                break;
            case ',':
                if (depth == 0) {
                    finish_argument();
                    continue;
                }
                break;
            default: break;
        }
        current += c;
    }
    // The text ended before the call's closing ")", as happens when a statement was cut off at the
    // current line.
    return std::nullopt;
}

std::optional<std::string> receiver_before_method(std::string_view statement, std::string_view method) {
    const std::size_t at = statement.find(method);
    const std::string_view before = at == std::string_view::npos ? statement : statement.substr(0, at);
    // Trailing white space before the method is dropped, so "let a = h .join();" still gives "h".
    const std::string_view name = trailing_identifier(trim_end_white_space(before));
    if (name.empty()) return std::nullopt;
    return std::string(name);
}

std::string project_snapshot_suffix(std::string_view project_root) {
    // snapshot_digest falls back to this value: 12 hex digits of the digest of the tag and the
    // root.
    return std::string(Digest::from_parts({"source-snapshot:v1", project_root}).short_hex(12));
}

std::string artifact_handle_value(const AdapterState& state, const VirtualThread& thread) {
    // A services backend shows the state's single reported artifact path for every thread, or a
    // text saying that none was reported.
    if (state.runtime_backend != RuntimeBackend::Simulated) {
        return state.artifact_path ? *state.artifact_path
                                   : "unavailable: runtime participant did not report an artifact handle";
    }
    if (thread.id == 2 && state.artifact_path) return *state.artifact_path;
    if (thread.id == 4) return "artifact://package/release.tar.zst";
    return "artifact://" + state.virtual_process_id.as_str() + "/" + thread.task_instance_id.as_str() +
           "/app.tar.zst";
}

}  // namespace brambleknot::model
