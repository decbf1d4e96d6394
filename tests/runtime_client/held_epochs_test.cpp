#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime_client/held_epochs.hpp"
#include "support/standin.hpp"

namespace brambleknot::runtime_client {

using namespace model;
namespace {

using namespace std::chrono_literals;
using Role = HeldEpochs::Role;
using testing::payloads_of;
using testing::scripted;

AdapterState state_at(const std::string& endpoint) {
    AdapterState state;
    state.runtime_backend = RuntimeBackend::LiveServices;
    state.coordinator_endpoint = endpoint;
    state.tenant = TenantId::create("acme").value();
    state.project = ProjectId::create("orchard").value();
    state.user = UserId::create("ada").value();
    state.virtual_process_id = ProcessId::create("vp-0123456789ab").value();
    return state;
}

// An epoch stays in the record whatever role it is given, and leaves only when released; once
// the record is closed, an epoch entered is its enterer's to resume.
TEST(HeldEpochs, AnEpochLeavesOnlyWhenReleased) {
    HeldEpochs held;
    EXPECT_TRUE(held.enter(4, Role::Working));
    EXPECT_TRUE(held.enter(2, Role::Idle));
    EXPECT_EQ(held.enter_if_absent(4, Role::Idle), std::nullopt);
    EXPECT_EQ(held.role(4), Role::Working);
    held.assign(4, Role::Shown);
    held.assign(9, Role::Shown);  // not held: nothing
    EXPECT_EQ(held.epochs(), (std::vector<std::uint64_t>{2, 4}));
    EXPECT_EQ(held.reassign({Role::Shown, Role::Idle}, Role::Releasing), (std::vector<std::uint64_t>{2, 4}));
    EXPECT_EQ(held.role(2), Role::Releasing);
    held.released(2);
    EXPECT_EQ(held.epochs(), std::vector<std::uint64_t>{4});
    EXPECT_EQ(held.highest(), 4u);

    EXPECT_FALSE(HeldEpochs::Opening(&held).too_late());
    held.close();
    // Once the session is over, nothing may be opened or armed for it.
    EXPECT_TRUE(HeldEpochs::Opening(&held).too_late());
    EXPECT_FALSE(held.enter(7, Role::Working));
    EXPECT_EQ(held.role(7), Role::Releasing);
    EXPECT_EQ(held.enter_if_absent(8, Role::Idle), std::optional<bool>(false));
    EXPECT_EQ(held.highest(), 8u);
}

// The end of a session waits for the requests that may still add to the record, and for every
// epoch to be released, up to its deadline.
TEST(HeldEpochs, TheEndWaitsForOpeningsAndReleases) {
    HeldEpochs held;
    held.enter(3, Role::Working);
    std::optional<HeldEpochs::Opening> opening(std::in_place, &held);
    held.close();
    EXPECT_FALSE(held.wait_for_openings(HeldEpochs::Clock::now() + 20ms));
    std::thread worker([&] {
        // A pause's answer arrives after the close: the worker enters, then resumes, its epoch.
        EXPECT_FALSE(held.enter(5, Role::Working));
        opening.reset();
        held.released(5);
        held.released(3);
    });
    EXPECT_TRUE(held.wait_until_drained(HeldEpochs::Clock::now() + 30s));
    worker.join();
    EXPECT_TRUE(held.empty());
    const HeldEpochs::Opening without_record(nullptr);
}

// Probe updates go out in the order they were issued, whatever order their workers run in.
TEST(HeldEpochs, ProbeUpdatesTakeTurnsInTheOrderIssued) {
    HeldEpochs held;
    const std::vector<std::uint64_t> tickets = {held.issue_probe_update(), held.issue_probe_update(),
                                                held.issue_probe_update()};
    std::mutex mutex;
    std::vector<std::uint64_t> sent;
    std::vector<std::thread> workers;
    for (auto ticket = tickets.rbegin(); ticket != tickets.rend(); ++ticket) {
        workers.emplace_back([&, ticket = *ticket] {
            const HeldEpochs::ProbeTurn turn(&held, ticket);
            std::lock_guard hold(mutex);
            sent.push_back(ticket);
        });
    }
    for (std::thread& worker : workers) worker.join();
    EXPECT_EQ(sent, tickets);
}

// Letting a session go: the probes are cleared first, then every epoch held is resumed (one the
// coordinator no longer holds counts as resumed), then the hit nobody read and what between it
// and the session's floor is frozen or still freezing; what is already resumed is left alone.
TEST(HeldEpochs, ReleasingASessionClearsItsProbesAndResumesWhatItHolds) {
    const auto frozen = Json{{"epoch", 0}, {"command", "freeze"}, {"fully_frozen", true}};
    const auto freezing = Json{{"epoch", 0}, {"command", "freeze"}};
    const auto resumed = Json{{"epoch", 0}, {"command", "resume"}, {"fully_resumed", true}};
    const testing::Standin standin = scripted(
        {{"set_debug_breakpoints", {{"answer", Json::object()}}},
         {"resume_debug_epoch",
          Json::array({{{"answer", {{"epoch", 3}, {"command", "resume"}}}},
                       {{"error", "debug epoch 5 is not active for vp-0123456789ab"}},
                       {{"answer", {{"epoch", 7}, {"command", "resume"}}}},
                       {{"answer", {{"epoch", 8}, {"command", "resume"}}}}})},
         {"inspect_debug_breakpoints", {{"answer", {{"hit_epoch", 8}}}}},
         {"inspect_debug_epoch",
          Json::array({{{"answer", resumed}}, {{"answer", frozen}}, {{"answer", freezing}}})}});
    ASSERT_TRUE(standin.ok()) << standin.error();
    const AdapterState state = state_at(standin.address());
    HeldEpochs held;
    held.enter(3, Role::Working);
    held.enter(5, Role::Idle);
    held.note_probes_armed();
    held.set_floor(5);
    held.close();

    release_session_hold(state, held, HeldEpochs::Clock::now() + 30s);

    EXPECT_TRUE(held.empty());
    EXPECT_FALSE(held.may_hold_probes());
    std::vector<std::string> operations;
    for (const Json& record : standin.records()) operations.push_back(record.at("operation"));
    EXPECT_EQ(operations.front(), "set_debug_breakpoints");
    EXPECT_EQ(payloads_of(standin, "set_debug_breakpoints").at(0).at("probe_symbols"), Json::array());
    std::vector<std::uint64_t> epochs;
    for (const Json& payload : payloads_of(standin, "resume_debug_epoch")) epochs.push_back(payload.at("epoch"));
    EXPECT_EQ(epochs, (std::vector<std::uint64_t>{3, 5, 7, 8}));
    std::vector<std::uint64_t> inspected;
    for (const Json& payload : payloads_of(standin, "inspect_debug_epoch")) inspected.push_back(payload.at("epoch"));
    EXPECT_EQ(inspected, (std::vector<std::uint64_t>{6, 7, 8}));
}

// A coordinator that fails answers while a session is let go is asked again until the bound: the
// probes are cleared, a refused resume is sent again, the newest hit is asked for again, and an
// epoch whose status cannot be read is resumed rather than left to chance.
TEST(HeldEpochs, ReleasingASessionAsksAgainWhatTheCoordinatorFailed) {
    const auto resumed = Json{{"epoch", 0}, {"command", "resume"}, {"fully_resumed", true}};
    const testing::Standin standin = scripted(
        {{"set_debug_breakpoints", Json::array({{{"error", "breakpoint table is busy"}},
                                                 {{"error", "breakpoint table is busy"}},
                                                 {{"answer", Json::object()}}})},
         {"resume_debug_epoch",
          Json::array({{{"error", "resume queue is full"}},
                       {{"error", "resume queue is full"}},
                       {{"error", "resume queue is full"}},
                       {{"answer", {{"epoch", 3}, {"command", "resume"}}}},
                       {{"answer", {{"epoch", 5}, {"command", "resume"}}}}})},
         {"inspect_debug_breakpoints",
          Json::array({{{"error", "breakpoint table is busy"}},
                       {{"error", "breakpoint table is busy"}},
                       {{"answer", {{"hit_epoch", 6}}}}})},
         {"inspect_debug_epoch", Json::array({{{"error", "epoch table is busy"}}, {{"answer", resumed}}})}});
    ASSERT_TRUE(standin.ok()) << standin.error();
    HeldEpochs held;
    held.enter(3, Role::Shown);
    held.note_probes_armed();
    held.set_floor(4);
    held.close();

    release_session_hold(state_at(standin.address()), held, HeldEpochs::Clock::now() + 30s);

    EXPECT_TRUE(held.empty());
    EXPECT_FALSE(held.may_hold_probes());
    EXPECT_EQ(payloads_of(standin, "set_debug_breakpoints").size(), 3U);
    EXPECT_EQ(payloads_of(standin, "inspect_debug_breakpoints").size(), 3U);
    std::vector<std::uint64_t> epochs;
    for (const Json& payload : payloads_of(standin, "resume_debug_epoch")) epochs.push_back(payload.at("epoch"));
    EXPECT_EQ(epochs, (std::vector<std::uint64_t>{3, 3, 3, 3, 5}));
    std::vector<std::uint64_t> inspected;
    for (const Json& payload : payloads_of(standin, "inspect_debug_epoch")) inspected.push_back(payload.at("epoch"));
    EXPECT_EQ(inspected, (std::vector<std::uint64_t>{5, 6}));
}

// A session that armed no probe has no hit of its own to look for: only what it holds is resumed.
TEST(HeldEpochs, ASessionWithoutProbesOnlyResumesWhatItHolds) {
    const testing::Standin standin =
        scripted({{"resume_debug_epoch", {{"answer", {{"epoch", 4}, {"command", "resume"}}}}}});
    ASSERT_TRUE(standin.ok()) << standin.error();
    HeldEpochs held;
    held.enter(4, Role::Shown);
    held.close();
    release_session_hold(state_at(standin.address()), held, HeldEpochs::Clock::now() + 30s);
    EXPECT_TRUE(held.empty());
    std::vector<std::string> operations;
    for (const Json& record : standin.records()) operations.push_back(record.at("operation"));
    EXPECT_EQ(operations, std::vector<std::string>{"resume_debug_epoch"});
}

}  // namespace
}  // namespace brambleknot::runtime_client
