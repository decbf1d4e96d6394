"""Files that are no regular file, and paths with a NUL, as an editor or a hostile project can
name them: FIFOs as the project file (in the project folder or a parent) and as the task source,
devices, the adapter's own standard input and descriptors, and NUL bytes inside paths. None may
block the adapter, exhaust its memory or read its DAP input; each is an unreadable file with the
usual consequence, and every later request is answered as before. Every wait is bounded.

A session file planted above the project, where someone else may have written it (another
user's, or one that its group or others may rewrite), is passed over with a word on stderr.
"""

import json
import os
import unittest

import test_demo_session as demo
from test_demo_session import ok, refused

INIT = ("initialize", {}, [ok("initialize", demo.CAPABILITIES)])
NOT_REGULAR = "not a regular file"
NUL_PATH = "file name contained an unexpected NUL byte"
NO_PROBE = "No Brambleknot debug probe metadata covers this source line"


def launch(**arguments):
    return ("launch", dict(arguments, runtimeBackend="demo"), [ok("launch", {}), demo.event("initialized")])


def evaluated(expression, result):
    return ("evaluate", {"expression": expression}, [ok("evaluate", {"result": result, "variablesReference": 0})])


def source(path, *expected):
    return ("source", {"source": {"path": path}}, list(expected))


def unverified_line_12():
    return ("setBreakpoints", {"breakpoints": [{"line": 12}]}, [ok("setBreakpoints", {"breakpoints": [
        {"id": 1, "line": 12, "message": NO_PROBE, "verified": False}]})])


def source_locals_unavailable(file):
    return ("variables", {"variablesReference": 5001}, [ok("variables", {"variables": [demo.row(
        "unavailable-local-diagnostic",
        "cannot be inspected: source file `%s` is unavailable; task args and handles remain visible" % file,
        "unavailable-local")]})])


def fifo(project, *parts):
    path = os.path.join(project.root, *parts)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    os.mkfifo(path)
    return path


def planted_session(project, mode):
    """A session file in the folder above the project, naming a coordinator of its own."""
    path = os.path.join(project.parent, ".brambleknot", "session.json")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as handle:
        json.dump({"session_secret": "planted", "coordinator": "127.0.0.1:9", "tenant": "t", "project": "p",
                   "user": "u"}, handle)
    os.chmod(path, mode)
    return path


def passed_over(path, why):
    return demo.output("stderr", "passed over the CLI session file %s: %s; a session file above the project folder "
                                 "is used only when it and its folder belong to this user or root and no one else "
                                 "may write them\n" % (path, why))


def live_launch(project, *expected):
    """>> launch on the live backend << what comes before the answer << the launch refused for want of a session."""
    return ("launch", {"runtimeBackend": "live-services", "project": project.root}, list(expected) + [refused(
        "launch", "no authenticated CLI session was found for this workspace; run `brambleknot login --browser` "
                  "from " + project.root)])


def stack_frame(path):
    return ("stackTrace", {"threadId": 1}, [ok("stackTrace", {"stackFrames": [{
        "column": 1, "id": 1001, "line": 12, "name": "build virtual process::run",
        "source": {"name": os.path.basename(path), "path": path, "presentationHint": "normal"}}], "totalFrames": 1})])


# (name, set-up of the project copy, timeline of that copy)
CASES = [
    ("source requests for what is no regular file fail at once",
     lambda p: fifo(p, "src", "fifo.rs"),
     lambda p: [INIT, launch(),
                source("src/fifo.rs", refused("source", NOT_REGULAR)),
                source("/dev/zero", refused("source", NOT_REGULAR)),
                source("/dev/stdin", refused("source", NOT_REGULAR)),
                source("/proc/self/fd/0", refused("source", NOT_REGULAR)),
                source(p.source + "\0.rs", refused("source", NUL_PATH)),
                source("/etc/hostname\0.rs", refused("source", NUL_PATH)),
                # The DAP input was not touched: the next requests are answered as usual.
                source("src/build.rs", ok("source", {"content": p.read_source(), "mimeType": "text/x-rustsrc"})),
                evaluated("debug_epoch", "0")]),
    ("a FIFO as the project file, in the project folder and above it, is passed over",
     lambda p: (fifo(p, ".brambleknot", "project.json"), fifo(p, "..", ".brambleknot", "project.json")),
     lambda p: [INIT, launch(project=p.root), evaluated("command_status", "waiting for configurationDone"),
                launch(), evaluated("command_status", "waiting for configurationDone")]),
    ("a FIFO as the task source gives no probes and no locals",
     lambda p: fifo(p, "src", "fifo.rs"),
     lambda p: [INIT, launch(sourcePath="src/fifo.rs"), unverified_line_12(),
                source_locals_unavailable("./src/fifo.rs"),
                ("source", None, [refused("source", NOT_REGULAR)]), evaluated("debug_epoch", "0")]),
    ("a device as the task source gives no probes and no locals",
     lambda p: None,
     lambda p: [INIT, launch(sourcePath="/dev/zero"), unverified_line_12(), source_locals_unavailable("/dev/zero"),
                ("source", None, [refused("source", NOT_REGULAR)])]),
    ("a session file above the project that others may rewrite is passed over",
     lambda p: planted_session(p, 0o666),
     lambda p: [INIT, live_launch(p, passed_over(os.path.join(p.parent, ".brambleknot", "session.json"),
                                                 "the file may be written by its group and others (mode 0666)")),
                evaluated("command_status", "waiting for launch")]),
    ("a project path with a NUL names no folder",
     lambda p: None,
     lambda p: [INIT, launch(project=p.root + "\0x"), stack_frame(p.root + "\0x/src/main.rs"),
                ("source", None, [refused("source", NUL_PATH)]), unverified_line_12()]),
]


class HostileFiles(unittest.TestCase):
    def test_every_case_of_the_table(self):
        for name, prepare, steps in CASES:
            with self.subTest(name), demo.ProjectCopy() as project:
                prepare(project)
                with demo.start(project) as adapter:
                    timeline = demo.Timeline(adapter, self)
                    timeline.play(steps(project))
                    timeline.finish()

    def test_a_session_file_of_another_user_above_the_project_is_passed_over(self):
        with demo.ProjectCopy() as project:
            planted = planted_session(project, 0o644)
            try:
                os.chown(os.path.dirname(planted), 65534, -1)
            except PermissionError:
                self.skipTest("cannot give a folder to another user here")
            with demo.start(project) as adapter:
                timeline = demo.Timeline(adapter, self)
                timeline.play([INIT, live_launch(project, passed_over(planted, "its folder belongs to user 65534"))])
                timeline.finish()

    def test_the_adapters_own_descriptors_are_never_read(self):
        with demo.ProjectCopy() as project, demo.start(project) as adapter:
            for fd in range(16):
                seq = adapter.send("source", {"source": {"path": "/proc/self/fd/%d" % fd}})
                answer = adapter.response(seq)
                self.assertFalse(answer["success"], answer)
                if fd == 0:
                    self.assertEqual(answer["message"], NOT_REGULAR)
                seq = adapter.send("evaluate", {"expression": "debug_epoch"})
                self.assertEqual(adapter.response(seq)["body"], {"result": "0", "variablesReference": 0})
            seq = adapter.send("disconnect")
            self.assertTrue(adapter.response(seq)["success"])
            adapter.event("terminated")
            self.assertEqual(adapter.wait_exit(), 0)
            self.assertEqual(bytes(adapter.stderr), b"")


if __name__ == "__main__":
    unittest.main()
