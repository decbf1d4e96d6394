// The inspection answers that are written straight into text: the same bytes as the tree.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dap/adapter.hpp"
#include "model/demo_backend.hpp"
#include "support/captured_output.hpp"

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

}  // namespace
}  // namespace brambleknot::dap
