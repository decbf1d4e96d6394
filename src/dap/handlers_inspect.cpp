/*
 * Answers the requests an editor uses to look at the virtual process: threads, stack traces,
 * scopes, variables, source text and a few evaluate keywords. Each handler reads
 * `context.loop.state` and returns a JSON body or a failure, and none of them changes the state.
 * Stack frames and scopes are linked by frame ids: a `stackTrace` frame carries the thread's
 * `frame_id`, and `scopes` maps that id back to its thread through `thread_owning_frame`. The
 * `threads` answer is written out as JSON text through the context's serialized-body path instead
 * of being built as a `Json` tree.
 */
#include "dap/handlers_inspect.hpp"

#include <string>

#include "model/breakpoints.hpp"
#include "dap/handlers_launch.hpp"
#include "model/source.hpp"
#include "model/variables.hpp"

namespace brambleknot::dap {

// The handlers speak the model's vocabulary throughout.
using namespace model;
namespace {

// `expensive` is always false. `presentationHint` is left out when the hint is empty, so the
// runtime and recent-output scopes carry no hint.
Json scope(std::string_view name, std::int64_t reference, std::string_view presentation_hint) {
    Json out = Json::object();
    out["expensive"] = false;
    out["name"] = name;
    if (!presentation_hint.empty()) out["presentationHint"] = presentation_hint;
    out["variablesReference"] = reference;
    return out;
}

// The source path comes from the state and not from the thread, so for one state every thread's
// frame names the same file. When the thread has no recorded frames, the name falls back to
// `<label>::run`; for example, label `worker` gives `worker::run`. The column is always 1.
Json stack_frame(const AdapterState& state, const VirtualThread& thread) {
    const std::string path = stack_source_path(state);
    Json source = Json::object();
    source["name"] = source_name(path);
    source["path"] = path;
    source["presentationHint"] = "normal";

    Json frame = Json::object();
    frame["column"] = 1;
    frame["id"] = thread.frame_id;
    frame["line"] = thread.source_line;
    frame["name"] = thread.stack_frames.empty() ? thread.label + "::run" : thread.stack_frames.front();
    frame["source"] = std::move(source);
    return frame;
}

// Frame ids are thread ids plus 1000, so the owner is looked up by id; scanning is left for a
// frame id that no thread built by that rule carries.
const VirtualThread* thread_owning_frame(const ThreadMap& threads, std::int64_t frame_id) {
    std::int64_t owner_id = 0;
    // `__builtin_sub_overflow` returns true on overflow, so for a frame id near the lowest
    // `int64_t` the direct lookup is skipped. Example: frame 1005 gives owner 5, and thread 5 is
    // returned only if its own `frame_id` is 1005.
    if (!__builtin_sub_overflow(frame_id, 1000, &owner_id)) {
        if (auto it = threads.find(owner_id); it != threads.end() && it->second.frame_id == frame_id) {
            return &it->second;
        }
    }
    for (const auto& [id, thread] : threads) {
        if (thread.frame_id == frame_id) return &thread;
    }
    // A frame id that no thread carries is answered with thread 1 when it exists, so a stale frame
    // shows thread 1's scopes. The result is null only when thread 1 is also absent.
    if (auto it = threads.find(1); it != threads.end()) return &it->second;
    return nullptr;
}

}  // namespace

void append_threads_body(std::string& body, const AdapterState& state) {
    // Written straight into text: a tree of one object per thread costs more than the answer
    // itself on large processes, and its allocations grow faster than the thread count.
    const std::string prefix = state.virtual_process_id.as_str() + "/";
    body += "{\"threads\":[";
    // Each entry is estimated at the prefix plus 40 bytes for the id, keys, punctuation and label,
    // and the string still grows past that if needed. Example: a 10-byte prefix and 3 threads
    // reserve 3 × 50 + 2 = 152 more bytes.
    body.reserve(body.size() + state.threads.size() * (prefix.size() + 40) + 2);
    std::string name;
    bool first = true;
    for (const auto& [id, thread] : state.threads) {
        body += first ? "{\"id\":" : ",{\"id\":";
        first = false;
        body += std::to_string(id);
        body += ",\"name\":";
        // One buffer is reused for every name, which has the form `<process id>/<label>`.
        name.assign(prefix).append(thread.label);
        append_json_string(body, name);
        body += '}';
    }
    body += "]}";
}

Result<Json> handle_threads(LoopContext& context, const Json&) {
    const AdapterState& state = context.loop.state;
    // The writer lambda captures the state by reference, and the body text is produced only by
    // `append_threads_body`.
    return context.serialized_body([&state](std::string& out) { append_threads_body(out, state); });
}

Result<Json> handle_stack_trace(LoopContext& context, const Json& request) {
    const AdapterState& state = context.loop.state;
    // With no threads the launch has not delivered any yet, so the request fails instead of
    // answering an empty stack.
    if (state.threads.empty()) {
        return fail("runtime threads are not available yet; the asynchronous launch is still starting");
    }
    const VirtualThread* thread = request_thread(request, state);
    if (thread == nullptr) {
        // The message names the requested thread id, or 1 when the request gives none.
        return fail("virtual thread " + std::to_string(request_thread_id(request).value_or(1)) + " is not available");
    }
    Json frames = Json::array();
    // On a services backend, a thread with no recorded frames answers zero frames. Otherwise there
    // is exactly one frame, so `totalFrames` is 0 or 1.
    if (!(is_services_backend(state) && thread->stack_frames.empty())) frames.push_back(stack_frame(state, *thread));
    Json body = Json::object();
    body["totalFrames"] = frames.size();
    body["stackFrames"] = std::move(frames);
    return body;
}

Result<Json> handle_scopes(LoopContext& context, const Json& request) {
    const AdapterState& state = context.loop.state;
    if (state.threads.empty()) {
        return fail("runtime scopes are not available yet; the asynchronous launch is still starting");
    }
    // A missing `frameId` defaults to 1001, which under the plus-1000 rule is the frame of thread
    // 1.
    const std::int64_t frame_id = int_member(request_arguments(request), "frameId").value_or(1001);
    const VirtualThread* thread = thread_owning_frame(state.threads, frame_id);
    if (thread == nullptr) return fail("no virtual thread owns frame " + std::to_string(frame_id));

    Json scopes = Json::array();
    // The five scopes come in a fixed order, and each carries the thread's own variables
    // reference, which a later `variables` request resolves.
    scopes.push_back(scope("Source Locals", thread->source_locals_reference, "locals"));
    scopes.push_back(scope("Wasm Frame Locals", thread->wasm_locals_reference, "locals"));
    scopes.push_back(scope("Task Args and Handles", thread->task_args_reference, "arguments"));
    scopes.push_back(scope("Brambleknot Runtime", thread->runtime_reference, {}));
    scopes.push_back(scope("Recent Output", thread->recent_output_reference, {}));
    Json body = Json::object();
    body["scopes"] = std::move(scopes);
    return body;
}

Result<Json> handle_variables(LoopContext& context, const Json& request) {
    // A missing reference reads as 0, and `variables_response` decides what 0 yields.
    const std::int64_t reference = int_member(request_arguments(request), "variablesReference").value_or(0);
    return variables_response(context.loop.state, reference);
}

Result<Json> handle_source(LoopContext& context, const Json& request) {
    Result<Json> body = source_response(context.loop.state, request);
    // Only the error's message is carried into the new failure.
    if (!body) return fail(body.error().message());
    return body;
}

Result<Json> handle_evaluate(LoopContext& context, const Json& request) {
    const AdapterState& state = context.loop.state;
    const std::optional<std::string> expression = string_member(request_arguments(request), "expression");
    // A missing or unknown expression answers "not available" instead of failing, because an
    // absent optional compares unequal to every keyword. `variablesReference` 0 leaves the result
    // with nothing to expand.
    std::string result = "not available";
    if (expression == "command_status") {
        result = state.status;
    } else if (expression == "virtual_process_id") {
        result = state.virtual_process_id.as_str();
    } else if (expression == "debug_epoch") {
        result = std::to_string(state.debug_epoch);
    }
    Json body = Json::object();
    body["result"] = std::move(result);
    body["variablesReference"] = 0;
    return body;
}

}  // namespace brambleknot::dap
