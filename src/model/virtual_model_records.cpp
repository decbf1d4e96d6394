// Runtime records and coordinator snapshots turned into state. Applying never fails: members
// of another JSON type than expected, and blank identifier texts, count as absent.
#include <algorithm>
#include <functional>
#include <string>
#include <unordered_map>

#include <unicode/utf8.h>

#include "core/text.hpp"
#include "model/view_state.hpp"
#include "model/virtual_model.hpp"

namespace brambleknot::model {
namespace {

// A null document passed by reference as the task snapshots when a record's details have no
// "task_snapshots" member, so thread building reads no snapshots from it.
const Json kNull;

// Blank means nothing is left after trimming white space, so "" and "  " are both blank.
bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

// A string member usable as an identifier: present, a string and not blank.
std::optional<std::string> identifier_member(const Json& object, std::string_view name) {
    std::optional<std::string> text = string_member(object, name);
    // A missing member, a non-string member and a blank string all give none here, which is how
    // blank identifier texts count as absent.
    if (!text || is_blank(*text)) return std::nullopt;
    return text;
}

// The first `count` characters (code points) of a UTF-8 text, all of it when shorter.
std::string_view first_characters(std::string_view text, std::int32_t count) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
    // U8_FWD_1 takes 32-bit offsets, so the scan is capped below the int32 range; text longer than
    // that is only walked up to the cap.
    const auto length = static_cast<std::int32_t>(std::min<std::size_t>(text.size(), 0x7fff0000));
    std::int32_t offset = 0;
    for (std::int32_t taken = 0; taken < count && offset < length; ++taken) {
        // Advances past one code point, never beyond `length`. For "héllo" and count 2, 'h' takes
        // one byte and 'é' two, so offset ends at 3 and the result is "hé".
        U8_FWD_1(data, offset, length);
    }
    // The offset always lands on a code point boundary, so the cut never splits a multi-byte
    // sequence.
    return text.substr(0, static_cast<std::size_t>(offset));
}

// "<prefix><position>" for every string element; other elements keep their position unused.
NamedValues positional_values(const Json& object, std::string_view name, std::string_view prefix) {
    NamedValues values;
    const Json* array = member(object, name);
    if (array == nullptr || !array->is_array()) return values;
    // The position counts every element, strings or not. For ["a", 5, "c"] with prefix "arg_" the
    // result is ("arg_0","a") and ("arg_2","c").
    for (std::size_t position = 0; position < array->size(); ++position) {
        const Json& element = (*array)[position];
        if (element.is_string()) {
            values.emplace_back(std::string(prefix) + std::to_string(position), element.get<std::string>());
        }
    }
    return values;
}

std::vector<std::string> string_elements(const Json& object, std::string_view name) {
    std::vector<std::string> texts;
    const Json* array = member(object, name);
    // A missing member or one that is not an array gives an empty list; non-string elements are
    // skipped.
    if (array == nullptr || !array->is_array()) return texts;
    for (const Json& element : *array) {
        if (element.is_string()) texts.push_back(element.get<std::string>());
    }
    return texts;
}

// Elements that are arrays starting with two strings give (entry 0, entry 1).
NamedValues pair_elements(const Json& object, std::string_view name) {
    NamedValues pairs;
    const Json* array = member(object, name);
    if (array == nullptr || !array->is_array()) return pairs;
    for (const Json& element : *array) {
        // Longer inner arrays keep only their first two entries: ["x","1",true] gives ("x","1").
        // Anything else is skipped.
        if (element.is_array() && element.size() >= 2 && element[0].is_string() && element[1].is_string()) {
            pairs.emplace_back(element[0].get<std::string>(), element[1].get<std::string>());
        }
    }
    return pairs;
}

std::optional<VirtualThread> coordinator_main_thread(std::string_view entry, const Json& status) {
    // A coordinator main thread needs a non-blank main task instance. Its definition falls back to
    // the launch entry, and with a blank entry too there is no main thread.
    std::optional<std::string> instance = identifier_member(status, "main_task_instance");
    if (!instance) return std::nullopt;
    std::optional<std::string> definition = identifier_member(status, "main_task_definition");
    if (!definition) {
        if (is_blank(entry)) return std::nullopt;
        definition = std::string(entry);
    }
    const std::optional<std::uint64_t> coordinator_epoch = uint_member(status, "coordinator_epoch");
    // The label is built before `instance` is moved into the thread identifier.
    std::string label = std::string(entry) + " coordinator main (" + *instance + ")";
    VirtualThread thread(TaskInstanceId::create(std::move(*instance)).value(),
                         TaskDefinitionId::create(std::move(*definition)).value());
    assign_coordinator_main_references(thread);
    // The attempt uses the coordinator epoch, or 0 when absent: epoch 7 gives "main:7" and a VFS
    // checkpoint "vfs-epoch:7". Without an epoch there is no checkpoint.
    thread.task_attempt_id = "main:" + std::to_string(coordinator_epoch.value_or(0));
    thread.label = std::move(label);
    // Only the presence of an unsigned "main_debug_epoch" decides this: present means frozen,
    // absent means running.
    thread.state = uint_member(status, "main_debug_epoch") ? DebugRuntimeState::frozen()
                                                           : DebugRuntimeState::running();
    thread.node = "coordinator-main";
    thread.environment_id = "coordinator-capless";
    if (coordinator_epoch) thread.vfs_checkpoint = "vfs-epoch:" + std::to_string(*coordinator_epoch);
    thread.restart_compatible = false;
    thread.coordinator_main = true;
    return thread;
}

std::optional<VirtualThread> snapshot_thread(std::int64_t id, const Json& snapshot) {
    // Comparing with `true` treats a missing or non-boolean "current" as false.
    if (bool_member(snapshot, "current") != true) return std::nullopt;
    const std::optional<std::string> state = string_member(snapshot, "state");
    // A missing state equals none of the three texts, so snapshots without a state are dropped as
    // well.
    if (state != "queued" && state != "running" && state != "failed_awaiting_action") return std::nullopt;
    std::optional<std::string> task = identifier_member(snapshot, "task");
    std::optional<std::string> definition = identifier_member(snapshot, "task_definition");
    if (!task || !definition) return std::nullopt;

    // A 40-character attempt id with display name "load" and task "t1" gives the label "load (t1,
    // attempt " plus its first 16 characters and ")". Without a display name the definition is
    // used.
    std::string attempt = string_member(snapshot, "attempt_id").value_or("unknown-attempt");
    std::string label = string_member(snapshot, "display_name").value_or(*definition) + " (" + *task +
                        ", attempt " + std::string(first_characters(attempt, 16)) + ")";
    VirtualThread thread = make_thread(id, TaskInstanceId::create(std::move(*task)).value(),
                                       TaskDefinitionId::create(std::move(*definition)).value());
    thread.task_attempt_id = std::move(attempt);
    thread.label = std::move(label);
    thread.source_line = int_member(snapshot, "source_line").value_or(0);
    // Queued and running snapshots keep the state make_thread gives; only the awaiting-action case
    // is marked failed.
    if (*state == "failed_awaiting_action") {
        thread.state = DebugRuntimeState::failed("failed awaiting operator action");
    }
    thread.task_args = positional_values(snapshot, "argument_summary", "arg_");
    thread.handles = positional_values(snapshot, "handle_summary", "handle_");
    thread.command_status = string_member(snapshot, "command_state");
    thread.node = string_member(snapshot, "node");
    thread.environment_id = string_member(snapshot, "environment_id");
    thread.vfs_checkpoint = string_member(snapshot, "vfs_checkpoint");
    thread.restart_compatible = bool_member(snapshot, "restart_compatible");
    return thread;
}

// Thread 1 stands for the coordinator main when it was built as one; on the demo backend it
// is the "main" task. A snapshot thread numbered 1 is neither.
bool thread_one_is_main(const AdapterState& state) {
    // With no thread 1 there is no main, so coordinator-main acknowledgements are dropped.
    auto it = state.threads.find(1);
    if (it == state.threads.end()) return false;
    return state.runtime_backend == RuntimeBackend::Simulated || it->second.coordinator_main;
}

struct TextHash {
    using is_transparent = void;
    // The transparent hash, together with std::equal_to<> on the map, lets find take a string_view
    // without building a std::string.
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// Finds the first thread in ascending id order that shows a task instance, without scanning
// the map per lookup. While a record is applied only thread 1 changes its task instance (a
// coordinator-main acknowledgement), so thread 1 is compared directly and the rest indexed.
class ThreadFinder {
public:
    explicit ThreadFinder(const ThreadMap& threads) : threads_(threads) {
        for (const auto& [id, thread] : threads) {
            // Ids are visited in ascending order and emplace keeps the first entry per task, so
            // the lowest id wins for a task shown by several threads.
            if (id != 1) first_.emplace(thread.task_instance_id.as_str(), id);
        }
    }

    std::optional<std::int64_t> find(std::string_view task) const {
        std::optional<std::int64_t> found;
        if (auto it = first_.find(task); it != first_.end()) found = it->second;
        auto one = threads_.find(1);
        // Thread 1 is read live because an acknowledgement may have changed its task instance
        // since indexing. The index never holds 1, so thread 1 wins whenever it matches.
        if (one != threads_.end() && one->second.task_instance_id.as_str() == task && (!found || *found > 1)) {
            found = 1;
        }
        return found;
    }

    // Ids come from insert_runtime_thread, above every existing id, so emplace never displaces a
    // lower id already indexed.
    void added(std::int64_t id, const std::string& task) {
        if (id != 1) first_.emplace(task, id);
    }

private:
    // Only a reference is held, so the finder must not outlive the thread map it indexes.
    const ThreadMap& threads_;
    std::unordered_map<std::string, std::int64_t, TextHash, std::equal_to<>> first_;
};

void apply_acknowledgement(VirtualThread& thread, const Json& acknowledgement, std::string task,
                           std::string definition) {
    thread.task_instance_id = TaskInstanceId::create(std::move(task)).value();
    thread.task_definition_id = TaskDefinitionId::create(std::move(definition)).value();
    // Frames, locals, arguments and handles are replaced wholesale; a missing array leaves them
    // empty rather than keeping old values.
    thread.stack_frames = string_elements(acknowledgement, "stack_frames");
    thread.local_values = pair_elements(acknowledgement, "local_values");
    thread.task_args = pair_elements(acknowledgement, "task_args");
    thread.handles = pair_elements(acknowledgement, "handles");
    thread.command_status = string_member(acknowledgement, "command_status");
    const std::optional<std::string> state = string_member(acknowledgement, "state");
    // Only "frozen" and "failed" change the state; any other or missing state leaves the thread's
    // state as it was.
    if (state == "frozen") {
        thread.state = DebugRuntimeState::frozen();
    } else if (state == "failed") {
        thread.state = DebugRuntimeState::failed(
            string_member(acknowledgement, "message").value_or("participant failed to freeze"));
    }
}

}  // namespace

ThreadMap coordinator_threads_from_snapshots(std::string_view entry, const Json& task_snapshots,
                                             const Json* process_status) {
    // The coordinator main, when built, takes id 1. Snapshot threads then number on from 1 or 2,
    // and dropped snapshots use no id. With a main and snapshots [valid, dropped, valid], the ids
    // are 1, 2 and 3.
    ThreadMap threads;
    if (process_status != nullptr) {
        if (std::optional<VirtualThread> main = coordinator_main_thread(entry, *process_status)) {
            threads.emplace(1, std::move(*main));
        }
    }
    const Json* snapshots = member(task_snapshots, "snapshots");
    if (snapshots == nullptr || !snapshots->is_array()) return threads;
    std::int64_t next_id = threads.empty() ? 1 : 2;
    for (const Json& snapshot : *snapshots) {
        if (std::optional<VirtualThread> thread = snapshot_thread(next_id, snapshot)) {
            // Ids only grow, so the end hint places each insertion directly.
            threads.emplace_hint(threads.end(), next_id, std::move(*thread));
            ++next_id;
        }
    }
    return threads;
}

std::int64_t AdapterState::insert_runtime_thread(std::string_view task, std::string_view task_definition) {
    // New ids come one past the largest, so {1, 2, 5} gives 6. An empty map starts at 2, which
    // keeps id 1 for a main thread.
    const std::int64_t id = threads.empty() ? 2 : threads.rbegin()->first + 1;
    std::int64_t source_line = 1;
    // The first probe whose task definition or function matches gives the source line; with no
    // match the line stays 1.
    for (const BundleDebugProbe& probe : debug_probes) {
        if (probe.task_definition_id.as_str() == task_definition || probe.function == task_definition) {
            source_line = probe.start_line;
            break;
        }
    }
    std::string label(task_definition);
    // Only the definition text changes: "fetch_rows" with task "t-9" becomes "fetch rows (t-9)".
    for (char& c : label) {
        if (c == '-' || c == '_') c = ' ';
    }
    if (task != task_definition) label += " (" + std::string(task) + ")";

    VirtualThread thread = make_thread(id, TaskInstanceId::from(task).value(),
                                       TaskDefinitionId::from(task_definition).value());
    thread.task_attempt_id = "unknown-attempt";
    thread.label = std::move(label);
    thread.source_line = source_line;
    thread.event_lines.emplace_back("runtime participant reported by the node");
    threads.emplace_hint(threads.end(), id, std::move(thread));
    return id;
}

bool AdapterState::restart_relaunches_coordinator_main(std::int64_t thread_id) const {
    // Only non-simulated backends relaunch, and only for the coordinator main thread once it has
    // failed.
    if (runtime_backend == RuntimeBackend::Simulated) return false;
    const auto it = threads.find(thread_id);
    return it != threads.end() && it->second.coordinator_main && it->second.state.is_failed();
}

void AdapterState::apply_attach_record(RuntimeLaunchRecord record) {
    const std::string label(runtime_backend_label(runtime_backend));
    const std::string events = std::to_string(record.coordinator_task_events);
    coordinator_endpoint = record.coordinator_endpoint;
    status = "attached to existing virtual process through " + label + "; coordinator task event(s): " + events;
    failed = false;
    artifact_path.reset();
    coordinator_task_events = record.coordinator_task_events;

    const Json* snapshots = member(record.details, "task_snapshots");
    // Attaching replaces all threads with those built from the coordinator snapshots, even when
    // the record carries none.
    threads = coordinator_threads_from_snapshots(entry, snapshots != nullptr ? *snapshots : kNull,
                                                 member(record.details, "process_status"));
    // These lines go to thread 1, whether that is the coordinator main or the first snapshot
    // thread.
    if (auto main = threads.find(1); main != threads.end()) {
        main->second.event_lines.push_back("attached to existing virtual process through " + label);
        main->second.event_lines.push_back("coordinator returned " + events + " task event(s) for this process");
    }
    (void)write_view_state(*this, record);
}

void AdapterState::apply_runtime_record(RuntimeLaunchRecord record) {
    const std::string label(runtime_backend_label(runtime_backend));
    coordinator_endpoint = record.coordinator_endpoint;
    // Threads are rebuilt only when the details carry task snapshots; otherwise the existing
    // threads stay.
    if (runtime_backend != RuntimeBackend::Simulated) {
        if (const Json* snapshots = member(record.details, "task_snapshots")) {
            threads = coordinator_threads_from_snapshots(entry, *snapshots, member(record.details, "process_status"));
        }
    }

    // With no task launched, the debug epoch, acknowledgements and terminal event are all skipped,
    // and the debug state is left untouched.
    if (!record.task_launched) {
        status = "virtual process started through " + label + "; no runtime task event observed yet";
        failed = false;
        artifact_path.reset();
        coordinator_task_events = record.coordinator_task_events;
        if (auto main = threads.find(1); main != threads.end()) {
            main->second.event_lines.push_back("coordinator-side process started through " + label);
            main->second.event_lines.push_back(
                "an attached worker will be required when the process reaches work that must be placed on a node");
        }
        (void)write_view_state(*this, record);
        return;
    }

    // A missing exit status is never a failure; only a present non-zero status is.
    const bool run_failed = record.exit_status.has_value() && *record.exit_status != 0;
    // A debug epoch outranks an exit status, which outranks a plain run. Epoch 3 with probe "p"
    // gives "fully frozen through <label> at executing Wasm probe p with debug epoch 3".
    if (record.debug_epoch) {
        const std::string probe = record.hit_probe_symbol.value_or("unknown");
        status = std::string(record.fully_frozen ? "fully frozen" : "partially frozen") + " through " + label +
                 " at executing Wasm probe " + probe + " with debug epoch " +
                 std::to_string(*record.debug_epoch);
    } else if (record.exit_status) {
        status = std::string(run_failed ? "failed" : "completed") + " through " + label + " with status " +
                 std::to_string(*record.exit_status);
    } else {
        status = "running through " + label;
    }
    failed = run_failed;
    artifact_path = record.artifact_path;
    coordinator_task_events = record.coordinator_task_events;

    std::optional<ThreadFinder> finder;
    // The finder is built on first use, so records without acknowledgements or a terminal event
    // never index the map. Each insertion is passed to added so later lookups see it.
    const auto find_or_insert = [&](std::string_view task, std::string_view definition) {
        if (!finder) finder.emplace(threads);
        if (std::optional<std::int64_t> id = finder->find(task)) return *id;
        const std::int64_t id = insert_runtime_thread(task, definition);
        finder->added(id, std::string(task));
        return id;
    };

    if (record.debug_epoch) {
        fully_frozen = record.fully_frozen;
        debug_epoch = *record.debug_epoch;
        active_epoch = *record.debug_epoch;
        stopped_task.reset();
        // A blank stopped task leaves it reset, the same as none.
        if (record.stopped_task && !is_blank(*record.stopped_task)) {
            stopped_task = TaskInstanceId::create(*record.stopped_task).value();
        }
        hit_probe_symbol = record.hit_probe_symbol;

        const Json* epoch_details = member(record.details, "debug_epoch");
        const Json* acknowledgements = epoch_details != nullptr ? member(*epoch_details, "acknowledgements") : nullptr;
        if (acknowledgements != nullptr && acknowledgements->is_array()) {
            // Checked once, before any acknowledgement is applied, so acknowledgements cannot
            // change whether thread 1 counts as main.
            const bool main_present = thread_one_is_main(*this);
            for (const Json& acknowledgement : *acknowledgements) {
                std::optional<std::string> task = identifier_member(acknowledgement, "task");
                std::optional<std::string> definition = identifier_member(acknowledgement, "task_definition");
                if (!task || !definition) continue;
                // Coordinator-main acknowledgements always target thread 1. The rest are matched
                // by task instance, with a new thread inserted when none shows it.
                std::int64_t id = 1;
                if (string_member(acknowledgement, "node") == "coordinator-main") {
                    if (!main_present) continue;
                } else {
                    id = find_or_insert(*task, *definition);
                }
                apply_acknowledgement(threads.at(id), acknowledgement, std::move(*task), std::move(*definition));
            }
        }

        if (auto main = threads.find(1); main != threads.end()) {
            const std::string task = stopped_task ? stopped_task->as_str() : std::string("unknown");
            main->second.event_lines.push_back("executing task " + task +
                                               " reported the breakpoint hit");
        }
    }

    // The output tails are moved out of the record, which this method holds by value. Each path
    // below applies them at most once.
    const auto take_output = [&record](VirtualThread& thread) {
        thread.stdout_bytes = record.stdout_bytes;
        thread.stderr_bytes = record.stderr_bytes;
        thread.stdout_tail = std::move(record.stdout_tail);
        thread.stderr_tail = std::move(record.stderr_tail);
        thread.stdout_truncated = record.stdout_truncated;
        thread.stderr_truncated = record.stderr_truncated;
    };

    const Json* terminal = member(record.details, "terminal_event");
    if (terminal != nullptr) {
        // A terminal event without task or definition texts is put on the entry's own task.
        const std::string task = string_member(*terminal, "task").value_or(entry);
        const std::string definition = string_member(*terminal, "task_definition").value_or(entry);
        if (!is_blank(task) && !is_blank(definition)) {
            VirtualThread& thread = threads.at(find_or_insert(task, definition));
            take_output(thread);
            const std::string executor = string_member(*terminal, "executor").value_or("runtime");
            thread.event_lines.push_back(executor + " task " +
                                         (run_failed ? "failed" : "completed") + " with " +
                                         std::to_string(record.stdout_bytes) + " stdout bytes and " +
                                         std::to_string(record.stderr_bytes) + " stderr bytes");
            thread.event_lines.push_back("coordinator recorded " + std::to_string(record.coordinator_task_events) +
                                         " task event(s)");
            // The terminal event sets the final state: failed with the exit status when the run
            // failed, otherwise completed.
            thread.state = run_failed ? DebugRuntimeState::failed("local services task exited with status Some(" +
                                                                  std::to_string(*record.exit_status) + ")")
                                      : DebugRuntimeState::completed();
        }
    } else if (!record.debug_epoch && record.stopped_task && !is_blank(*record.stopped_task)) {
        // A failed task awaiting action: its failure output belongs on its own thread, where
        // "Recent Output" and the output rows show it.
        if (!finder) finder.emplace(threads);
        // Only an existing thread receives the output here; no thread is inserted for the stopped
        // task.
        if (std::optional<std::int64_t> id = finder->find(*record.stopped_task)) take_output(threads.at(*id));
    }
    (void)write_view_state(*this, record);
}

}  // namespace brambleknot::model
