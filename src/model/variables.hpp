// The variables view: every variablesReference of a virtual thread names one list of rows,
// computed afresh from the AdapterState on each request. Nothing here changes the state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "model/virtual_model.hpp"

namespace brambleknot::model {

// The body of a variables response: {"variables": [rows]}; an unknown reference gives no rows.
Json variables_response(const AdapterState& state, std::int64_t reference);

// The display text of one output tail; stream is "stdout" or "stderr".
std::string output_tail_display(std::string_view tail, std::uint64_t bytes, bool truncated,
                                std::string_view stream);
// The argument text of the demo command of a thread.
std::string command_args_summary(const AdapterState& state, std::int64_t thread_id);
// The one-line command description of the runtime row "command_spec".
std::string command_spec_summary(const AdapterState& state, const VirtualThread& thread);
// The digest text of "blob:v1", first and second.
std::string blob_digest(std::string_view first, std::string_view second);
// The execution environment the demo backend shows for a thread id.
std::string_view demo_environment(std::int64_t thread_id);

// -- source-level locals (variables_source_locals.cpp)

// The runtime value recognised for a `let` binding of the task source.
struct SourceLocalRuntimeValue {
    struct SourceSnapshot {
        std::string digest;
    };
    struct TaskHandle {
        std::string task;
        std::string env;
        std::string state;
        std::int64_t virtual_thread_id = 0;
    };
    struct VirtualThreadId {
        std::int64_t value = 0;
    };
    struct Artifact {
        std::string id;
    };

    std::variant<SourceSnapshot, TaskHandle, VirtualThreadId, Artifact> value;

    // The text a row shows for this value.
    std::string display_text() const;
};

// One `let` binding found between the enclosing function's first line and the current line.
struct SourceLocal {
    std::string name;
    std::optional<std::string> value;  // display text of its runtime value
    std::int64_t line = 0;  // 1-based line on which the `let` begins
};

// The rows of a thread's Source Locals list, the diagnostic row last. Reads the task source.
Json source_locals_variables(const AdapterState& state, const VirtualThread& thread);

// The trimmed, non-empty arguments of the first call that begins with prefix (which ends in "(").
std::optional<std::vector<std::string>> extract_call_arguments(std::string_view statement,
                                                               std::string_view prefix);
// The identifier that ends the statement's text before the first occurrence of method.
std::optional<std::string> receiver_before_method(std::string_view statement, std::string_view method);
// The first 12 hex digits of the digest of "source-snapshot:v1" and the project root.
std::string project_snapshot_suffix(std::string_view project_root);
// The artifact handle text of a thread.
std::string artifact_handle_value(const AdapterState& state, const VirtualThread& thread);

}  // namespace brambleknot::model
