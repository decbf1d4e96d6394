/*
 * Exercises the debug adapter's event loop from the inside out. It covers the event channel that
 * other threads post into, the small loop-state helpers, dispatch of a single request through a
 * handler table, and whole runs of run_event_loop. Those runs are fed from a queue, from a pipe
 * standing in for standard input, and from a signal pipe. Output always goes through a DapWriter
 * into CapturedOutput, so checks compare the exact framed bytes a client would see, sequence
 * numbers included. Each case builds a fresh writer, loop state and channel, which is why every
 * expected output starts at seq 1.
 */
#include "support/captured_output.hpp"
#include "support/temp_dir.hpp"
#include "dap/adapter.hpp"
#include "dap/input.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace brambleknot::dap {

using namespace model;
namespace {

// Builds the framing the adapter reads and writes: a Content-Length header counting the body's
// bytes, a blank line, then the body; frame("{}") gives "Content-Length: 2\r\n\r\n{}".
std::string frame(std::string_view json) {
    return "Content-Length: " + std::to_string(json.size()) + "\r\n\r\n" + std::string(json);
}

using brambleknot::testing::CapturedOutput;

// Polls with a zero timeout, so it reports only whether input is waiting right now and never
// blocks.
bool readable(int fd) {
    pollfd ready{fd, POLLIN, 0};
    return ::poll(&ready, 1, 0) == 1;
}

// Four threads post 100 events each while the main thread drains all 400. Each value encodes its
// sender and index as t * 1000 + i, so 2037 is index 37 from sender 2.
TEST(EventChannel, DeliversInOrderFromManySendersAndRefusesAfterClose) {
    auto [sender, receiver] = make_event_channel();
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t) {
        // Each thread captures its own copy of the sender; ASSERT_TRUE inside the lambda can only
        // return from the lambda.
        senders.emplace_back([copy = sender, t] {
            for (int i = 0; i < 100; ++i) ASSERT_TRUE(copy.send(SignalReceived{t * 1000 + i}));
        });
    }
    int last_seen[4] = {-1, -1, -1, -1};
    for (int n = 0; n < 400; ++n) {
        const int value = std::get<SignalReceived>(receiver.receive()).signal;
        // Only order within one sender is checked: senders may interleave freely, but each
        // sender's indexes must rise.
        EXPECT_GT(value % 1000, last_seen[value / 1000]);
        last_seen[value / 1000] = value % 1000;
    }
    for (auto& thread : senders) thread.join();
    // All 400 events were taken, so nothing is left for the non-blocking try.
    EXPECT_FALSE(receiver.try_receive());
    // An empty channel leaves the loop asleep: its wake descriptor is readable only once an
    // event is queued.
    EXPECT_FALSE(readable(receiver.wake_descriptor()));
    // Posting makes the wake descriptor readable, and taking the only event makes it quiet again,
    // so the descriptor tracks whether the queue holds anything.
    ASSERT_TRUE(sender.send(InputClosed{}));
    EXPECT_TRUE(readable(receiver.wake_descriptor()));
    EXPECT_TRUE(std::holds_alternative<InputClosed>(receiver.receive()));
    EXPECT_FALSE(readable(receiver.wake_descriptor()));

    ASSERT_TRUE(sender.send(Request{Json(1)}));
    ASSERT_TRUE(sender.send(Request{Json(2)}));
    EXPECT_EQ(std::get<Request>(receiver.receive()).message, Json(1));
    // Closing with the second request still queued: try_receive then yields nothing and send
    // returns false, so events posted after the loop has ended are refused.
    receiver.close();
    EXPECT_FALSE(receiver.try_receive());
    EXPECT_FALSE(sender.send(InputClosed{}));
}

// raise_launch_generation adds one but stops at the maximum instead of wrapping to zero: max - 1
// becomes max, and max stays max.
TEST(LoopState, GenerationSaturatesAndCancelEmptiesTheSlot) {
    std::uint64_t generation = std::numeric_limits<std::uint64_t>::max() - 1;
    raise_launch_generation(generation);
    EXPECT_EQ(generation, std::numeric_limits<std::uint64_t>::max());
    raise_launch_generation(generation);
    EXPECT_EQ(generation, std::numeric_limits<std::uint64_t>::max());

    std::optional<ObservationToken> slot = ObservationToken{};
    // The flag handle is taken before the slot is emptied, so it can still be read afterwards.
    const auto flag = slot->cancelled;
    // Cancelling sets the flag and empties the slot; a second call on the empty slot changes
    // nothing.
    cancel_observation(slot);
    EXPECT_FALSE(slot);
    EXPECT_TRUE(flag->load());
    cancel_observation(slot);
    EXPECT_FALSE(slot);
}

// A handler table for the dispatch boundary's own rules.
Result<Json> handler_throws(LoopContext&, const Json&) { throw std::runtime_error("boom"); }
// Writes one output event at once, queues an event and an output for after the response, then
// succeeds. The expected bytes show the immediate output before the response and the queued ones
// after it, in the order they were queued.
Result<Json> handler_with_events(LoopContext& context, const Json&) {
    if (auto written = context.output("console", "before\n"); !written) return std::unexpected(written.error());
    context.event_after_response("initialized", Json::object());
    context.output_after_response("stderr", "after\n");
    Json body = Json::object();
    body["ok"] = true;
    return body;
}
// Fails after queueing, so the queued event is never written; the error's context is put in front
// of it, which gives the message "outer: inner".
Result<Json> handler_fails_after_queueing(LoopContext& context, const Json&) {
    context.event_after_response("initialized", Json::object());
    return fail(Error("inner").context("outer"));
}
// Returns success but first marks the loop as failed; the expected output is empty, so a loop
// failure takes the place of the response.
Result<Json> handler_cannot_start_thread(LoopContext& context, const Json&) {
    context.fail_loop(Error("failed to spawn thread"));
    return Json::object();
}
// The first of three places an allocation can fail: while handling, while serializing the body,
// and in a step run after the response.
Result<Json> handler_out_of_memory(LoopContext&, const Json&) { throw std::bad_alloc(); }
Result<Json> handler_out_of_memory_while_writing(LoopContext& context, const Json&) {
    return context.serialized_body([](std::string&) { throw std::bad_alloc(); });
}
// The after-response step runs before the queued event. Once it throws, the response already
// written stays, the event is never written, and the loop ends.
Result<Json> handler_out_of_memory_after_response(LoopContext& context, const Json&) {
    context.after_response([](LoopContext&) -> Status { throw std::bad_alloc(); });
    context.event_after_response("initialized", Json::object());
    return Json::object();
}

// expected holds exact output bytes; ending says whether the request makes the loop stop;
// loop_error is the one-line loop error, or nullopt when the loop goes on.
struct DispatchCase {
    std::string request;
    std::string expected;
    bool ending = false;
    std::optional<std::string> loop_error = std::nullopt;
};

TEST(DispatchRequest, AnswersEveryRequestExactlyOnce) {
    // The built-in handlers plus the handlers above, looked up by command name.
    HandlerTable table = request_handlers();
    table.emplace("throws", handler_throws);
    table.emplace("withEvents", handler_with_events);
    table.emplace("failsAfterQueueing", handler_fails_after_queueing);
    table.emplace("cannotStartThread", handler_cannot_start_thread);
    table.emplace("outOfMemory", handler_out_of_memory);
    table.emplace("outOfMemoryWhileWriting", handler_out_of_memory_while_writing);
    table.emplace("outOfMemoryAfterResponse", handler_out_of_memory_after_response);
    const std::string capabilities =
        R"({"supportsConfigurationDoneRequest":true,"supportsEvaluateForHovers":true,)"
        R"("supportsRestartFrame":true,"supportsRestartRequest":true,"supportsStepBack":false,)"
        R"("supportsTerminateRequest":true})";
    // Command matching is case-sensitive, and the request's own "type" is ignored. A non-string or
    // missing command is echoed as "<unknown>" with an empty name in the message, and a missing
    // seq gives request_seq 0. An exception becomes a failed response prefixed with "internal
    // error: ". terminate and disconnect, even with restart set, answer, send a terminated event
    // and end the loop.
    const std::vector<DispatchCase> cases = {
        {R"({"command":"initialize","seq":1})",
         frame(R"({"body":)" + capabilities +
               R"(,"command":"initialize","request_seq":1,"seq":1,"success":true,"type":"response"})")},
        {R"({"command":"initialize","seq":2,"type":"event"})",
         frame(R"({"body":)" + capabilities +
               R"(,"command":"initialize","request_seq":2,"seq":1,"success":true,"type":"response"})")},
        {R"({"command":"Initialize","seq":3})",
         frame(R"({"command":"Initialize","message":"unsupported DAP command: Initialize","request_seq":3,)"
               R"("seq":1,"success":false,"type":"response"})")},
        {R"({"command":7,"seq":3})",
         frame(R"({"command":"<unknown>","message":"unsupported DAP command: ","request_seq":3,"seq":1,)"
               R"("success":false,"type":"response"})")},
        {R"({})", frame(R"({"command":"<unknown>","message":"unsupported DAP command: ","request_seq":0,)"
                        R"("seq":1,"success":false,"type":"response"})")},
        {R"({"command":"terminate","seq":4})",
         frame(R"({"body":{},"command":"terminate","request_seq":4,"seq":1,"success":true,"type":"response"})") +
             frame(R"({"body":{},"event":"terminated","seq":2,"type":"event"})"),
         true},
        {R"({"command":"disconnect","seq":5,"arguments":{"restart":true}})",
         frame(R"({"body":{},"command":"disconnect","request_seq":5,"seq":1,"success":true,"type":"response"})") +
             frame(R"({"body":{},"event":"terminated","seq":2,"type":"event"})"),
         true},
        {R"({"command":"throws","seq":6})",
         frame(R"({"command":"throws","message":"internal error: boom","request_seq":6,"seq":1,)"
               R"("success":false,"type":"response"})")},
        {R"({"command":"withEvents","seq":7})",
         frame(R"({"body":{"category":"console","output":"before\n"},"event":"output","seq":1,"type":"event"})") +
             frame(R"({"body":{"ok":true},"command":"withEvents","request_seq":7,"seq":2,"success":true,)"
                   R"("type":"response"})") +
             frame(R"({"body":{},"event":"initialized","seq":3,"type":"event"})") +
             frame(R"({"body":{"category":"stderr","output":"after\n"},"event":"output","seq":4,"type":"event"})")},
        {R"({"command":"failsAfterQueueing","seq":8})",
         frame(R"({"command":"failsAfterQueueing","message":"outer: inner","request_seq":8,"seq":1,)"
               R"("success":false,"type":"response"})")},
        {R"({"command":"cannotStartThread","seq":9})", "", false, "failed to spawn thread"},
        // A failed allocation is no answer: it ends the loop wherever it happens.
        {R"({"command":"outOfMemory","seq":10})", "", false, "out of memory"},
        {R"({"command":"outOfMemoryWhileWriting","seq":11})", "", false, "out of memory"},
        {R"({"command":"outOfMemoryAfterResponse","seq":12})",
         frame(R"({"body":{},"command":"outOfMemoryAfterResponse","request_seq":12,"seq":1,"success":true,)"
               R"("type":"response"})"),
         false, "out of memory"},
    };
    // A fresh writer, state and channel for each case, so sequence numbers restart at 1 and no
    // ending or loop error carries over.
    for (const auto& c : cases) {
        CapturedOutput out;
        DapWriter writer(out.fd());
        LoopState loop;
        auto [sender, receiver] = make_event_channel();
        LoopContext context(loop, writer, sender);
        // dispatch_request answers through the writer itself; its effects are read back from the
        // captured text and the context.
        dispatch_request(context, parse_json(c.request).value(), table);
        EXPECT_EQ(out.text(), c.expected) << c.request;
        EXPECT_EQ(context.ending(), c.ending) << c.request;
        EXPECT_EQ(context.loop_error() ? std::optional(context.loop_error()->one_line()) : std::nullopt,
                  c.loop_error)
            << c.request;
    }
}

TEST(DispatchRequest, AFailedWriteEndsTheLoopWithoutRunningLaterSteps) {
    // Ignoring SIGPIPE keeps a failed write from killing the process, so the failure comes back as
    // an error instead.
    std::signal(SIGPIPE, SIG_IGN);
    // Descriptor -1 makes every write fail with a bad-descriptor error.
    DapWriter writer(-1);
    LoopState loop;
    auto [sender, receiver] = make_event_channel();
    LoopContext context(loop, writer, sender);
    // Dispatch here uses only the built-in handlers, with no table argument.
    dispatch_request(context, parse_json(R"({"command":"disconnect","seq":1})").value());
    ASSERT_TRUE(context.loop_error());
    EXPECT_EQ(context.loop_error()->one_line(), "Bad file descriptor (os error 9)");
    // The response took seq 1 before its write failed; next_seq still at 2 shows that the
    // terminated event disconnect would send next was never produced.
    EXPECT_EQ(writer.next_seq(), 2);
}

struct LoopCase {
    std::string name;
    std::vector<AdapterEvent> events;
    std::string expected_output;
    std::string expected_end;
};

// Turns a loop result into one comparable string: "error: " plus the rendered error, "signal N",
// or "success".
std::string describe(const Result<LoopEnd>& end) {
    if (!end) return "error: " + end.error().render();
    return end->signal ? "signal " + std::to_string(*end->signal) : "success";
}

// Covers each way out: end of input after an answered request, an input failure, a signal, and a
// disconnect followed by a request that is never answered. Each run starts holding an observation
// token and must end with it cancelled and cleared.
TEST(RunEventLoop, EndsOnEveryWayOutAndCancelsObservation) {
    const std::string init_response =
        frame(R"({"body":{"supportsConfigurationDoneRequest":true,"supportsEvaluateForHovers":true,)"
              R"("supportsRestartFrame":true,"supportsRestartRequest":true,"supportsStepBack":false,)"
              R"("supportsTerminateRequest":true},"command":"initialize","request_seq":1,"seq":1,)"
              R"("success":true,"type":"response"})");
    std::vector<LoopCase> cases;
    cases.push_back({"end of input", {}, "", "success"});
    cases.back().events.emplace_back(Request{parse_json(R"({"command":"initialize","seq":1})").value()});
    cases.back().events.emplace_back(InputClosed{});
    cases.back().expected_output = init_response;
    // The text of an InputFailed event comes back unchanged as the loop's error.
    cases.push_back({"input failure", {}, "", "error: DAP input failed: failed to fill whole buffer"});
    cases.back().events.emplace_back(InputFailed{"DAP input failed: failed to fill whole buffer"});
    cases.push_back({"signal", {}, "", "signal 15"});
    cases.back().events.emplace_back(SignalReceived{SIGTERM});
    cases.push_back({"disconnect ignores what follows", {}, "", "success"});
    cases.back().events.emplace_back(Request{parse_json(R"({"command":"disconnect","seq":1})").value()});
    cases.back().events.emplace_back(Request{parse_json(R"({"command":"initialize","seq":2})").value()});
    cases.back().expected_output =
        frame(R"({"body":{},"command":"disconnect","request_seq":1,"seq":1,"success":true,"type":"response"})") +
        frame(R"({"body":{},"event":"terminated","seq":2,"type":"event"})");

    for (auto& c : cases) {
        CapturedOutput out;
        DapWriter writer(out.fd());
        LoopState loop;
        loop.observation = ObservationToken{};
        const auto flag = loop.observation->cancelled;
        auto [sender, receiver] = make_event_channel();
        // Every event is queued before the loop starts, so the loop receives them in this order
        // without waiting.
        for (auto& event : c.events) ASSERT_TRUE(sender.send(std::move(event)));
        EXPECT_EQ(describe(run_event_loop(loop, writer, sender, receiver)), c.expected_end) << c.name;
        EXPECT_EQ(out.text(), c.expected_output) << c.name;
        EXPECT_TRUE(flag->load()) << c.name;
        EXPECT_FALSE(loop.observation) << c.name;
    }
}

// Unlike the other ways out, a write failure returns its error at once and leaves the observation
// token in place and uncancelled.
TEST(RunEventLoop, AWriteFailureEndsTheLoopWithTheErrorAndKeepsTheToken) {
    DapWriter writer(-1);
    LoopState loop;
    loop.observation = ObservationToken{};
    auto [sender, receiver] = make_event_channel();
    ASSERT_TRUE(sender.send(Request{parse_json(R"({"command":"initialize","seq":1})").value()}));
    EXPECT_EQ(describe(run_event_loop(loop, writer, sender, receiver)), "error: Bad file descriptor (os error 9)");
    ASSERT_TRUE(loop.observation);
    EXPECT_FALSE(loop.observation->cancelled->load());
}

// A pipe holding `bytes`, its writing end closed: standard input as an editor leaves it.
int input_holding(const std::string& bytes) {
    // The write end is closed right after the bytes go in, so the reader gets them and then end of
    // file; the function returns -1 if the pipe can't be made.
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return -1;
    EXPECT_EQ(::write(ends[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(ends[1]);
    return ends[0];
}

struct InputCase {
    std::string name;
    std::string input;
    std::string expected_output;
    std::string expected_end;
};

TEST(RunEventLoop, FramesStandardInputItselfAndEndsWithIt) {
    const std::string hello = frame(R"({"command":"hello","seq":1})");
    const std::string answer = frame(R"({"command":"hello","message":"unsupported DAP command: hello",)"
                                     R"("request_seq":1,"seq":1,"success":false,"type":"response"})");
    // The loop reads and frames standard input itself. A body that is JSON but not an object still
    // gets an unknown-command answer, with seq 2 since it comes second. End of file inside a
    // header block ends cleanly, while a bad length or end of file inside a body is an input
    // failure, and answers already written stay. Bytes after a disconnect are never read, so their
    // bad header causes no error.
    const std::vector<InputCase> cases = {
        {"messages, then the end", hello + frame("[2]"),
         answer + frame(R"({"command":"<unknown>","message":"unsupported DAP command: ","request_seq":0,)"
                         R"("seq":2,"success":false,"type":"response"})"),
         "success"},
        {"the end inside a header block", "Content-Length: 2\r\n", "", "success"},
        {"answers before a framing failure stay", hello + "Content-Length: x\r\n\r\n", answer,
         "error: DAP input failed: invalid digit found in string"},
        {"the end inside a body", "Content-Length: 9\r\n\r\n{}", "",
         "error: DAP input failed: failed to fill whole buffer"},
        {"what follows disconnect is never read",
         frame(R"({"command":"disconnect","seq":1})") + "Content-Length: x\r\n\r\n",
         frame(R"({"body":{},"command":"disconnect","request_seq":1,"seq":1,"success":true,"type":"response"})") +
             frame(R"({"body":{},"event":"terminated","seq":2,"type":"event"})"),
         "success"},
    };
    for (const auto& c : cases) {
        CapturedOutput out;
        DapWriter writer(out.fd());
        LoopState loop;
        auto [sender, receiver] = make_event_channel();
        const int input = input_holding(c.input);
        // The input pipe is the loop's standard input, and no signal descriptor is given here.
        EXPECT_EQ(describe(run_event_loop(loop, writer, sender, receiver, LoopSources{input, -1})), c.expected_end)
            << c.name;
        EXPECT_EQ(out.text(), c.expected_output) << c.name;
        ::close(input);
    }
}

// After every event the loop hands its writer the state's session secret, and the writer keeps
// hiding it after a later launch has dropped it from the state.
TEST(RunEventLoop, EverySessionSecretTheStateHeldStaysHidden) {
    // The file holds the secret, so each source answer would echo it unless the writer hides it.
    const testing::TempDir folder;
    const std::string secret = "cli-session-7f3a9c";
    const std::string echo = folder.write("echo.txt", "session " + secret + "\n").string();
    // Builds a source request for the echo file with the given seq, quoting the path through
    // to_compact so it stays valid JSON.
    const auto source = [&](int seq) {
        return frame(R"({"arguments":{"source":{"path":)" + to_compact(Json(echo)) + R"(}},"command":"source","seq":)" +
                     std::to_string(seq) + "}");
    };
    // The input is initialize, a source request, a launch of the temporary project with the demo
    // backend, then the same source request again.
    const std::string input = frame(R"({"command":"initialize","seq":1})") + source(2) +
                              frame(R"({"arguments":{"project":)" + to_compact(Json(folder.path().string())) +
                                    R"(,"runtimeBackend":"demo"},"command":"launch","seq":3})") +
                              source(4);
    CapturedOutput out;
    DapWriter writer(out.fd());
    LoopState loop;
    loop.state.session_secret = secret;
    auto [sender, receiver] = make_event_channel();
    const int stream = input_holding(input);
    EXPECT_EQ(describe(run_event_loop(loop, writer, sender, receiver, LoopSources{stream, -1})), "success");
    ::close(stream);
    // The launch cleared the secret from the state, so the second answer being redacted shows the
    // writer remembers the secret on its own.
    EXPECT_EQ(loop.state.session_secret, std::nullopt);

    // Decodes the captured output back into messages; finish marks the end of input, so
    // read_message returns an empty optional once every frame has been read, which ends the while.
    FrameDecoder decoder;
    decoder.feed(out.text());
    decoder.finish();
    std::vector<Json> contents;
    while (auto message = decoder.read_message().value()) {
        if (string_member(*message, "command") == "source") contents.push_back((*message)["body"]["content"]);
    }
    EXPECT_EQ(contents, (std::vector<Json>{"session [redacted]\n", "session [redacted]\n"}));
}

TEST(RunEventLoop, AnUnreadableInputIsAnInputFailure) {
    CapturedOutput out;
    DapWriter writer(out.fd());
    LoopState loop;
    auto [sender, receiver] = make_event_channel();
    // A directory opens but cannot be read, so the first read fails and the loop reports it as an
    // input failure carrying the OS error text.
    const int directory = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_EQ(describe(run_event_loop(loop, writer, sender, receiver, LoopSources{directory, -1})),
              "error: DAP input failed: Is a directory (os error 21)");
    ::close(directory);
}

TEST(RunEventLoop, WakesForSignalsAndForEventsPostedByOtherThreads) {
    // Standard input stays open and silent throughout: only the other sources can end the loop.
    int silent[2];
    // The write end of this pipe stays open until the end, so standard input never yields data or
    // end of file.
    ASSERT_EQ(::pipe2(silent, O_CLOEXEC), 0);
    int signals[2];
    // A separate non-blocking pipe carries signal numbers into the loop as single bytes.
    ASSERT_EQ(::pipe2(signals, O_CLOEXEC | O_NONBLOCK), 0);
    {
        CapturedOutput out;
        DapWriter writer(out.fd());
        LoopState loop;
        auto [sender, receiver] = make_event_channel();
        // The worker posts from another thread while the loop waits, so the loop must wake on the
        // channel's descriptor rather than on input.
        std::thread worker([&, sender = sender] {
            ASSERT_TRUE(sender.send(Request{parse_json(R"({"command":"initialize","seq":1})").value()}));
            // The second post comes once the loop has answered the first and gone back to waiting.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (out.text().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
            // Posting InputClosed only after the answer appears makes the loop wake a second time
            // from waiting; the 30-second deadline only bounds the wait if no answer ever comes.
            ASSERT_TRUE(sender.send(InputClosed{}));
        });
        const auto end = run_event_loop(loop, writer, sender, receiver, LoopSources{silent[0], signals[0]});
        worker.join();
        EXPECT_EQ(describe(end), "success");
        EXPECT_NE(out.text().find(R"("command":"initialize")"), std::string::npos);
    }
    {
        CapturedOutput out;
        DapWriter writer(out.fd(), signals[0]);
        LoopState loop;
        loop.observation = ObservationToken{};
        auto [sender, receiver] = make_event_channel();
        const unsigned char sighup = SIGHUP;
        // The signal byte is written before the loop starts; the loop reads it from the signal
        // pipe and ends with that signal.
        ASSERT_EQ(::write(signals[1], &sighup, 1), 1);
        EXPECT_EQ(describe(run_event_loop(loop, writer, sender, receiver, LoopSources{silent[0], signals[0]})),
                  "signal " + std::to_string(SIGHUP));
        // A signal ends the loop with the observation cleared and nothing written.
        EXPECT_FALSE(loop.observation);
        EXPECT_EQ(out.text(), "");
    }
    // All four pipe ends are closed only after both runs, since the same pipes serve both.
    for (int fd : {silent[0], silent[1], signals[0], signals[1]}) ::close(fd);
}

}  // namespace
}  // namespace brambleknot::dap
