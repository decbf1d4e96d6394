#!/usr/bin/env python3
"""The refresh an editor sends after a demo stop, request by request, against the round-trip floor.

After the demo backend has stopped at a breakpoint, an editor asks for the threads, the stack of
the stopped thread, its scopes and the variables of each scope. This measures each of those
requests' round trip (write the frame, read the whole answer) against the floor's round trip of
a small request (frame_echo_floor, which only echoes frames back).

Usage: demo_refresh_bench.py [BUILD_DIR]   (default: build/release; scripts/build.sh release makes it)
       env BRAMBLEKNOT_DAP_BIN and BRAMBLEKNOT_FLOOR_BIN override the two programs,
       BRAMBLEKNOT_BENCH_REQUESTS the number of refreshes (default 2000).
"""

import json
import os
import statistics
import sys
import time

import e2e_bench

REFRESHES = int(os.environ.get("BRAMBLEKNOT_BENCH_REQUESTS", "2000"))
ROOT = os.path.realpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
PROJECT = os.path.join(ROOT, "examples", "demo-project")

# Thread 1 stops at line 12 of the sample program; its frame is 1001 and its five scopes are
# Source Locals, Wasm Frame Locals, Task Args and Handles, Brambleknot Runtime and Recent Output.
REFRESH = [
    ("threads", {}),
    ("stackTrace", {"threadId": 1, "startFrame": 0, "levels": 20}),
    ("scopes", {"frameId": 1001}),
    ("variables Source Locals", {"variablesReference": 5001}),
    ("variables Wasm Frame Locals", {"variablesReference": 9001}),
    ("variables Task Args and Handles", {"variablesReference": 2001}),
    ("variables Brambleknot Runtime", {"variablesReference": 3001}),
    ("variables Recent Output", {"variablesReference": 4001}),
]


def frame(seq, command, arguments):
    body = json.dumps({"arguments": arguments, "command": command, "seq": seq, "type": "request"},
                      separators=(",", ":")).encode()
    return b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body


def stop_at_breakpoint(process, reader):
    """Launches the demo backend on the sample program and waits for its first stop."""
    setup = [
        ("initialize", {"adapterID": "brambleknot"}),
        ("launch", {"runtimeBackend": "demo", "project": PROJECT}),
        ("setBreakpoints", {"source": {"path": os.path.join(PROJECT, "src", "build.rs")},
                            "breakpoints": [{"line": 12}, {"line": 42}]}),
        ("configurationDone", {}),
    ]
    for seq, (command, arguments) in enumerate(setup, 1):
        os.write(process.stdin.fileno(), frame(seq, command, arguments))
    while True:
        message = json.loads(reader.read_frame())
        if message.get("type") == "event" and message.get("event") == "stopped":
            return


def refresh_times(path):
    process = e2e_bench.start(path)
    reader = e2e_bench.FrameReader(process.stdout.fileno())
    stop_at_breakpoint(process, reader)
    frames = [frame(100 + i, command.split(" ")[0], arguments) for i, (command, arguments) in enumerate(REFRESH)]
    times = [[] for _ in REFRESH]
    sizes = [0] * len(REFRESH)
    stdin = process.stdin.fileno()
    for _ in range(REFRESHES):
        for index, data in enumerate(frames):
            began = time.perf_counter()
            os.write(stdin, data)
            answer = reader.read_frame()
            times[index].append(time.perf_counter() - began)
            sizes[index] = len(answer)
    e2e_bench.stop(process)
    return times, sizes


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "release")
    adapter = os.environ.get("BRAMBLEKNOT_DAP_BIN", os.path.join(build, "brambleknot-dap"))
    floor = os.environ.get("BRAMBLEKNOT_FLOOR_BIN", os.path.join(build, "bench", "frame_echo_floor"))
    e2e_bench.REQUESTS = REFRESHES * len(REFRESH)
    floor_median, floor_p99 = e2e_bench.round_trips(floor)
    times, sizes = refresh_times(adapter)
    print("%d refreshes after a demo stop; floor round trip median %.1f us, p99 %.1f us"
          % (REFRESHES, floor_median * 1e6, floor_p99 * 1e6))
    print("%-34s %8s %12s %12s %10s" % ("request", "answer", "median", "p99", "vs floor"))
    total = 0.0
    for (name, _), samples, size in zip(REFRESH, times, sizes):
        samples.sort()
        median = statistics.median(samples)
        p99 = samples[min(len(samples) - 1, int(len(samples) * 0.99))]
        total += median
        print("%-34s %7dB %9.1f us %9.1f us %9.2fx" % (name, size, median * 1e6, p99 * 1e6, median / floor_median))
    print("%-34s %8s %9.1f us %12s %9.2fx" % ("whole refresh (sum of medians)", "", total * 1e6, "",
                                              total / (floor_median * len(REFRESH))))
    print("(vs floor: median over the floor's median round trip; the last row per request)")


if __name__ == "__main__":
    main()
