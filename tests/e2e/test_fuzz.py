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

Hostile coordinators: sessions on a services backend against the scripted stand-in coordinator
(tests/standins/coordinator.py), on the live backend over line-framed TCP or HTTP with a session
secret (one with a quote and a backslash, now and then a letter past ASCII), or on the local one,
whose coordinator the adapter starts. Each plan picks a scenario for the simulated process (probe
hits, failed tasks, slow freezes and resumes, refused or odd restarts and attaches, injected
failures, the secret in its texts) and one or two operations that the coordinator answers in a
hostile way: garbage, a cut line or header block, a Content-Length past the body, nesting past or
within the JSON reader's bound, more than the 1 MiB frame, a closed connection, error answers, the
secret repeated as it is or JSON-escaped (in errors, HTTP reason phrases, errors quoting the
request, malformed answers the reader's report quotes), answers of another type, late answers; now
and then the coordinator turns to garbage midway or reads slowly. The editor launches or attaches,
sets breakpoints, pauses, continues, restarts, inspects, idles, sends odd requests, launches
again, and ends as above.

Checked besides: every launch and pause the editor waited for ends in a console line, a stop or a
failure on stderr; every failing answer to a request made for the debugging session is reported
(stderr output or a failed response) before the session ends, unless a newer request made its
result one to drop; a stop for a failure follows its stderr output, and console output says only
what succeeded; the secret shows in no form (as it is, JSON-escaped once or twice, with or without
\\u escapes) on standard output, standard error or in .brambleknot/views.json; no companion
program the adapter started outlives it.

A session is determined by its seed and the list of known-open faults; a failure prints the
seed, how to replay it, and the plan.

  BRAMBLEKNOT_FUZZ_SEED=N      seed of the first session of each kind (default 1); session i
                               plays seed N+i
  BRAMBLEKNOT_FUZZ_SESSIONS=N  number of sessions (default 25, the budget of a CI run)
  BRAMBLEKNOT_FUZZ_SECONDS=S   play sessions until S seconds have passed (for long runs)
  BRAMBLEKNOT_FUZZ_HOSTILE_SESSIONS=N  number of hostile-coordinator sessions (default 10)
  BRAMBLEKNOT_FUZZ_HOSTILE_SECONDS=S   play hostile-coordinator sessions until S seconds have
                                       passed
  BRAMBLEKNOT_FUZZ_ALL=1       also play the inputs of the known-open faults, and their smallest
                               sessions
"""

import collections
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
import types
import unittest

import dap_client
import services_support
from services_support import standin_support
from test_framing import CAPABILITIES
from test_hostile_answers import escaped, secret_forms

# Faults that main still has, by the tag of the inputs that show them. A step tagged with one of
# these, and every later step of its session (the state may hold the input), is left out of the
# plan; the fault is reported as skipped. Remove an entry once its fix has landed.
KNOWN_OPEN = {}

# Known-open faults that no choice of input avoids, by the report they leave on standard error: a
# session whose standard error holds that report and whose checks otherwise pass shows the fault.
LEAK_REPORT = re.compile(rb"\n?=+\n==\d+==ERROR: LeakSanitizer: detected memory leaks\n.*", re.S)


# By tag, a function that tells whether a sanitizer report on standard error is that fault's.
KNOWN_OPEN_REPORTS = {}

SESSIONS = int(os.environ.get("BRAMBLEKNOT_FUZZ_SESSIONS", "25"))
SECONDS = float(os.environ.get("BRAMBLEKNOT_FUZZ_SECONDS", "0"))
FIRST_SEED = int(os.environ.get("BRAMBLEKNOT_FUZZ_SEED", "1"))
PLAY_ALL = os.environ.get("BRAMBLEKNOT_FUZZ_ALL") == "1"
HOSTILE_SESSIONS = int(os.environ.get("BRAMBLEKNOT_FUZZ_HOSTILE_SESSIONS", "10"))
HOSTILE_SECONDS = float(os.environ.get("BRAMBLEKNOT_FUZZ_HOSTILE_SECONDS", "0"))

# Bounds of the waits: an answer or the exit that takes longer is a hang.
ANSWER_BOUND = 30.0
MEMORY_BOUND = 1 << 30
WATCH_INTERVAL = 0.05

TERMINATION_SIGNALS = [signal.SIGTERM, signal.SIGINT, signal.SIGHUP]
INPUT_FAILED = re.compile(rb"Error: DAP input failed: [^\n]*\n")
# The deepest nesting of arrays and objects the adapter's JSON reader accepts.
MAX_DEPTH = 128

# Requests a worker answers when its work is done, after the answers of later requests.
ANSWERED_WHEN_DONE = {"restart", "restartFrame"}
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
        self.awaited = True  # False: answered together with the next request that is
        self.relaunch = False  # a launch or attach that starts a new debugging session
        self.answer = None  # the response, once taken
        self.answer_index = None  # its index among the adapter's messages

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


# -- hostile coordinators

def said(secret, text):
    """A coordinator's text, ending in the session secret when there is one."""
    return text + (" " + secret if secret else "")


def nesting(depth):
    return {"raw": "[" * depth + "]" * depth + "\n"}


# The answers of a hostile coordinator: name -> (transports, whether the adapter must take the
# answer as a failure (None: it may, or may not), the script step for (rng, operation, secret)).
HOSTILE_ANSWERS = {
    "error": ("tcp http", True, lambda rng, op, secret: {"error": said(secret, "%s refused for" % op)}),
    "error without a message": ("tcp http", True, lambda rng, op, secret: {"error": None}),
    "error quoting the request": ("tcp http", True, lambda rng, op, secret: {"error_echo": "malformed request: "}),
    "error trickled": ("tcp http", True, lambda rng, op, secret: {"error": said(secret, "busy for"),
                                                                 "trickle_ms": rng.choice([2, 10])}),
    "closed": ("tcp http", True, lambda rng, op, secret: {"close": True, "delay_ms": rng.choice([0, 0, 50, 400])}),
    "garbage": ("tcp http", True, lambda rng, op, secret: {"raw": rng.choice(
        ["garbage\n", "{]\n", '{"type":\n', "\u00ff\u0000\n", "nul\n", '{"type":"error","message":"x"}{}\n'])}),
    "line cut": ("tcp http", True, lambda rng, op, secret: {"raw": '{"type":"error","message":"cut %s'
                                                            % escaped(secret or "")}),
    "body cut": ("http", True, lambda rng, op, secret: {"error": said(secret, "cut for"),
                                                       "content_length": rng.choice([200, 70000])}),
    "header block cut": ("http", True, lambda rng, op, secret: {"raw_http": rng.choice([
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n", "HTTP/1.1 500 Internal Server Error\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n{\"type\""])}),
    "nested past the bound": ("tcp http", True,
                              lambda rng, op, secret: nesting(rng.choice([MAX_DEPTH + 1, 5000, 100000]))),
    "nested within the bound": ("tcp http", None, lambda rng, op, secret: {
        "raw": '{"type":"nested","nest":' + "[" * (MAX_DEPTH - 1) + "]" * (MAX_DEPTH - 1) + "}\n"}),
    "oversize": ("tcp http", True, lambda rng, op, secret: rng.choice([
        {"raw": "x", "repeat": (1 << 20) + rng.randrange(1, 4096)}, {"error": "x" * (1 << 20) + (secret or "")}])),
    "malformed, quoting the secret": ("tcp http", True, lambda rng, op, secret: {
        "raw": '{"type":"x","echo":"%s\\q"}\n' % escaped(secret or "")}),
    "error quoting the request in another writer's spelling": ("tcp http", True, lambda rng, op, secret: {
        "error_echo": "malformed request: ", "writer": rng.choice(FOREIGN_WRITERS + ["rust-debug"])}),
    "error in another writer's spelling": ("tcp http", True, lambda rng, op, secret: {
        "error": said(secret, "%s refused for" % op), "writer": rng.choice(FOREIGN_WRITERS)}),
    "answer in another writer's spelling": ("tcp http", False, lambda rng, op, secret: {
        "builtin": True, "writer": rng.choice(FOREIGN_WRITERS)}),
    "cut inside the secret": ("tcp http", True, lambda rng, op, secret: {
        "raw": '{"type":"error","message":"cut %s' % standin_support.written_string(
            secret or "x", rng.choice(FOREIGN_WRITERS))[1:-rng.randrange(2, 6)]}),
    "HTTP status": ("http", True, lambda rng, op, secret: {
        "builtin": True, "status": rng.choice([202, 404, 500, 503]), "reason": said(latin1(secret), "Refused for")}),
    "odd headers": ("http", None, lambda rng, op, secret: {
        "builtin": True, "headers": {"X-Session": latin1(secret) or "none", "Content-Type": "text/plain"}}),
    "another type": ("tcp http", None, lambda rng, op, secret: {"answer": {"type": "not_" + op, "session": secret}}),
    "late": ("tcp http", False, lambda rng, op, secret: {"builtin": True, "delay_ms": rng.choice([20, 200, 1200])}),
}


# The JSON writers of other languages, which spell a secret with other escapes than this program.
FOREIGN_WRITERS = sorted(set(standin_support.WRITERS) - {"ours"})


def latin1(secret):
    """The secret where an HTTP status line or header can carry it (they are Latin-1), else None."""
    try:
        return secret.encode("latin-1") and secret if secret else None
    except UnicodeEncodeError:
        return None


# The operations each part of a session sends to the coordinator.
OPERATIONS = {
    "launch": ["start_process", "set_debug_breakpoints", "launch_task", "list_task_snapshots", "list_processes"],
    "attach": ["debug_attach", "list_task_events", "list_task_snapshots", "list_processes"],
    "local": ["create_project", "create_node_enrollment_grant", "list_node_descriptors",
              "exchange_node_enrollment_grant"],
    "observe": ["list_task_events", "list_task_snapshots", "inspect_debug_breakpoints", "inspect_debug_epoch",
                "list_processes"],
    "epochs": ["create_debug_epoch", "inspect_debug_epoch", "resume_debug_epoch", "set_debug_breakpoints"],
    "restart": ["restart_task"],
}
# Sent only for work an editor's request asked for: a failing answer is reported while its
# debugging session lasts, however late it comes.
ASKED = {"start_process", "set_debug_breakpoints", "launch_task", "debug_attach", "create_debug_epoch",
         "resume_debug_epoch", "restart_task", "create_project", "create_node_enrollment_grant",
         "list_node_descriptors"}
# Polled by the runtime observer (and asked by a launch or attach): a failing answer is reported
# unless a request that stops the observer came while its cycle ran.
POLLED = {"list_task_events", "list_task_snapshots", "list_processes", "inspect_debug_breakpoints"}
# A well-formed answer of another kind could keep the adapter waiting here past the bounds (for a
# node that never shows, an epoch that never freezes): these get answers that fail or come late.
DELICATE = {"*", "inspect_debug_epoch", "list_node_descriptors", "exchange_node_enrollment_grant"}
# Sent once for a launch or attach: a step after the first is rarely taken.
ONCE = {"start_process", "launch_task", "debug_attach", "create_project", "create_node_enrollment_grant",
        "exchange_node_enrollment_grant"}
# Requests that stop the runtime observer.
CANCELLING = {"launch", "attach", "configurationDone", "pause", "continue", "restart", "restartFrame"}
# Requests of a hostile session's editor that read and change nothing of the runtime's.
INSPECTIONS = ["threads", "stackTrace", "stackTrace", "scopes", "variables", "variables", "evaluate", "source",
               "setExceptionBreakpoints"]
# A quote and a backslash make every JSON escape of the secret differ from the one before; a
# letter past ASCII adds the \u escapes; Base64's + / = and HTML-sensitive characters, control
# characters and a character past U+FFFF take the escapes of other writers.
SECRETS = ["cli-fuzz-5b7e2c91d4", 'cli"fuzz\\se-cret-5b7e', 'cli"f\u00e9zz\\se-cret-5b7e', "q+Zx/9a=b+/Kc0Q<&>=",
           "tok\u0001\u001b\u0000f\u0301zz-\U0001F600-5b7e"]
LIVE_PROCESS = "vp-fuzz00000001"
LAUNCH_FAILED = {"local": "local services runtime launch failed: ", "live": "live services runtime launch failed: ",
                 "attach": "services runtime attach failed: "}
# What the adapter writes as "console" output on a services backend: successes only.
CONSOLE_LINES = re.compile(
    r"Brambleknot bundle refreshed for entry `build`; virtual process \S+ is running with (Local|Live)Services"
    r" runtime\n"
    r"|Attached to Brambleknot virtual process \S+ with LiveServices runtime\n"
    r"|Coordinator restarted logical task `.*` as attempt `.*` from the rebuilt bundle and a clean runtime checkpoint"
    r" boundary\n"
    r"|Rebuilt the current bundle and restarted the failed coordinator main from its entry boundary\n", re.S)
LAUNCHED = re.compile(r"Brambleknot bundle refreshed for entry|Attached to Brambleknot virtual process")
IDLE_BOUND = 1.5
# How long before a request was recorded a request that stops the observer may have been taken:
# the observer's request may have been under way meanwhile.
OBSERVER_SLACK = 1.0


class Wait:
    """Waits, as an editor does, for the outcome of the work that `step` started: "launch" (the
    launch's console line or its failure on stderr) or "stop" (a stop, a failure on stderr, or
    the end of the process)."""

    def __init__(self, kind, step):
        self.kind = kind
        self.step = step

    def describe(self):
        return "(wait for the %s that %s started)" % (self.kind, shown(self.step.wire, 80))


class Idle:
    """The editor does nothing for a while: until the coordinator has taken `count` more requests,
    an event comes, or IDLE_BOUND has passed (which is no fault)."""

    def __init__(self, count):
        self.count = count

    def describe(self):
        return "(idle for %d requests to the coordinator)" % self.count


class Garble:
    """Turns the coordinator into a confused one: every later answer is not JSON."""

    def describe(self):
        return "(the coordinator answers garbage from now on)"


class HostilePlan(Plan):
    def __init__(self, seed):
        super().__init__(seed)
        self.backend = "live"  # live or local
        self.transport = "tcp"  # tcp or http
        self.attach = False
        self.secret = None
        self.scenario = {}
        self.script = {}
        self.verdicts = {}  # script name -> for each step: a failure (True), none (False) or either (None)

    @property
    def launch_failed(self):
        return LAUNCH_FAILED["attach" if self.attach else self.backend]

    def describe(self):
        lines = ["seed %d: hostile coordinator, %s services over %s, %s, secret %s" % (
            self.seed, self.backend, self.transport, "attach" if self.attach else "launch", json.dumps(self.secret)),
            "scenario: " + json.dumps(self.scenario), "script: " + shown(json.dumps(self.script).encode(), 3000)]
        lines += [(">> " if isinstance(step, Step) else "   ") + step.describe() for step in self.steps]
        if self.ending == "frame":
            lines.append("ending: the frame %s, exit status %d" % (shown(self.ending_frame), self.ending_status))
        elif self.ending == "signal":
            lines.append("ending: " + signal.Signals(self.ending_signal).name)
        else:
            lines.append("ending: " + self.ending)
        if self.left_out:
            lines.append("left out for known-open faults: " + ", ".join(sorted(self.left_out)))
        return "\n".join(lines)


class HostileGenerator(Generator):
    """A session on a services backend against a scripted stand-in coordinator: the editor's
    requests of a debugging session, with the inspections and odd requests of the plain plans
    mixed in, while the coordinator answers one or two operations in a hostile way."""

    def __init__(self, workspace, seed, open_faults):
        super().__init__(workspace, seed, open_faults)
        self.plan = HostilePlan(seed)

    def editor(self, command, arguments, tags=()):
        """A request as an editor sends it; None when a known-open fault leaves it out."""
        message = {"arguments": arguments, "command": command, "seq": self.seq, "type": "request"}
        wire = dap_client.frame(message)
        step = expected_answer(Step(wire, self.pieces(wire), tags), message)
        return step if self.add(step) else None

    def breakpoints(self):
        """Mostly the probe of compile-linux, which the scenarios' hits reach."""
        lines = [line for line, chance in [(services_support.LINUX_LINE, 0.8), (services_support.PACKAGE_LINE, 0.4),
                                           (self.rng.choice([1, 2, 4, 99]), 0.2)] if self.rng.random() < chance]
        return {"source": {"path": "src/build.rs"}, "breakpoints": [{"line": line} for line in lines]}

    def scenario(self):
        rng, plan, secret = self.rng, self.plan, self.plan.secret
        tasks = [dict(task) for task in services_support.TASKS]
        if rng.random() < 0.2:
            tasks.append({"task": "shard", "task_definition": "compile-linux", "count": rng.choice([3, 20])})
        steps = []
        for index in range(rng.randrange(5)):
            kind = rng.choices(["hit", "fail", "finish", "fail_next"], [3, 2, 1, 1])[0]
            step = {"action": kind, "after": rng.choice(["previous", "launch", "resume", "restart"]),
                    "after_ms": rng.choice([0, 50, 300])}
            if index == 0 and rng.random() < 0.6:
                # The steps wait for one another: mostly a hit comes first, soon after the launch
                # (a while after the test's own, so that the editor attached meanwhile).
                kind, step["action"], step["after"] = "hit", "hit", "launch"
                if plan.attach:
                    step["after_ms"] = 1000
            if kind == "finish":
                # The main task ends once the editor let it run on, so that there is a session first.
                step["after"] = rng.choice(["resume", "restart"])
            if kind == "hit":
                step.update(task="compile-linux-1", probe="compile_linux")
                if rng.random() < 0.3:
                    step["freeze_delay_ms"] = rng.choice([100, 400])
                if rng.random() < 0.2:
                    step["unfrozen"] = {"package-1": said(secret, "busy in a host call for")}
            elif kind == "fail":
                step.update(status_code=rng.choice([1, 3, -1, 1 << 40]), stderr_tail=said(secret, "disk full near"))
                if rng.random() < 0.8:
                    step["task"] = rng.choice(["package-1", "package-1", "compile-linux-1"])
            elif kind == "finish":
                step["status_code"] = rng.choice([0, 0, 2])
            else:
                step.update(operation=rng.choice(OPERATIONS["observe"] + OPERATIONS["epochs"]),
                            count=rng.choice([1, 3]), message=said(secret, "injected failure for"))
            steps.append(step)
        scenario = {"tasks": tasks, "steps": steps}
        if rng.random() < 0.4:
            pause = {"freeze_delay_ms": rng.choice([0, 100, 400]), "resume_delay_ms": rng.choice([0, 100, 300])}
            if rng.random() < 0.3:
                pause["unfrozen"] = {"package-1": said(secret, "not frozen for")}
            if rng.random() < 0.2:
                pause["failures"] = [said(secret, "lease lost by")]
            scenario["pause"] = [pause]
        if rng.random() < 0.3:
            scenario["restart_task"] = [rng.choice([
                {"accepted": False, "message": said(secret, "refused for")},
                {"restarted_task_instance": "package-" + (secret or "1"),
                 "restarted_attempt_id": (secret or "x") + "@2"},
                {"new_attempt": False}, {"clean_boundary_available": False}])]
        if plan.backend == "live":
            scenario.update(session_secret=secret, nodes=["live-node"])
        if plan.attach and rng.random() < 0.1:
            scenario["debug_attach"] = [rng.choice([{"allowed": False, "reason": said(secret, "not for")},
                                                    said(secret, "yes for")])]
        return scenario

    def script(self):
        rng, plan = self.rng, self.plan
        operations = {}
        sent = set(OPERATIONS["observe"] + OPERATIONS["epochs"] + OPERATIONS["restart"])
        sent |= set(OPERATIONS["attach" if plan.attach else "launch"])
        if plan.backend == "local":
            sent |= set(OPERATIONS["local"])
        if plan.attach:
            # The test's own launch of the process the editor attaches to.
            operations = {"start_process": [{"builtin": True}], "launch_task": [{"builtin": True}]}
        targets = ["*"] if rng.random() < 0.1 else rng.sample(sorted(sent - set(operations)), rng.choice([1, 1, 2]))
        for name in targets:
            kinds = [kind for kind, (transports, fails, _) in HOSTILE_ANSWERS.items()
                     if plan.transport in transports.split() and (fails is not None or name not in DELICATE)]
            kind = rng.choice(kinds)
            _, fails, make = HOSTILE_ANSWERS[kind]
            prefix = rng.choice([0, 0, 0, 1] if name in ONCE else [0, 0, 1, 2, 5, 20])
            steps = [{"builtin": True}] * prefix + [make(rng, name, plan.secret)]
            plan.verdicts[name] = [False] * prefix + [fails]
            if rng.random() < 0.4:
                # It fails once, then works again.
                steps.append({"builtin": True})
                plan.verdicts[name].append(False)
            operations[name] = steps
        for name in operations:
            plan.verdicts.setdefault(name, [False])
        script = {"operations": operations}
        if rng.random() < 0.15:
            script["intake"] = {"bytes": rng.choice([16, 64, 512]), "every_ms": rng.choice([0, 1])}
        return script

    def generate(self):
        rng, plan = self.rng, self.plan
        plan.backend = rng.choice(["live", "live", "local"])
        plan.transport = "tcp" if plan.backend == "local" else rng.choice(["tcp", "http"])
        plan.attach = plan.backend == "live" and rng.random() < 0.3
        plan.secret = rng.choice(SECRETS) if plan.backend == "live" else None
        plan.scenario = self.scenario()
        plan.script = self.script()
        backend = {"runtimeBackend": plan.backend + "-services", "project": "."}
        if plan.attach:
            backend["processId"] = LIVE_PROCESS
        start = "attach" if plan.attach else "launch"

        self.editor("initialize", {"adapterID": "brambleknot"})
        opening = self.editor(start, backend)
        opening.success, opening.body = True, {}
        if rng.random() < 0.8:
            self.editor("setBreakpoints", self.breakpoints())
        launching = self.editor("configurationDone", {})
        launching.success, launching.body = True, {}
        garbled = relaunched = False
        for _ in range(rng.randrange(3, 14)):
            if launching and rng.random() < 0.3:
                plan.steps.append(Wait("launch", launching))
                if rng.random() < 0.6:
                    plan.steps.append(Idle(15))
                launching = None
                continue
            pick = rng.choices(["inspect", "odd", "idle", "breakpoints", "pause", "continue", "restart", "garble",
                                "relaunch"], [8, 1, 4, 1, 3, 3, 2, 0.3, 0.3])[0]
            if pick == "idle":
                plan.steps.append(Idle(rng.choice([5, 15, 40])))
            elif pick == "inspect":
                self.add(self.request(rng.choice(INSPECTIONS)))
            elif pick == "odd":
                step = self.request(rng.choice(UNKNOWN_COMMANDS + COMMANDS[-6:]))
                if launching and step.command in ("restart", "restartFrame"):
                    step.tags.add("restart-while-launching")
                self.add(step)
            elif pick == "breakpoints":
                self.editor("setBreakpoints", self.breakpoints())
            elif pick == "pause":
                step = self.editor("pause", {"threadId": rng.choice([1, 3])})
                if rng.random() < 0.85:
                    plan.steps.append(Wait("stop", step))
            elif pick == "continue":
                self.editor("continue", {"threadId": rng.choice([1, 3, 4])})
            elif pick == "restart":
                # A restart while the launch may still run must not lose the launch.
                self.editor(rng.choice(["restart", "restart", "restartFrame"]), {"threadId": rng.choice([4, 4, 1, 3])},
                            ["restart-while-launching"] if launching else [])
            elif pick == "garble" and not garbled:
                garbled = True
                plan.script["operations"].setdefault("standin_garble", [{"builtin": True}])
                plan.verdicts.setdefault("standin_garble", [False])
                plan.steps.append(Garble())
            elif pick == "relaunch" and not relaunched:
                relaunched = True
                step = self.editor(start, backend)
                step.success, step.body, step.relaunch = True, {}, True
                launching = self.editor("configurationDone", {})
        if launching and rng.random() < 0.8:
            plan.steps.append(Wait("launch", launching))
        self.ending()
        return plan

    def ending(self):
        rng, plan = self.rng, self.plan
        last = plan.steps[-1] if plan.steps else None
        pick = rng.random()
        if pick < 0.5:
            self.editor(rng.choice(ENDING_COMMANDS), rng.choice([{}, {"terminateDebuggee": True}]))
            plan.ending = "request"
        elif pick < 0.7:
            plan.ending = "close"
        elif pick < 0.9:
            plan.ending, plan.ending_signal = "signal", rng.choice(TERMINATION_SIGNALS)
        else:
            wire, status, tag = self.ending_frame()
            if self.allowed(tag):
                plan.ending, plan.ending_frame, plan.ending_status = "frame", wire, status
        # The editor ends the session while a restart is still under way: it is answered first.
        if (isinstance(last, Step) and last.command in ("restart", "restartFrame")
                and plan.ending in ("request", "close") and rng.random() < 0.5
                and self.allowed("restart-at-end-of-input" if plan.ending == "close" else "")):
            last.awaited = False


# -- playing a plan

class Fault(AssertionError):
    pass


class KnownOpen(Exception):
    """A session that showed a known-open fault (by its report) and nothing else."""

    def __init__(self, tag):
        super().__init__(tag)
        self.tag = tag


def known_open_report(stderr):
    """(the tag of the known-open fault whose report ends standard error, what came before the
    report), or (None, stderr)."""
    found = LEAK_REPORT.search(stderr)
    if found:
        for tag, matches in KNOWN_OPEN_REPORTS.items():
            if tag in open_faults() and matches(found.group(0)):
                return tag, stderr[:found.start()]
    return None, stderr


class Harness:
    """One adapter process: a writer thread, readers of both outputs, bounded waits."""

    def __init__(self, plan, workspace, argv=None, services=None):
        """`services`: a services_support.Workspace whose stand-ins serve the session, else the
        companion programs are missing."""
        argv = argv or [dap_client.adapter_binary()]
        if plan.stdin_closed:
            argv = ["/bin/sh", "-c", 'exec "$0" "$@" <&-'] + argv
        env = dict(os.environ)
        for name in ("BRAMBLEKNOT_COORDINATOR_BIN", "BRAMBLEKNOT_NODE_BIN", "BRAMBLEKNOT_CLI_BIN"):
            env[name] = workspace.missing_program
        if services is not None:
            env = services.env
        self.started = time.monotonic()
        self.process = subprocess.Popen(argv, stdin=subprocess.DEVNULL if plan.stdin_closed else subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        cwd=services.root if services else workspace.root, env=env)
        self.stream = dap_client.FrameStream()
        # Kept for hostile sessions only: every byte of standard output, and when each message came.
        self.raw = bytearray() if services is not None else None
        self.arrivals = []
        self.stderr = bytearray()
        self.cursor = 0
        self.late = []  # restarts whose answers come after those of later requests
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
                if self.raw is not None:
                    self.raw += chunk
                    now = time.monotonic()
                    self.arrivals += [now] * (len(self.stream.messages) - len(self.arrivals))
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

    def wait(self, ready, what, fault="hang"):
        bound = ANSWER_BOUND
        deadline = time.monotonic() + bound
        with self.lock:
            while not ready():
                left = deadline - time.monotonic()
                if left <= 0:
                    raise Fault("%s: no %s within %g s" % (fault, what, bound))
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
        """The next response, skipping events; it must be the one that `step` asks for. A restart on
        a services backend runs on a worker and is answered when it is done: a response to a later
        request may come first, and the restart's own is then taken when it comes (`late`)."""
        what = "answer to " + shown(step.wire, 120)
        while True:
            message = self.next_message(what)
            if message.get("type") != "response":
                continue
            if self.take_late_answer(message):
                continue
            if step.command in ANSWERED_WHEN_DONE and answer_fault(step, message) and \
                    message.get("request_seq") != step.request_seq:
                self.late.append(step)
                self.cursor -= 1  # the next step's answer
                return
            break
        step.answer, step.answer_index = message, self.cursor - 1
        fault = answer_fault(step, message)
        if fault:
            raise Fault("%s: %s, got %s" % (what, fault, shown(dap_client.encode(message), 600)))
        if step.command in ENDING_COMMANDS:
            message = self.next_message("the terminated event")
            if message.get("type") != "event" or message.get("event") != "terminated":
                raise Fault("expected the terminated event after %s, got %r" % (step.command, message))

    def take_late_answer(self, message):
        """Whether the response answers a restart left for later (checked then)."""
        for index, step in enumerate(self.late):
            if message.get("request_seq") == step.request_seq and message.get("command") == step.command:
                del self.late[index]
                fault = answer_fault(step, message)
                if fault:
                    raise Fault("late answer to %s: %s" % (shown(step.wire, 120), fault))
                return True
        return False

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


def play(plan, workspace, argv=None, services=None):
    """Plays a plan; raises Fault on the first thing the adapter got wrong. `services`: the
    workspace of a hostile plan's stand-ins."""
    with Harness(plan, workspace, argv, services) as adapter:
        try:
            if services is None:
                play_steps(plan, adapter)
            else:
                play_hostile_steps(plan, adapter, services)
            status = adapter.wait_exit()
            expected = {"none": 0, "close": 0, "request": 0, "frame": plan.ending_status,
                        "signal": -plan.ending_signal, "signal-unread": -plan.ending_signal}[plan.ending]
            known, stderr = known_open_report(bytes(adapter.stderr))
            if known and status == 1:
                status = expected  # the sanitizer's exit status for its report
            if status != expected:
                raise Fault("exit status %d where %d was due" % (status, expected))
            if plan.ending == "frame" and status == 1:
                if not INPUT_FAILED.fullmatch(stderr):
                    raise Fault("standard error is not one input failure line")
            elif stderr:
                raise Fault("unexpected standard error")
            with adapter.lock:
                rest = [m for m in adapter.stream.messages[adapter.cursor:] if m.get("type") == "response"]
            # A restart still under way when the input ends (or turns malformed) is answered before
            # the end; a signal may end the adapter first.
            rest = [m for m in rest if not adapter.take_late_answer(m)]
            if rest and plan.ending != "signal-unread":
                raise Fault("a response to no request: %s" % shown(dap_client.encode(rest[0])))
            if adapter.late and plan.ending not in ("signal", "signal-unread"):
                raise Fault("never answered: %s" % shown(adapter.late[0].wire, 120))
            if services is not None:
                check_hostile_session(plan, adapter, services)
            if known:
                raise KnownOpen(known)
        except Fault as fault:
            adapter.process.kill()
            adapter.process.wait()
            with adapter.lock:
                stderr = bytes(adapter.stderr)
                recent = adapter.stream.messages[-5:]
            reports = [name.decode() for name in dap_client.SANITIZER_REPORTS if name in stderr]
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
        # The answers written before the signal must be those of the first requests, in order; a
        # response to no request is caught after the exit.
        adapter.wait_exit()
        for step in plan.steps:
            with adapter.lock:
                if not any(m.get("type") == "response" for m in adapter.stream.messages[adapter.cursor:]):
                    break
            adapter.answer(step)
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
        # A signal that arrives while a frame larger than the pipe waits for the reader ends the
        # adapter with that frame cut short, as it must, whether the client reads or not.
        with adapter.lock:
            adapter.cut_allowed = True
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


# -- playing a hostile plan

def play_hostile(plan, workspace):
    """Plays a hostile plan in a services workspace of its own; raises Fault as play does."""
    with services_support.Workspace(plan.scenario, plan.script) as services:
        if plan.backend == "live":
            address = services.start_live_process(plan.secret, LIVE_PROCESS) if plan.attach else services.coordinator()
            coordinator = ("http://" if plan.transport == "http" else "") + address
            services.write(".brambleknot/session.json", json.dumps(
                {"session_secret": plan.secret, "coordinator": coordinator, "tenant": "acme", "project": "orchard",
                 "user": "ada"}))
        play(plan, workspace, services=services)


def play_hostile_steps(plan, adapter, services):
    """Writes the plan one request at a time (a request left unawaited is answered with the next
    one), waits for outcomes as an editor does, and before the ending for the reports of every
    failing answer the coordinator gave."""
    adapter.cancels = []  # each request sent that stops the observer
    adapter.relaunched = None  # when the first launch or attach after the opening one was sent
    pending = []
    for action in plan.steps:
        if isinstance(action, Wait):
            wait_for_outcome(plan, adapter, action)
            continue
        if isinstance(action, Garble):
            garble(plan, services)
            continue
        if isinstance(action, Idle):
            idle(adapter, services, action.count)
            continue
        if action.relaunch or action.command in ENDING_COMMANDS:
            settle(plan, adapter, services)
        if action.relaunch and adapter.relaunched is None:
            adapter.relaunched = time.monotonic()
        if action.command in CANCELLING:
            adapter.cancels.append(action)
        adapter.send(action.pieces)
        pending.append(action)
        if action.awaited:
            for step in pending:
                adapter.answer(step)
            pending = []
    if plan.ending != "request":
        settle(plan, adapter, services)
        end_session(plan, adapter)
        for step in pending:
            adapter.answer(step)


def wait_for_outcome(plan, adapter, wait):
    """Waits for what the work that `wait.step` started ends in; none is silence."""
    answer = wait.step.answer
    if answer is None or answer.get("success") is not True:
        return  # refused: no work started
    since = wait.step.answer_index + 1

    def outcome(message):
        if message.get("type") != "event":
            return False
        body = message.get("body") or {}
        stderr = message["event"] == "output" and body.get("category") == "stderr"
        if wait.kind == "launch":
            return (message["event"] == "output" and body.get("category") == "console"
                    and LAUNCHED.match(body.get("output", ""))) or (
                        stderr and body.get("output", "").startswith(plan.launch_failed))
        return stderr or message["event"] in ("stopped", "terminated")

    what = {"launch": "console line or failure of the launch", "stop": "stop, failure or end"}[wait.kind]
    adapter.wait(lambda: any(outcome(m) for m in adapter.stream.messages[since:]) or adapter.out_done,
                 "%s that %s started" % (what, shown(wait.step.wire, 80)), "silence")
    with adapter.lock:
        if not any(outcome(m) for m in adapter.stream.messages[since:]):
            raise Fault("silence: the adapter ended without the %s that %s started" % (what, shown(wait.step.wire, 80)))


def idle(adapter, services, count):
    wanted = len(services.records()) + count
    since = len(adapter.stream.messages)
    deadline = time.monotonic() + IDLE_BOUND
    while time.monotonic() < deadline and len(services.records()) < wanted:
        with adapter.lock:
            if any(message.get("type") == "event" for message in adapter.stream.messages[since:]):
                return
            adapter.lock.wait(WATCH_INTERVAL)


def garble(plan, services):
    payload = {"type": "standin_garble", "tenant": "acme", "project": "orchard", "actor_user": "ada"}
    try:
        standin_support.control_request(services.listen_address(), payload, session_secret=plan.secret)
    except OSError:
        pass  # a local coordinator the adapter has stopped already


def failing_answer(plan, planned):
    """Whether the coordinator's planned answer is one the adapter must take as a failure."""
    if planned["how"] in ("garbled", "refused"):
        return True
    if planned["how"] != "script":
        return False
    verdicts = plan.verdicts[planned["steps"]]
    return verdicts[min(planned["step"], len(verdicts) - 1)] is True


def unreported_failures(plan, adapter, services, until):
    """The adapter's requests recorded before `until` that met a failing answer which no report
    (stderr output or failed response) followed, though their session still ran. A request is
    left out when a newer request may have made its result one to drop: for a request the
    observer may have sent, a request that stops the observer taken while its cycle ran (a cycle
    starts with list_task_events); for a resume, the epoch being older than a hit the
    coordinator had opened (the observer resumes earlier hits best effort)."""
    ours = {record["seq"]: record for record in services.records()
            if adapter.started < record["monotonic"] < until and record["operation"] != "standin_garble"}
    cycles = sorted(record["monotonic"] for record in ours.values() if record["operation"] == "list_task_events")
    hits = [(entry["monotonic"], entry["epoch"]) for entry in services.timeline("coordinator", "epoch_created")
            if entry["reason"] == "breakpoint"]
    with adapter.lock:
        reports = [arrival for message, arrival in zip(adapter.stream.messages, adapter.arrivals)
                   if (message.get("type") == "response" and message.get("success") is False)
                   or (message.get("event") == "output" and message["body"].get("category") == "stderr")]
        ends = [arrival for message, arrival in zip(adapter.stream.messages, adapter.arrivals)
                if message.get("event") == "terminated"]
        # When each request that stops the observer was answered (taken by the adapter before then).
        cancels = [adapter.arrivals[step.answer_index] if step.answer_index is not None else float("inf")
                   for step in adapter.cancels]
    missing = []
    for planned in services.timeline("coordinator", "planned"):
        record = ours.get(planned["seq"])
        if record is None or not failing_answer(plan, planned):
            continue
        operation, at = record["operation"], record["monotonic"]
        if operation in POLLED:
            cycle = max([start for start in cycles if start <= at], default=adapter.started)
            if any(answered > cycle - OBSERVER_SLACK for answered in cancels):
                continue
            if any(end > at for end in ends):
                continue  # the observer found the end of the process instead
        elif operation == "resume_debug_epoch":
            epoch = (record["payload"] or {}).get("epoch")
            if any(opened < at and number > epoch for opened, number in hits if isinstance(epoch, int)):
                continue
        elif operation not in ASKED:
            continue
        if not any(arrival > at for arrival in reports):
            missing.append(record)
    return missing


def settle(plan, adapter, services):
    """Waits until every failing answer the adapter met in its first debugging session has been
    reported."""
    until = min(time.monotonic(), adapter.relaunched or float("inf"))
    deadline = until + ANSWER_BOUND
    while True:
        missing = unreported_failures(plan, adapter, services, until)
        if not missing or adapter.out_done:
            return
        if time.monotonic() > deadline:
            record = missing[0]
            raise Fault("silence: the coordinator's failing answer to %s (its request %d; %s) was never reported"
                        % (record["operation"], record["seq"], json.dumps(
                            [p for p in services.timeline("coordinator", "planned") if p["seq"] == record["seq"]])))
        with adapter.lock:
            adapter.lock.wait(WATCH_INTERVAL)


def output_fault(messages):
    """The first message that reports a failure otherwise than on stderr or in a failed response."""
    for index, message in enumerate(messages):
        body = message.get("body") or {}
        if message.get("event") == "stopped" and body.get("reason") == "exception":
            before = messages[index - 1] if index else {}
            if before.get("event") != "output" or before["body"].get("category") != "stderr":
                return "a stop for a failure not reported on stderr first: %s" % shown(dap_client.encode(message))
        if message.get("event") == "output" and body.get("category") == "console":
            if not CONSOLE_LINES.fullmatch(body.get("output", "")):
                return "console output that is no success: %s" % shown(dap_client.encode(message))
    return None


def leaked_secret(secret, written):
    """Where (a name of `written`) and in which form the secret shows, or None: as one of the forms
    this program's writer gives it, or in any reading of the text's escapes."""
    for form in secret_forms(secret):
        for where, data in written.items():
            if form in data:
                return "the session secret in %s as %s" % (where, shown(form))
    for where, data in written.items():
        for reading in services_support.readings(data.decode("utf-8", "replace")):
            if secret in reading:
                return "the session secret in %s, read from %s" % (where, shown(data))
    return None


def check_hostile_session(plan, adapter, services):
    """What a hostile session must leave: failures reported only as such, the secret in no form
    anywhere the adapter writes, and no companion program still running."""
    with adapter.lock:
        fault = output_fault(adapter.stream.messages)
    if fault:
        raise Fault(fault)
    if plan.secret:
        written = {"standard output": bytes(adapter.raw), "standard error": bytes(adapter.stderr)}
        views = os.path.join(services.root, ".brambleknot", "views.json")
        if os.path.exists(views):
            with open(views, "rb") as handle:
                written["views.json"] = handle.read()
        fault = leaked_secret(plan.secret, written)
        if fault:
            raise Fault(fault)
    ours = {entry["pid"] for entry in services.timeline(event="started") if entry["ppid"] == os.getpid()}
    try:
        services_support.poll(lambda: [pid for pid in services.companion_pids()
                                       if pid not in ours and services_support.alive(pid)],
                              lambda left: not left, "the end of every companion the adapter started", 5.0)
    except AssertionError as error:
        raise Fault("companion left running after the adapter ended: %s" % error)


# -- the smallest sessions of faults found here, kept as regression sessions

def live_launch_plan(workspace, operation, delay_ms):
    """The start of a live launch whose coordinator answers `operation` after `delay_ms` (and
    reports it as failing, so its silence would count); returns the generator holding the plan."""
    generator = HostileGenerator(workspace, 0, set())
    plan = generator.plan
    plan.secret = SECRETS[0]
    plan.scenario = {"session_secret": plan.secret, "nodes": ["live-node"], "tasks": services_support.TASKS}
    plan.script = {"operations": {operation: {"builtin": True, "delay_ms": delay_ms}}}
    plan.verdicts = {operation: [False]}
    generator.editor("initialize", {"adapterID": "brambleknot"})
    generator.editor("launch", {"runtimeBackend": "live-services", "project": "."})
    return generator


def restart_while_launching(workspace):
    """A restart while a live launch still waits for its launch_task answer: the launch must end in
    its console line all the same."""
    generator = live_launch_plan(workspace, "launch_task", 500)
    launching = generator.editor("configurationDone", {})
    generator.editor("restart", {"threadId": 4})
    generator.plan.steps.append(Wait("launch", launching))
    generator.editor("disconnect", {})
    generator.plan.ending = "request"
    play_hostile(generator.plan, workspace)


def restart_at_end_of_input(workspace):
    """A live launch, then a restart whose restart_task answer comes late, and the end of input
    meanwhile: the restart must be answered before the adapter ends."""
    generator = live_launch_plan(workspace, "restart_task", 1000)
    generator.plan.steps.append(Wait("launch", generator.editor("configurationDone", {})))
    generator.editor("restart", {"threadId": 4}).awaited = False
    generator.plan.ending = "close"
    play_hostile(generator.plan, workspace)


def http_library_at_exit(workspace):
    """An attach over HTTP whose debug_attach answer comes as the editor closes the input: the
    attach worker's next request comes while the adapter ends. The moment is a race by nature;
    the adapter must end cleanly whenever the answer comes."""
    delay = 0.4
    for lead in (0.0, 0.002, 0.0):
        scenario = {"session_secret": SECRETS[0], "nodes": ["live-node"], "tasks": services_support.TASKS}
        script = {"operations": {"debug_attach": {"builtin": True, "delay_ms": int(delay * 1000)}}}
        with services_support.Workspace(scenario, script) as services:
            address = services.start_live_process(SECRETS[0], LIVE_PROCESS)
            services.write(".brambleknot/session.json", json.dumps(
                {"session_secret": SECRETS[0], "coordinator": "http://" + address, "tenant": "acme",
                 "project": "orchard", "user": "ada"}))
            with services.adapter() as adapter:
                adapter.send("initialize", {"adapterID": "brambleknot"})
                adapter.send("attach", {"runtimeBackend": "live-services", "project": ".", "processId": LIVE_PROCESS})
                adapter.send("configurationDone", {})
                asked = services.wait_request("debug_attach")[0]["monotonic"]
                time.sleep(max(0.0, asked + delay - lead - time.monotonic()))
                adapter.close_input()
                status = adapter.wait_exit(ANSWER_BOUND)
                if status != 0 or adapter.stderr:
                    raise Fault("exit status %d, standard error %s" % (status, shown(bytes(adapter.stderr), 3000)))


REPRODUCERS = {"restart-while-launching": restart_while_launching, "restart-at-end-of-input": restart_at_end_of_input,
               "http-library-at-exit": http_library_at_exit}


def known_open_counts(counts):
    return "".join("; %s in %d" % (name, count) for name, count in sorted(counts.items()))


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

    def play_sessions(self, kind, generator, player, seconds, sessions, replay):
        """Plays seeded sessions of one kind for the budget; `replay` names the budget variables
        that replay one of them."""
        started = time.monotonic()
        seed = FIRST_SEED
        left_out = collections.Counter()  # known-open fault -> sessions that showed it or left it out
        played = 0
        while (time.monotonic() - started < seconds) if seconds else played < sessions:
            plan = generator(self.workspace, seed, open_faults()).generate()
            left_out.update(plan.left_out)
            with self.subTest(seed=seed):
                try:
                    player(plan, self.workspace)
                except KnownOpen as known:
                    left_out[known.tag] += 1
                except Fault as fault:
                    self.fail("%s\n\nreplay: BRAMBLEKNOT_FUZZ_SEED=%d %s%s\nplan:\n%s" % (
                        fault, seed, replay, " BRAMBLEKNOT_FUZZ_ALL=1" if PLAY_ALL else "", plan.describe()))
            seed += 1
            played += 1
        print("\nfuzz: %d %s from seed %d in %.1f s%s" % (played, kind, FIRST_SEED, time.monotonic() - started,
                                                          known_open_counts(left_out)))
        self.skip_known_open(left_out)

    def test_random_sessions(self):
        self.play_sessions("sessions", Generator, play, SECONDS, SESSIONS,
                           "BRAMBLEKNOT_FUZZ_SESSIONS=1 BRAMBLEKNOT_FUZZ_HOSTILE_SESSIONS=0")

    def test_hostile_coordinators(self):
        self.play_sessions("hostile-coordinator sessions", HostileGenerator, play_hostile, HOSTILE_SECONDS,
                           HOSTILE_SESSIONS, "BRAMBLEKNOT_FUZZ_SESSIONS=0 BRAMBLEKNOT_FUZZ_HOSTILE_SESSIONS=1")

    def test_the_hostile_checks_reject_what_they_must(self):
        failure = {"type": "event", "event": "output", "body": {"category": "stderr", "output": "x failed\n"}}
        stop = {"type": "event", "event": "stopped", "body": {"reason": "exception", "description": "x failed"}}

        def console(text):
            return {"type": "event", "event": "output", "body": {"category": "console", "output": text}}
        outputs = [([failure, stop], None), ([stop], "a stop for a failure not reported on stderr first"),
                   ([console("Attached to Brambleknot virtual process vp-1 with LiveServices runtime\n")], None),
                   ([console(LAUNCH_FAILED["live"] + "x failed\n")], "console output that is no success")]
        for messages, report in outputs:
            with self.subTest(output=messages):
                fault = output_fault(messages)
                self.assertTrue(fault is None if report is None else report in (fault or ""), fault)
        secret = SECRETS[2]
        for form in (secret, escaped(secret), escaped(escaped(secret)), json.dumps(secret)[1:-1]):
            with self.subTest(form=form):
                self.assertIsNotNone(leaked_secret(secret, {"views.json": b"{" + form.encode() + b"}"}))
        for writer in standin_support.WRITERS:
            for secret in SECRETS:
                form = standin_support.written(standin_support.written(secret, writer), writer)
                with self.subTest(writer=writer, secret=secret):
                    self.assertIsNotNone(leaked_secret(secret, {"standard output": form.encode()}))
        self.assertIsNotNone(leaked_secret(SECRETS[4], {"standard output": standin_support.rust_debug_string(
            SECRETS[4]).encode()}))
        self.assertIsNone(leaked_secret(secret, {"standard output": b'{"x":"[redacted]"}'}))

        # (the adapter's requests: (time, operation, payload, whether its answer failed); its
        # reports and ends: (time, kind); when the requests that stop the observer were answered;
        # the hits: (time, epoch)) -> the operations whose failure went unreported
        stderr, ended = {"type": "event", "event": "output", "body": {"category": "stderr"}}, {"event": "terminated"}
        rows = [
            ([(1, "restart_task", {}, True)], [], [], [], ["restart_task"]),
            ([(1, "restart_task", {}, True)], [(1.5, stderr)], [], [], []),
            ([(1, "restart_task", {}, True)], [(0.5, stderr)], [], [], ["restart_task"]),
            ([(1, "restart_task", {}, False)], [], [], [], []),
            ([(1.9, "list_task_events", {}, False), (2, "list_task_snapshots", {}, True)], [], [1.95], [], []),
            ([(1.9, "list_task_events", {}, False), (2, "list_task_snapshots", {}, True)], [], [0.5], [],
             ["list_task_snapshots"]),
            ([(2, "inspect_debug_breakpoints", {}, True)], [(2.1, ended)], [], [], []),
            ([(3, "resume_debug_epoch", {"epoch": 1}, True)], [], [], [(2.5, 2)], []),
            ([(3, "resume_debug_epoch", {"epoch": 2}, True)], [], [], [(2.5, 2)], ["resume_debug_epoch"]),
        ]
        plan = HostilePlan(0)
        plan.verdicts = {"*": [False, True]}
        for requests, messages, cancels, hits, missing in rows:
            with self.subTest(requests=requests, messages=messages, cancels=cancels):
                records = [{"seq": seq, "monotonic": at, "operation": operation, "payload": payload}
                           for seq, (at, operation, payload, _) in enumerate(requests, 1)]
                timeline = {"planned": [{"seq": seq, "how": "script", "steps": "*", "step": int(fails)}
                                        for seq, (_, _, _, fails) in enumerate(requests, 1)],
                            "epoch_created": [{"monotonic": at, "epoch": epoch, "reason": "breakpoint"}
                                              for at, epoch in hits]}
                services = types.SimpleNamespace(records=lambda: records,
                                                 timeline=lambda program, event: timeline[event])
                answered = [types.SimpleNamespace(answer_index=index) for index in range(len(cancels))]
                stream = types.SimpleNamespace(messages=[{}] * len(cancels) + [message for _, message in messages])
                adapter = types.SimpleNamespace(started=0.0, lock=threading.RLock(), cancels=answered, stream=stream,
                                                arrivals=cancels + [at for at, _ in messages])
                self.assertEqual([record["operation"] for record in unreported_failures(plan, adapter, services, 9)],
                                 missing)

    def skip_known_open(self, names):
        for name in sorted(names):
            with self.subTest(known_open=name):
                self.skipTest(("shown by sessions that passed otherwise: " if name in KNOWN_OPEN_REPORTS
                               else "inputs left out of the plans: ") + KNOWN_OPEN[name])

    def test_the_smallest_session_of_each_known_open_fault(self):
        """Played once the fault's entry is gone from KNOWN_OPEN (or with BRAMBLEKNOT_FUZZ_ALL=1)."""
        for name, reproduce in REPRODUCERS.items():
            with self.subTest(known_open=name):
                if name in open_faults():
                    self.skipTest("known open: " + KNOWN_OPEN[name])
                try:
                    reproduce(self.workspace)
                except Fault as fault:
                    self.fail("%s\n\nthe smallest session of the fault %s" % (fault, name))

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
import services_support
from services_support import standin_support
from test_framing import CAPABILITIES
from test_hostile_answers import escaped, secret_forms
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
