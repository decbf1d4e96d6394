/*
 * Wraps a coordinator payload in its request envelope. The payload's "type" text becomes the
 * operation. A summary records which credential the payload claims to carry. It copies only
 * identifying fields such as node, agent, fingerprint, actor, nonce and issue time, never the
 * signature or proof itself.
 */
#include "core/wire.hpp"

namespace brambleknot::core {
namespace {

// Only the member's presence decides the credential kind; its value is never read.
bool has_member(const Json& payload, std::string_view name) { return member(payload, name) != nullptr; }

// Missing text becomes JSON null, so each kind's summary always has the same set of keys.
Json string_or_null(const Json& payload, std::string_view name) {
    auto text = string_member(payload, name);
    return text ? Json(*text) : Json(nullptr);
}

}  // namespace

std::string coordinator_payload_operation(const Json& payload) {
    return string_member(payload, "type").value_or("unknown");
}

Json coordinator_authentication_metadata(const Json& payload) {
    const std::string operation = coordinator_payload_operation(payload);
    Json summary = Json::object();
    // `signed_node` always counts as a node signature; `node_heartbeat` counts only when it
    // carries `node_signature`. Otherwise it falls through to "none".
    if (operation == "signed_node" ||
        (operation == "node_heartbeat" && has_member(payload, "node_signature"))) {
        summary["kind"] = "node_signature";
        summary["node"] = string_or_null(payload, "node");
    } else if (operation == "exchange_node_enrollment_grant") {
        summary["kind"] = "node_enrollment_grant";
        summary["node"] = string_or_null(payload, "node");
    } else if ((operation == "launch_task" || operation == "start_process") &&
               has_member(payload, "agent_signature")) {
        summary["kind"] = "agent_signature";
        summary["agent"] = string_or_null(payload, "actor_agent");
        summary["fingerprint"] = string_or_null(payload, "agent_public_key_fingerprint");
    } else if ((operation == "admin_status" || operation == "suspend_tenant") &&
               has_member(payload, "admin_proof")) {
        summary["kind"] = "admin_proof";
        summary["actor"] = string_or_null(payload, "actor_user");
        summary["nonce"] = string_or_null(payload, "admin_nonce");
        auto issued = uint_member(payload, "issued_at_epoch_seconds");
        summary["issued_at_epoch_seconds"] = issued ? Json(*issued) : Json(nullptr);
    } else if (operation == "authenticated") {
        summary["kind"] = "cli_session";
        summary["session"] = true;
        const Json* request = member(payload, "request");
        summary["request_operation"] =
            request ? string_member(*request, "type").value_or("unknown") : std::string("unknown");
    } else {
        summary["kind"] = "none";
    }
    return summary;
}

Json coordinator_wire_request(std::string request_id, Json payload) {
    Json envelope = Json::object();
    envelope["type"] = "coordinator_request";
    envelope["protocol_version"] = std::uint64_t{1};
    envelope["request_id"] = std::move(request_id);
    envelope["operation"] = coordinator_payload_operation(payload);
    // Both derived fields read the payload, so they must be computed before it is moved in on the
    // next line.
    envelope["authentication"] = coordinator_authentication_metadata(payload);
    envelope["payload"] = std::move(payload);
    return envelope;
}

}  // namespace brambleknot::core
