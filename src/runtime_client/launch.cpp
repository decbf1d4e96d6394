/*
 * Launches a bundle's entry as a process's main task on a coordinator and reports the
 * coordinator's answers as one record. launch_services_debug_entrypoint runs the steps in a fixed
 * order: it builds the bundle, starts the process and reads its epoch, arms the probe symbols,
 * sends the launch_task payload from launch_task_payload, then fetches task snapshots and process
 * status. The live and relaunch entry points differ only in the state, endpoint and workspace root
 * they pass in. The local one first starts its own coordinator and node, and a KillOnStop watches
 * both for the whole launch.
 */
#include "runtime_client/launch.hpp"

#include <string>
#include <utility>

#include "runtime_client/debug_bundle.hpp"
#include "runtime_client/runtime_client.hpp"

namespace brambleknot::runtime_client {
namespace {

// Every request of the launch goes out wrapped by client_user_request for the given state, and its
// answer or error comes back unchanged.
Result<Json> user_request(std::string_view endpoint, const AdapterState& state, Json payload) {
    return coordinator_request(endpoint, client_user_request(state, std::move(payload)));
}

// The task that runs the bundle's entry as the process's main task. The module text moves
// into the payload: the launch holds it once.
Json launch_task_payload(const AdapterState& state, DebugBundle bundle, std::uint64_t process_epoch) {
    const std::string& process = state.virtual_process_id.as_str();
    Json dispatch = Json::object();
    dispatch["abi"] = "entrypoint_v1";
    dispatch["export"] = std::move(bundle.export_name);
    dispatch["kind"] = "coordinator_node_wasm";

    Json spec = Json::object();
    spec["args"] = Json::array();
    spec["bundle_digest"] = std::move(bundle.bundle_digest);
    spec["dependency_cache"] = nullptr;
    spec["dispatch"] = std::move(dispatch);
    spec["environment"] = nullptr;
    spec["environment_digest"] = nullptr;
    spec["environment_id"] = nullptr;
    spec["process"] = process;
    spec["project"] = state.project.as_str();
    spec["required_artifacts"] = Json::array();
    spec["required_capabilities"] = Json::array();
    spec["source_snapshot"] = nullptr;
    spec["task_definition"] = std::move(bundle.stable_id);
    // The instance id is built from the process id: for a process "p1" it is "ti:p1:main".
    spec["task_instance"] = "ti:" + process + ":main";
    spec["tenant"] = state.tenant.as_str();
    // This is the epoch read from the start_process answer, which launch_services_debug_entrypoint
    // passes in.
    spec["vfs_epoch"] = process_epoch;

    // No top-level "process": it travels inside the task spec.
    Json payload = coordinator_payload(state, "launch_task", false);
    payload["artifact_path"] = std::string(kDebugArtifactPath);
    payload["task_spec"] = std::move(spec);
    payload["wait_for_node"] = true;
    payload["wasm_module_base64"] = std::move(bundle.wasm_module_base64);
    return payload;
}

}  // namespace

Result<RuntimeLaunchRecord> launch_services_debug_entrypoint(std::string_view endpoint, const AdapterState& state,
                                                             const std::filesystem::path& workspace_root,
                                                             std::stop_token stop) {
    // A stop ends the launch after the step it interrupted, whatever that step made of it: on the
    // local backend the stop kills the coordinator, so the step's own failure says nothing.
    const auto cancelled = [] { return fail(std::string(kLaunchCancelledText)); };

    Result<DebugBundle> bundle = build_debug_bundle(state, workspace_root, stop);
    if (!bundle) return fail(std::move(bundle.error()));
    if (stop.stop_requested()) return cancelled();

    Json start = coordinator_payload(state, "start_process", true);
    start["restart"] = state.restart_existing;
    Result<Json> process = user_request(endpoint, state, std::move(start));
    if (stop.stop_requested()) return cancelled();
    if (!process) return fail(std::move(process.error()));
    // A start_process answer without a numeric "epoch" fails the launch, because the task spec
    // needs that value as its vfs_epoch.
    const std::optional<std::uint64_t> epoch = uint_member(*process, "epoch");
    if (!epoch) return fail("coordinator did not report a process epoch");

    Status armed = set_services_debug_breakpoints_at(endpoint, state);
    if (stop.stop_requested()) return cancelled();
    if (!armed) return fail(std::move(armed.error()));

    // The bundle is moved into the payload here and is not used again after this step.
    Result<Json> launched = user_request(endpoint, state, launch_task_payload(state, std::move(*bundle), *epoch));
    if (stop.stop_requested()) return cancelled();
    if (!launched) return fail(std::move(launched.error()));
    // Any answer type other than main_launched fails the launch, and the whole answer goes into
    // the message in compact form.
    if (string_member(*launched, "type") != "main_launched") {
        return fail("coordinator did not start the capless main runtime: " + to_compact(*launched));
    }

    Result<Json> snapshots = fetch_task_snapshots(endpoint, state);
    if (stop.stop_requested()) return cancelled();
    if (!snapshots) return fail(std::move(snapshots.error()));
    Result<ProcessStatus> status = fetch_current_process_status(endpoint, state);
    if (stop.stop_requested()) return cancelled();
    if (!status) return fail(std::move(status.error()));

    RuntimeLaunchRecord record;
    record.coordinator_endpoint = std::string(endpoint);
    // process_entry_node gets a null pointer when the status fetch found no entry for this
    // process; in that case the details carry a JSON null for process_status.
    record.node = process_entry_node(status->entry ? &*status->entry : nullptr);
    record.details = Json::object();
    record.details["process"] = std::move(*process);
    record.details["process_status"] = status->entry ? std::move(*status->entry) : Json(nullptr);
    record.details["process_statuses"] = std::move(status->answer);
    record.details["task_launch"] = std::move(*launched);
    record.details["task_snapshots"] = std::move(*snapshots);
    record.events = Json::object();
    // No events are gathered at launch, so the record starts with an empty event list.
    record.events["events"] = Json::array();
    record.task_launched = true;
    return record;
}

Result<RuntimeLaunchRecord> run_live_services_runtime(const AdapterState& state, std::stop_token stop) {
    const std::string endpoint = normalize_coordinator_endpoint(state.coordinator_endpoint);
    Result<std::filesystem::path> root = current_workspace_root();
    if (!root) return fail(std::move(root.error()));
    return launch_services_debug_entrypoint(endpoint, state, *root, std::move(stop));
}

Result<RuntimeLaunchRecord> relaunch_services_main_runtime(const AdapterState& state, std::stop_token stop) {
    // This is a copy, so the caller's state keeps its own restart_existing.
    AdapterState restarting = state;
    restarting.restart_existing = true;
    return run_live_services_runtime(restarting, std::move(stop));
}

Status set_services_debug_breakpoints_at(std::string_view endpoint, const AdapterState& state) {
    Json symbols = Json::array();
    // Each symbol string is moved into the JSON array, and an empty list is still sent.
    for (std::string& symbol : state.requested_probe_symbols()) symbols.push_back(std::move(symbol));
    Json payload = coordinator_payload(state, "set_debug_breakpoints", true);
    payload["probe_symbols"] = std::move(symbols);
    Result<Json> answer = user_request(endpoint, state, std::move(payload));
    // Only a request error fails here; the content of the answer is dropped.
    if (!answer) return fail(std::move(answer.error()));
    return {};
}

Status set_services_debug_breakpoints(const AdapterState& state) {
    return set_services_debug_breakpoints_at(normalize_coordinator_endpoint(state.coordinator_endpoint), state);
}

Result<LocalServicesLaunch> run_local_services_runtime(const AdapterState& state, const LocalRuntimeTiming& timing,
                                                        std::stop_token stop) {
    // Covers the hand-over from the start to the launch too: a child watched after the stop
    // request dies at once. The build watches the token itself.
    KillOnStop kills(stop);
    Result<LocalRuntimeStart> started = start_local_services_runtime(state, timing, stop);
    if (!started) return fail(std::move(started.error()));
    // The children are watched only once they have started. From then on a stop kills both, so the
    // launch's requests fail at once and the cancellation check after each step reports it.
    kills.watch(*started->session.coordinator);
    kills.watch(*started->session.node);
    Result<RuntimeLaunchRecord> record =
        launch_services_debug_entrypoint(started->endpoint, state, started->workspace_root, stop);
    if (!record) {
        started->session.stop();  // the node, then the coordinator, before the error goes out
        return fail(std::move(record.error()));
    }
    // On success the session moves into the result, and stopping the children becomes the caller's
    // job.
    return LocalServicesLaunch{std::move(*record), std::move(started->session)};
}

}  // namespace brambleknot::runtime_client
