// Framing a typical request in and a typical response out.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include "dap/dap_protocol.hpp"

namespace {

using brambleknot::Json;
using brambleknot::dap::DapWriter;
using brambleknot::dap::FrameDecoder;

// About 300 bytes, as an editor sends after every edit.
const std::string kRequest =
    R"({"arguments":{"breakpoints":[{"line":12},{"line":42},{"line":57}],"lines":[12,42,57],)"
    R"("source":{"name":"build.rs","path":"/home/developer/projects/brambleknot-sample/src/build.rs"},)"
    R"("sourceModified":false},"command":"setBreakpoints","seq":17,"type":"request",)"
    R"("x":"padding to the size of a typical editor request"})";

// Prefixes the body with its byte count and a blank line; a 300-byte body gets the header
// "Content-Length: 300\r\n\r\n".
std::string framed(const std::string& body) {
    return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

void BM_ReadMessage(benchmark::State& state) {
    // The decoder takes 1,000 frames at once, so copying input into it is paid once per thousand
    // timed reads rather than on every read.
    constexpr int kBatch = 1000;
    std::string input;
    for (int i = 0; i < kBatch; ++i) input += framed(kRequest);
    FrameDecoder decoder;
    // Counts down once per read_message; only when it reaches zero is the next batch fed, so each
    // iteration reads one already-buffered frame.
    int left = 0;
    for (auto _ : state) {
        if (left == 0) {
            decoder.feed(input);
            left = kBatch;
        }
        auto message = decoder.read_message();
        benchmark::DoNotOptimize(message);
        --left;
    }
    // One framed request per iteration, header included.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(framed(kRequest).size()));
}
BENCHMARK(BM_ReadMessage);

Json typical_response() {
    Json frame = Json::object();
    frame["column"] = 1;
    frame["id"] = 1002;
    frame["line"] = 42;
    frame["name"] = "compile linux::run";
    Json source = Json::object();
    source["name"] = "build.rs";
    source["path"] = "/home/developer/projects/brambleknot-sample/src/build.rs";
    source["presentationHint"] = "normal";
    frame["source"] = source;
    Json body = Json::object();
    body["stackFrames"] = Json::array({frame});
    body["totalFrames"] = 1;
    Json message = Json::object();
    message["body"] = body;
    message["command"] = "stackTrace";
    message["request_seq"] = 18;
    message["seq"] = 31;
    message["success"] = true;
    message["type"] = "response";
    return message;
}

void BM_DapWriterWrite(benchmark::State& state) {
    // Writes to /dev/null still cost a system call per write but never block or fill up, so the
    // timing covers serialization and framing.
    const int null_device = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    DapWriter writer(null_device);
    const Json message = typical_response();
    for (auto _ : state) {
        auto written = writer.write(message);
        benchmark::DoNotOptimize(written);
    }
    // Counts only the compact JSON of the message, not the Content-Length header the writer adds.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(brambleknot::to_compact(message).size()));
    ::close(null_device);
}
BENCHMARK(BM_DapWriterWrite);

void BM_DapWriterResponse(benchmark::State& state) {
    const int null_device = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    DapWriter writer(null_device);
    // The request is parsed once outside the loop, so the timing covers building and writing the
    // response, not parsing.
    const Json request = brambleknot::parse_json(kRequest).value();
    const Json body = typical_response()["body"];
    for (auto _ : state) {
        auto written = writer.response(request, true, body);
        benchmark::DoNotOptimize(written);
    }
    ::close(null_device);
}
BENCHMARK(BM_DapWriterResponse);

// A body of `threads` threads, as a `threads` answer carries it.
Json threads_body(std::int64_t threads) {
    Json list = Json::array();
    // Ids run from 1 to threads; zero or a negative count yields an empty list.
    for (std::int64_t id = 1; id <= threads; ++id) {
        list.push_back({{"id", id}, {"name", "vp-0123456789ab/compile linux (compile-linux-" + std::to_string(id) + ")"}});
    }
    return {{"threads", std::move(list)}};
}

// A variables answer of `rows` rows whose values are coordinator answers quoted as compact JSON,
// so that every value holds escapes.
Json quoted_json_body(int rows) {
    Json list = Json::array();
    for (int i = 0; i < rows; ++i) {
        // Serializing this object to compact text fills the value with quote characters, which
        // must then be escaped when the whole body is written.
        const Json event = {{"executor", "node"}, {"status_code", 0}, {"task", "compile-linux-" + std::to_string(i)}};
        list.push_back({{"name", "event_" + std::to_string(i)}, {"value", brambleknot::to_compact(event)},
                        {"variablesReference", 0}});
    }
    return {{"variables", std::move(list)}};
}

// Responses while the writer hides a session secret that the body does not hold. Arguments: the
// body (0: the typical stackTrace body; 1: 10,000 threads; 2: 10,000 variables of quoted JSON,
// every value of which is read once more) and the secret (0: none, 1: plain, 2: with a quote).
void BM_DapWriterResponseHidingASecret(benchmark::State& state) {
    const int null_device = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    DapWriter writer(null_device);
    // Range 1 selects the secret: 0 hides nothing, giving the baseline for the cost of hiding.
    if (state.range(1) == 1) writer.hide_secret(std::string("cli-session-7f3a9c"));
    // A secret containing quotes reads differently once escaped inside JSON text than it does raw.
    if (state.range(1) == 2) writer.hide_secret(std::string("cli-\"session\"-7f3a9c"));
    const Json request = brambleknot::parse_json(kRequest).value();
    // Range 0 selects the body: the small typical stackTrace body, 10,000 threads, or 10,000
    // escaped values.
    const Json body = state.range(0) == 0   ? typical_response()["body"]
                      : state.range(0) == 1 ? threads_body(10000)
                                            : quoted_json_body(10000);
    for (auto _ : state) {
        auto written = writer.response(request, true, body);
        benchmark::DoNotOptimize(written);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(brambleknot::to_compact(body).size()));
    ::close(null_device);
}
// Three bodies times three secrets make nine runs.
BENCHMARK(BM_DapWriterResponseHidingASecret)->ArgsProduct({{0, 1, 2}, {0, 1, 2}});

}  // namespace
