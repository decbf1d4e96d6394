#!/usr/bin/env python3
"""Plays a scripted DAP session against the adapter and prints each exchange readably.

Usage: demo_session.py ADAPTER_BINARY

The session debugs the sample task program examples/demo-project/src/build.rs on the demo
backend: it stops at a breakpoint in the entry task, looks at the threads, the stack, the
scopes and their variables, steps once, and continues to a breakpoint in another task.

The session is the STEPS list: each step sends one request and prints everything the
adapter writes until the response to it has come, followed by the events the step names
in "then" (in any order, other messages in between are printed too).
"""

import json
import os
import select
import subprocess
import sys

TIMEOUT_SECONDS = 30

ROOT = os.path.realpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
PROJECT = os.path.join(ROOT, "examples", "demo-project")
SOURCE = os.path.join(PROJECT, "src", "build.rs")

STEPS = [
    {"command": "initialize",
     "arguments": {"adapterID": "brambleknot", "clientID": "demo-session", "linesStartAt1": True,
                   "columnsStartAt1": True, "pathFormat": "path"}},
    {"command": "launch", "then": ["initialized"],
     "arguments": {"runtimeBackend": "demo", "project": PROJECT, "entry": "build", "sourcePath": "src/build.rs"}},
    # Line 12 lies in the entry task build_main, line 42 in the task compile_linux.
    {"command": "setBreakpoints",
     "arguments": {"source": {"path": SOURCE}, "breakpoints": [{"line": 12}, {"line": 42}]}},
    {"command": "configurationDone", "arguments": {}, "then": ["stopped"]},
    {"command": "threads", "arguments": {}},
    {"command": "stackTrace", "arguments": {"threadId": 1}},
    {"command": "scopes", "arguments": {"frameId": 1001}},
    {"command": "variables", "arguments": {"variablesReference": 5001}},
    {"command": "variables", "arguments": {"variablesReference": 3001}},
    {"command": "next", "arguments": {"threadId": 1}, "then": ["stopped"]},
    {"command": "continue", "arguments": {"threadId": 1}, "then": ["continued", "stopped"]},
    {"command": "stackTrace", "arguments": {"threadId": 2}},
    {"command": "disconnect", "arguments": {}, "then": ["terminated"]},
]


class Session:
    def __init__(self, binary):
        self.process = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)
        self.buffer = b""
        self.seq = 0

    def send(self, command, arguments):
        self.seq += 1
        message = {"seq": self.seq, "type": "request", "command": command, "arguments": arguments}
        body = json.dumps(message).encode("utf-8")
        self.process.stdin.write(b"Content-Length: %d\r\n\r\n" % len(body) + body)
        print(">> %s %s" % (command, json.dumps(arguments, indent=2)))
        return self.seq

    def read_message(self):
        while True:
            head_end = self.buffer.find(b"\r\n\r\n")
            if head_end >= 0:
                length = 0
                for line in self.buffer[:head_end].split(b"\r\n"):
                    if line.startswith(b"Content-Length:"):
                        length = int(line[len(b"Content-Length:"):])
                end = head_end + 4 + length
                if len(self.buffer) >= end:
                    body = self.buffer[head_end + 4:end]
                    self.buffer = self.buffer[end:]
                    return json.loads(body)
            ready, _, _ = select.select([self.process.stdout], [], [], TIMEOUT_SECONDS)
            if not ready:
                raise SystemExit("no answer from the adapter within %d seconds" % TIMEOUT_SECONDS)
            chunk = os.read(self.process.stdout.fileno(), 65536)
            if not chunk:
                return None
            self.buffer += chunk


def show(message):
    if message.get("type") == "response":
        outcome = "ok" if message.get("success") else "failed: " + message.get("message", "")
        print("<< response to %s (%s)" % (message.get("command"), outcome))
        if "body" in message:
            print(json.dumps(message["body"], indent=2))
    elif message.get("type") == "event":
        body = message.get("body")
        if message.get("event") == "output" and isinstance(body, dict):
            print("<< output [%s] %s" % (body.get("category"), body.get("output", "").rstrip("\n")))
        else:
            print("<< event %s %s" % (message.get("event"), json.dumps(body)))
    else:
        print("<< %s" % json.dumps(message))


def main():
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    session = Session(sys.argv[1])
    for step in STEPS:
        seq = session.send(step["command"], step.get("arguments", {}))
        awaited = list(step.get("then", []))
        answered = False
        while not answered or awaited:
            message = session.read_message()
            if message is None:
                raise SystemExit("the adapter ended its output early")
            show(message)
            if message.get("type") == "response" and message.get("request_seq") == seq:
                answered = True
            elif message.get("type") == "event" and message.get("event") in awaited:
                awaited.remove(message.get("event"))
        print()
    session.process.stdin.close()
    status = session.process.wait(TIMEOUT_SECONDS)
    print("adapter exited with status %d" % status)
    return 0 if status == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
