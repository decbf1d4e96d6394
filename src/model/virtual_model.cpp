/*
 * Gives the backend enum its display and debug texts, numbers each thread's frame and variable
 * references by one of two schemes, derives the virtual process id from the project and entry, and
 * trims coordinator endpoints. A default AdapterState starts with the demo backend's threads of
 * entry "build", which matches its default entry.
 */
#include "model/virtual_model.hpp"

#include "model/demo_backend.hpp"
#include "core/text.hpp"

namespace brambleknot::model {

std::string_view runtime_backend_label(RuntimeBackend backend) {
    switch (backend) {
        case RuntimeBackend::Simulated: return "simulated debug adapter state";
        case RuntimeBackend::LocalServices: return "local services";
        case RuntimeBackend::LiveServices: return "live services";
    }
    // Reached only for a value outside the three enumerators, and then gives an empty text.
    return {};
}

std::string_view runtime_backend_debug_name(RuntimeBackend backend) {
    switch (backend) {
        case RuntimeBackend::Simulated: return "Simulated";
        case RuntimeBackend::LocalServices: return "LocalServices";
        case RuntimeBackend::LiveServices: return "LiveServices";
    }
    return {};
}

// Offsets are whole thousands, so id 3 gives frame 1003, task args 2003 and wasm locals 9003; two
// threads' references can coincide only when their ids differ by a multiple of 1000.
void assign_references(VirtualThread& thread, std::int64_t id) {
    thread.id = id;
    thread.frame_id = id + 1000;
    thread.task_args_reference = id + 2000;
    thread.runtime_reference = id + 3000;
    thread.recent_output_reference = id + 4000;
    thread.source_locals_reference = id + 5000;
    thread.handle_detail_reference = id + 6000;
    thread.vfs_reference = id + 7000;
    thread.command_spec_reference = id + 8000;
    thread.wasm_locals_reference = id + 9000;
}

// A fixed set in steps of 500 from 1001, unlike make_thread's scheme for id 1, which gives task
// args 2001.
void assign_coordinator_main_references(VirtualThread& thread) {
    thread.id = 1;
    thread.frame_id = 1001;
    thread.source_locals_reference = 2001;
    thread.wasm_locals_reference = 2501;
    thread.task_args_reference = 3001;
    thread.runtime_reference = 3501;
    thread.recent_output_reference = 4001;
    thread.handle_detail_reference = 4501;
    thread.vfs_reference = 5001;
    thread.command_spec_reference = 5501;
}

VirtualThread make_thread(std::int64_t id, TaskInstanceId task_instance_id,
                          TaskDefinitionId task_definition_id) {
    VirtualThread thread(std::move(task_instance_id), std::move(task_definition_id));
    assign_references(thread, id);
    return thread;
}

ProcessId process_id(std::string_view project, std::string_view entry) {
    const Digest digest = Digest::from_parts({"dap-process:v1", project, entry});
    return ProcessId::create("vp-" + std::string(digest.short_hex(12))).value();
}

std::string normalize_coordinator_endpoint(std::string_view endpoint) {
    std::string_view text = trim_white_space(endpoint);
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return std::string(text);
}

AdapterState::AdapterState() : threads(demo_backend::launch_threads("build")) {}

}  // namespace brambleknot::model
