// Request handlers on states a DAP client cannot reach on the demo backend alone: failed tasks,
// participants that cannot freeze, partially frozen epochs, and the loop's bookkeeping.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <unistd.h>

#include "dap/adapter.hpp"
#include "dap/handlers_control.hpp"
#include "support/bounded.hpp"
#include "support/temp_dir.hpp"

namespace brambleknot::dap {

using namespace model;
namespace {

// Runs requests through the dispatch table and hands back every message written, parsed.
class Loop {
public:
    Loop() : file_(std::tmpfile()), writer_(::fileno(file_)), channel_(make_event_channel()) {}
    ~Loop() { std::fclose(file_); }

    std::vector<Json> request(const std::string& command, Json arguments = Json::object()) {
        Json message = Json::object();
        message["arguments"] = std::move(arguments);
        message["command"] = command;
        message["seq"] = ++request_seq_;
        message["type"] = "request";
        LoopContext context(state, writer_, channel_.first);
        dispatch_request(context, message);
        EXPECT_FALSE(context.loop_error());
        return take_messages();
    }

    LoopState state;

private:
    std::vector<Json> take_messages() {
        std::string all;
        char buffer[4096];
        ssize_t n;
        while ((n = ::pread(::fileno(file_), buffer, sizeof buffer, static_cast<off_t>(offset_ + all.size()))) > 0) {
            all.append(buffer, static_cast<std::size_t>(n));
        }
        offset_ += all.size();
        std::vector<Json> messages;
        std::size_t at = 0;
        while (at < all.size()) {
            const std::size_t blank = all.find("\r\n\r\n", at);
            const std::size_t length = std::stoul(all.substr(at + 16, blank - at - 16));
            messages.push_back(parse_json(std::string_view(all).substr(blank + 4, length)).value());
            at = blank + 4 + length;
        }
        return messages;
    }

    std::FILE* file_;
    DapWriter writer_;
    std::pair<EventSender, EventReceiver> channel_;
    std::size_t offset_ = 0;
    std::int64_t request_seq_ = 0;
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
    VirtualThread& thread = loop.state.state.threads.at(3);
    thread.state = DebugRuntimeState::failed("disk full");
    loop.state.state.failed = true;

    const std::vector<Json> messages = loop.request("restart", {{"threadId", 3}});
    ASSERT_EQ(kinds(messages), (std::vector<std::string>{"response:true", "output"}));
    EXPECT_EQ(event_body(messages[1]).at("output"),
              "Restarted failed task from compatible VFS checkpoint on thread 3\n");
    EXPECT_TRUE(thread.state.is_running());
    EXPECT_EQ(thread.event_lines.back(), "task restarted from VFS checkpoint");
    EXPECT_FALSE(loop.state.state.failed);
    EXPECT_EQ(loop.state.state.status, "failed task restarted from compatible VFS checkpoint");

    // A second restart finds a running thread.
    loop.request("restart", {{"threadId", 3}});
    EXPECT_EQ(loop.state.state.status, "selected task restarted from compatible VFS checkpoint");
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
        loop.state.state.verified_breakpoint_lines = {12, 42};
        loop.state.state.threads.at(3).freezable = false;
        const std::uint64_t epoch = loop.state.state.debug_epoch;

        const std::vector<Json> messages = loop.request(c.command, c.arguments);
        ASSERT_EQ(kinds(messages), c.kinds);
        EXPECT_EQ(event_body(messages.back()),
                  Json({{"category", "stderr"},
                        {"output", "debug all-stop failed: participant `compile-windows` on thread 3 could not freeze\n"}}));
        EXPECT_EQ(loop.state.state.debug_epoch, epoch);
        EXPECT_TRUE(loop.state.state.threads.at(2).state.is_running());
    }
}

TEST(DemoStops, APartiallyFrozenStateDescribesTheStopWithTheWarning) {
    struct Case {
        bool fully_frozen;
        std::string description;
    };
    for (const Case& c : std::vector<Case>{{true, "Brambleknot Debug Epoch pause"}, {false, std::string(kPartialFreezeWarning)}}) {
        Loop loop;
        loop.state.state.fully_frozen = c.fully_frozen;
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
    EXPECT_EQ(loop.state.state.verified_breakpoint_lines, (std::vector<std::int64_t>{2, 3, 4}));
}

TEST(LaunchBookkeeping, LaunchStartsOverWhileRefusalsLeaveTheLoopAlone) {
    Loop loop;
    loop.state.observing = true;
    loop.state.launch_in_flight = true;
    loop.state.observation = ObservationToken{};
    const auto flag = loop.state.observation->cancelled;

    loop.request("launch", {{"runtimeBackend", "Demo"}});
    EXPECT_EQ(loop.state.generation, 0u);
    EXPECT_TRUE(loop.state.observing);
    EXPECT_FALSE(flag->load());

    loop.request("launch", {{"runtimeBackend", "demo"}});
    EXPECT_EQ(loop.state.generation, 1u);
    EXPECT_FALSE(loop.state.observing);
    EXPECT_FALSE(loop.state.launch_in_flight);
    EXPECT_FALSE(loop.state.observation);
    EXPECT_TRUE(flag->load());

    // The demo process runs in the loop: no worker, no new generation.
    loop.request("configurationDone");
    EXPECT_TRUE(loop.state.observing);
    EXPECT_EQ(loop.state.generation, 1u);

    loop.request("attach", {{"runtimeBackend", "demo"}, {"processId", " "}});
    EXPECT_EQ(loop.state.generation, 2u);
    EXPECT_TRUE(loop.state.observing);
}

}  // namespace
}  // namespace brambleknot::dap
