// The inspection answers that are written straight into text: the same bytes as the tree; and
// the coordinator's words that the inspection answers show, without the session secret.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dap/adapter.hpp"
#include "model/demo_backend.hpp"
#include "support/captured_output.hpp"
#include "support/loop_harness.hpp"
#include "support/records_support.hpp"

namespace brambleknot::dap {

using namespace model;
namespace {

using testing::CapturedOutput;

// The `threads` answer as the protocol defines it, built as a tree.
std::string threads_answer_from_tree(const AdapterState& state, const Json& request) {
    Json threads = Json::array();
    for (const auto& [id, thread] : state.threads) {
        threads.push_back({{"id", id}, {"name", state.virtual_process_id.as_str() + "/" + thread.label}});
    }
    CapturedOutput out;
    DapWriter writer(out.fd());
    EXPECT_TRUE(writer.response(request, true, {{"threads", threads}}));
    return out.text();
}

TEST(HandleThreads, TheTextAnswerIsTheTreeAnswerByteForByte) {
    struct Row {
        std::string name;
        std::vector<std::pair<std::int64_t, std::string>> threads;  // added to the demo threads
        bool clear = false;
    };
    const std::vector<Row> rows = {
        {"the demo threads", {}},
        {"no threads", {}, true},
        {"labels that need escapes",
         {{-3, "quote \" and backslash \\"}, {9, "tab\tline\nend\x01"}, {600, "caf\xC3\xA9 \xF0\x9F\x98\x80"}}},
        {"labels that are not UTF-8", {{7, "bad\xFF"}, {8, "cut\xC3"}, {600000, "\xED\xA0\x80"}}},
    };
    const Json request = parse_json(R"({"command":"threads","seq":12,"type":"request"})").value();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LoopState loop;
        if (row.clear) loop.state.threads.clear();
        for (const auto& [id, label] : row.threads) {
            loop.state.threads.insert_or_assign(id, demo_backend::thread(id, "task-" + std::to_string(id), label, 1));
        }
        CapturedOutput out;
        DapWriter writer(out.fd());
        auto [sender, receiver] = make_event_channel();
        LoopContext context(loop, writer, sender);
        dispatch_request(context, request);
        EXPECT_EQ(out.text(), threads_answer_from_tree(loop.state, request));
    }
}

// A record's coordinator texts go into the status and the notes as they are; the answers that
// show them hide the session secret those texts repeat.
TEST(ShownTexts, ARecordsTextsAreShownWithoutTheSessionSecret) {
    const std::string secret = "tok-SECRET-42";
    const testing::TempDir project;
    testing::LoopHarness harness;
    AdapterState& state = harness.loop.state;
    state.runtime_backend = RuntimeBackend::LiveServices;
    state.project_root = project.path().string();
    state.session_secret = secret;
    const Json main_status = {{"main_task_instance", "main-1"}};
    state.threads = coordinator_threads_from_snapshots(state.entry, Json::object(), &main_status);
    state.apply_runtime_record(records_testing::record_from_json(
        {{"task_launched", true},
         {"debug_epoch", 8},
         {"fully_frozen", true},
         {"stopped_task", "x-" + secret},
         {"hit_probe_symbol", "brambleknot.probe." + secret},
         {"details", {{"terminal_event", {{"task", "main-1"}, {"task_definition", "build"}, {"executor", "runner " + secret}}}}}}));
    ASSERT_EQ(state.threads.at(1).event_lines.at(0), "executing task x-" + secret + " reported the breakpoint hit");

    EXPECT_EQ(testing::shown_status_and_notes(harness),
              (std::vector<std::string>{
                  "fully frozen through live services at executing Wasm probe brambleknot.probe.[redacted] with debug "
                  "epoch 8",
                  "1: executing task x-[redacted] reported the breakpoint hit",
                  "1: runner [redacted] task completed with 0 stdout bytes and 0 stderr bytes",
                  "1: coordinator recorded 0 task event(s)"}));
}

}  // namespace
}  // namespace brambleknot::dap
