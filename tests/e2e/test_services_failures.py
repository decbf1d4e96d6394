"""Sessions on a services backend where work goes stale or fails: a new launch while the launch
worker or the runtime observer is still at work (their results are dropped without a trace, and a
late local runtime is stopped), a bundle build that fails, a companion that cannot start, and a
coordinator that errs mid-session. Each test is the timeline of one session."""

import unittest

from services_support import LINUX_LINE, TASKS, Session, Workspace, alive, poll

ALL_STOP = "Brambleknot Debug Epoch all-stop confirmed by every active participant"
HIT_SCENARIO = {"tasks": TASKS,
                "steps": [{"action": "hit", "task": "compile-linux-1", "probe": "compile_linux", "after": "launch"}]}


def launched(process):
    return "Brambleknot bundle refreshed for entry `build`; virtual process %s is running with LocalServices " \
           "runtime\n" % process


class StaleResults(unittest.TestCase):
    def test_a_new_launch_while_the_launch_worker_runs(self):
        # Every launch_task takes a while to be answered, long enough to launch again meanwhile.
        script = {"operations": {"launch_task": {"delay_ms": 1500, "builtin": True}}}
        with Workspace(script=script) as workspace, workspace.adapter() as adapter:
            s = Session(self, adapter)
            s.ask("initialize")
            s.ask("launch", {}, body={})
            s.event("initialized", {})
            process = s.ask("evaluate", {"expression": "virtual_process_id"})["result"]
            s.ask("configurationDone", {}, body={})
            poll(lambda: workspace.timeline("coordinator", "request"),
                 lambda requests: any(r["operation"] == "launch_task" for r in requests), "the entry launch")
            first_runtime = [e["pid"] for e in workspace.timeline(event="started") if e["program"] in ("coordinator", "node")]
            self.assertEqual(len(first_runtime), 2)

            # >> launch again << response << initialized: the first launch's result is now stale
            s.ask("launch", {}, body={})
            s.event("initialized", {})
            # The stale result brings the first coordinator and node; both are stopped, nothing is said.
            poll(lambda: [pid for pid in first_runtime if alive(pid)], lambda left: not left, "the stale runtime's end")
            s.ask("evaluate", {"expression": "command_status"}, body={"result": "waiting for configurationDone",
                                                                       "variablesReference": 0})
            s.quiet()

            # >> configurationDone: the second launch is adopted
            s.ask("configurationDone", {}, body={})
            s.output("console", launched(process))
            s.ask("disconnect", {}, body={})
            s.event("terminated", {})
            self.assertEqual(adapter.wait_exit(), 0)
            s.quiet()
            self.assertEqual(len(workspace.wait_companions_gone(self)), 6)

    def test_a_new_launch_while_the_observer_waits_on_a_hit(self):
        # The observer's look at the breakpoints is slow: a new launch arrives while it waits.
        script = {"operations": {"inspect_debug_breakpoints": {"delay_ms": 1000, "builtin": True}}}
        with Workspace(HIT_SCENARIO, script) as workspace, workspace.adapter() as adapter:
            s = Session(self, adapter)
            s.ask("initialize")
            s.ask("launch", {}, body={})
            s.event("initialized", {})
            process = s.ask("evaluate", {"expression": "virtual_process_id"})["result"]
            s.ask("setBreakpoints", {"breakpoints": [{"line": LINUX_LINE}]})
            s.ask("configurationDone", {}, body={})
            s.output("console", launched(process))
            poll(workspace.records, lambda records: any(r["operation"] == "inspect_debug_breakpoints" for r in records),
                 "the observer's first look")
            runtime = workspace.companion_pids()

            # >> launch (demo): observation cancelled, the local runtime stopped
            s.ask("launch", {"runtimeBackend": "demo"}, body={})
            s.event("initialized", {})
            poll(lambda: [pid for pid in runtime if alive(pid)], lambda left: not left, "the runtime's end")
            # The observer's cycle ends in an error about the stopped coordinator: stale, so silent.
            s.ask("threads")
            s.ask("disconnect", {}, body={})
            s.event("terminated", {})
            self.assertEqual(adapter.wait_exit(), 0)
            s.quiet()
            self.assertEqual(bytes(adapter.stderr), b"")


class FailurePaths(unittest.TestCase):
    def failing_launch(self, workspace, text):
        """>> launch, configurationDone << the failure as output and as a stop on thread 1."""
        with workspace.adapter() as adapter:
            s = Session(self, adapter)
            s.ask("initialize")
            s.ask("launch", {}, body={})
            s.event("initialized", {})
            for _ in range(2):  # the failure leaves configurationDone free to try again
                s.ask("configurationDone", {}, body={})
                s.output("stderr", text + "\n")
                s.stopped("exception", text, 1, False)
            # Nothing of the failed launches is left running, while the adapter still runs.
            workspace.wait_companions_gone(self)
            s.ask("disconnect", {}, body={})
            s.event("terminated", {})
            self.assertEqual(adapter.wait_exit(), 0)
            s.quiet()

    def test_a_bundle_build_that_fails(self):
        with Workspace(BRAMBLEKNOT_STANDIN_CLI_EXIT="2", BRAMBLEKNOT_STANDIN_CLI_STDERR="error: no such crate") as workspace:
            self.failing_launch(workspace, "local services runtime launch failed: Brambleknot bundle build failed before "
                                           "debug launch: error: no such crate")
            self.assertEqual([e["program"] for e in workspace.timeline(event="started")],
                             ["coordinator", "node", "cli", "coordinator", "node", "cli"])

    def test_a_node_that_cannot_start(self):
        with Workspace(BRAMBLEKNOT_NODE_BIN="/nonexistent/brambleknot-node") as workspace:
            self.failing_launch(workspace, "local services runtime launch failed: No such file or directory (os error 2)")
            self.assertEqual([e["program"] for e in workspace.timeline(event="started")], ["coordinator", "coordinator"])

    def test_coordinator_errors_mid_session(self):
        # Each failure is injected once, at launch, for the next request of its kind.
        scenario = {"tasks": TASKS, "steps": [
            {"action": "fail_next", "operation": "inspect_debug_breakpoints", "message": "coordinator overloaded",
             "after": "launch"},
            {"action": "fail_next", "operation": "create_debug_epoch", "message": "epoch table full"},
            {"action": "fail_next", "operation": "resume_debug_epoch", "message": "node unreachable"},
            {"action": "hit", "task": "compile-linux-1", "probe": "compile_linux", "after": "resume"},
        ]}
        with Workspace(scenario) as workspace, workspace.adapter() as adapter:
            s = Session(self, adapter)
            s.ask("initialize")
            s.ask("launch", {}, body={})
            s.event("initialized", {})
            process = s.ask("evaluate", {"expression": "virtual_process_id"})["result"]
            s.ask("setBreakpoints", {"breakpoints": [{"line": LINUX_LINE}]})
            s.ask("configurationDone", {}, body={})
            s.output("console", launched(process))
            # << the observer's failure, on thread 1
            text = "runtime observation failed: coordinator overloaded"
            s.output("stderr", text + "\n")
            s.stopped("exception", text, 1, False)

            # >> pause: the coordinator refuses the epoch << the failure as output only; observation goes on
            s.ask("pause", {}, body={})
            s.output("stderr", "coordinator debug epoch failed: epoch table full\n")
            # >> pause << stopped (pause)
            s.ask("pause", {}, body={})
            s.stopped("pause", "Brambleknot Debug Epoch pause", 1, True)
            # >> continue: the coordinator refuses the resume << the failure, on thread 1
            s.ask("continue", {}, body={"allThreadsContinued": True})
            s.event("continued", {"allThreadsContinued": True, "threadId": 1})
            text = "coordinator debug epoch resume failed: node unreachable"
            s.output("stderr", text + "\n")
            s.stopped("exception", text, 1, False)
            # >> continue: the held epoch resumes now, and the probe is hit << stopped (breakpoint)
            s.ask("continue", {}, body={"allThreadsContinued": True})
            s.event("continued", {"allThreadsContinued": True, "threadId": 1})
            s.stopped("breakpoint", ALL_STOP, 3, True)

            s.ask("disconnect", {}, body={})
            s.event("terminated", {})
            self.assertEqual(adapter.wait_exit(), 0)
            s.quiet()
            self.assertEqual(len(workspace.wait_companions_gone(self)), 3)


if __name__ == "__main__":
    unittest.main()
