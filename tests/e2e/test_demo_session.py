"""A whole demo debugging session as an editor runs it, checked message by message; and the pieces
the other demo tests share: a private copy of the fixture project, the shapes of the messages the
adapter writes, and a timeline runner.

A timeline is a list of (command, arguments, expected messages). The runner sends each request
and takes exactly the expected number of messages; it fills in "seq" (one more than the message
before) and, in responses, "request_seq" (the seq of the request just sent), so every message is
compared whole.
"""

import hashlib
import os
import shutil
import struct
import tempfile
import unittest

from dap_client import Adapter
from test_framing import CAPABILITIES

FIXTURE = os.path.join(os.environ.get("BRAMBLEKNOT_FIXTURES", ""), "demo")


def digest_hex(*parts):
    """The runtime's digest: SHA-256 over each part's 8-byte big-endian length, then its bytes."""
    hasher = hashlib.sha256()
    for part in parts:
        data = part.encode("utf-8")
        hasher.update(struct.pack(">Q", len(data)))
        hasher.update(data)
    return hasher.hexdigest()


def process_id(project, entry):
    return "vp-" + digest_hex("dap-process:v1", project, entry)[:12]


def probe_id(source_path, function, task, first, last):
    return "sha256:" + digest_hex("bundle-debug-probe:v1", source_path, function, task, str(first), str(last))


class ProjectCopy:
    """A private copy of the fixture project, removed afterwards; the adapter runs in it."""

    def __enter__(self):
        self.parent = tempfile.mkdtemp(prefix="brambleknot-demo-")
        self.root = os.path.realpath(os.path.join(self.parent, "project"))
        shutil.copytree(FIXTURE, self.root)
        self.source = os.path.join(self.root, "src", "build.rs")
        return self

    def __exit__(self, *exc):
        shutil.rmtree(self.parent, ignore_errors=True)
        return False

    def read_source(self):
        with open(self.source, encoding="utf-8") as handle:
            return handle.read()

    def files(self):
        """Every file below the project, relative to it, sorted."""
        found = []
        for folder, _, names in os.walk(self.root):
            found += [os.path.relpath(os.path.join(folder, name), self.root) for name in names]
        return sorted(found)


def ok(command, body):
    return {"type": "response", "success": True, "command": command, "body": body}


def refused(command, message):
    return {"type": "response", "success": False, "command": command, "message": message}


def event(name, body=None):
    return {"type": "event", "event": name, "body": {} if body is None else body}


def output(category, text):
    return event("output", {"category": category, "output": text})


def stopped(reason, description, thread_id, all_threads_stopped=True):
    return event("stopped", {"allThreadsStopped": all_threads_stopped, "description": description,
                             "reason": reason, "threadId": thread_id})


def continued(thread_id):
    return event("continued", {"allThreadsContinued": True, "threadId": thread_id})


class Timeline:
    """Plays timelines against one adapter, numbering the expected messages as it goes."""

    def __init__(self, adapter, test):
        self.adapter = adapter
        self.test = test
        self.seq = 0

    def play(self, steps):
        for command, arguments, expected in steps:
            request_seq = self.adapter.send(command, arguments)
            for want in expected:
                self.seq += 1
                want = dict(want, seq=self.seq)
                if want["type"] == "response":
                    want["request_seq"] = request_seq
                got = self.adapter.next_message()
                self.test.assertEqual(got, want, "%s (request %d)" % (command, request_seq))

    def finish(self):
        """Disconnects; the adapter must end with status 0 and nothing on standard error."""
        self.play([("disconnect", {}, [ok("disconnect", {}), event("terminated")])])
        self.test.assertEqual(self.adapter.wait_exit(), 0)
        self.test.assertEqual(self.adapter.remaining_messages(), [])
        self.test.assertEqual(bytes(self.adapter.stderr), b"")


def start(project):
    return Adapter(cwd=project.root)


# -- the whole session

PROCESS = process_id(".", "build")
MAIN_PROBE = probe_id("src/build.rs", "build_main", "build", 5, 15)
LINUX_PROBE = probe_id("src/build.rs", "compile_linux", "compile_linux", 40, 48)
FROZEN_FOR = {2: "compile-linux", 3: "compile-windows"}


def row(name, value, kind=None):
    found = {"name": name, "value": value, "variablesReference": 0}
    if kind is not None:
        found["type"] = kind
    return found


def api_local(name, value):
    return row(name, value, "brambleknot-source-local")


def unknown_local(name, line):
    return row(name, "cannot be inspected: source-level local from line %d is known, but DWARF/runtime value "
                     "snapshot is unavailable" % line, "unavailable-local")


def scope(name, reference, hint=None):
    found = {"expensive": False, "name": name, "variablesReference": reference}
    if hint is not None:
        found["presentationHint"] = hint
    return found


def runtime_rows(label, attempt, epoch, state, status, spec):
    return [row("virtual_process_id", PROCESS), row("virtual_thread", label), row("task_attempt_id", attempt),
            row("node", "demo-node"), row("restart_compatible", "true"), row("debug_epoch", int(epoch)),
            row("state", state), row("runtime_backend", "Simulated"), row("coordinator_task_events", 0),
            row("command_status", status), row("command_spec", spec),
            row("stdout_tail", "no stdout captured (0 bytes)"), row("stderr_tail", "no stderr captured (0 bytes)")]


def session(project):
    running = "running under simulated debug adapter state"
    frame_source = {"name": "build.rs", "path": project.source, "presentationHint": "normal"}
    main_frame = {"column": 1, "id": 1001, "line": 12, "name": "build virtual process::run", "source": frame_source}
    return [
        ("initialize", {"adapterID": "brambleknot", "linesStartAt1": True}, [ok("initialize", CAPABILITIES)]),
        ("launch", {"runtimeBackend": "demo", "project": "."}, [ok("launch", {}), event("initialized")]),
        ("setBreakpoints", {"source": {"path": project.source}, "breakpoints": [{"line": 12}, {"line": 30}, {"line": 42}]},
         [ok("setBreakpoints", {"breakpoints": [
             {"id": 1, "line": 12, "message": "Mapped to Brambleknot debug probe %s for task build" % MAIN_PROBE,
              "verified": True},
             {"id": 2, "line": 30, "message": "No Brambleknot debug probe metadata covers this source line",
              "verified": False},
             {"id": 3, "line": 42, "message": "Mapped to Brambleknot debug probe %s for task compile_linux" % LINUX_PROBE,
              "verified": True}]})]),
        ("setExceptionBreakpoints", {"filters": ["uncaught"]}, [ok("setExceptionBreakpoints", {"breakpoints": []})]),
        ("configurationDone", {}, [
            ok("configurationDone", {}),
            output("console", "Brambleknot explicit demo backend started virtual process %s\n" % PROCESS),
            stopped("breakpoint", "Brambleknot explicit demo all-stop", 1)]),
        ("threads", {}, [ok("threads", {"threads": [
            {"id": 1, "name": PROCESS + "/build virtual process"}, {"id": 2, "name": PROCESS + "/compile linux"},
            {"id": 3, "name": PROCESS + "/compile windows"}, {"id": 4, "name": PROCESS + "/package artifacts"}]})]),
        ("stackTrace", {"threadId": 1, "startFrame": 0, "levels": 20},
         [ok("stackTrace", {"stackFrames": [main_frame], "totalFrames": 1})]),
        ("scopes", {"frameId": 1001}, [ok("scopes", {"scopes": [
            scope("Source Locals", 5001, "locals"), scope("Wasm Frame Locals", 9001, "locals"),
            scope("Task Args and Handles", 2001, "arguments"), scope("Brambleknot Runtime", 3001),
            scope("Recent Output", 4001)]})]),
        ("variables", {"variablesReference": 5001}, [ok("variables", {"variables": [
            api_local("snapshot", 'SourceSnapshot { digest = "source://local-checkout/%s" }'
                      % digest_hex("source-snapshot:v1", ".")[:12]),
            api_local("linux", 'TaskHandle { task = "compile-linux", virtual_thread_id = 2, env = "linux", '
                               'state = Frozen }'),
            api_local("windows", 'TaskHandle { task = "compile-windows", virtual_thread_id = 3, env = "windows", '
                                 'state = Frozen }'),
            unknown_local("attempts", 10),
            api_local("linux_thread", "2"),
            api_local("linux_artifact", 'Artifact { id = "artifact://%s/compile-linux/app.tar.zst" }' % PROCESS),
            row("unavailable-local-diagnostic",
                "selected source-level Brambleknot API locals are populated from virtual-thread runtime state; "
                "non-Brambleknot locals remain best-effort until DWARF value snapshots are available",
                "unavailable-local")]})]),
        ("variables", {"variablesReference": 9001}, [ok("variables", {"variables": [row(
            "wasm-local-diagnostic",
            "the frozen node participant did not report inspectable Wasm frame locals at this safepoint",
            "unavailable-local")]})]),
        ("variables", {"variablesReference": 2001}, [ok("variables", {"variables": [row(
            "runtime-boundary-diagnostic",
            "the frozen runtime participant reported no task arguments or handles at this probe", "diagnostic")]})]),
        ("variables", {"variablesReference": 3001}, [ok("variables", {"variables": runtime_rows(
            "build virtual process", "demo-attempt-1", "1", "Frozen", running,
            "coordinator-side wasm entry=build (%s)" % running)})]),
        ("variables", {"variablesReference": 4001}, [ok("variables", {"variables": [
            row("stdout_tail", "no stdout captured (0 bytes)"), row("stderr_tail", "no stderr captured (0 bytes)"),
            row("line_0", "build virtual process: waiting"), row("line_1", "debug epoch 1 all-stop")]})]),
        ("evaluate", {"expression": "command_status", "context": "hover"},
         [ok("evaluate", {"result": running, "variablesReference": 0})]),
        ("source", {"source": {"path": "src/build.rs"}},
         [ok("source", {"content": project.read_source(), "mimeType": "text/x-rustsrc"})]),
        ("next", {"threadId": 1}, [ok("next", {}), stopped("step", "Brambleknot Debug Epoch step over", 1)]),
        ("stackTrace", {"threadId": 1},
         [ok("stackTrace", {"stackFrames": [dict(main_frame, line=13)], "totalFrames": 1})]),
        ("continue", {"threadId": 1}, [
            ok("continue", {"allThreadsContinued": True}), continued(1),
            stopped("breakpoint", "Brambleknot Debug Epoch all-stop", 2)]),
        ("stackTrace", {"threadId": 2}, [ok("stackTrace", {"stackFrames": [
            {"column": 1, "id": 1002, "line": 42, "name": "compile linux::run", "source": frame_source}],
            "totalFrames": 1})]),
        ("variables", {"variablesReference": 5002}, [ok("variables", {"variables": [
            unknown_local("target", 41), unknown_local("output", 42),
            row("unavailable-local-diagnostic", "cannot be inspected: selected source-level local names are "
                "best-effort until DWARF/runtime value snapshots are available", "unavailable-local")]})]),
        ("pause", {"threadId": 3}, [ok("pause", {}), stopped("pause", "Brambleknot Debug Epoch pause", 2)]),
        ("restart", {"threadId": 3}, [
            ok("restart", {}), output("console", "Restarted selected task from compatible VFS checkpoint on thread 3\n")]),
        ("variables", {"variablesReference": 4003}, [ok("variables", {"variables": [
            row("stdout_tail", "no stdout captured (0 bytes)"), row("stderr_tail", "no stderr captured (0 bytes)"),
            row("line_0", "compile windows: waiting"), row("line_1", "task restarted from VFS checkpoint")]})]),
        ("evaluate", {"expression": "debug_epoch"}, [ok("evaluate", {"result": "4", "variablesReference": 0})]),
        ("continue", {"threadId": 2}, [ok("continue", {"allThreadsContinued": True}), continued(2), event("terminated")]),
        ("evaluate", {"expression": "command_status"}, [ok("evaluate", {
            "result": "selected task restarted from compatible VFS checkpoint", "variablesReference": 0})]),
    ]


class DemoSession(unittest.TestCase):
    def test_a_whole_demo_session_message_by_message(self):
        with ProjectCopy() as project, start(project) as adapter:
            before = project.files()
            timeline = Timeline(adapter, self)
            timeline.play(session(project))
            timeline.finish()
            # The demo backend keeps everything in the adapter: no view-state file, nothing written.
            self.assertEqual(project.files(), before)
            self.assertFalse(os.path.exists(os.path.join(project.root, ".brambleknot")))


if __name__ == "__main__":
    unittest.main()
