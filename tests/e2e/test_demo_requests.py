"""Each request of the demo backend at its edges: refusals, missing and mistyped arguments,
unknown thread ids, requests before launch, and the services backend's answers while its runtime
is not there. Every case is a timeline on a fresh adapter in a private copy of the fixture project.
"""

import unittest

import test_demo_session as demo
from test_demo_session import CAPABILITIES, PROCESS, continued, event, ok, output, refused, stopped

INIT = ("initialize", {}, [ok("initialize", CAPABILITIES)])
DEMO = [INIT, ("launch", {"runtimeBackend": "demo"}, [ok("launch", {}), event("initialized")])]
SERVICES = [INIT, ("launch", {"runtimeBackend": 5}, [ok("launch", {}), event("initialized")])]

RUNNING = "running under simulated debug adapter state"
WAITING = "waiting for configurationDone"
NO_TASK = "coordinator task restart failed: selected debug thread does not map to a virtual task"
NO_PROBE = "No Brambleknot debug probe metadata covers this source line"
MAIN_MAPPED = "Mapped to Brambleknot debug probe %s for task build" % demo.MAIN_PROBE
LINUX_MAPPED = "Mapped to Brambleknot debug probe %s for task compile_linux" % demo.LINUX_PROBE
STEP_REFUSAL = ("source stepping is not yet available from the executing node; use continue or pause instead of "
                "a synthetic step")
WHOLE_PROCESS = "Incompatible source edit requires whole virtual-process restart for " + PROCESS
FREEZE_FAILURE = "debug all-stop failed: participant `package-release` on thread 4 could not freeze"


def started(process=PROCESS):
    return [ok("configurationDone", {}),
            output("console", "Brambleknot explicit demo backend started virtual process %s\n" % process)]


def evaluated(expression, result):
    return ("evaluate", {"expression": expression}, [ok("evaluate", {"result": result, "variablesReference": 0})])


def threads(process=PROCESS, label="build virtual process"):
    names = [label, "compile linux", "compile windows", "package artifacts"]
    return ("threads", {}, [ok("threads", {"threads": [
        {"id": i + 1, "name": "%s/%s" % (process, name)} for i, name in enumerate(names)]})])


def breakpoint(id, line, message, verified):
    return {"id": id, "line": line, "message": message, "verified": verified}


def frame(project, thread_id, line, label):
    return {"column": 1, "id": 1000 + thread_id, "line": line, "name": label + "::run",
            "source": {"name": "build.rs", "path": project.source, "presentationHint": "normal"}}


def stack_trace(project, arguments, thread_id, line, label):
    return ("stackTrace", arguments, [ok("stackTrace", {"stackFrames": [frame(project, thread_id, line, label)],
                                                        "totalFrames": 1})])


def scopes(arguments, thread_id):
    return ("scopes", arguments, [ok("scopes", {"scopes": [
        demo.scope("Source Locals", 5000 + thread_id, "locals"),
        demo.scope("Wasm Frame Locals", 9000 + thread_id, "locals"),
        demo.scope("Task Args and Handles", 2000 + thread_id, "arguments"),
        demo.scope("Brambleknot Runtime", 3000 + thread_id), demo.scope("Recent Output", 4000 + thread_id)]})])


def restarted(command, arguments, word, thread_id):
    return (command, arguments, [ok(command, {}), output(
        "console", "Restarted %s task from compatible VFS checkpoint on thread %d\n" % (word, thread_id))])


def refused_twice(command, arguments, message):
    """A failure sent first as stderr output, then as the failed response."""
    return (command, arguments, [output("stderr", message + "\n"), refused(command, message)])


# (name, timeline); a timeline entry may depend on the project copy, so a case can be a function of it.
CASES = [
    # -- requests before launch work on the default demo state
    ("threads and evaluate before launch", lambda p: [
        INIT, threads(), evaluated("command_status", "waiting for launch"), evaluated("debug_epoch", "0")]),
    ("stackTrace before launch names the default source path", lambda p: [
        stack_trace(p, {"threadId": 4}, 4, 64, "package artifacts")]),
    ("configurationDone before launch starts the default demo process", lambda p: [
        ("configurationDone", None, started()), evaluated("command_status", RUNNING)]),

    # -- launch and attach
    ("a runtimeBackend in another letter case is refused; only the entry changes", lambda p: DEMO + [
        ("launch", {"runtimeBackend": "Demo", "entry": "ship"}, [refused(
            "launch", "unsupported Brambleknot runtimeBackend `Demo`; use local-services, live-services, or "
                      "explicit demo")]),
        evaluated("command_status", WAITING), threads(),
        ("variables", {"variablesReference": 3001}, [ok("variables", {"variables": demo.runtime_rows(
            "build virtual process", "demo-attempt-1", "0", "Running", WAITING,
            "coordinator-side wasm entry=ship (%s)" % WAITING)})])]),
    ("a blank processId is refused; the derived id stays", lambda p: DEMO + [
        ("launch", {"runtimeBackend": "demo", "processId": "   "}, [refused("launch", "ProcessId cannot be empty")]),
        evaluated("virtual_process_id", PROCESS)]),
    ("attach with a processId", lambda p: [
        INIT, ("attach", {"runtimeBackend": "simulated", "processId": "vp-custom", "restartExisting": "true"},
               [ok("attach", {}), event("initialized")]),
        evaluated("command_status", "attached to existing virtual process vp-custom"), threads("vp-custom"),
        ("configurationDone", {}, started("vp-custom")),
        evaluated("command_status", "attached to existing virtual process vp-custom")]),
    ("launch with a processId waits for configurationDone", lambda p: [
        INIT, ("launch", {"runtimeBackend": "demo", "processId": "vp-custom"}, [ok("launch", {}), event("initialized")]),
        evaluated("command_status", WAITING), evaluated("virtual_process_id", "vp-custom")]),
    ("an entry names the main thread", lambda p: [
        INIT, ("launch", {"runtimeBackend": "demo", "entry": "ship"}, [ok("launch", {}), event("initialized")]),
        threads(demo.process_id(".", "ship"), "ship virtual process")]),
    ("live services without a stored login", lambda p: [
        INIT, ("launch", {"runtimeBackend": "live-services"}, [refused(
            "launch", "no authenticated CLI session was found for this workspace; run `brambleknot login --browser` "
                      "from .")])]),
    ("launch without arguments is the local services backend", lambda p: [
        INIT, ("launch", None, [ok("launch", {}), event("initialized")]), ("threads", {}, [ok("threads", {"threads": []})]),
        evaluated("virtual_process_id", PROCESS)]),
    ("launch arguments that are not an object read as missing", lambda p: [
        INIT, ("launch", 5, [ok("launch", {}), event("initialized")]), ("threads", {}, [ok("threads", {"threads": []})])]),

    # -- the services backend while its runtime is not there
    ("services: inspection before the runtime reports", lambda p: SERVICES + [
        ("threads", {}, [ok("threads", {"threads": []})]),
        ("stackTrace", {"threadId": 1}, [refused(
            "stackTrace", "runtime threads are not available yet; the asynchronous launch is still starting")]),
        ("scopes", {"frameId": 1001}, [refused(
            "scopes", "runtime scopes are not available yet; the asynchronous launch is still starting")]),
        ("variables", {"variablesReference": 3001}, [ok("variables", {"variables": []})]),
        evaluated("command_status", WAITING)]),
    ("services: runtime work is refused before the runtime reports", lambda p: SERVICES + [
        ("continue", {"threadId": 1}, [refused("continue", "the Brambleknot runtime is still starting")]),
        ("next", {}, [refused("next", STEP_REFUSAL)]),
        ("stepIn", {"threadId": 1}, [refused("stepIn", STEP_REFUSAL)]),
        ("stepOut", {}, [refused("stepOut", STEP_REFUSAL)]),
        ("pause", {}, [refused("pause", "the Brambleknot runtime has not reported an active task to pause yet")]),
        refused_twice("restart", {}, NO_TASK),
        refused_twice("restartFrame", {"requiresWholeProcessRestart": True}, WHOLE_PROCESS),
        ("setBreakpoints", {"breakpoints": [{"line": 12}]},
         [ok("setBreakpoints", {"breakpoints": [breakpoint(1, 12, MAIN_MAPPED, True)]})])]),

    # -- configurationDone
    ("configurationDone twice, then again after a new launch", lambda p: DEMO + [
        ("configurationDone", {}, started()),
        ("configurationDone", {}, [refused(
            "configurationDone", "the Brambleknot runtime has already been started for this DAP session")]),
        ("launch", {"runtimeBackend": "demo"}, [ok("launch", {}), event("initialized")]),
        ("configurationDone", {}, started())]),

    # -- setBreakpoints and setExceptionBreakpoints
    ("breakpoint elements that are not integer lines are skipped", lambda p: DEMO + [
        ("setBreakpoints", {"breakpoints": [{"line": 10}, {"column": 3}, {"line": 12.5}, {"line": "12"}, 7,
                                            {"line": 9223372036854775808}, {"line": -1}]},
         [ok("setBreakpoints", {"breakpoints": [breakpoint(1, 10, MAIN_MAPPED, True),
                                                breakpoint(2, -1, NO_PROBE, False)]})])]),
    ("request order decides ids and the stop", lambda p: DEMO + [
        ("setBreakpoints", {"source": {"path": "src/build.rs"}, "breakpoints": [{"line": 42}, {"line": 12}]},
         [ok("setBreakpoints", {"breakpoints": [breakpoint(1, 42, LINUX_MAPPED, True),
                                                breakpoint(2, 12, MAIN_MAPPED, True)]})]),
        ("configurationDone", {}, started() + [stopped("breakpoint", "Brambleknot explicit demo all-stop", 2)]),
        ("continue", {"threadId": 1}, [ok("continue", {"allThreadsContinued": True}), continued(1),
                                       stopped("breakpoint", "Brambleknot Debug Epoch all-stop", 2)]),
        ("continue", {}, [ok("continue", {"allThreadsContinued": True}), continued(2), event("terminated")])]),
    ("breakpoints of another file are not applied", lambda p: DEMO + [
        ("setBreakpoints", {"source": {"path": "src/other.rs"}, "breakpoints": [{"line": 12}]},
         [ok("setBreakpoints", {"breakpoints": [breakpoint(
             1, 12, "This debug session is configured for `src/build.rs`; breakpoints from another source file are "
                    "not applied", False)]})]),
        ("configurationDone", {}, started())]),
    ("a request without breakpoints clears the verified lines", lambda p: DEMO + [
        ("setBreakpoints", {"breakpoints": [{"line": 12}]},
         [ok("setBreakpoints", {"breakpoints": [breakpoint(1, 12, MAIN_MAPPED, True)]})]),
        ("setBreakpoints", {"source": {"path": 5}, "breakpoints": "all"}, [ok("setBreakpoints", {"breakpoints": []})]),
        ("configurationDone", {}, started())]),
    ("exception breakpoints are never set", lambda p: DEMO + [
        ("setExceptionBreakpoints", "x", [ok("setExceptionBreakpoints", {"breakpoints": []})]),
        ("setExceptionBreakpoints", {"filters": ["raised"]}, [ok("setExceptionBreakpoints", {"breakpoints": []})])]),

    # -- inspection
    ("stackTrace falls back to thread 1", lambda p: DEMO + [
        stack_trace(p, {"threadId": 99}, 1, 12, "build virtual process"),
        stack_trace(p, {"threadId": "2"}, 1, 12, "build virtual process"),
        stack_trace(p, None, 1, 12, "build virtual process"),
        stack_trace(p, {"threadId": 3}, 3, 52, "compile windows")]),
    ("scopes by frame id", lambda p: DEMO + [
        scopes({"frameId": 1003}, 3), scopes({"frameId": 1002.5}, 1), scopes({"frameId": 77}, 1), scopes(None, 1)]),
    ("variables of references nobody owns", lambda p: DEMO + [
        ("variables", None, [ok("variables", {"variables": []})]),
        ("variables", {"variablesReference": "5001"}, [ok("variables", {"variables": []})]),
        ("variables", {"variablesReference": 424242}, [ok("variables", {"variables": []})])]),
    ("source of a missing file fails without output", lambda p: DEMO + [
        ("source", {"source": {"path": "src/missing.rs"}}, [refused("source", "No such file or directory (os error 2)")]),
        ("source", None, [ok("source", {"content": p.read_source(), "mimeType": "text/x-rustsrc"})])]),
    ("evaluate knows three exact keywords", lambda p: DEMO + [
        evaluated("Debug_Epoch", "not available"), evaluated(" debug_epoch", "not available"),
        ("evaluate", {"expression": 5}, [ok("evaluate", {"result": "not available", "variablesReference": 0})]),
        ("evaluate", None, [ok("evaluate", {"result": "not available", "variablesReference": 0})]),
        evaluated("virtual_process_id", PROCESS), evaluated("debug_epoch", "0")]),

    # -- execution control
    ("continue without a thread continues thread 2", lambda p: DEMO + [
        ("continue", {}, [ok("continue", {"allThreadsContinued": True}), continued(2), event("terminated")])]),
    ("continue of an unknown thread ends the run", lambda p: DEMO + [
        ("continue", {"threadId": 99}, [ok("continue", {"allThreadsContinued": True}), continued(99),
                                        event("terminated")])]),
    ("steps report the requested thread and move thread 2 otherwise", lambda p: DEMO + [
        ("next", {}, [ok("next", {}), stopped("step", "Brambleknot Debug Epoch step over", 2)]),
        ("stepOut", {"threadId": 9}, [ok("stepOut", {}), stopped("step", "Brambleknot Debug Epoch step out", 9)]),
        ("stepIn", {"threadId": "1"}, [ok("stepIn", {}), stopped("step", "Brambleknot Debug Epoch step in", 2)]),
        stack_trace(p, {"threadId": 2}, 2, 45, "compile linux"), evaluated("debug_epoch", "3")]),
    ("pause with a participant that cannot freeze changes nothing", lambda p: DEMO + [
        refused_twice("pause", {"simulateFreezeFailure": True}, FREEZE_FAILURE), evaluated("debug_epoch", "0"),
        ("pause", {"simulateFreezeFailure": "yes"}, [ok("pause", {}), stopped("pause", "Brambleknot Debug Epoch pause", 2)]),
        # Nothing is running any more, so no participant is asked to freeze.
        ("pause", {"simulateFreezeFailure": True}, [ok("pause", {}), stopped("pause", "Brambleknot Debug Epoch pause", 2)]),
        evaluated("debug_epoch", "2")]),
    ("pause stops at thread 2's first verified line", lambda p: DEMO + [
        ("setBreakpoints", {"breakpoints": [{"line": 12}, {"line": 43}]},
         [ok("setBreakpoints", {"breakpoints": [breakpoint(1, 12, MAIN_MAPPED, True),
                                                breakpoint(2, 43, LINUX_MAPPED, True)]})]),
        ("pause", {}, [ok("pause", {}), stopped("pause", "Brambleknot Debug Epoch pause", 2)]),
        stack_trace(p, {"threadId": 2}, 2, 43, "compile linux")]),
    ("restart and restartFrame choose their thread", lambda p: DEMO + [
        restarted("restartFrame", {"frameId": 1003}, "selected", 3),
        restarted("restartFrame", {"frameId": 1009}, "selected", 2),
        restarted("restart", {"threadId": 77, "frameId": 1003}, "selected", 77),
        restarted("restart", {"taskCompatibility": "compatible"}, "selected", 2),
        evaluated("command_status", "selected task restarted from compatible VFS checkpoint")]),
    ("an incompatible edit refuses the restart", lambda p: DEMO + [
        refused_twice("restart", {"sourceEdit": {"compatibility": "Whole_Process"}}, WHOLE_PROCESS),
        refused_twice("restartFrame", {"compatibility": "INCOMPATIBLE", "frameId": 1003}, WHOLE_PROCESS),
        refused_twice("restart", {"sourceCompatibility": "whole-process"}, WHOLE_PROCESS),
        evaluated("command_status", WAITING)]),
]


class DemoRequests(unittest.TestCase):
    def test_every_case_of_the_table(self):
        for name, steps in CASES:
            with self.subTest(name), demo.ProjectCopy() as project, demo.start(project) as adapter:
                timeline = demo.Timeline(adapter, self)
                timeline.play(steps(project))
                timeline.finish()
                self.assertEqual(project.files(), ["src/build.rs"])


if __name__ == "__main__":
    unittest.main()
