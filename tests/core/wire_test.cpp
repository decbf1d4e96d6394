/*
 * Checks how a coordinator payload is wrapped for the wire: the operation name taken from the
 * payload, a summary of the credential it carries, and the envelope that joins both with the
 * payload itself. One table of payloads drives all three functions. Each row fixes the expected
 * operation and authentication summary, and the expected envelope is rebuilt from them. A second
 * test pins the compact text of one envelope, whose object members come out sorted by name at
 * every level.
 */
#include "core/wire.hpp"

#include <gtest/gtest.h>

namespace brambleknot::core {
namespace {

// Parses a fixture and unwraps it with value(), so a fixture that is not JSON stops the test
// instead of being compared as something else.
Json json(std::string_view text) { return parse_json(text).value(); }

TEST(CoordinatorEnvelope, NamesTheOperationAndSummarisesTheCredential) {
    // payload and authentication are JSON text, parsed per row; operation is the expected name as
    // a plain string.
    struct Row {
        std::string payload;
        std::string operation;
        std::string authentication;
    };
    // The operation is the string in "type", kept even when it is empty, and "unknown" for
    // anything else, non-objects included. The credential kind follows which members are present,
    // not their values: a node_signature member, even a null one, gives node_signature; an
    // agent_signature member gives agent_signature; an admin_proof member gives admin_proof. The
    // enrollment-grant kind follows the type alone, and the authenticated type gives cli_session
    // with session true even when no session_secret is present.
    const std::vector<Row> rows = {
        {R"({"type":"list_processes","tenant":"t"})", "list_processes", R"({"kind":"none"})"},
        {R"({"tenant":"t"})", "unknown", R"({"kind":"none"})"},
        {R"({"type":5})", "unknown", R"({"kind":"none"})"},
        {R"({"type":""})", "", R"({"kind":"none"})"},
        {R"(null)", "unknown", R"({"kind":"none"})"},
        {R"(7)", "unknown", R"({"kind":"none"})"},
        {R"([{"type":"signed_node"}])", "unknown", R"({"kind":"none"})"},
        {R"("signed_node")", "unknown", R"({"kind":"none"})"},
        // Node credentials.
        {R"({"type":"signed_node","node":"n1","node_signature":"sig"})", "signed_node",
         R"({"kind":"node_signature","node":"n1"})"},
        {R"({"type":"signed_node","node":5})", "signed_node", R"({"kind":"node_signature","node":null})"},
        {R"({"type":"node_heartbeat","node":"n1","node_signature":null})", "node_heartbeat",
         R"({"kind":"node_signature","node":"n1"})"},
        {R"({"type":"node_heartbeat","node":"n1"})", "node_heartbeat", R"({"kind":"none"})"},
        {R"({"type":"exchange_node_enrollment_grant","node":"n2","grant":"g"})",
         "exchange_node_enrollment_grant", R"({"kind":"node_enrollment_grant","node":"n2"})"},
        {R"({"type":"exchange_node_enrollment_grant"})", "exchange_node_enrollment_grant",
         R"({"kind":"node_enrollment_grant","node":null})"},
        // Agent signatures.
        {R"({"type":"start_process","actor_agent":"a"})", "start_process", R"({"kind":"none"})"},
        {R"({"type":"start_process","agent_signature":null})", "start_process",
         R"({"kind":"agent_signature","agent":null,"fingerprint":null})"},
        {R"({"type":"launch_task","agent_signature":"s","actor_agent":"a","agent_public_key_fingerprint":"f"})",
         "launch_task", R"({"kind":"agent_signature","agent":"a","fingerprint":"f"})"},
        {R"({"type":"launch_task","agent_signature":"s","actor_agent":1,"agent_public_key_fingerprint":[]})",
         "launch_task", R"({"kind":"agent_signature","agent":null,"fingerprint":null})"},
        // Admin proofs.
        {R"({"type":"admin_status","admin_proof":"p","actor_user":"u","admin_nonce":"n","issued_at_epoch_seconds":10})",
         "admin_status",
         R"({"kind":"admin_proof","actor":"u","nonce":"n","issued_at_epoch_seconds":10})"},
        {R"({"type":"suspend_tenant","admin_proof":"p","issued_at_epoch_seconds":18446744073709551615})",
         "suspend_tenant",
         R"({"kind":"admin_proof","actor":null,"nonce":null,"issued_at_epoch_seconds":18446744073709551615})"},
        {R"({"type":"admin_status","admin_proof":"p","issued_at_epoch_seconds":-5})", "admin_status",
         R"({"kind":"admin_proof","actor":null,"nonce":null,"issued_at_epoch_seconds":null})"},
        {R"({"type":"admin_status","admin_proof":"p","issued_at_epoch_seconds":1.5})", "admin_status",
         R"({"kind":"admin_proof","actor":null,"nonce":null,"issued_at_epoch_seconds":null})"},
        {R"({"type":"admin_status","admin_proof":"p","issued_at_epoch_seconds":"10"})", "admin_status",
         R"({"kind":"admin_proof","actor":null,"nonce":null,"issued_at_epoch_seconds":null})"},
        {R"({"type":"admin_status","admin_proof":"p"})", "admin_status",
         R"({"kind":"admin_proof","actor":null,"nonce":null,"issued_at_epoch_seconds":null})"},
        {R"({"type":"admin_status","actor_user":"u"})", "admin_status", R"({"kind":"none"})"},
        // Command-line sessions.
        {R"({"type":"authenticated","session_secret":"s3cret","request":{"type":"start_process"}})",
         "authenticated", R"({"kind":"cli_session","session":true,"request_operation":"start_process"})"},
        {R"({"type":"authenticated","session_secret":"s3cret"})", "authenticated",
         R"({"kind":"cli_session","session":true,"request_operation":"unknown"})"},
        {R"({"type":"authenticated","request":"start_process"})", "authenticated",
         R"({"kind":"cli_session","session":true,"request_operation":"unknown"})"},
        {R"({"type":"authenticated","request":{"type":3}})", "authenticated",
         R"({"kind":"cli_session","session":true,"request_operation":"unknown"})"},
    };
    // Fields of the wrong type become null in the summary; issued_at_epoch_seconds survives only
    // as a non-negative integer, so -5, 1.5 and "10" all turn into null.
    for (const auto& row : rows) {
        const Json payload = json(row.payload);
        const Json authentication = json(row.authentication);
        EXPECT_EQ(coordinator_payload_operation(payload), row.operation) << row.payload;
        EXPECT_EQ(coordinator_authentication_metadata(payload), authentication) << row.payload;

        // The expected envelope is built from the same pieces the two functions returned above,
        // plus protocol_version 1, the given request id and the type coordinator_request. A
        // mismatch here but not above therefore points at the wrapping itself.
        Json expected = Json::object();
        expected["authentication"] = authentication;
        expected["operation"] = row.operation;
        expected["payload"] = payload;
        expected["protocol_version"] = 1;
        expected["request_id"] = "dap-1";
        expected["type"] = "coordinator_request";
        EXPECT_EQ(coordinator_wire_request("dap-1", payload), expected) << row.payload;
    }
}

TEST(CoordinatorEnvelope, SerialisesMembersInNameOrder) {
    // The payload carries a session_secret, which appears verbatim inside payload, while the
    // authentication summary only records that a session is present.
    const Json envelope = coordinator_wire_request(
        "dap-1", json(R"({"type":"authenticated","session_secret":"s3cret","request":{"type":"list_processes"}})"));
    // Members appear in name order at every level, the payload included, whatever order they had
    // in the parsed text.
    EXPECT_EQ(to_compact(envelope),
              R"({"authentication":{"kind":"cli_session","request_operation":"list_processes","session":true},)"
              R"("operation":"authenticated",)"
              R"("payload":{"request":{"type":"list_processes"},"session_secret":"s3cret","type":"authenticated"},)"
              R"("protocol_version":1,"request_id":"dap-1","type":"coordinator_request"})");
}

}  // namespace
}  // namespace brambleknot::core
