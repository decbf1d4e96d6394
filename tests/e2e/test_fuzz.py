"""Seeded random and adversarial request sequences against the built adapter.

Every session starts a fresh adapter in a scratch workspace and plays one generated plan:
requests for every command the adapter knows and for unknown ones, with arguments of the wrong
JSON type, huge, negative and fractional numbers, long and odd strings, deep nesting, odd paths
(FIFOs, devices, the adapter's own /proc/self/fd entries, folders, NUL bytes, climbing "..") and
odd projects (a FIFO as the project file, task sources that are FIFOs, devices, invalid UTF-8 or
a deeply nested attribute), services backends aimed at a closed loopback port, every legal
framing, written whole, in pieces or byte by byte, one request at a time or all at once; and
an ending: end of input, disconnect or terminate, a malformed frame, or a termination signal,
also while the client has stopped reading.

Checked in every session: no crash and no sanitizer report; every wait is bounded and so is
the adapter's memory; every request is answered exactly once, in order, with its "request_seq"
and "command"; the output is frames only, "seq" rises by one from 1 and every message satisfies
the protocol's schema (dap_client.FrameStream); requests that never fail succeed, unknown
commands are refused with the adapter's text, a path with a NUL names no file, and no answer
reports an internal error; exit status and standard error are those of the ending.

A session is determined by its seed and the list of known-open faults; a failure prints the
seed, how to replay it, and the plan.

  BRAMBLEKNOT_FUZZ_SEED=N      seed of the first session (default 1); session i plays seed N+i
  BRAMBLEKNOT_FUZZ_SESSIONS=N  number of sessions (default 25, the budget of a CI run)
  BRAMBLEKNOT_FUZZ_SECONDS=S   play sessions until S seconds have passed (for long runs)
  BRAMBLEKNOT_FUZZ_ALL=1       also play the inputs of the known-open faults
"""

import fcntl
import json
import os
import queue
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import termios
import threading
import time
import unittest

import dap_client
from test_framing import CAPABILITIES

# Faults that main still has, by the tag of the inputs that show them. A step tagged with one of
# these, and every later step of its session (the state may hold the input), is left out of the
# plan; the fault is reported as skipped. Remove an entry once its fix has landed.
KNOWN_OPEN = {}

SESSIONS = int(os.environ.get("BRAMBLEKNOT_FUZZ_SESSIONS", "25"))
SECONDS = float(os.environ.get("BRAMBLEKNOT_FUZZ_SECONDS", "0"))
FIRST_SEED = int(os.environ.get("BRAMBLEKNOT_FUZZ_SEED", "1"))
PLAY_ALL = os.environ.get("BRAMBLEKNOT_FUZZ_ALL") == "1"

# Bounds of the waits: an answer or the exit that takes longer is a hang.
ANSWER_BOUND = 30.0
MEMORY_BOUND = 1 << 30
WATCH_INTERVAL = 0.05

SANITIZER_REPORTS = (b"ERROR: AddressSanitizer", b"ERROR: LeakSanitizer", b"runtime error:",
                     b"AddressSanitizer:DEADLYSIGNAL", b"ERROR: UndefinedBehaviorSanitizer")
TERMINATION_SIGNALS = [signal.SIGTERM, signal.SIGINT, signal.SIGHUP]
INPUT_FAILED = re.compile(rb"Error: DAP input failed: [^\n]*\n")
# The deepest nesting of arrays and objects the adapter's JSON reader accepts.
MAX_DEPTH = 128

NEVER_FAIL = {"initialize", "terminate", "disconnect", "setBreakpoints", "setExceptionBreakpoints",
              "threads", "variables", "evaluate"}
# Every command the adapter knows but the two that end it, with how often a plan picks it: the
# ones that read files or change the state come up most.
WEIGHTS = {"initialize": 1, "launch": 4, "attach": 2, "configurationDone": 3, "setBreakpoints": 4,
           "setExceptionBreakpoints": 1, "threads": 2, "stackTrace": 3, "scopes": 2, "variables": 4, "source": 6,
           "evaluate": 2, "continue": 3, "next": 2, "stepIn": 1, "stepOut": 1, "pause": 3, "restart": 2,
           "restartFrame": 1}
COMMANDS = list(WEIGHTS)
ENDING_COMMANDS = ["terminate", "disconnect"]
UNKNOWN_COMMANDS = ["", "Initialize", "threads ", "launch\u0000", "setBreakpoint", "cancel", "completions",
                    "caf\u00e9 \u2713 \U0001f33f", "x" * 70000, "\u202e", "__proto__"]
INT64 = (-(1 << 63), (1 << 63) - 1)


def is_int64(value):
    return isinstance(value, int) and not isinstance(value, bool) and INT64[0] <= value <= INT64[1]


class Raw:
    """A JSON text put into a body as it is: nesting too deep for a recursive encoder."""

    def __init__(self, data):
        self.data = data


def dumps(value, ascii_only=False):
    if isinstance(value, Raw):
        return value.data
    if isinstance(value, dict):
        return b"{" + b",".join(dumps(k, ascii_only) + b":" + dumps(v, ascii_only) for k, v in value.items()) + b"}"
    if isinstance(value, list):
        return b"[" + b",".join(dumps(v, ascii_only) for v in value) + b"]"
    return json.dumps(value, ensure_ascii=ascii_only, allow_nan=False).encode("utf-8")


def shown(data, limit=240):
    return repr(data[:limit]) + ("... (%d bytes)" % len(data) if len(data) > limit else "")


# -- the scratch workspace

FIXTURE = os.path.join(os.environ.get("BRAMBLEKNOT_FIXTURES", ""), "demo")
ATTRIBUTE_CHAIN = ('#[brambleknot::task(x = if a {} ' + 'else if a {} ' * 12000 + 'else {}, name = "deep")]\n'
                   'pub fn deep() {}\n')
# No probes: every line of the function is a verified line of its own.
LONG_FUNCTION = "pub fn long_run() {\n" + "    step();\n" * 20000 + "}\n"


def token_soup(size):
    """Rust-like text that no parser expects: attributes, braces and literals cut anywhere."""
    tokens = ["#[brambleknot::task", "#[brambleknot::main]", "(", ")", "]", "[", "{", "}", "fn", "pub", "async",
              "name", "=", '"x"', 'r#"', '"#', "'a", "/*", "*/", "//", "\n", "if", "else", "<", ">>", "::",
              "\u00e9t\u00e9", "\\", ",", ";", "0x", "1e99", "b'\\0'"]
    rng = random.Random(0)
    return " ".join(rng.choice(tokens) for _ in range(size))


class Fifo:
    """A FIFO in the workspace: nobody ever writes to it."""


class Link:
    """A symbolic link in the workspace."""

    def __init__(self, target):
        self.target = target


class Workspace:
    """Projects, task sources, workspace files and odd files every session may name."""

    def __init__(self):
        self.root = os.path.realpath(tempfile.mkdtemp(prefix="brambleknot-fuzz-"))
        self.port = closed_loopback_port()
        self.missing_program = self.path("missing-program")
        with open(os.path.join(FIXTURE, "src", "build.rs"), encoding="utf-8") as handle:
            demo_source = handle.read()
        scope = {"tenant": "t", "project": "p", "user": "u", "coordinator": "127.0.0.1:%d" % self.port}
        # Long like a real secret: the adapter hides one wherever a string it writes holds it, the
        # protocol's own member names among them.
        session = dict(scope, session_secret="cli-session-fuzz-5e9d")
        json_files = {"project.json": json.dumps(scope), "session.json": json.dumps(session)}
        https = dict(session, coordinator="https://127.0.0.1:%d/" % self.port)
        odd_scope = {"tenant": 5, "project": ["p"], "user": "\u0000", "coordinator": {"a": [1e308]}}
        self.projects = {}  # project text -> tags of the faults it shows
        self.project("demo", {"src/build.rs": demo_source, ".brambleknot/": json_files})
        self.project("demo-https", {"src/build.rs": demo_source,
                                    ".brambleknot/": dict(json_files, **{"session.json": json.dumps(https)})})
        self.project("bare", {})
        self.project("json-fifo", {"src/build.rs": demo_source, ".brambleknot/project.json": Fifo}, "fifo")
        self.project("json-fifo/inner", {"src/build.rs": demo_source}, "fifo")
        self.project("json-folder", {"src/build.rs": demo_source, ".brambleknot/project.json/": {}})
        self.project("json-zero", {"src/build.rs": demo_source, ".brambleknot/project.json": Link("/dev/zero")},
                     "unbounded-device")
        self.project("json-stdin", {"src/build.rs": demo_source,
                                    ".brambleknot/project.json": Link("/proc/self/fd/0")}, "adapter-stream")
        self.project("json-blank", {".brambleknot/": {"project.json": json.dumps(dict(scope, tenant=" ")),
                                                      "session.json": json.dumps(dict(session, user="\u3000"))}})
        self.project("json-odd", {"src/main.rs": demo_source, ".brambleknot/": {
            "project.json": json.dumps(odd_scope), "session.json": "\ufeff" + json.dumps(session)}})
        self.project("json-garbage", {"src/lib.rs": demo_source, ".brambleknot/project.json": b"{\"tenant\":\x00}"})
        self.project("source-fifo", {"src/build.rs": Fifo}, "fifo")
        self.project("source-zero", {"src/build.rs": Link("/dev/zero")}, "unbounded-device")
        self.project("source-folder", {"src/build.rs/": {}})
        self.project("source-bytes", {"src/build.rs": demo_source.encode() + b"\n// \xff\xfe\x00 \xc0\xaf\n"})
        self.project("source-nul", {"src/build.rs": demo_source.replace("compile_linux", "compile\u0000linux")})
        self.project("source-attribute", {"src/build.rs": ATTRIBUTE_CHAIN}, "attribute-recursion")
        self.project("source-soup", {"src/build.rs": token_soup(20000)})
        self.project("source-lines", {"src/build.rs": LONG_FUNCTION})
        big = "".join(demo_source.replace("compile_", "compile_%d_" % i) for i in range(600))
        self.project("source-big", {"src/build.rs": big})
        self.create({"fifo": Fifo, "zero": Link("/dev/zero"), "loop": Link("loop"), "folder/": {},
                     "odd.rs": b"fn \xff()", "\u00fcn\u00ef.rs": demo_source, "secret.rs": demo_source})
        os.chmod(self.path("secret.rs"), 0)
        demo = self.path("demo", "src", "build.rs")
        # Paths named by `source`, "sourcePath" and `setBreakpoints`, with the faults they show.
        self.paths = [
            ("src/build.rs", ""), (demo, ""), ("demo/./src/../src//build.rs", ""), ("../" * 16 + "etc/hostname", ""),
            ("..", ""), (".", ""), ("/", ""), ("", ""), (self.path("folder"), ""), (self.path("\u00fcn\u00ef.rs"), ""),
            (self.path("odd.rs"), ""), (self.path("secret.rs"), ""), (self.path("loop"), ""), ("no/such.rs", ""),
            ("x" * 5000, ""), ("a/" * 3000 + "b.rs", ""), ("/dev/null", ""), ("/proc/self/fd/1", ""),
            (self.path("source-big", "src", "build.rs"), ""), (self.path("source-soup", "src", "build.rs"), ""),
            (self.path("fifo"), "fifo"), (self.path("source-fifo", "src", "build.rs"), "fifo"),
            ("/dev/zero", "unbounded-device"), ("/dev/urandom", "unbounded-device"),
            (self.path("zero"), "unbounded-device"),
            ("/dev/stdin", "adapter-stream"), ("/proc/self/fd/0", "adapter-stream"),
            ("/proc/self/fd/2", "adapter-stream"), ("/proc/self/fd/3", "adapter-stream"),
            ("/proc/self/fd/4", "adapter-stream"), ("/proc/self/fd/5", "adapter-stream"),
            (demo + "\u0000.txt", "nul-path"), ("\u0000", "nul-path"), (self.path("folder") + "\u0000", "nul-path"),
            (self.path("demo") + "\u0000/src/build.rs", "nul-path"),
        ]
        for text, tags in [(".", ""), ("", ""), ("/", ""), ("no/such/project", ""), ("demo/../demo/", ""),
                           ("x" * 5000, ""), (self.path("demo") + "\u0000x", "nul-path")]:
            self.projects[text] = tags
        p = self.port
        self.endpoints = ["127.0.0.1:%d" % p, "http://127.0.0.1:%d" % p, "https://127.0.0.1:%d/" % p,
                          "brambleknot+tcp://127.0.0.1:%d" % p, "[::1]:%d" % p, "http://[::1]:%d" % p,
                          "localhost:%d" % p, " \u3000127.0.0.1:%d/// " % p, "127.0.0.1:0", "127.0.0.1:65536",
                          "127.0.0.1:-1", "127.0.0.1:", "127.0.0.1:99999999999999999999", "", "   ", "http://",
                          "https://", "brambleknot+tcp://", "127.0.0.1:%d\u0000x" % p]

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def create(self, entries, folder=""):
        """Entries: a name ending in "/" is a folder of entries; Fifo and Link are what they say;
        any text or bytes is a file's content."""
        os.makedirs(self.path(folder), exist_ok=True)
        for name, content in entries.items():
            target = self.path(folder, name)
            if name.endswith("/"):
                self.create(content, os.path.join(folder, name))
                continue
            os.makedirs(os.path.dirname(target), exist_ok=True)
            if content is Fifo:
                os.mkfifo(target)
            elif isinstance(content, Link):
                os.symlink(content.target, target)
            else:
                with open(target, "wb") as handle:
                    handle.write(content.encode("utf-8") if isinstance(content, str) else content)

    def project(self, name, entries, tags=""):
        self.create(entries, name)
        self.projects[name] = tags
        self.projects[self.path(name)] = tags

    def remove(self):
        os.chmod(self.path("secret.rs"), 0o600)
        shutil.rmtree(self.root, ignore_errors=True)


def closed_loopback_port():
    """A loopback port nobody listens on: bound, read and closed again."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


# -- plans

class Step:
    """One frame on the wire, written in `pieces`, with what its answer must be."""

    def __init__(self, wire, pieces, tags):
        self.wire = wire
        self.pieces = pieces
        self.tags = set(tags)
        self.command = "<unknown>"
        self.request_seq = 0
        self.success = None  # None: either
        self.message = None  # the text of a failed answer, when it is known
        self.body = None  # the body of a successful answer, when it is known
        self.check = None  # a test of the successful answer's body: None or a fault text

    def describe(self):
        return "%s in %d piece(s)" % (shown(self.wire), len(self.pieces))


def kept_lines(arguments):
    """How many breakpoints `setBreakpoints` answers: one per object with an integer "line"."""
    breakpoints = arguments.get("breakpoints") if isinstance(arguments, dict) else None
    if not isinstance(breakpoints, list):
        return 0
    return sum(1 for b in breakpoints if isinstance(b, dict) and is_int64(b.get("line")))


def expected_answer(step, message):
    """Fills in what the answer to `message` must be, as far as it follows from the message alone."""
    fields = message if isinstance(message, dict) else {}
    command = fields.get("command")
    arguments = fields.get("arguments")
    step.command = command if isinstance(command, str) else "<unknown>"
    step.request_seq = fields["seq"] if is_int64(fields.get("seq")) else 0
    if not (isinstance(command, str) and command in COMMANDS + ENDING_COMMANDS):
        step.success = False
        step.message = "unsupported DAP command: " + (command if isinstance(command, str) else "")
        return step
    if command in NEVER_FAIL:
        step.success = True
    if command == "initialize":
        step.body = CAPABILITIES
    elif command == "setExceptionBreakpoints":
        step.body = {"breakpoints": []}
    elif command in ENDING_COMMANDS:
        step.body = {}
    elif command == "evaluate":
        step.check = lambda body: None if body.get("variablesReference") == 0 else "evaluate names a reference"
    elif command == "setBreakpoints":
        kept = kept_lines(arguments)
        step.check = lambda body: None if len(body.get("breakpoints", ())) == kept else (
            "%d breakpoints answered for %d lines" % (len(body.get("breakpoints", ())), kept))
    elif command == "source" and isinstance(arguments, dict):
        source = arguments.get("source")
        if isinstance(source, dict) and isinstance(source.get("path"), str) and "\u0000" in source["path"]:
            step.success = False
    return step


class Plan:
    def __init__(self, seed):
        self.seed = seed
        self.stdin_closed = False
        self.burst = False
        self.steps = []
        self.ending = "close"  # close, request, frame, signal, signal-unread, none
        self.ending_frame = b""
        self.ending_status = 0
        self.ending_signal = signal.SIGTERM
        self.ending_steps = []
        self.left_out = set()

    def describe(self):
        lines = ["seed %d: standard input %s, %s" % (self.seed, "closed" if self.stdin_closed else "open",
                                                     "all requests at once" if self.burst else "one request at a time")]
        lines += [">> " + step.describe() for step in self.steps]
        if self.ending == "frame":
            lines.append("ending: the frame %s, exit status %d" % (shown(self.ending_frame), self.ending_status))
        elif self.ending.startswith("signal"):
            lines.append("ending: %s%s" % (signal.Signals(self.ending_signal).name,
                                           " after the client stopped reading" if self.ending_steps else ""))
            lines += [">> " + step.describe() for step in self.ending_steps]
        else:
            lines.append("ending: " + self.ending)
        if self.left_out:
            lines.append("left out for known-open faults: " + ", ".join(sorted(self.left_out)))
        return "\n".join(lines)


class Generator:
    NUMBERS = [0, 1, -1, 2, 3, 4, 5, 99, 1001, 1002, 1009, 2001, 3002, 5003, 9004, (1 << 31) - 1, 1 << 31,
               1 << 32, (1 << 53) + 1, (1 << 63) - 1, 1 << 63, (1 << 64) - 1, 1 << 64, -(1 << 63), -(1 << 63) - 1,
               10 ** 30, 10 ** 300, 0.5, -0.0, 1.5, 2.0, 1e308, -1e308, 5e-324, 1e-7, 1001.0]
    STRINGS = ["", " ", "\t\n", "a", "\u0000", "caf\u00e9", "\U0001f33f", "\ufeff", "\uffff", "\U0010ffff", "\u202e",
               "%s%n", "${workspaceFolder}", "\\", '"', "\x7f\x01", "\b\f\r/\u2028\u2029", "command_status",
               "virtual_process_id",
               "debug_epoch", "Debug_Epoch", "vp-custom", "build", "x" * 100000]
    NAMES = ["arguments", "command", "seq", "type", "body", "", "__proto__", "source", "path", "line", "\u0000"]

    def __init__(self, workspace, seed, open_faults):
        self.ws = workspace
        self.rng = random.Random(seed)
        self.open = open_faults
        self.plan = Plan(seed)
        self.seq = 1
        self.state_tags = set()

    # -- values

    def deep(self):
        """Nesting that, with the request around it, stays within the JSON reader's bound."""
        depth = self.rng.choice([50, 100, MAX_DEPTH - 18])
        if self.rng.random() < 0.5:
            return Raw(b"[" * depth + b"]" * depth)
        return Raw(b'{"a":' * depth + b"null" + b"}" * depth)

    def junk(self, depth=0):
        """Any JSON value, mostly of a type that nobody expects."""
        kind = self.rng.randrange(9 if depth < 3 else 6)
        if kind == 0:
            return None
        if kind == 1:
            return self.rng.random() < 0.5
        if kind in (2, 3):
            return self.rng.choice(self.NUMBERS)
        if kind in (4, 5):
            return self.rng.choice(self.STRINGS)
        if kind == 6:
            return [self.junk(depth + 1) for _ in range(self.rng.randrange(4))]
        if kind == 7:
            return {self.rng.choice(self.NAMES + self.STRINGS[:12]): self.junk(depth + 1)
                    for _ in range(self.rng.randrange(4))}
        return self.deep()

    def maybe(self, plausible, chance=0.15):
        """A plausible value, or now and then junk."""
        return self.junk() if self.rng.random() < chance else plausible

    def number(self, likely):
        return self.maybe(self.rng.choice(likely) if self.rng.random() < 0.7 else self.rng.choice(self.NUMBERS))

    def path(self, tags):
        text, tag = self.rng.choice(self.ws.paths)
        if tag:
            tags.add(tag)
        return text

    def project(self, tags):
        text = self.rng.choice(sorted(self.ws.projects))
        if self.ws.projects[text]:
            tags.add(self.ws.projects[text])
        return text

    # -- arguments of each command

    def launch_arguments(self, tags):
        arguments = {}
        choices = {
            "runtimeBackend": lambda: self.rng.choice(["demo"] * 6 + ["simulated", "local-services", "live-services",
                                                                      "Demo", ""]),
            "project": lambda: self.project(tags),
            "sourcePath": lambda: self.path(tags),
            "entry": lambda: self.rng.choice(["build", "ship", "", " ", "\u0000", "x" * 3000]),
            "coordinatorEndpoint": lambda: self.rng.choice(self.ws.endpoints),
            "processId": lambda: self.rng.choice(["vp-custom", "   ", "", "\u3000", "vp-\u00e9"]),
            "restartExisting": lambda: self.rng.random() < 0.5,
        }
        for name, make in choices.items():
            if self.rng.random() < (0.9 if name in ("runtimeBackend", "project") else 0.35):
                arguments[name] = self.maybe(make())
        return arguments

    def breakpoint_arguments(self, tags):
        lines = [12, 42, 52, 64, 1, 0, -1, 13, 20001, (1 << 63) - 1, 1 << 63, -(1 << 63), 2.0, 12.5, "12", None]
        if self.rng.random() < 0.05:
            tags.add("source-rereads")
            breakpoints = [{"line": n} for n in range(1, self.rng.choice([2000, 20000]) + 1)]
        else:
            breakpoints = [self.maybe({"line": self.rng.choice(lines)}, 0.2)
                           for _ in range(self.rng.choice([0, 1, 2, 3, 5, 8]))]
        arguments = {"breakpoints": self.maybe(breakpoints, 0.1)}
        if self.rng.random() < 0.8:
            arguments["source"] = self.maybe({"path": self.path(tags)}, 0.1)
        if self.rng.random() < 0.2:
            arguments["lines"] = self.junk()
        return arguments

    def arguments(self, command, tags):
        """Arguments of `command` as a client might send them, members now and then of another type."""
        thread = lambda: self.number([1, 2, 3, 4, 9, 0, -1])
        if command in ("launch", "attach"):
            return self.launch_arguments(tags)
        if command == "setBreakpoints":
            return self.breakpoint_arguments(tags)
        if command == "stackTrace":
            return {"threadId": thread(), "startFrame": self.junk(), "levels": self.number([0, 1, 20])}
        if command == "scopes":
            return {"frameId": self.number([1001, 1002, 1003, 1004, 1009, 1002.5])}
        if command == "variables":
            return {"variablesReference": self.number([2001, 2501, 3001, 3002, 4003, 5001, 5002, 6004, 7001, 8002,
                                                       9001, 9004, 5501, 0]),
                    "filter": self.maybe("named"), "start": self.junk(), "count": self.junk()}
        if command == "source":
            source = {}
            if self.rng.random() < 0.9:
                source["path"] = self.path(tags)
            if self.rng.random() < 0.2:
                source["sourceReference"] = self.number([0, 1, 1001])
            return {"source": self.maybe(source, 0.1)}
        if command == "evaluate":
            return {"expression": self.maybe(self.rng.choice(self.STRINGS)), "frameId": thread(),
                    "context": self.maybe("hover")}
        if command in ("continue", "next", "stepIn", "stepOut"):
            return {"threadId": thread(), "singleThread": self.junk()}
        if command == "pause":
            return {"threadId": thread(), "simulateFreezeFailure": self.maybe(self.rng.random() < 0.3)}
        if command in ("restart", "restartFrame"):
            return {"threadId": thread(), "frameId": self.number([1001, 1003, 1009]),
                    "requiresWholeProcessRestart": self.maybe(self.rng.random() < 0.3)}
        return {name: self.junk() for name in self.rng.sample(self.NAMES, self.rng.randrange(3))}

    # -- requests and frames

    def pieces(self, wire):
        if len(wire) <= 400 and self.rng.random() < 0.1:
            return [wire[i:i + 1] for i in range(len(wire))]
        cuts = sorted(self.rng.randrange(len(wire) + 1) for _ in range(self.rng.choice([0, 0, 0, 1, 2])))
        return [wire[a:b] for a, b in zip([0] + cuts, cuts + [len(wire)])]

    def header(self, length):
        forms = [b"Content-Length: %d\r\n\r\n", b"Content-Length: %d\n\n", b"Content-Length:   %d  \r\n\r\n",
                 b"Content-Length: +%d\r\n\r\n", b"Content-Length: 000%d\r\n\r\n",
                 b"Content-Type: application/vscode-jsonrpc; charset=utf-8\r\nContent-Length: %d\r\n\r\n",
                 b"Content-Length: 99\r\nX-Note: \xc3\xa9t\xc3\xa9\r\nContent-Length: %d\r\n\r\n"]
        form = forms[0] if self.rng.random() < 0.7 else self.rng.choice(forms)
        return form % length

    def request(self, command=None):
        """A request step: the message, its framing and what its answer must be."""
        rng = self.rng
        tags = set()
        if command is None:
            pick = rng.random()
            if pick < 0.85:
                command = rng.choices(COMMANDS, list(WEIGHTS.values()))[0]
            elif pick < 0.95:
                command = rng.choice(UNKNOWN_COMMANDS)
            else:
                command = self.junk()
        message = {"command": command, "seq": self.seq, "type": "request"}
        if rng.random() < 0.1:
            message["seq"] = rng.choice([-5, 0, 1 << 63, 2.0, 2.5, "7", None, [1], 10 ** 300])
        if rng.random() < 0.05:
            message["type"] = rng.choice(["event", "response", 5])
        if rng.random() < 0.9:
            known = isinstance(command, str) and command in COMMANDS + ENDING_COMMANDS
            message["arguments"] = self.arguments(command, tags) if known else self.junk()
            if rng.random() < 0.05:
                message["arguments"] = self.junk()
        if rng.random() < 0.05:
            message[rng.choice(self.NAMES)] = self.junk()
        for name in [n for n in ("seq", "type") if rng.random() < 0.03]:
            message.pop(name, None)
        if rng.random() < 0.03:
            message = rng.choice([[1, 2], 5, "threads", None, True])
        if isinstance(message, dict) and rng.random() < 0.5:
            message = dict(sorted(message.items()))
        body = dumps(message, rng.random() < 0.3)
        if rng.random() < 0.1:
            body = rng.choice([b" ", b"\r\n", b"\t"]) + body + rng.choice([b"", b" \n"])
        wire = self.header(len(body)) + body
        return expected_answer(Step(wire, self.pieces(wire), tags), message)

    def add(self, step):
        """Adds the step unless it, or the state its session built, shows a known-open fault."""
        blocked = (step.tags | self.state_tags) & self.open
        if blocked:
            self.plan.left_out |= blocked
            return False
        self.plan.steps.append(step)
        self.state_tags |= step.tags
        self.seq += 1
        return True

    def prologue(self):
        """The opening an editor sends, so that later steps meet a launched and stopped process:
        mostly on the demo project, now and then on any other."""
        plain = sorted(text for text in self.ws.projects if "\u0000" not in text and len(text) < 99)
        any_project = self.rng.choice(plain)
        project = self.rng.choice(["demo", "demo", self.ws.path("demo"), "demo-https", "source-lines", any_project])
        backend = self.rng.choice(["demo", "demo", "demo", "live-services", "local-services"])
        lines, tags = [12, 42], set()
        if project == "source-lines":
            lines = range(1, 20001)
            tags.add("source-rereads")
        steps = [("initialize", {"adapterID": "brambleknot"}, ()),
                 ("launch", {"runtimeBackend": backend, "project": project}, [self.ws.projects[project]]),
                 ("setBreakpoints", {"source": {"path": self.ws.path(project, "src", "build.rs")},
                                     "breakpoints": [{"line": n} for n in lines]}, tags),
                 ("configurationDone", {}, ())]
        for command, arguments, tags in steps[:self.rng.randrange(1, len(steps) + 1)]:
            message = {"arguments": arguments, "command": command, "seq": self.seq, "type": "request"}
            body = dumps(message)
            wire = self.header(len(body)) + body
            if not self.add(expected_answer(Step(wire, [wire], [tag for tag in tags if tag]), message)):
                return

    def ending_frame(self):
        """A frame that ends the input: (bytes, exit status, the tag of the fault it shows or "")."""
        good = dumps({"command": "threads", "seq": self.seq, "type": "request"})
        frames = [
            (good + b"\x00garbage", 1, "trailing-nul"), (good + b"\x00", 1, "trailing-nul"),
            (good + b" }", 1, ""), (good + good, 1, ""), (b'{"command":"\xff\xfe","seq":1}', 1, ""),
            (b'{"command":"\xc0\xaf"}', 1, ""), (b'{"command":"\xed\xa0\x80"}', 1, ""),
            (b'{"command":"\xe2\x82"}', 1, ""),
            (b'{"command":"\\ud800"}', 1, ""), (b'{"seq":1e400}', 1, ""), (b'{"command":"threads"', 1, ""),
            (b"", 1, ""), (b"[" * 200000, 1, ""),
        ]
        # A request nested past the bound is malformed input, however well it closes.
        for depth in (MAX_DEPTH, 5000, 50000):
            frames.append((good[:-1] + b',"arguments":' + b"[" * depth + b"]" * depth + b"}", 1, ""))
        body, status, tag = self.rng.choice(frames)
        wire = self.header(len(body)) + body
        cut = [
            (b"Content-Length: 50\r\n\r\n" + good[:20], 1, ""), (b"Content-Length: 1000000000000\r\n\r\n{}", 1, ""),
            (b"Content-Length: -1\r\n\r\n{}", 1, ""), (b"Content-Length: x\r\n\r\n", 1, ""),
            (b"Content-Length:\r\n\r\n", 1, ""), (b"Content-Length: 18446744073709551616\r\n\r\n{}", 1, ""),
            (b"X-Note: \xff\r\nContent-Length: 2\r\n\r\n{}", 1, ""), (b"\r\n", 1, ""), (b"\n{}", 1, ""),
            (b"Content-Length: 5\r\n", 0, ""), (b"Content-Len", 0, ""), (good + b"\r\n", 0, ""),
        ]
        if self.rng.random() < 0.4:
            wire, status, tag = self.rng.choice(cut)
        return wire, status, tag

    def allowed(self, tag):
        """Whether an input of the fault `tag` ("": none) may be played; notes it left out if not."""
        if tag in self.open:
            self.plan.left_out.add(tag)
            return False
        return True

    def generate(self):
        rng, plan = self.rng, self.plan
        if rng.random() < 0.04 and self.allowed("closed-stdin"):
            plan.stdin_closed, plan.ending = True, "none"
            return plan
        plan.burst = rng.random() < 0.3
        if rng.random() < 0.7:
            self.prologue()
        for _ in range(rng.randrange(1, 30)):
            self.add(self.request())
        if rng.random() < 0.05:
            # A flood of small requests that the adapter must answer one by one, in order.
            for _ in range(300):
                self.add(self.request(rng.choice(["threads", "evaluate", "setExceptionBreakpoints", "flood"])))
        pick = rng.random()
        if pick < 0.2:
            step = self.request(rng.choice(ENDING_COMMANDS))
            if self.add(step) and step.command in ENDING_COMMANDS:
                plan.ending = "request"
        elif pick < 0.45:
            wire, status, tag = self.ending_frame()
            if self.allowed(tag):
                plan.ending, plan.ending_frame, plan.ending_status = "frame", wire, status
        elif pick < 0.6:
            plan.ending, plan.ending_signal = "signal", rng.choice(TERMINATION_SIGNALS)
        elif pick < 0.7 and self.allowed("signal-while-blocked"):
            # Answers large enough to fill the output pipe that the client no longer reads.
            plan.ending = "signal-unread"
            for _ in range(3):
                wire = dap_client.frame({"command": "unread " + "x" * 400000, "seq": self.seq, "type": "request"})
                plan.ending_steps.append(Step(wire, [wire], ()))
                self.seq += 1
        return plan


# -- playing a plan

class Fault(AssertionError):
    pass


class Harness:
    """One adapter process: a writer thread, readers of both outputs, bounded waits."""

    def __init__(self, plan, workspace, argv=None):
        argv = argv or [dap_client.adapter_binary()]
        if plan.stdin_closed:
            argv = ["/bin/sh", "-c", 'exec "$0" "$@" <&-'] + argv
        env = dict(os.environ)
        for name in ("BRAMBLEKNOT_COORDINATOR_BIN", "BRAMBLEKNOT_NODE_BIN", "BRAMBLEKNOT_CLI_BIN"):
            env[name] = workspace.missing_program
        self.process = subprocess.Popen(argv, stdin=subprocess.DEVNULL if plan.stdin_closed else subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=workspace.root, env=env)
        self.stream = dap_client.FrameStream()
        self.stderr = bytearray()
        self.cursor = 0
        self.cut_allowed = False
        self.out_done = self.err_done = False
        self.reading = threading.Event()
        self.reading.set()
        self.lock = threading.Condition()
        self.outbox = queue.Queue()
        threading.Thread(target=self._read_stdout, daemon=True).start()
        threading.Thread(target=self._read_stderr, daemon=True).start()
        if self.process.stdin is not None:
            threading.Thread(target=self._write, daemon=True).start()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        self.reading.set()
        self.outbox.put(None)
        return False

    def _read_stdout(self):
        fd = self.process.stdout.fileno()
        while True:
            self.reading.wait()
            chunk = os.read(fd, 65536)
            with self.lock:
                if not chunk:
                    if not self.cut_allowed:
                        self.stream.finish()
                    self.process.stdout.close()
                    self.out_done = True
                    self.lock.notify_all()
                    return
                self.stream.feed(chunk)
                self.lock.notify_all()

    def _read_stderr(self):
        fd = self.process.stderr.fileno()
        while True:
            chunk = os.read(fd, 65536)
            with self.lock:
                if not chunk:
                    self.process.stderr.close()
                    self.err_done = True
                    self.lock.notify_all()
                    return
                self.stderr += chunk

    def _write(self):
        stdin = self.process.stdin
        while True:
            pieces = self.outbox.get()
            try:
                if pieces is None:
                    stdin.close()
                    return
                for piece in pieces:
                    stdin.write(piece)
                    stdin.flush()
            except (OSError, ValueError):
                # The adapter no longer reads; what it answered is for the waits to judge.
                try:
                    stdin.close()
                except (OSError, ValueError):
                    pass
                return

    def send(self, pieces):
        self.outbox.put(pieces)

    def close_input(self):
        self.outbox.put(None)

    def _resident(self):
        try:
            with open("/proc/%d/statm" % self.process.pid) as handle:
                return int(handle.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
        except (OSError, IndexError, ValueError):
            return 0

    def wait(self, ready, what):
        bound = ANSWER_BOUND
        deadline = time.monotonic() + bound
        with self.lock:
            while not ready():
                left = deadline - time.monotonic()
                if left <= 0:
                    raise Fault("hang: no %s within %g s" % (what, bound))
                self.lock.wait(min(left, WATCH_INTERVAL))
                if self._resident() > MEMORY_BOUND:
                    self.process.kill()
                    raise Fault("unbounded memory: more than %d MiB resident while waiting for %s"
                                % (MEMORY_BOUND >> 20, what))
            if self.stream.errors:
                raise Fault("; ".join(self.stream.errors))

    def next_message(self, what):
        self.wait(lambda: self.cursor < len(self.stream.messages) or self.out_done or self.stream.errors, what)
        with self.lock:
            if self.cursor >= len(self.stream.messages):
                raise Fault("standard output ended while waiting for " + what)
            self.cursor += 1
            return self.stream.messages[self.cursor - 1]

    def answer(self, step):
        """The next response, skipping events; it must be the one that `step` asks for."""
        what = "answer to " + shown(step.wire, 120)
        while True:
            message = self.next_message(what)
            if message.get("type") == "response":
                break
        fault = answer_fault(step, message)
        if fault:
            raise Fault("%s: %s, got %s" % (what, fault, shown(dap_client.encode(message), 600)))
        if step.command in ENDING_COMMANDS:
            message = self.next_message("the terminated event")
            if message.get("type") != "event" or message.get("event") != "terminated":
                raise Fault("expected the terminated event after %s, got %r" % (step.command, message))

    def wait_exit(self):
        self.wait(lambda: self.out_done and self.err_done, "end of the adapter")
        try:
            return self.process.wait(ANSWER_BOUND)
        except subprocess.TimeoutExpired:
            raise Fault("hang: the adapter closed its outputs but did not end")

    def pipe_full(self):
        """Whether the adapter's standard output pipe holds all it can: its writes now block."""
        fd = self.process.stdout.fileno()
        held = bytearray(4)
        fcntl.ioctl(fd, termios.FIONREAD, held)
        return int.from_bytes(held, "little") >= fcntl.fcntl(fd, fcntl.F_GETPIPE_SZ)


def answer_fault(step, message):
    if message.get("request_seq") != step.request_seq:
        return "request_seq %r where %r was due" % (message.get("request_seq"), step.request_seq)
    if message.get("command") != step.command:
        return "command %r where %r was due" % (message.get("command"), step.command)
    success = message.get("success")
    if step.success is not None and success is not step.success:
        return "success %r where %r was due" % (success, step.success)
    if success is False:
        text = message.get("message", "")
        if text.startswith("internal error"):
            return "an internal error"
        if step.message is not None and text != step.message:
            return "message %r where %r was due" % (text[:200], step.message[:200])
        return None
    if step.body is not None and message.get("body") != step.body:
        return "body %r where %r was due" % (message.get("body"), step.body)
    if step.check is not None:
        return step.check(message.get("body", {}))
    return None


def play(plan, workspace, argv=None):
    """Plays a plan; raises Fault on the first thing the adapter got wrong."""
    with Harness(plan, workspace, argv) as adapter:
        try:
            play_steps(plan, adapter)
            status = adapter.wait_exit()
            expected = {"none": 0, "close": 0, "request": 0, "frame": plan.ending_status,
                        "signal": -plan.ending_signal, "signal-unread": -plan.ending_signal}[plan.ending]
            if status != expected:
                raise Fault("exit status %d where %d was due" % (status, expected))
            stderr = bytes(adapter.stderr)
            if plan.ending == "frame" and status == 1:
                if not INPUT_FAILED.fullmatch(stderr):
                    raise Fault("standard error is not one input failure line")
            elif stderr:
                raise Fault("unexpected standard error")
            with adapter.lock:
                late = [m for m in adapter.stream.messages[adapter.cursor:] if m.get("type") == "response"]
            if late and plan.ending != "signal-unread":
                raise Fault("a response to no request: %s" % shown(dap_client.encode(late[0])))
        except Fault as fault:
            adapter.process.kill()
            adapter.process.wait()
            with adapter.lock:
                stderr = bytes(adapter.stderr)
                recent = adapter.stream.messages[-5:]
            reports = [name.decode() for name in SANITIZER_REPORTS if name in stderr]
            raise Fault("%s%s\nstandard error: %s\nlast messages: %s" % (
                fault, " (sanitizer: %s)" % ", ".join(reports) if reports else "",
                shown(stderr, 3000), shown("\n".join(json.dumps(m)[:300] for m in recent).encode(), 2000)))


def play_steps(plan, adapter):
    """Writes the plan and takes the answers it is due."""
    if plan.stdin_closed:
        return
    if not plan.burst:
        for step in plan.steps:
            adapter.send(step.pieces)
            adapter.answer(step)
        end_session(plan, adapter)
        return
    # All at once with the ending right behind: what came before the end of input or a malformed
    # frame is answered all the same; a signal may overtake requests, whose answers then stop early.
    for step in plan.steps:
        adapter.send(step.pieces)
    if plan.ending != "signal-unread":
        end_session(plan, adapter)
    if plan.ending == "signal":
        adapter.wait_exit()
        with adapter.lock:
            answers = [m for m in adapter.stream.messages if m.get("type") == "response"]
            adapter.cursor = len(adapter.stream.messages)
        for step, message in zip(plan.steps, answers):
            fault = answer_fault(step, message)
            if fault:
                raise Fault("answer to %s: %s" % (shown(step.wire, 120), fault))
        if len(answers) > len(plan.steps):
            raise Fault("%d answers to %d requests" % (len(answers), len(plan.steps)))
        return
    for step in plan.steps:
        adapter.answer(step)
    if plan.ending == "signal-unread":
        end_session(plan, adapter)


def end_session(plan, adapter):
    if plan.ending == "close":
        adapter.close_input()
    elif plan.ending == "frame":
        adapter.send([plan.ending_frame])
        adapter.close_input()
    elif plan.ending == "signal":
        adapter.process.send_signal(plan.ending_signal)
    elif plan.ending == "signal-unread":
        with adapter.lock:
            adapter.cut_allowed = True
        adapter.reading.clear()
        for step in plan.ending_steps:
            adapter.send(step.pieces)
        adapter.wait(adapter.pipe_full, "a full output pipe")
        adapter.process.send_signal(plan.ending_signal)
        adapter.wait(lambda: adapter.process.poll() is not None, "end by the signal while output is not read")
        adapter.reading.set()


def open_faults():
    return set() if PLAY_ALL else set(KNOWN_OPEN)


class Fuzz(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # A test started in the background inherits SIGINT ignored, and so would every adapter it
        # starts, which rightly keeps an ignored signal ignored: the endings need the default.
        cls.ignored = [number for number in TERMINATION_SIGNALS if signal.getsignal(number) == signal.SIG_IGN]
        for number in cls.ignored:
            signal.signal(number, signal.SIG_DFL)
        cls.workspace = Workspace()

    @classmethod
    def tearDownClass(cls):
        cls.workspace.remove()
        for number in cls.ignored:
            signal.signal(number, signal.SIG_IGN)

    def test_random_sessions(self):
        started = time.monotonic()
        seed = FIRST_SEED
        left_out = set()
        played = 0
        while (time.monotonic() - started < SECONDS) if SECONDS else played < SESSIONS:
            plan = Generator(self.workspace, seed, open_faults()).generate()
            left_out |= plan.left_out
            with self.subTest(seed=seed):
                try:
                    play(plan, self.workspace)
                except Fault as fault:
                    self.fail("%s\n\nreplay: BRAMBLEKNOT_FUZZ_SEED=%d BRAMBLEKNOT_FUZZ_SESSIONS=1%s\nplan:\n%s" % (
                        fault, seed, " BRAMBLEKNOT_FUZZ_ALL=1" if PLAY_ALL else "", plan.describe()))
            seed += 1
            played += 1
        print("\nfuzz: %d sessions from seed %d in %.1f s" % (played, FIRST_SEED, time.monotonic() - started))
        for name in sorted(left_out):
            with self.subTest(known_open=name):
                self.skipTest("inputs left out of the plans: " + KNOWN_OPEN[name])

    def test_the_checks_reject_a_faulty_adapter(self):
        plan = Plan(0)
        for seq, command in enumerate(["initialize", "threads"], 1):
            message = {"command": command, "seq": seq, "type": "request"}
            plan.steps.append(expected_answer(Step(dap_client.frame(message), [dap_client.frame(message)], ()),
                                              message))
        reports = {"": None, "request_seq": "request_seq 3 where 2 was due", "no answer": "standard output ended",
                   "twice": "a response to no request", "failure": "success False where True was due",
                   "stray bytes": "bytes outside any frame", "crash": "exit status -11 where 0 was due",
                   "sanitizer": r"\(sanitizer: ERROR: AddressSanitizer\)"}
        for fault, report in reports.items():
            with self.subTest(fault=fault or "none"):
                argv = [sys.executable, "-c", FAKE_ADAPTER, os.path.dirname(os.path.abspath(__file__)), fault]
                if report:
                    self.assertRaisesRegex(Fault, report, play, plan, self.workspace, argv)
                else:
                    play(plan, self.workspace, argv)


# An adapter that answers `initialize` and `threads` (the whole plan of the test above) correctly
# but for the one fault named by its second argument.
FAKE_ADAPTER = r"""
import json, os, signal, sys
sys.path.insert(0, sys.argv[1])
import dap_client
from test_framing import CAPABILITIES
fault, seq = sys.argv[2], 0

def write(message):
    global seq
    seq += 1
    os.write(1, dap_client.frame(dict(message, seq=seq)))

while True:
    length = None
    while (line := sys.stdin.buffer.readline()).strip():
        length = int(line.split(b":")[1])
    if length is None:
        break
    request = json.loads(sys.stdin.buffer.read(length))
    answer = {"command": request["command"], "request_seq": request["seq"], "success": True, "type": "response",
              "body": CAPABILITIES if request["command"] == "initialize" else {"threads": []}}
    if request["command"] == "threads":
        if fault == "request_seq":
            answer["request_seq"] += 1
        elif fault == "failure":
            answer = dict(answer, success=False, message="no threads")
            del answer["body"]
        elif fault == "stray bytes":
            os.write(1, b"hello")
        elif fault == "no answer":
            break
        if fault == "twice":
            write(answer)
    write(answer)
if fault == "crash":
    os.kill(os.getpid(), signal.SIGSEGV)
if fault == "sanitizer":
    sys.stderr.write("==1==ERROR: AddressSanitizer: heap-use-after-free\n")
"""


if __name__ == "__main__":
    unittest.main()
