// Request handlers on states a DAP client cannot reach on the demo backend alone: failed tasks,
// participants that cannot freeze, partially frozen epochs, and the loop's bookkeeping.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dap/adapter.hpp"
#include "dap/handlers_control.hpp"
#include "support/bounded.hpp"
#include "support/loop_harness.hpp"
#include "support/temp_dir.hpp"

namespace brambleknot::dap {

using namespace model;
namespace {

// Runs requests through the dispatch table and hands back every message written, parsed; no
// request may end the loop.
class Loop : public testing::LoopHarness {
public:
    std::vector<Json> request(const std::string& command, Json arguments = Json::object()) {
        std::vector<Json> messages = LoopHarness::request(command, std::move(arguments));
        EXPECT_FALSE(loop_error);
        return messages;
    }
};

Json event_body(const Json& message) {
    EXPECT_EQ(message.at("type"), "event");
    return message.at("body");
}

std::vector<std::string> kinds(const std::vector<Json>& messages) {
    std::vector<std::string> out;
    for (const Json& message : messages) {
        out.push_back(message.at("type") == "response" ? "response:" + to_compact(message.at("success"))
                                                       : message.at("event").get<std::string>());
    }
    return out;
}

TEST(HandleRestart, AFailedDemoTaskIsRestartedAndTheFailureCleared) {
    Loop loop;
    VirtualThread& thread = loop.loop.state.threads.at(3);
    thread.state = DebugRuntimeState::failed("disk full");
    loop.loop.state.failed = true;

    const std::vector<Json> messages = loop.request("restart", {{"threadId", 3}});
    ASSERT_EQ(kinds(messages), (std::vector<std::string>{"response:true", "output"}));
    EXPECT_EQ(event_body(messages[1]).at("output"),
              "Restarted failed task from compatible VFS checkpoint on thread 3\n");
    EXPECT_TRUE(thread.state.is_running());
    EXPECT_EQ(thread.event_lines.back(), "task restarted from VFS checkpoint");
    EXPECT_FALSE(loop.loop.state.failed);
    EXPECT_EQ(loop.loop.state.status, "failed task restarted from compatible VFS checkpoint");

    // A second restart finds a running thread.
    loop.request("restart", {{"threadId", 3}});
    EXPECT_EQ(loop.loop.state.status, "selected task restarted from compatible VFS checkpoint");
}

// A participant that cannot freeze after the request was answered: the response stays the only one.
TEST(DemoStops, AFreezeFailureAfterTheAnswerIsReportedAsOutputOnly) {
    struct Case {
        std::string name;
        std::string command;
        Json arguments;
        std::vector<std::string> kinds;
    };
    const std::vector<Case> cases = {
        {"configurationDone", "configurationDone", Json::object(), {"response:true", "output", "output"}},
        {"continue", "continue", {{"threadId", 1}}, {"response:true", "continued", "output"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Loop loop;
        loop.request("setBreakpoints", {{"breakpoints", Json::array({{{"line", 12}}, {{"line", 42}}})}});
        loop.loop.state.verified_breakpoint_lines = {12, 42};
        loop.loop.state.threads.at(3).freezable = false;
        const std::uint64_t epoch = loop.loop.state.debug_epoch;

        const std::vector<Json> messages = loop.request(c.command, c.arguments);
        ASSERT_EQ(kinds(messages), c.kinds);
        EXPECT_EQ(event_body(messages.back()),
                  Json({{"category", "stderr"},
                        {"output", "debug all-stop failed: participant `compile-windows` on thread 3 could not freeze\n"}}));
        EXPECT_EQ(loop.loop.state.debug_epoch, epoch);
        EXPECT_TRUE(loop.loop.state.threads.at(2).state.is_running());
    }
}

TEST(DemoStops, APartiallyFrozenStateDescribesTheStopWithTheWarning) {
    struct Case {
        bool fully_frozen;
        std::string description;
    };
    for (const Case& c : std::vector<Case>{{true, "Brambleknot Debug Epoch pause"}, {false, std::string(kPartialFreezeWarning)}}) {
        Loop loop;
        loop.loop.state.fully_frozen = c.fully_frozen;
        const std::vector<Json> messages = loop.request("pause");
        ASSERT_EQ(kinds(messages), (std::vector<std::string>{"response:true", "stopped"}));
        EXPECT_EQ(event_body(messages[1]), stopped_event_body("pause", c.description, 2, c.fully_frozen));
    }
    EXPECT_EQ(kPartialFreezeWarning.size(), 145u);
}

// A demo task source without probes whose every line lies in main (thread 1): a stop on thread 2
// looks up the thread of every verified line, and each request still reads the file once.
TEST(DemoStops, EveryVerifiedLineOfAStopIsLookedUpInOneReadOfTheSource) {
    struct Case {
        std::string command;
        Json arguments;
        std::vector<std::string> kinds;
    };
    const std::vector<Case> cases = {
        {"setBreakpoints", {{"breakpoints", Json::array({{{"line", 2}}, {{"line", 3}}, {{"line", 4}}})}},
         {"response:true"}},
        {"pause", Json::object(), {"response:true", "stopped"}},
        {"configurationDone", Json::object(), {"response:true", "output", "stopped"}},
        {"continue", {{"threadId", 1}}, {"response:true", "continued", "stopped"}},
    };
    testing::TempDir project;
    const std::filesystem::path source =
        project.write("src/build.rs", "fn main() {\n    let a = 1;\n    let b = 2;\n    let c = 3;\n}\n");
    Loop loop;
    loop.request("launch", {{"runtimeBackend", "demo"}, {"project", project.root().string()}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        testing::OpenCounter opens(source);
        EXPECT_EQ(kinds(loop.request(c.command, c.arguments)), c.kinds);
        EXPECT_EQ(opens.take(), 1);
    }
    EXPECT_EQ(loop.loop.state.verified_breakpoint_lines, (std::vector<std::int64_t>{2, 3, 4}));
}

TEST(LaunchBookkeeping, LaunchStartsOverWhileRefusalsLeaveTheLoopAlone) {
    Loop loop;
    loop.loop.observing = true;
    loop.loop.launch_in_flight = true;
    loop.loop.observation = ObservationToken{};
    const auto flag = loop.loop.observation->cancelled;

    loop.request("launch", {{"runtimeBackend", "Demo"}});
    EXPECT_EQ(loop.loop.generation, 0u);
    EXPECT_TRUE(loop.loop.observing);
    EXPECT_FALSE(flag->load());

    loop.request("launch", {{"runtimeBackend", "demo"}});
    EXPECT_EQ(loop.loop.generation, 1u);
    EXPECT_FALSE(loop.loop.observing);
    EXPECT_FALSE(loop.loop.launch_in_flight);
    EXPECT_FALSE(loop.loop.observation);
    EXPECT_TRUE(flag->load());

    // The demo process runs in the loop: no worker, no new generation.
    loop.request("configurationDone");
    EXPECT_TRUE(loop.loop.observing);
    EXPECT_EQ(loop.loop.generation, 1u);

    // A blank process id is refused after the earlier session was let go: nothing of it is left
    // to refuse configurationDone or to take a continue.
    loop.request("attach", {{"runtimeBackend", "local-services"}, {"processId", " "}});
    EXPECT_EQ(loop.loop.generation, 2u);
    EXPECT_FALSE(loop.loop.observing);
    EXPECT_FALSE(loop.loop.launch_in_flight);
    const std::vector<Json> done = loop.request("configurationDone");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].at("message"),
              "the Brambleknot runtime cannot start after the failed `attach` request (ProcessId cannot be empty); "
              "send a `launch` or `attach` request that succeeds first");
    const std::vector<Json> continued = loop.request("continue");
    ASSERT_EQ(continued.size(), 1u);
    EXPECT_EQ(continued[0].at("message"), "the Brambleknot runtime is still starting");
    EXPECT_EQ(loop.loop.generation, 2u);
}

}  // namespace
}  // namespace brambleknot::dap
