/*
 * Tests the DAP framing layer: FrameDecoder turns a Content-Length framed byte stream into JSON
 * messages, and DapWriter numbers, redacts, frames and writes responses and events to a file
 * descriptor. Decoder tests go through read_all, which feeds input in chunks, calls finish once
 * the input is used up, and records each message, the first error or "end", so one expected list
 * is checked against several chunk sizes. Writer tests capture output through CapturedOutput or
 * through pipe and socket pairs, then compare exact framed text or decode it back with
 * FrameDecoder. Several writer tests run threads: one draining a slow stream, one blocked on a
 * full stream while the test feeds client input, or two writers sharing one descriptor.
 */
#include "support/captured_output.hpp"
#include "dap/dap_protocol.hpp"
#include "dap/input.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace brambleknot::dap {
namespace {

// Builds a frame in the form the writer's output is expected to take; the length is the byte size
// of the text, so for "{}" the result is "Content-Length: 2\r\n\r\n{}", and multi-byte UTF-8
// counts every byte.
std::string frame(std::string_view json) {
    return "Content-Length: " + std::to_string(json.size()) + "\r\n\r\n" + std::string(json);
}

// Frames `input`, fed `chunk` bytes at a time, until it ends or fails; each outcome as text.
std::vector<std::string> read_all(const std::string& input, std::size_t chunk) {
    // The decoder gets bytes only from feed, and read_message reports one of three things: an
    // error, a message, or nothing yet.
    FrameDecoder decoder;
    std::size_t fed = 0;
    std::vector<std::string> outcomes;
    while (true) {
        auto message = decoder.read_message();
        // The first error ends the run, so an error entry is always the last outcome and nothing
        // after it is read.
        if (!message) {
            outcomes.push_back("error: " + message.error().one_line());
            return outcomes;
        }
        // A buffered message is taken before finished() is asked, so messages still held when the
        // input ends are all returned ahead of "end".
        if (*message) {
            outcomes.push_back(to_compact(**message));
        } else if (decoder.finished()) {
            outcomes.push_back("end");
            return outcomes;
        } else if (fed == input.size()) {
            decoder.finish();
        } else {
            // min trims the last chunk: a 10-byte input with chunk 4 is fed as 4, 4 and 2 bytes,
            // and SIZE_MAX feeds the whole input in one call.
            const std::size_t n = std::min(chunk, input.size() - fed);
            decoder.feed(std::string_view(input).substr(fed, n));
            fed += n;
        }
    }
}

// One decoder scenario; name is printed on failure, and expected lists the outcomes in read_all
// order, ending in "end" or in a single "error: " entry.
struct ReadCase {
    std::string name;
    std::string input;
    std::vector<std::string> expected;
};

// The cases pin the framing rules: the exact-case header must start its line, LF, CRLF and extra
// CRs all end a line, the last Content-Length wins, the value is trimmed and may carry one plus
// sign, and it must fit in 64 bits. The body is trimmed before parsing, as "white space around the
// body" shows with 6 bytes around "{}". Input ending inside the headers is a plain "end", while
// input ending inside a body is an error.
TEST(FrameDecoder, FramesEveryRuleAlikeWhateverTheChunking) {
    // 20000 bytes is far longer than any small chunk, so the body of "large body" arrives over
    // thousands of feeds.
    const std::string big(20000, 'a');
    const std::vector<ReadCase> cases = {
        {"empty input", "", {"end"}},
        {"crlf lines", "Content-Length: 2\r\n\r\n{}", {"{}", "end"}},
        {"lf lines", "Content-Length: 2\n\n{}", {"{}", "end"}},
        {"other headers ignored", "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}",
         {"{}", "end"}},
        {"two messages", frame(R"({"seq":1})") + frame(R"({"seq":2})"),
         {R"({"seq":1})", R"({"seq":2})", "end"}},
        {"no space after colon", "Content-Length:2\r\n\r\n[]", {"[]", "end"}},
        {"spaces around digits", "Content-Length:   2   \r\n\r\n{}", {"{}", "end"}},
        {"unicode white space trimmed", "Content-Length:\u00a02\u3000\r\n\r\n{}", {"{}", "end"}},
        {"several carriage returns", "Content-Length: 2\r\r\n\r\r\n{}", {"{}", "end"}},
        {"leading plus", "Content-Length: +2\r\n\r\n{}", {"{}", "end"}},
        {"last length counts", "Content-Length: 9\r\nContent-Length: 2\r\n\r\n{}", {"{}", "end"}},
        {"white space around the body", "Content-Length: 6\r\n\r\n {} \r\n", {"{}", "end"}},
        {"non-ascii body", frame("{\"c\":\"\xC3\xA9\"}"), {"{\"c\":\"\xC3\xA9\"}", "end"}},
        {"large body", frame("\"" + big + "\""), {"\"" + big + "\"", "end"}},
        {"lower-case header is ignored", "content-length: 2\r\n\r\n{}",
         {"error: DAP message missing Content-Length"}},
        {"header must start the line", " Content-Length: 2\r\n\r\n{}",
         {"error: DAP message missing Content-Length"}},
        {"length is per message", frame("{}") + "\r\n{}",
         {"{}", "error: DAP message missing Content-Length"}},
        {"minus sign", "Content-Length: -2\r\n\r\n{}", {"error: invalid digit found in string"}},
        {"lone plus", "Content-Length: +\r\n\r\n{}", {"error: invalid digit found in string"}},
        {"lone minus", "Content-Length: -\r\n\r\n{}", {"error: invalid digit found in string"}},
        {"two plus signs", "Content-Length: ++2\r\n\r\n{}", {"error: invalid digit found in string"}},
        {"inner space", "Content-Length: 1 2\r\n\r\n{}", {"error: invalid digit found in string"}},
        {"empty value", "Content-Length:\r\n\r\n{}", {"error: cannot parse integer from empty string"}},
        {"blank value", "Content-Length:   \r\n\r\n{}", {"error: cannot parse integer from empty string"}},
        {"above u64", "Content-Length: 18446744073709551616\r\n\r\n{}",
         {"error: number too large to fit in target type"}},
        {"overflow before a bad digit", "Content-Length: 99999999999999999999x\r\n\r\n{}",
         {"error: number too large to fit in target type"}},
        {"huge length is never allocated up front", "Content-Length: 18446744073709551615\r\n\r\n{}",
         {"error: failed to fill whole buffer"}},
        {"end inside the body", "Content-Length: 5\r\n\r\n{}", {"error: failed to fill whole buffer"}},
        {"end inside the header block", "Content-Length: 2\r\n", {"end"}},
        {"end after a partial header line", "Content-Length: 2", {"end"}},
        {"end after one message and some headers", frame("{}") + "Content-Length: 2\r\n", {"{}", "end"}},
        {"invalid utf-8 in the length line", "Content-Length: 2\xff\r\n\r\n{}",
         {"error: stream did not contain valid UTF-8"}},
        {"invalid utf-8 in an ignored line", "X-Name: \xC0\x80\r\nContent-Length: 2\r\n\r\n{}",
         {"error: stream did not contain valid UTF-8"}},
        {"encoded surrogate", "X-Name: \xED\xA0\x80\r\n", {"error: stream did not contain valid UTF-8"}},
        {"valid utf-8 in an ignored line", "X-Name: \xF0\x9F\x8C\xBF\r\nContent-Length: 2\r\n\r\n{}",
         {"{}", "end"}},
        {"body that is not json", frame("{x}"),
         {"error: [json.exception.parse_error.101] parse error at line 1, column 2: syntax error while "
          "parsing object key - invalid literal; last read: '{x'; expected string literal"}},
        {"two values in one body", frame("{}{}"),
         {"error: [json.exception.parse_error.101] parse error at line 1, column 3: syntax error while "
          "parsing value - unexpected '{'; expected end of input"}},
        {"a nul and garbage after the value", "Content-Length: 10\r\n\r\n{}" + std::string(1, '\0') + "garbage",
         {"error: [json.exception.parse_error.101] parse error at line 1, column 3: syntax error while "
          "parsing value - invalid literal; last read: '{}<U+0000>'; expected end of input"}},
        {"empty body", "Content-Length: 0\r\n\r\n",
         {"error: [json.exception.parse_error.101] parse error at line 1, column 1: syntax error while "
          "parsing value - unexpected end of input; expected '[', '{', or a literal"}},
    };
    for (const auto& c : cases) {
        // Chunks of 1, 4 and 7 bytes split header names, CR LF pairs and multi-byte sequences at
        // different offsets; every case must give the same outcomes as one SIZE_MAX feed.
        for (std::size_t chunk : {SIZE_MAX, std::size_t{1}, std::size_t{4}, std::size_t{7}}) {
            EXPECT_EQ(read_all(c.input, chunk), c.expected) << c.name << " (chunk " << chunk << ")";
        }
    }
}

// Random edits of a valid three-message stream have no fixed expectation: the only rule checked is
// that reading in small chunks gives exactly what reading the whole input gives.
TEST(FrameDecoder, MutatedStreamsReadAlikeWhateverTheChunking) {
    const std::string base = frame(R"({"arguments":{"path":"src/build.rs"},"command":"source","seq":1})") +
                             "X-Note: caf\xC3\xA9\r\n" + frame(R"([1,2.5,"three",null,true])") +
                             "Content-Length: +3\n\n\"\xE2\x9C\x93\"";
    // A fixed seed makes every round reproducible, and the round number in the failure message
    // identifies the input.
    std::mt19937 random(20251214);
    for (int round = 0; round < 3000; ++round) {
        std::string input = base;
        // Each round applies from 1 to 4 edits: overwrite, insert or delete one random byte, or
        // cut the input at a random offset.
        const int mutations = 1 + static_cast<int>(random() % 4);
        // The empty check stops the loop after a cut to zero length, since random() % input.size()
        // would then divide by zero.
        for (int m = 0; m < mutations && !input.empty(); ++m) {
            const std::size_t at = random() % input.size();
            switch (random() % 4) {
                case 0: input[at] = static_cast<char>(random() % 256); break;
                case 1: input.insert(at, 1, static_cast<char>(random() % 256)); break;
                case 2: input.erase(at, 1); break;
                default: input.resize(at); break;
            }
        }
        const auto whole = read_all(input, SIZE_MAX);
        // read_all always ends with "end" or an error entry, so an empty result would mean it
        // returned without either.
        ASSERT_FALSE(whole.empty());
        // Chunk sizes run from 1 to 13 bytes.
        const std::size_t chunk = 1 + random() % 13;
        EXPECT_EQ(read_all(input, chunk), whole) << "round " << round;
    }
}

using brambleknot::testing::CapturedOutput;

// expected holds only the members that sort before "seq"; the test appends the rest of the error
// response.
struct SeqCase {
    std::string request;
    std::string expected;
};

// request_seq is copied only when seq is an integer that fits in a signed 64-bit value:
// 9223372036854775807 is kept, one more becomes 0, as do 3.0, 1e30, strings, booleans and a
// missing seq. command is copied only when it is a string, else "<unknown>", and a non-object
// request gets both defaults.
TEST(DapWriter, CopiesRequestSeqAndCommandOnlyWhenTheyFit) {
    const std::vector<SeqCase> cases = {
        {R"({"seq":7,"command":"next"})", R"("command":"next","message":"m","request_seq":7)"},
        {R"({"seq":-5,"command":"next"})", R"("command":"next","message":"m","request_seq":-5)"},
        {R"({"seq":9223372036854775807,"command":"x"})",
         R"("command":"x","message":"m","request_seq":9223372036854775807)"},
        {R"({"seq":9223372036854775808,"command":"x"})", R"("command":"x","message":"m","request_seq":0)"},
        {R"({"seq":1e30,"command":"x"})", R"("command":"x","message":"m","request_seq":0)"},
        {R"({"seq":3.0,"command":"x"})", R"("command":"x","message":"m","request_seq":0)"},
        {R"({"seq":"3","command":"x"})", R"("command":"x","message":"m","request_seq":0)"},
        {R"({"seq":true,"command":"x"})", R"("command":"x","message":"m","request_seq":0)"},
        {R"({"command":"x"})", R"("command":"x","message":"m","request_seq":0)"},
        {R"({"seq":4})", R"("command":"<unknown>","message":"m","request_seq":4)"},
        {R"({"seq":4,"command":5})", R"("command":"<unknown>","message":"m","request_seq":4)"},
        {R"({"seq":4,"command":null})", R"("command":"<unknown>","message":"m","request_seq":4)"},
        {R"([4,"next"])", R"("command":"<unknown>","message":"m","request_seq":0)"},
        {R"({"seq":4,"command":"a\"b\\c\u0001\u00e9"})",
         "\"command\":\"a\\\"b\\\\c\\u0001\xC3\xA9\",\"message\":\"m\",\"request_seq\":4"},
    };
    for (const auto& c : cases) {
        CapturedOutput out;
        // A fresh writer per case, so every response carries seq 1.
        DapWriter writer(out.fd());
        ASSERT_TRUE(writer.error_response(parse_json(c.request).value(), "m"));
        // Members come out sorted by name, which is why the captured text can be compared as one
        // exact string.
        EXPECT_EQ(out.text(), frame("{" + c.expected + R"(,"seq":1,"success":false,"type":"response"})"))
            << c.request;
    }
}

// Responses, error responses, events and output events draw from one counter: six writes carry seq
// 1 to 6, leaving next_seq at 7.
TEST(DapWriter, WritesEveryShapeWithOneCounter) {
    CapturedOutput out;
    DapWriter writer(out.fd());
    const Json request = parse_json(R"({"arguments":{},"command":"initialize","seq":3,"type":"request"})").value();
    ASSERT_TRUE(writer.response(request, true, initialize_capabilities()));
    ASSERT_TRUE(writer.error_response(request, std::string("owned text")));
    ASSERT_TRUE(writer.event("terminated", Json::object()));
    ASSERT_TRUE(writer.output("console", "caf\xC3\xA9 \xE2\x9C\x93\n"));
    // The stray byte does not fail the write; in the fifth expected frame it comes out as the
    // three-byte sequence shown there.
    ASSERT_TRUE(writer.output("stderr", "bad \xff byte\n"));
    ASSERT_TRUE(writer.response(request, true, Json::array({1, "two", nullptr})));
    EXPECT_EQ(writer.next_seq(), 7);
    EXPECT_EQ(out.text(),
              frame(R"({"body":{"supportsConfigurationDoneRequest":true,"supportsEvaluateForHovers":true,)"
                    R"("supportsRestartFrame":true,"supportsRestartRequest":true,"supportsStepBack":false,)"
                    R"("supportsTerminateRequest":true},"command":"initialize","request_seq":3,"seq":1,)"
                    R"("success":true,"type":"response"})") +
                  frame(R"({"command":"initialize","message":"owned text","request_seq":3,"seq":2,)"
                        R"("success":false,"type":"response"})") +
                  frame(R"({"body":{},"event":"terminated","seq":3,"type":"event"})") +
                  frame("{\"body\":{\"category\":\"console\",\"output\":\"caf\xC3\xA9 \xE2\x9C\x93\\n\"},"
                        "\"event\":\"output\",\"seq\":4,\"type\":\"event\"}") +
                  frame("{\"body\":{\"category\":\"stderr\",\"output\":\"bad \xEF\xBF\xBD byte\\n\"},"
                        "\"event\":\"output\",\"seq\":5,\"type\":\"event\"}") +
                  frame(R"({"body":[1,"two",null],"command":"initialize","request_seq":3,"seq":6,)"
                        R"("success":true,"type":"response"})"));
}

// serialized_response takes a callback that appends the body as JSON text; for every request
// shape, including a non-object one, the bytes and the seq counter must match those of response
// given the same body as a tree.
TEST(DapWriter, ASerializedBodyFramesLikeTheSameBodyAsATree) {
    const std::vector<std::string> requests = {
        R"({"seq":7,"command":"threads"})",
        R"({"seq":-5,"command":"a \"quoted\" \\ command"})",
        R"({"seq":"3"})",
        R"([4,"next"])",
    };
    // The bodies run from empty to 200000 bytes and then 17 << 20 = 17825792 bytes, so the
    // writer's buffer is reused, outgrown, then used again for a small body.
    const std::vector<Json> bodies = {
        Json::object(),
        parse_json(R"({"threads":[{"id":1,"name":"vp/one"},{"id":2,"name":"vp/caf\u00e9 \"2\""}]})").value(),
        Json::array({1, "two", nullptr}),
        Json::object({{"big", std::string(200000, 'x')}}),
        // Past what the writer keeps of its buffer: the next message starts from a new one.
        Json::object({{"huge", std::string(std::size_t{17} << 20, 'y')}}),
        Json::object({{"after", "huge"}}),
    };
    for (const std::string& text : requests) {
        const Json request = parse_json(text).value();
        CapturedOutput tree;
        CapturedOutput serialized;
        DapWriter tree_writer(tree.fd());
        DapWriter serialized_writer(serialized.fd());
        for (const Json& body : bodies) {
            ASSERT_TRUE(tree_writer.response(request, true, body));
            ASSERT_TRUE(serialized_writer.serialized_response(request, [&body](std::string& out) { out += to_compact(body); }));
        }
        EXPECT_EQ(serialized.text(), tree.text()) << text;
        EXPECT_EQ(serialized_writer.next_seq(), tree_writer.next_seq());
    }
}

// The secrets are hidden, in every form, in the string values of every body and failed-response
// message, and nowhere in the envelope (the request's command is the editor's own text) or in a
// member name; each frame keeps its length right.
TEST(DapWriter, HidesItsSecretsInBodiesAndMessagesOnly) {
    // The quote and backslash make the secret's JSON-escaped form differ from its raw form, so
    // both must be matched.
    const std::string secret = "s3cr\"t\\42";
    const Json request = {{"command", "tok " + secret}, {"seq", 3}};
    CapturedOutput out;
    DapWriter writer(out.fd());
    // A nullopt secret adds nothing: the expected text is the same as with only the two real
    // secrets.
    writer.hide_secret(std::nullopt);
    writer.hide_secret(secret);
    writer.hide_secret(std::string("cli-2"));
    // The member named after the secret keeps its name while its value, which holds the secret
    // escaped twice, is redacted.
    ASSERT_TRUE(writer.response(request, true, {{"text", "a " + secret}, {secret, to_compact(Json{{"echo", secret}})}}));
    // "cli-2" appears only as a member name here, so this serialized body comes out unchanged.
    ASSERT_TRUE(writer.serialized_response(request, [](std::string& body) { body += R"({"cli-2":1})"; }));
    ASSERT_TRUE(writer.error_response(request, "refused: " + to_compact(Json{{"session_secret", secret}})));
    ASSERT_TRUE(writer.event("stopped", {{"description", "cli-2 " + secret}}));
    // As the JSON reader quotes the bytes it last read of an answer that echoes the secret.
    ASSERT_TRUE(writer.output("stderr", R"(last read: '"s3cr\"t\\42)"));
    // write sends the given object with a seq of its own; its body and message are redacted but
    // its command is not.
    ASSERT_TRUE(writer.write({{"body", {{"x", secret}}}, {"command", secret}, {"message", secret}, {"seq", 6}}));
    // Each expected frame is built with frame() on the redacted text, so a match also shows
    // Content-Length counts the bytes after redaction.
    EXPECT_EQ(out.text(),
              frame(R"({"body":{"s3cr\"t\\42":"{\"echo\":\"[redacted]\"}","text":"a [redacted]"},)"
                    R"("command":"tok s3cr\"t\\42","request_seq":3,"seq":1,"success":true,"type":"response"})") +
                  frame(R"({"body":{"cli-2":1},"command":"tok s3cr\"t\\42","request_seq":3,"seq":2,)"
                        R"("success":true,"type":"response"})") +
                  frame(R"({"command":"tok s3cr\"t\\42","message":"refused: {\"session_secret\":\"[redacted]\"}",)"
                        R"("request_seq":3,"seq":3,"success":false,"type":"response"})") +
                  frame(R"({"body":{"description":"[redacted] [redacted]"},"event":"stopped","seq":4,"type":"event"})") +
                  frame(R"({"body":{"category":"stderr","output":"last read: '\"[redacted]"},"event":"output",)"
                        R"("seq":5,"type":"event"})") +
                  frame(R"({"body":{"x":"[redacted]"},"command":"s3cr\"t\\42","message":"[redacted]","seq":6})"));
}

TEST(DapWriter, FailedWritesReportTheSystemErrorAndStillUseTheirNumber) {
    // With SIGPIPE ignored, writing to a pipe with no reader fails with EPIPE instead of ending
    // the test process.
    std::signal(SIGPIPE, SIG_IGN);
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    ::close(pipe_ends[0]);
    struct Case {
        int fd;
        std::string expected;
    };
    // A pipe whose read end is closed gives EPIPE, and fd -1 gives EBADF; the message holds the
    // system text and errno.
    const std::vector<Case> cases = {
        {pipe_ends[1], "Broken pipe (os error 32)"},
        {-1, "Bad file descriptor (os error 9)"},
    };
    for (const auto& c : cases) {
        DapWriter writer(c.fd);
        auto written = writer.event("terminated", Json::object());
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().one_line(), c.expected);
        // next_seq is 2 after the failure: the failed event still used seq 1.
        EXPECT_EQ(writer.next_seq(), 2);
    }
    ::close(pipe_ends[1]);
}

// Two connected ends of the kinds an editor hands the adapter as standard output: a pipe made
// non-blocking as the adapter opens it, or a socket left blocking, as its owner set it.
struct Stream {
    std::string kind;
    int write_end = -1;
    int read_end = -1;
};

// pipe2 makes both ends of the pipe non-blocking while the socket pair stays blocking; a kind
// whose call fails is left out, not reported.
std::vector<Stream> streams() {
    std::vector<Stream> made;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) made.push_back({"pipe", ends[1], ends[0]});
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0) made.push_back({"socket", ends[1], ends[0]});
    return made;
}

// Reads until end of file; poll waits for data because the pipe's read end is non-blocking, and a
// read returning -1 simply loops.
std::string read_to_end(int fd) {
    std::string all;
    char buffer[65536];
    while (true) {
        pollfd ready{fd, POLLIN, 0};
        ::poll(&ready, 1, -1);
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) return all;
        if (n > 0) all.append(buffer, static_cast<std::size_t>(n));
    }
}

// Three output events of 1 << 19 = 524288 bytes each; the writer must wait for the reader whether
// the end is non-blocking or blocking, and the decoded stream must hold exactly three whole
// frames.
TEST(DapWriter, WaitsForASlowReaderAndKeepsEveryFrameWhole) {
    const std::string large(1 << 19, 'x');
    for (const Stream& stream : streams()) {
        std::string received;
        std::thread reader([&] { received = read_to_end(stream.read_end); });
        {
            DapWriter writer(stream.write_end);
            for (int i = 0; i < 3; ++i) EXPECT_TRUE(writer.output("console", large)) << stream.kind;
            ::close(stream.write_end);
        }
        reader.join();
        ::close(stream.read_end);
        FrameDecoder decoder;
        decoder.feed(received);
        decoder.finish();
        int frames = 0;
        // The loop stops on a decode error or when no message is left; a short count then fails
        // the check below.
        while (auto message = decoder.read_message()) {
            if (!*message) break;
            EXPECT_EQ((**message)["body"]["output"], large) << stream.kind;
            ++frames;
        }
        EXPECT_EQ(frames, 3) << stream.kind;
    }
}

TEST(DapWriter, AWaitingWriteGivesUpWhenTheInterruptIsReadable) {
    int interrupt[2];
    // The interrupt pipe already holds one byte before the write starts, so it is readable from
    // the first wait.
    ASSERT_EQ(::pipe2(interrupt, O_CLOEXEC), 0);
    ASSERT_EQ(::write(interrupt[1], "\x0f", 1), 1);
    // A client that goes on writing does not hold the write up either.
    int input[2];
    ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
    // 19 bytes is one header line with no blank line after it: client input is readable but forms
    // no request.
    ASSERT_EQ(::write(input[1], "Content-Length: 2\r\n", 19), 19);
    // The second pass also has the writer read client input while waiting, which must not keep it
    // from noticing the interrupt.
    for (bool reading : {false, true}) {
        for (const Stream& stream : streams()) {
            DapInput client_input(input[0]);
            DapWriter writer(stream.write_end, interrupt[0]);
            if (reading) writer.read_while_waiting(&client_input);
            // Nobody reads: the frame cannot fit, and the write must not wait for ever.
            auto written = writer.output("console", std::string(1 << 20, 'x'));
            ASSERT_FALSE(written) << stream.kind;
            EXPECT_EQ(written.error().one_line(), "a termination signal arrived while writing") << stream.kind;
            // The abandoned frame still used seq 1.
            EXPECT_EQ(writer.next_seq(), 2) << stream.kind;
            ::close(stream.write_end);
            ::close(stream.read_end);
        }
    }
    ::close(input[0]);
    ::close(input[1]);
    // The writer only looks: the signal is still there for the loop.
    char byte = 0;
    // The byte is still there to read, so the writer only polls the interrupt end and never drains
    // it.
    EXPECT_EQ(::read(interrupt[0], &byte, 1), 1);
    ::close(interrupt[0]);
    ::close(interrupt[1]);
}

// A request of exactly `size` bytes, frame and all: the length of a header line that is
// ignored makes up the size, since a long header line is framed faster than a long body.
std::string request_of_size(int seq, std::size_t size) {
    // For seq 1 the JSON is 32 bytes and its header 22, so framed is 54 bytes.
    const std::string framed = frame(R"({"command":"initialize","seq":)" + std::to_string(seq) + "}");
    const std::string name = "X-Padding: ";
    // The padding is size minus the frame, the 11-byte name and the 2-byte CR LF; for seq 1 that
    // is size - 67 bytes, so size must exceed 67.
    return name + std::string(size - framed.size() - name.size() - 2, 'p') + "\r\n" + framed;
}

TEST(DapWriter, ReadsTheClientsInputOnWhileAFrameWaitsUpToTheBound) {
    for (const Stream& stream : streams()) {
        int input[2];
        ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
        // F_GETPIPE_SZ gives the pipe's capacity, used both as the size of the last request and as
        // the count expected to stay queued.
        const auto pipe_size = static_cast<std::size_t>(::fcntl(input[1], F_GETPIPE_SZ));
        // 64 requests fill the bound exactly; one more only fits into the pipe, so the client's
        // writes end only once the writer has taken in the whole bound.
        constexpr int kWithinBound = 64;
        std::string requests;
        for (int seq = 1; seq <= kWithinBound; ++seq) {
            // Each of the 64 requests is a 64th of kHeldWhileWriting, so together they fill the
            // bound the writer may take in while it waits.
            requests += request_of_size(seq, DapInput::kHeldWhileWriting / kWithinBound);
        }
        // The last request is a full pipe's worth, so it fits only after the writer has emptied
        // the pipe of the first 64.
        requests += request_of_size(kWithinBound + 1, pipe_size);

        DapInput client_input(input[0]);
        DapWriter writer(stream.write_end);
        writer.read_while_waiting(&client_input);
        Status written;
        // The writer thread blocks inside output, since nothing reads the stream until read_to_end
        // below.
        std::thread writing([&] {
            // Nobody reads yet: the frame cannot fit.
            written = writer.output("console", std::string(1 << 20, 'x'));
            ::close(stream.write_end);
        });

        // The client writes everything before it reads anything.
        ASSERT_EQ(::fcntl(input[1], F_SETFL, O_NONBLOCK), 0);
        // The 60 second deadline turns a writer that stops taking input into a failed check
        // instead of a hung test.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        std::size_t sent = 0;
        while (sent < requests.size() && std::chrono::steady_clock::now() < deadline) {
            const ssize_t n = ::write(input[1], requests.data() + sent, requests.size() - sent);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
            } else {
                pollfd room{input[1], POLLOUT, 0};
                ::poll(&room, 1, 100);
            }
        }
        EXPECT_EQ(sent, requests.size()) << stream.kind << ": the writer stopped taking input";
        int queued = 0;
        // FIONREAD shows exactly pipe_size bytes still queued: the writer took in the whole bound
        // and not one byte of the last request.
        ASSERT_EQ(::ioctl(input[0], FIONREAD, &queued), 0);
        EXPECT_EQ(static_cast<std::size_t>(queued), pipe_size) << stream.kind;

        // Draining the stream lets the blocked write finish; it closes the write end, which ends
        // read_to_end.
        const std::string received = read_to_end(stream.read_end);
        writing.join();
        ::close(stream.read_end);
        EXPECT_TRUE(written) << stream.kind;
        EXPECT_TRUE(received == frame(R"({"body":{"category":"console","output":")" + std::string(1 << 20, 'x') +
                                      R"("},"event":"output","seq":1,"type":"event"})"))
            << stream.kind;

        // What was taken in is handled afterwards, in order; the rest is read as usual.
        std::vector<std::int64_t> seqs;
        auto seq_of = [](const AdapterEvent& event) { return *int_member(std::get<Request>(event).message, "seq"); };
        while (auto event = client_input.next_event()) seqs.push_back(seq_of(*event));
        EXPECT_EQ(seqs.size(), static_cast<std::size_t>(kWithinBound)) << stream.kind;
        ::close(input[1]);
        // With the client's end closed, read_available takes in the last request, and the loop
        // stops at the first event that is not a Request.
        while (true) {
            client_input.read_available();
            auto event = client_input.next_event();
            if (!event) continue;
            if (!std::holds_alternative<Request>(*event)) break;
            seqs.push_back(seq_of(*event));
        }
        // Sequence numbers 1 to 65 must all arrive once, in order.
        std::vector<std::int64_t> expected(kWithinBound + 1);
        std::iota(expected.begin(), expected.end(), 1);
        EXPECT_EQ(seqs, expected) << stream.kind;
        ::close(input[0]);
    }
}

// Two writers on one descriptor in two threads each write 200 frames; interleaved bytes would make
// decoding fail or miscount.
TEST(DapWriter, KeepsFramesWholeAcrossThreadsAndLargeMessages) {
    CapturedOutput out;
    const std::string large(300000, 'x');
    auto write_many = [&](std::string_view category) {
        DapWriter writer(out.fd());
        // i % 50 == 0 holds for i = 0, 50, 100 and 150, so each thread writes four 300000-byte
        // frames among 196 short ones.
        for (int i = 0; i < 200; ++i) ASSERT_TRUE(writer.output(category, i % 50 == 0 ? large : "line\n"));
    };
    std::thread first(write_many, "console");
    std::thread second(write_many, "stderr");
    first.join();
    second.join();

    FrameDecoder decoder;
    decoder.feed(out.text());
    decoder.finish();
    int counts[2] = {0, 0};
    while (true) {
        auto message = decoder.read_message();
        ASSERT_TRUE(message) << message.error().one_line();
        if (!*message) break;
        const auto category = string_member((**message)["body"], "category");
        ASSERT_TRUE(category);
        // Every frame is counted by its category, so both totals reach 200 only if no frame was
        // lost or merged.
        ++counts[*category == "console" ? 0 : 1];
    }
    EXPECT_EQ(counts[0], 200);
    EXPECT_EQ(counts[1], 200);
}

}  // namespace
}  // namespace brambleknot::dap
