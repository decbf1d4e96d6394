// The one road from the runtime client to a coordinator: the request envelope, one fresh
// control session per request, the authenticated wrapper, and error answers turned into errors.
#pragma once

#include <string_view>

#include "control/control_session.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "model/virtual_model.hpp"

namespace brambleknot::runtime_client {

// The model's vocabulary, which every operation of the runtime client reads and returns.
using core::TaskInstanceId;
using model::AdapterState;
using model::normalize_coordinator_endpoint;
using model::RuntimeLaunchRecord;

// Every envelope the adapter sends carries this request id; requests are not numbered.
inline constexpr std::string_view kRequestId = "dap-1";

// The common payload members: "type", "tenant", "project", "actor_user" and, when asked,
// "process", all from the state.
Json coordinator_payload(const AdapterState& state, std::string_view operation, bool with_process);

// Sends the payload in its envelope over a fresh control session to the endpoint (used as
// given) and returns the answer; an answer of "type" "error" becomes an error with its "message".
// The session secret that an authenticated wrapper carries is hidden (SecretRedactor) in every
// string value of the answer and in the error, as soon as they are read.
Result<Json> coordinator_request(std::string_view endpoint, Json payload);

// The payload wrapped for the user's command-line session when the state holds a session
// secret (without "tenant", "project" and "actor_user"), else the payload unchanged.
Json client_user_request(const AdapterState& state, Json payload);

// A transport error as an error value: its text, with its cause when it has one.
Error transport_error(const control::ControlTransportError& error);

}  // namespace brambleknot::runtime_client
