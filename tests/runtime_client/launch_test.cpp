#include "runtime_client/launch.hpp"

#include <gtest/gtest.h>

#include "core/bundle.hpp"
#include "support/standin.hpp"

namespace brambleknot::runtime_client {
using namespace model;
namespace {

using testing::Standin;
using testing::StandinOptions;

constexpr std::string_view kProcess = "vp-0123456789ab";
constexpr std::string_view kSecret = "cli-session-7f3a9c";

AdapterState state_at(std::string endpoint, bool with_secret = false) {
    AdapterState state;
    state.runtime_backend = model::RuntimeBackend::LiveServices;
    state.tenant = TenantId::create("acme").value();
    state.project = ProjectId::create("orchard").value();
    state.user = UserId::create("ada").value();
    state.virtual_process_id = ProcessId::create(std::string(kProcess)).value();
    state.coordinator_endpoint = std::move(endpoint);
    if (with_secret) state.session_secret = std::string(kSecret);
    return state;
}

Standin scripted(Json operations) {
    StandinOptions options;
    options.script = {{"operations", std::move(operations)}};
    return Standin(std::move(options));
}

TEST(SetServicesDebugBreakpoints, SendsTheSortedProbeSymbolsOfTheVerifiedLines) {
    struct Row {
        std::string name;
        std::vector<std::int64_t> verified_lines;
        bool at_state_endpoint;  // else set_services_debug_breakpoints_at with the plain address
        bool secret;
        Json probe_symbols;
    };
    const std::vector<Row> rows = {
        {"two probes, repeats once", {42, 12, 14, 42}, false, false,
         {"brambleknot.probe.alpha_task", "brambleknot.probe.zeta_task"}},
        {"no verified line", {}, true, false, Json::array()},
        {"lines outside every probe", {5, 30, -1}, true, true, Json::array()},
        {"wrapped at the normalised endpoint", {12}, true, true, {"brambleknot.probe.zeta_task"}},
    };
    Standin standin = scripted({{"set_debug_breakpoints", {{"answer", {{"type", "anything"}}}}}});
    ASSERT_TRUE(standin.ok()) << standin.error();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        AdapterState state = state_at(" " + standin.address() + "/ ", row.secret);
        state.debug_probes = {
            core::debug_probe("src/build.rs", 10, 20, "zeta_task", TaskDefinitionId::create("zeta").value()),
            core::debug_probe("src/build.rs", 40, 50, "alpha_task", TaskDefinitionId::create("alpha").value()),
        };
        state.verified_breakpoint_lines = row.verified_lines;
        const Status sent = row.at_state_endpoint ? set_services_debug_breakpoints(state)
                                                  : set_services_debug_breakpoints_at(standin.address(), state);
        ASSERT_TRUE(sent) << row.name << ": " << sent.error().one_line();

        const std::vector<Json> requests = standin.records();
        ASSERT_EQ(requests.size(), i + 1) << row.name;
        const Json& request = requests.back();
        Json payload = {{"process", kProcess}, {"probe_symbols", row.probe_symbols}, {"type", "set_debug_breakpoints"}};
        if (row.secret) {
            EXPECT_EQ(request["wrapper"]["session_secret"], kSecret) << row.name;
        } else {
            EXPECT_TRUE(request["wrapper"].is_null()) << row.name;
            payload.update({{"actor_user", "ada"}, {"project", "orchard"}, {"tenant", "acme"}});
        }
        EXPECT_EQ(request["payload"], payload) << row.name;
    }
}

TEST(SetServicesDebugBreakpoints, ReturnsTheCoordinatorsError) {
    Standin standin = scripted({{"set_debug_breakpoints", {{"error", "virtual process vp-0123456789ab is not started"}}}});
    ASSERT_TRUE(standin.ok()) << standin.error();
    const Status sent = set_services_debug_breakpoints(state_at(standin.address()));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().one_line(), "virtual process vp-0123456789ab is not started");
}

}  // namespace
}  // namespace brambleknot::runtime_client
