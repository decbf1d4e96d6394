// One coordinator request round trip to the stand-in coordinator on loopback, over TCP and over
// plain HTTP, against the floor: a bare socket round trip carrying the same request line.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "support/standin.hpp"
#include "runtime_client/transport.hpp"
#include "core/wire.hpp"

namespace {

using brambleknot::Json;

// Built once on first call and shared by all three benchmarks, so the process behind it starts
// outside every timed loop; its script gives the operation "*" an answer of type "ok", and
// recording is switched off.
brambleknot::testing::Standin& standin() {
    static brambleknot::testing::Standin running([] {
        brambleknot::testing::StandinOptions options;
        options.script = {{"operations", {{"*", {{"answer", {{"type", "ok"}}}}}}}};
        options.record = false;
        return options;
    }());
    return running;
}

// The same list_task_snapshots payload, from a default AdapterState, feeds both the client round
// trips and the bare floor, so all three send the same request.
Json payload() {
    brambleknot::model::AdapterState state;
    return brambleknot::runtime_client::coordinator_payload(state, "list_task_snapshots", true);
}

void coordinator_round_trip(benchmark::State& state, const std::string& scheme) {
    if (!standin().ok()) {
        state.SkipWithError(standin().error().c_str());
        return;
    }
    const std::string endpoint = scheme + standin().address();
    const Json request = payload();
    for (auto _ : state) {
        auto answer = brambleknot::runtime_client::coordinator_request(endpoint, request);
        // A failed answer skips the benchmark and returns at once, so no later iteration runs
        // after the error.
        if (!answer) {
            state.SkipWithError(answer.error().one_line().c_str());
            return;
        }
        benchmark::DoNotOptimize(answer);
    }
}

void BM_CoordinatorRequestTcp(benchmark::State& state) { coordinator_round_trip(state, ""); }
void BM_CoordinatorRequestHttp(benchmark::State& state) { coordinator_round_trip(state, "http://"); }

// The floor: connect, write the same envelope line in one write, read one line, close.
void BM_BareSocketRoundTrip(benchmark::State& state) {
    if (!standin().ok()) {
        state.SkipWithError(standin().error().c_str());
        return;
    }
    // The newline ends the frame; the read loop below stops on it too.
    const std::string line =
        brambleknot::to_compact(brambleknot::core::coordinator_wire_request("dap-1", payload())) + "\n";
    // The loopback address is built once; only socket, connect, send, read and close are timed.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(standin().port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    char buffer[8192];
    for (auto _ : state) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE; a short send
        // counts as a failure too.
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
            ::close(fd);
            state.SkipWithError("bare round trip failed");
            return;
        }
        std::size_t received = 0;
        // Reads until a chunk ends in '\n', or until EOF or an error; only the last byte of each
        // chunk is checked.
        while (true) {
            const ssize_t count = ::read(fd, buffer, sizeof buffer);
            if (count <= 0) break;
            received += static_cast<std::size_t>(count);
            if (buffer[count - 1] == '\n') break;
        }
        ::close(fd);
        // The byte count is kept only so that the reads are not optimised away.
        benchmark::DoNotOptimize(received);
    }
}

BENCHMARK(BM_BareSocketRoundTrip)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CoordinatorRequestTcp)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CoordinatorRequestHttp)->Unit(benchmark::kMicrosecond);

}  // namespace
