// The envelope around every coordinator request, with its authentication summary.
#pragma once

#include <string>
#include <string_view>

#include "core/json.hpp"

namespace brambleknot::core {

// {"authentication", "operation", "payload", "protocol_version": 1, "request_id", "type"}.
Json coordinator_wire_request(std::string request_id, Json payload);
// The payload's "type" text, else "unknown".
std::string coordinator_payload_operation(const Json& payload);
// Which kind of credential the payload claims to carry; copies no credential.
Json coordinator_authentication_metadata(const Json& payload);

}  // namespace brambleknot::core
