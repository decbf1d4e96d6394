"""What a debugging session holds on its coordinator (debug epochs, armed probes) is let go on
every path: a worker still freezing or reading an epoch when the session ends, a resume that
fails once, hits that a pause or a failed task kept from being shown, and the probes of a live
process the editor detaches from. Each test is the timeline of one session against the stand-in
coordinator, whose record of epochs (created, resume requested) and of armed probes is the
judge; where a run is meant to reach its end, the main task only finishes once no epoch holds it
frozen."""

import signal
import time
import unittest

from services_support import (ALL_STOP, LINUX_LINE, PACKAGE_LINE, TASKS, Session, Workspace, poll,
                              standin_support, wrapped_request)

PAUSE = "Brambleknot Debug Epoch pause"
# The main task ends at the first resume after the step before it; a frozen main task waits.
FINISH = {"action": "finish", "after": "resume", "status_code": 0}
SECRET = "cli-secret-9c41f0"
PROCESS = "vp-live00000003"
TASK_FAILED = "Task failed and is awaiting operator action"


def live_scenario(**members):
    return dict({"session_secret": SECRET, "nodes": ["live-node"], "tasks": TASKS}, **members)


def attach_live(test, workspace, adapter, breakpoints=()):
    """>> initialize, attach (live services), setBreakpoints, configurationDone << the console line."""
    s = Session(test, adapter)
    s.ask("initialize", {"adapterID": "brambleknot"})
    s.ask("attach", {"runtimeBackend": "live-services", "processId": PROCESS, "project": "."}, body={})
    s.event("initialized", {})
    if breakpoints:
        s.ask("setBreakpoints", {"breakpoints": [{"line": line} for line in breakpoints]})
    s.ask("configurationDone", {}, body={})
    s.output("console", "Attached to Brambleknot virtual process %s with LiveServices runtime\n" % PROCESS)
    return s


def end_session(test, s, way_out):
    """Ends the session one way, `terminate` among them, within the short bound of a detach."""
    if way_out == "terminate":
        response, _ = s.ask_amid("terminate", {})
        test.assertTrue(response["success"], response)
        s.event("terminated", {})
        test.assertEqual(s.adapter.wait_exit(), 0)
    else:
        s.end(way_out)


def run_to_the_end(s, workspace):
    """<< terminated (the main task ended), then every epoch of the session is resumed."""
    s.event("terminated", {})
    workspace.wait_epochs_resumed(workspace.epochs())
    s.disconnect()
    workspace.wait_companions_gone(s.test)


def continue_(s):
    s.ask("continue", {}, body={"allThreadsContinued": True})
    s.event("continued", {"allThreadsContinued": True, "threadId": 1})


class DetachingWhileWorkIsUnderWay(unittest.TestCase):
    """The session ends while a worker still freezes, reads or resumes an epoch: the epoch is
    resumed before the adapter is gone, and the probes the session armed are cleared."""

    def check_let_go(self, workspace):
        epochs = workspace.epochs()
        self.assertTrue(epochs)
        self.assertEqual(set(epochs) - workspace.resumed_epochs(), set())
        armed = workspace.timeline("coordinator", "breakpoints_armed")
        if armed:
            self.assertEqual(armed[-1]["probe_symbols"], [])
        for epoch in epochs:
            status = wrapped_request(workspace.listen_address(), "inspect_debug_epoch",
                                     {"process": PROCESS, "epoch": epoch}, SECRET)
            self.assertTrue(status.get("fully_resumed") or "not active" in status.get("message", ""), status)

    def test_a_pause_still_freezing(self):
        for way_out in ("disconnect", "terminate", "end of input", signal.SIGTERM):
            with self.subTest(way_out=str(way_out)), \
                    Workspace(live_scenario(pause=[{"freeze_delay_ms": 500}])) as workspace:
                workspace.start_live_process(SECRET, PROCESS)
                with workspace.adapter() as adapter:
                    s = attach_live(self, workspace, adapter)
                    s.ask("pause", {}, body={})
                    poll(workspace.epochs, bool, "the pause's epoch")
                    end_session(self, s, way_out)
                    self.check_let_go(workspace)

    def test_a_hit_still_freezing(self):
        hit = {"action": "hit", "task": "compile-linux-1", "probe": "compile_linux", "after": "armed",
               "freeze_delay_ms": 500}
        for way_out in ("disconnect", signal.SIGTERM):
            with self.subTest(way_out=str(way_out)), Workspace(live_scenario(steps=[hit])) as workspace:
                workspace.start_live_process(SECRET, PROCESS)
                with workspace.adapter() as adapter:
                    s = attach_live(self, workspace, adapter, breakpoints=[LINUX_LINE])
                    # The observer has read the hit and waits for its freeze.
                    workspace.wait_request("inspect_debug_epoch")
                    end_session(self, s, way_out)
                    self.check_let_go(workspace)

    def test_a_continue_just_sent(self):
        hit = {"action": "hit", "task": "compile-linux-1", "probe": "compile_linux", "after": "armed"}
        for way_out in ("end of input", "terminate"):
            with self.subTest(way_out=str(way_out)), Workspace(live_scenario(steps=[hit])) as workspace:
                workspace.start_live_process(SECRET, PROCESS)
                with workspace.adapter() as adapter:
                    s = attach_live(self, workspace, adapter, breakpoints=[LINUX_LINE])
                    s.stopped("breakpoint", ALL_STOP, 3, True)
                    s.request("continue", {})
                    end_session(self, s, way_out)
                    self.check_let_go(workspace)


    def test_the_probes_of_a_live_process_are_cleared(self):
        with Workspace(live_scenario()) as workspace:
            workspace.start_live_process(SECRET, PROCESS)
            with workspace.adapter() as adapter:
                s = attach_live(self, workspace, adapter, breakpoints=[LINUX_LINE])
                poll(lambda: workspace.timeline("coordinator", "breakpoints_armed"), bool, "the armed probe")
                s.disconnect()
                armed = workspace.timeline("coordinator", "breakpoints_armed")
                self.assertEqual([entry["probe_symbols"] for entry in armed],
                                 [["brambleknot.probe.compile_linux"], []])


class AResumeThatFailsOnce(unittest.TestCase):
    """A resume the coordinator refuses leaves its epoch held: the editor is told, and the next
    continue resumes it (a pause first shows it, when the coordinator refuses to pause a held
    process)."""

    def test_the_release_of_a_late_pause(self):
        script = {"operations": {"resume_debug_epoch": [{"close": True}, {"builtin": True}]}}
        for refuse in (False, True):
            # The first pause's epoch freezes only once the continue has been answered.
            scenario = {"tasks": TASKS, "pause": [{"freeze_when_told": True}, {}], "steps": [FINISH],
                        "refuse_pause_while_held": refuse}
            with self.subTest(refuse_pause_while_held=refuse), Workspace(scenario, script) as workspace, \
                    workspace.adapter() as adapter:
                s = Session(self, adapter)
                s.start_local()
                s.ask("pause", {}, body={})
                poll(workspace.epochs, bool, "the pause's epoch")
                # >> continue: the late pause's epoch is released, and the coordinator hangs up
                continue_(s)
                standin_support.control_request(workspace.listen_address(), {"type": "standin_freeze"})
                failure = s.event("output")
                self.assertEqual(failure["category"], "stderr")
                self.assertTrue(failure["output"].startswith("coordinator debug epoch resume failed: "), failure)
                # >> pause << the held epoch is the stop (a permissive coordinator opens another)
                s.ask("pause", {}, body={})
                s.stopped("pause", PAUSE, 1, True)
                self.assertEqual(sorted(workspace.epochs()), [1] if refuse else [1, 2])
                # >> continue: every epoch is resumed, and the run reaches its end
                continue_(s)
                run_to_the_end(s, workspace)

    def test_a_resume_overtaken_by_another_continue(self):
        script = {"operations": {"resume_debug_epoch": [{"delay_ms": 300, "error": "resume queue is full"},
                                                        {"builtin": True}]}}
        scenario = {"tasks": TASKS, "refuse_pause_while_held": True,
                    "steps": [{"action": "hit", "task": "compile-linux-1", "probe": "compile_linux",
                               "after": "launch", "after_ms": 50}, FINISH]}
        with Workspace(scenario, script) as workspace, workspace.adapter() as adapter:
            s = Session(self, adapter)
            s.start_local(breakpoints=[LINUX_LINE])
            s.stopped("breakpoint", ALL_STOP, 3, True)
            continue_(s)
            continue_(s)
            s.output("stderr", "coordinator debug epoch resume failed: resume queue is full\n")
            # The epoch is still held: a pause shows it, a continue resumes it.
            s.ask("pause", {}, body={})
            s.stopped("pause", PAUSE, 1, True)
            self.assertEqual(workspace.epochs(), {1: "breakpoint"})
            continue_(s)
            run_to_the_end(s, workspace)


class HitsKeptFromTheEditor(unittest.TestCase):
    def test_hits_read_by_an_observer_a_pause_cancelled(self):
        # Two probes are hit in one instant while the observer waits for the freeze; the editor
        # pauses meanwhile. The hits freeze once the pause has been answered, the pause a second
        # later. The coordinator names only the second hit.
        scenario = {"tasks": TASKS, "pause": [{"freeze_when_told": True, "freeze_delay_ms": 1000}],
                    "steps": [{"action": "hit", "task": "compile-linux-1", "probe": "compile_linux", "after": "launch",
                               "after_ms": 50, "freeze_when_told": True,
                               "together": [{"task": "package-1", "probe": "package_release"}]}, FINISH]}
        with Workspace(scenario) as workspace, workspace.adapter() as adapter:
            s = Session(self, adapter)
            s.start_local(breakpoints=[LINUX_LINE, PACKAGE_LINE])
            workspace.wait_request("inspect_debug_epoch")
            # >> pause << the hit the pause waited for is the stop
            s.ask("pause", {}, body={})
            poll(workspace.epochs, lambda epochs: len(epochs) == 3, "the pause's epoch")
            standin_support.control_request(workspace.listen_address(), {"type": "standin_freeze"})
            s.stopped("breakpoint", ALL_STOP, 4, True)
            # >> continue: both hits and the pause's own epoch are resumed; the run ends
            continue_(s)
            run_to_the_end(s, workspace)
            self.assertEqual(sorted(workspace.epochs()), [1, 2, 3])

    def test_a_hit_while_a_failed_task_waits_is_shown_after_its_restart(self):
        scenario = {"tasks": TASKS,
                    "steps": [{"action": "fail", "task": "package-1", "after": "launch", "after_ms": 50},
                              {"action": "hit", "task": "compile-linux-1", "probe": "compile_linux", "after_ms": 300},
                              FINISH]}
        with Workspace(scenario) as workspace, workspace.adapter() as adapter:
            s = Session(self, adapter)
            s.start_local(breakpoints=[LINUX_LINE])
            s.output("stderr", "failed through local services with status 1\n")
            s.stopped("exception", TASK_FAILED, 4, False)
            poll(lambda: workspace.timeline("coordinator", "probe_hit"), bool, "the hit")
            # >> restart of the failed task << response << console << the hit, now shown
            s.ask("restart", {"threadId": 4}, body={})
            s.output("console", "Coordinator restarted logical task `package-1` as attempt `package-1@2` from the "
                                "rebuilt bundle and a clean runtime checkpoint boundary\n")
            s.stopped("breakpoint", ALL_STOP, 3, True)
            continue_(s)
            run_to_the_end(s, workspace)

    def test_a_hit_while_a_failed_task_waits_is_resumed_at_a_detach(self):
        scenario = live_scenario(steps=[{"action": "fail", "task": "package-1", "after": "armed", "after_ms": 50},
                                        {"action": "hit", "task": "compile-linux-1", "probe": "compile_linux",
                                         "after_ms": 300}])
        with Workspace(scenario) as workspace:
            workspace.start_live_process(SECRET, PROCESS)
            with workspace.adapter() as adapter:
                s = attach_live(self, workspace, adapter, breakpoints=[LINUX_LINE])
                s.event("output")
                s.stopped("exception", TASK_FAILED, 4, False)
                poll(workspace.epochs, bool, "the hit's epoch")
                s.disconnect()
                self.assertEqual(set(workspace.epochs()) - workspace.resumed_epochs(), set())
                self.assertEqual(workspace.timeline("coordinator", "breakpoints_armed")[-1]["probe_symbols"], [])



class AnAttachToAProcessWithAHistory(unittest.TestCase):
    """A process attached to may have been debugged before: its hits from before the session are
    no hits of the session, and the look for hits between the session's last and its newest,
    which the epochs of others may make long, does not delay the stop."""

    def test_the_first_hit_is_shown_before_earlier_epochs_are_looked_at(self):
        old = {"action": "hit", "task": "compile-linux-1", "probe": "compile_linux", "after": "armed"}
        new = {"action": "hit", "task": "compile-linux-1", "probe": "compile_linux", "after": "armed"}
        # The first look below the new hit is answered after 3 s.
        script = {"operations": {"inspect_debug_epoch": [{"builtin": True}, {"delay_ms": 3000, "builtin": True},
                                                         {"builtin": True}]}}
        with Workspace(live_scenario(steps=[old, new]), script) as workspace:
            address = workspace.start_live_process(SECRET, PROCESS)
            # Someone debugged the process before: a hit (epoch 1), then nine pauses.
            probe = {"process": PROCESS, "probe_symbols": ["brambleknot.probe.compile_linux"]}
            wrapped_request(address, "set_debug_breakpoints", probe, SECRET)
            poll(workspace.epochs, bool, "the earlier session's hit")
            wrapped_request(address, "resume_debug_epoch", {"process": PROCESS, "epoch": 1}, SECRET)
            wrapped_request(address, "set_debug_breakpoints", dict(probe, probe_symbols=[]), SECRET)
            for _ in range(9):
                epoch = wrapped_request(address, "create_debug_epoch", {"process": PROCESS, "reason": "pause",
                                                                        "stopped_task": "compile-linux-1"}, SECRET)
                wrapped_request(address, "resume_debug_epoch", {"process": PROCESS, "epoch": epoch["epoch"]}, SECRET)
            ours = len(workspace.records())
            with workspace.adapter() as adapter:
                s = attach_live(self, workspace, adapter, breakpoints=[LINUX_LINE])
                s.stopped("breakpoint", ALL_STOP, 3, True)
                shown = time.monotonic()
                self.assertEqual(max(workspace.epochs()), 11)
                # The epochs between the earlier session's hit and the new one are looked at once
                # the stop is out; the earlier hit itself never is.
                looks = poll(lambda: [record for record in workspace.records()[ours:]
                                      if record["operation"] == "inspect_debug_epoch"],
                             lambda found: len(found) == 10, "the look at epochs 2 to 10")
                self.assertEqual([record["payload"]["epoch"] for record in looks], [11] + list(range(2, 11)))
                self.assertLess(shown, looks[1]["monotonic"] + 3.0)
                s.disconnect()
                self.assertEqual(set(workspace.epochs()) - workspace.resumed_epochs(), set())

if __name__ == "__main__":
    unittest.main()
