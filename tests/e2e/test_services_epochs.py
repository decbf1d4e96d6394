"""Debug epochs while the editor races the coordinator: every epoch the adapter opens (a pause) or
is told of (a probe hit) is either shown to the editor as a stop it can continue from, or
resumed; none is left frozen when the user continues or the session ends, and every failure of
work asked of the coordinator reaches the editor. Each test is the timeline of one session
against the stand-in coordinator, whose record of epochs (created, resume requested) is the
judge; where a run is meant to reach its end, the main task only finishes once the process is no
longer frozen."""

import signal
import time
import unittest

from services_support import (ALL_STOP, LINUX_LINE, PACKAGE_LINE, TASKS, Session, Workspace, poll,
                              standin_support, wrapped_request)

PAUSE = "Brambleknot Debug Epoch pause"
# The main task ends at the first resume after the step before it; a frozen main task waits.
FINISH = {"action": "finish", "after": "resume", "status_code": 0}
SLOW_PAUSE = [{"freeze_delay_ms": 1500}]


class EpochRaces(unittest.TestCase):
    def run_to_the_end(self, s, workspace):
        """<< terminated (the main task ended), then every epoch of the session is resumed."""
        s.event("terminated", {})
        workspace.wait_epochs_resumed(workspace.epochs())
        s.disconnect()
        workspace.wait_companions_gone(self)

    def test_a_pause_overtaken_by_continue_or_pause_is_resumed(self):
        for second in ("continue", "pause"):
            with self.subTest(second=second), \
                    Workspace({"tasks": TASKS, "pause": SLOW_PAUSE, "steps": [FINISH]}) as workspace, \
                    workspace.adapter() as adapter:
                s = Session(self, adapter)
                s.start_local()
                # >> pause: its epoch is open, the participants have not acknowledged yet
                s.ask("pause", {}, body={})
                poll(workspace.epochs, lambda epochs: len(epochs) == 1, "the pause's epoch")
                if second == "continue":
                    # >> continue: the late pause's epoch is resumed, so the run reaches its end
                    s.ask("continue", {}, body={"allThreadsContinued": True})
                    s.event("continued", {"allThreadsContinued": True, "threadId": 1})
                    self.run_to_the_end(s, workspace)
                    continue
                # >> pause again << the second pause's stop; the first pause's epoch is resumed
                s.ask("pause", {}, body={})
                s.stopped("pause", PAUSE, 1, True)
                epochs = workspace.epochs()
                self.assertEqual(sorted(epochs), [1, 2])
                workspace.wait_epochs_resumed([1])
                self.assertNotIn(2, workspace.resumed_epochs())
                s.ask("continue", {}, body={"allThreadsContinued": True})
                s.event("continued", {"allThreadsContinued": True, "threadId": 1})
                self.run_to_the_end(s, workspace)

    def test_a_pause_overtaken_by_the_restart_of_a_failed_task_is_resumed(self):
        # The pause's epoch freezes only once the restart has been answered.
        scenario = {"tasks": TASKS, "pause": [{"freeze_when_told": True}],
                    "steps": [{"action": "fail", "task": "package-1", "after": "launch", "after_ms": 50},
                              dict(FINISH, after="restart")]}
        with Workspace(scenario) as workspace, workspace.adapter() as adapter:
            s = Session(self, adapter)
            s.start_local()
            s.output("stderr", "failed through local services with status 1\n")
            s.stopped("exception", "Task failed and is awaiting operator action", 4, False)
            s.ask("pause", {}, body={})
            poll(workspace.epochs, lambda epochs: len(epochs) == 1, "the pause's epoch")
            # >> restart of the failed task << response << console; the pause's epoch is resumed
            s.ask("restart", {"threadId": 4}, body={})
            s.output("console", "Coordinator restarted logical task `package-1` as attempt `package-1@2` from the "
                                "rebuilt bundle and a clean runtime checkpoint boundary\n")
            standin_support.control_request(workspace.listen_address(), {"type": "standin_freeze"})
            self.run_to_the_end(s, workspace)

    def test_a_hit_that_races_a_pause_is_the_stop(self):
        # The hit's participants take their time to freeze, and the pause's take longer: the editor
        # pauses while the observer waits for the hit to freeze.
        scenario = {"tasks": TASKS, "pause": [{"freeze_delay_ms": 3000}],
                    "steps": [{"action": "hit", "task": "compile-linux-1", "probe": "compile_linux", "after": "launch",
                               "after_ms": 50, "freeze_delay_ms": 1500}, FINISH]}
        with Workspace(scenario) as workspace, workspace.adapter() as adapter:
            s = Session(self, adapter)
            s.start_local(breakpoints=[LINUX_LINE])
            workspace.wait_request("inspect_debug_epoch")
            # >> pause << response << the hit, which the pause was waiting for, is the stop
            s.ask("pause", {}, body={})
            s.stopped("breakpoint", ALL_STOP, 3, True)
            self.assertEqual(workspace.epochs(), {1: "breakpoint", 2: "pause"})
            # The pause's own epoch is resumed once its freeze is done; the hit's is held.
            workspace.wait_epochs_resumed([2])
            self.assertNotIn(1, workspace.resumed_epochs())
            s.ask("continue", {}, body={"allThreadsContinued": True})
            s.event("continued", {"allThreadsContinued": True, "threadId": 1})
            self.run_to_the_end(s, workspace)

    def test_a_pause_while_stopped_shows_the_stop_again(self):
        scenario = {"tasks": TASKS, "steps": [{"action": "hit", "task": "compile-linux-1", "probe": "compile_linux",
                                               "after": "launch", "after_ms": 50}, FINISH]}
        with Workspace(scenario) as workspace, workspace.adapter() as adapter:
            s = Session(self, adapter)
            s.start_local(breakpoints=[LINUX_LINE])
            s.stopped("breakpoint", ALL_STOP, 3, True)
            # >> pause << response << the same stop again, as it was shown; no second epoch
            s.ask("pause", {}, body={})
            s.stopped("breakpoint", ALL_STOP, 3, True)
            self.assertEqual(workspace.epochs(), {1: "breakpoint"})
            # >> continue: the breakpoint's epoch is resumed, and the run ends
            s.ask("continue", {}, body={"allThreadsContinued": True})
            s.event("continued", {"allThreadsContinued": True, "threadId": 1})
            self.run_to_the_end(s, workspace)

    def test_a_held_epoch_the_coordinator_forgot_counts_as_resumed(self):
        scenario = {"tasks": TASKS, "forget_resumed_epochs": True,
                    "steps": [{"action": "hit", "task": "compile-linux-1", "probe": "compile_linux",
                               "after": "launch", "after_ms": 50}, FINISH]}
        with Workspace(scenario) as workspace, workspace.adapter() as adapter:
            s = Session(self, adapter)
            process = s.start_local(breakpoints=[LINUX_LINE])
            s.stopped("breakpoint", ALL_STOP, 3, True)
            # Another client resumes the epoch; the coordinator forgets it.
            standin_support.control_request(workspace.listen_address(), {
                "type": "resume_debug_epoch", "tenant": "tenant", "project": "project", "actor_user": "dap",
                "process": process, "epoch": 1})
            # >> continue: no failure, the process runs on to its end
            s.ask("continue", {}, body={"allThreadsContinued": True})
            s.event("continued", {"allThreadsContinued": True, "threadId": 1})
            self.run_to_the_end(s, workspace)

    def test_an_earlier_hit_the_coordinator_no_longer_names_is_resumed(self):
        # Two probes are hit in one instant; the coordinator names only the second.
        scenario = {"tasks": TASKS,
                    "steps": [{"action": "hit", "task": "compile-linux-1", "probe": "compile_linux", "after": "launch",
                               "after_ms": 50, "freeze_delay_ms": 200,
                               "together": [{"task": "package-1", "probe": "package_release"}]}, FINISH]}
        with Workspace(scenario) as workspace, workspace.adapter() as adapter:
            s = Session(self, adapter)
            s.start_local(breakpoints=[LINUX_LINE, PACKAGE_LINE])
            s.stopped("breakpoint", ALL_STOP, 4, True)
            self.assertEqual(workspace.epochs(), {1: "breakpoint", 2: "breakpoint"})
            workspace.wait_epochs_resumed([1])
            self.assertNotIn(2, workspace.resumed_epochs())
            s.ask("continue", {}, body={"allThreadsContinued": True})
            s.event("continued", {"allThreadsContinued": True, "threadId": 1})
            self.run_to_the_end(s, workspace)

    def test_a_failed_pause_is_reported_before_its_epoch_is_resumed(self):
        # The coordinator opens the epoch, then accepts and never answers: the wait for the freeze
        # fails after the 30-second read bound, and the best-effort resume hangs as well.
        script = {"operations": {"inspect_debug_epoch": {"delay_ms": 600000},
                                 "resume_debug_epoch": {"delay_ms": 600000}}}
        with Workspace({"tasks": TASKS}, script) as workspace, workspace.adapter() as adapter:
            s = Session(self, adapter)
            s.start_local()
            s.ask("pause", {}, body={})
            asked = time.monotonic()
            failure = s.event("output")
            waited = time.monotonic() - asked
            self.assertEqual(failure["category"], "stderr")
            self.assertTrue(failure["output"].startswith("coordinator debug epoch failed: "), failure)
            # Reported at the read bound, not after a second one spent on the resume.
            self.assertLess(waited, 45.0)
            # Then the epoch is resumed, best effort.
            resumes = workspace.wait_request("resume_debug_epoch")
            self.assertEqual(resumes[0]["payload"]["epoch"], 1)
            s.disconnect()
            workspace.wait_companions_gone(self)

    def test_a_failed_breakpoint_update_overtaken_by_a_pause_is_reported(self):
        # The launch arms the probes; the next update fails, slowly.
        script = {"operations": {"set_debug_breakpoints": [
            {"builtin": True}, {"delay_ms": 800, "error": "breakpoint table is sealed"}]}}
        with Workspace({"tasks": TASKS}, script) as workspace, workspace.adapter() as adapter:
            s = Session(self, adapter)
            s.start_local()
            s.ask("setBreakpoints", {"breakpoints": [{"line": LINUX_LINE}]})
            # >> pause, while the update is under way << the pause's stop, then the update's failure
            s.ask("pause", {}, body={})
            s.stopped("pause", PAUSE, 1, True)
            s.output("stderr", "coordinator breakpoint update failed: breakpoint table is sealed\n")
            s.ask("continue", {}, body={"allThreadsContinued": True})
            s.event("continued", {"allThreadsContinued": True, "threadId": 1})
            workspace.wait_epochs_resumed(workspace.epochs())
            s.disconnect()
            workspace.wait_companions_gone(self)


SECRET = "cli-secret-4d2b8e"
PROCESS = "vp-live00000002"


class DetachingFromALiveProcess(unittest.TestCase):
    def test_every_way_out_lets_a_held_live_process_run_on(self):
        for way_out in ("disconnect", "end of input", signal.SIGTERM):
            scenario = {"session_secret": SECRET, "nodes": ["live-node"], "tasks": TASKS}
            with self.subTest(way_out=str(way_out)), Workspace(scenario) as workspace:
                workspace.start_live_process(SECRET, PROCESS)
                with workspace.adapter() as adapter:
                    s = Session(self, adapter)
                    s.ask("initialize", {"adapterID": "brambleknot"})
                    s.ask("attach", {"runtimeBackend": "live-services", "processId": PROCESS, "project": "."}, body={})
                    s.event("initialized", {})
                    s.ask("configurationDone", {}, body={})
                    s.output("console", "Attached to Brambleknot virtual process %s with LiveServices runtime\n"
                             % PROCESS)
                    s.ask("pause", {}, body={})
                    s.stopped("pause", PAUSE, 1, True)
                    [epoch] = workspace.epochs()
                    s.end(way_out)
                    # The process was resumed before the adapter was gone.
                    self.assertIn(epoch, workspace.resumed_epochs())
                    status = wrapped_request(workspace.listen_address(), "inspect_debug_epoch",
                                             {"process": PROCESS, "epoch": epoch}, SECRET)
                    self.assertTrue(status.get("fully_resumed") or "not active" in status.get("message", ""), status)


if __name__ == "__main__":
    unittest.main()
