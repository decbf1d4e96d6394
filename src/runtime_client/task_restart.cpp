// Restarting one failed task instance from a bundle rebuilt after a compatible source edit.
#include <utility>

#include "runtime_client/debug_bundle.hpp"
#include "runtime_client/debug_protocol.hpp"
#include "runtime_client/runtime_client.hpp"

namespace brambleknot::runtime_client {

Result<TaskRestartResponse> restart_task(const AdapterState& state, const TaskInstanceId& task,
                                         std::stop_token stop) {
    Result<std::filesystem::path> root = current_workspace_root();
    if (!root) return fail(std::move(root.error()));
    Result<DebugBundle> bundle = build_debug_bundle(state, *root, std::move(stop));
    if (!bundle) return fail(std::move(bundle.error()));

    // The rebuilt bundle's export and stable id stay behind: the task keeps its definition.
    Json replacement = Json::object();
    replacement["bundle_digest"] = std::move(bundle->bundle_digest);
    replacement["wasm_module_base64"] = std::move(bundle->wasm_module_base64);
    Json payload = coordinator_payload(state, "restart_task", true);
    payload["task"] = task.as_str();
    payload["replacement_bundle"] = std::move(replacement);

    Result<Json> answer =
        debug_protocol::coordinator_debug_epoch_request(state, client_user_request(state, std::move(payload)));
    if (!answer) return fail(std::move(answer.error()));
    return debug_protocol::parse_task_restart_response(std::move(*answer));
}

}  // namespace brambleknot::runtime_client
