#!/usr/bin/env python3
"""End-to-end speed of the adapter against the floor (a program that only echoes frames).

Measures, for both programs in one run: spawn to the answer of the first request, the
median and p99 round trip of sequential small requests, and pipelined throughput.

Usage: e2e_bench.py [BUILD_DIR]   (default: build/release; scripts/build.sh release makes it)
       env BRAMBLEKNOT_DAP_BIN and BRAMBLEKNOT_FLOOR_BIN override the two programs.
"""

import os
import statistics
import subprocess
import sys
import threading
import time

REQUESTS = int(os.environ.get("BRAMBLEKNOT_BENCH_REQUESTS", "10000"))
SPAWNS = int(os.environ.get("BRAMBLEKNOT_BENCH_SPAWNS", "50"))
REQUEST = b'{"arguments":{"adapterID":"brambleknot","clientID":"bench"},"command":"initialize","seq":1,"type":"request"}'
FRAME = b"Content-Length: " + str(len(REQUEST)).encode() + b"\r\n\r\n" + REQUEST


class FrameReader:
    """Reads whole frames from a file descriptor (no validation: speed only)."""

    def __init__(self, fd):
        self.fd = fd
        self.buffer = bytearray()

    def read_frame(self):
        while True:
            end = self.buffer.find(b"\r\n\r\n")
            if end >= 0:
                length = int(self.buffer[16:end])
                total = end + 4 + length
                if len(self.buffer) >= total:
                    body = bytes(self.buffer[end + 4:total])
                    del self.buffer[:total]
                    return body
            chunk = os.read(self.fd, 65536)
            if not chunk:
                raise EOFError("the program ended early")
            self.buffer += chunk


def start(path):
    return subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            bufsize=0)


def stop(process):
    process.stdin.close()
    process.wait(30)
    process.stdout.close()


def spawn_to_answer(path):
    times = []
    for _ in range(SPAWNS):
        began = time.perf_counter()
        process = start(path)
        os.write(process.stdin.fileno(), FRAME)
        FrameReader(process.stdout.fileno()).read_frame()
        times.append(time.perf_counter() - began)
        stop(process)
    return statistics.median(times)


def round_trips(path):
    process = start(path)
    reader = FrameReader(process.stdout.fileno())
    stdin = process.stdin.fileno()
    times = []
    for _ in range(REQUESTS):
        began = time.perf_counter()
        os.write(stdin, FRAME)
        reader.read_frame()
        times.append(time.perf_counter() - began)
    stop(process)
    times.sort()
    return statistics.median(times), times[min(len(times) - 1, int(len(times) * 0.99))]


def pipelined(path):
    process = start(path)
    reader = FrameReader(process.stdout.fileno())
    batch = FRAME * 100

    def feed():
        for _ in range(REQUESTS // 100):
            os.write(process.stdin.fileno(), batch)

    began = time.perf_counter()
    writer = threading.Thread(target=feed)
    writer.start()
    for _ in range(REQUESTS // 100 * 100):
        reader.read_frame()
    elapsed = time.perf_counter() - began
    writer.join()
    stop(process)
    return (REQUESTS // 100 * 100) / elapsed


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "build", "release")
    adapter = os.environ.get("BRAMBLEKNOT_DAP_BIN", os.path.join(build, "brambleknot-dap"))
    floor = os.environ.get("BRAMBLEKNOT_FLOOR_BIN", os.path.join(build, "bench", "frame_echo_floor"))
    results = {}
    for name, path in (("adapter", adapter), ("floor", floor)):
        spawn = spawn_to_answer(path)
        median, p99 = round_trips(path)
        results[name] = (spawn, median, p99, pipelined(path))
    rows = (("spawn to first answer", 0, 1e3, "ms"), ("round trip median", 1, 1e6, "us"),
            ("round trip p99", 2, 1e6, "us"), ("pipelined throughput", 3, 1, "msg/s"))
    print("%d sequential requests, %d spawns" % (REQUESTS, SPAWNS))
    print("%-24s %14s %14s %8s" % ("", "adapter", "floor", "ratio"))
    for label, index, scale, unit in rows:
        a, f = results["adapter"][index], results["floor"][index]
        ratio = f / a if index == 3 else a / f
        print("%-24s %10.1f %-3s %10.1f %-3s %7.2fx" % (label, a * scale, unit[:3], f * scale, unit[:3], ratio))
    print("(ratios are adapter over floor: time for time, floor rate over adapter rate for throughput)")


if __name__ == "__main__":
    main()
