#include "runtime_client/transport.hpp"

#include <string>
#include <utility>

#include "core/redaction.hpp"
#include "core/wire.hpp"

namespace brambleknot::runtime_client {

Json coordinator_payload(const AdapterState& state, std::string_view operation, bool with_process) {
    Json payload = Json::object();
    payload["type"] = std::string(operation);
    payload["tenant"] = state.tenant.as_str();
    payload["project"] = state.project.as_str();
    payload["actor_user"] = state.user.as_str();
    if (with_process) payload["process"] = state.virtual_process_id.as_str();
    return payload;
}

Error transport_error(const control::ControlTransportError& error) { return error.to_error(); }

Result<Json> coordinator_request(std::string_view endpoint, Json payload) {
    // What the coordinator sends back is read with the secret this request carries hidden, before
    // anything quotes, cuts or rewrites it: its answer's string values, its error message, and
    // the transport's reports, which may quote an answer too.
    SecretRedactor secret;
    if (string_member(payload, "type") == "authenticated") {
        if (const std::optional<std::string> carried = string_member(payload, "session_secret")) secret.add(*carried);
    }
    const auto failed = [&secret](Error error) { return fail(secret.redact_error(std::move(error))); };
    // The session lives only inside this call: no connection outlives its request.
    auto session = control::ControlSession::connect(endpoint);
    // Nothing has reached the coordinator when no session could be opened.
    if (!session) return failed(Error(transport_error(session.error())).unreachable());
    const Json envelope = core::coordinator_wire_request(std::string(kRequestId), std::move(payload));
    auto answer = session->request(envelope);
    if (!answer) return failed(transport_error(answer.error()));
    secret.redact_values(*answer);
    if (string_member(*answer, "type") == "error") {
        const std::optional<std::string> message = string_member(*answer, "message");
        if (!message) return fail("coordinator returned an error");
        return fail(*message);
    }
    return std::move(*answer);
}

Json client_user_request(const AdapterState& state, Json payload) {
    if (!state.session_secret) return payload;
    if (payload.is_object()) {
        payload.erase("tenant");
        payload.erase("project");
        payload.erase("actor_user");
    }
    Json wrapper = Json::object();
    wrapper["type"] = "authenticated";
    wrapper["session_secret"] = *state.session_secret;
    wrapper["request"] = std::move(payload);
    return wrapper;
}

}  // namespace brambleknot::runtime_client
