#include "runtime_client/launch.hpp"

#include <string>
#include <utility>

namespace brambleknot::runtime_client {

Status set_services_debug_breakpoints_at(std::string_view endpoint, const AdapterState& state) {
    Json symbols = Json::array();
    for (std::string& symbol : state.requested_probe_symbols()) symbols.push_back(std::move(symbol));
    Json payload = coordinator_payload(state, "set_debug_breakpoints", true);
    payload["probe_symbols"] = std::move(symbols);
    Result<Json> answer = coordinator_request(endpoint, client_user_request(state, std::move(payload)));
    if (!answer) return fail(std::move(answer.error()));
    return {};
}

Status set_services_debug_breakpoints(const AdapterState& state) {
    return set_services_debug_breakpoints_at(normalize_coordinator_endpoint(state.coordinator_endpoint), state);
}

}  // namespace brambleknot::runtime_client
