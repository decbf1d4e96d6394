"""No companion outlives the adapter, whichever way it ends while runtime work is in flight: the
launch worker still starting the local runtime (the node never attaches), a second launch in
flight after the first one's result went stale, or a launch that failed. Each case is one short
session ended by the end of input, disconnect, SIGTERM or SIGKILL."""

import signal
import unittest

from services_support import Session, Workspace, alive, poll

ENDINGS = ["end of input", "disconnect", "SIGTERM", "SIGKILL"]
EXIT_STATUS = {"end of input": 0, "disconnect": 0, "SIGTERM": -signal.SIGTERM, "SIGKILL": -signal.SIGKILL}


def started(workspace, *programs):
    return [entry["pid"] for entry in workspace.timeline(event="started") if entry["program"] in programs]


def requested(workspace, operation):
    return [entry for entry in workspace.timeline("coordinator", "request") if entry["operation"] == operation]


def starting_children(test, workspace, s):
    """The launch worker waits for a node that never attaches."""
    s.ask("configurationDone", {}, body={})
    poll(lambda: workspace.timeline("node", "idle"), bool, "the node to idle")


def second_launch_after_a_stale_one(test, workspace, s):
    """The first launch's result goes stale and is dropped; the second launch is still in flight."""
    s.ask("configurationDone", {}, body={})
    poll(lambda: requested(workspace, "launch_task"), bool, "the first entry launch")
    first = started(workspace, "coordinator", "node")
    s.ask("launch", {}, body={})
    s.event("initialized", {})
    s.ask("configurationDone", {}, body={})
    poll(lambda: [pid for pid in first if alive(pid)], lambda left: not left, "the stale runtime's end")
    poll(lambda: requested(workspace, "launch_task"), lambda requests: len(requests) == 2, "the second entry launch")


def a_failed_launch(test, workspace, s):
    s.ask("configurationDone", {}, body={})
    text = "local services runtime launch failed: Brambleknot bundle build failed before debug launch: " \
           "error: the stand-in build failed"
    s.output("stderr", text + "\n")
    s.stopped("exception", text, 1, False)


SITUATIONS = [
    ("the launch worker is starting children", {"BRAMBLEKNOT_STANDIN_NODE_NEVER_REGISTER": "1"}, None,
     starting_children),
    ("a second launch is in flight after a stale result", {},
     {"operations": {"launch_task": {"delay_ms": 1500, "builtin": True}}}, second_launch_after_a_stale_one),
    ("a launch failed", {"BRAMBLEKNOT_STANDIN_CLI_EXIT": "2"}, None, a_failed_launch),
]


class Orphans(unittest.TestCase):
    def test_no_companion_outlives_the_adapter(self):
        for name, variables, script, situation in SITUATIONS:
            for ending in ENDINGS:
                with self.subTest(situation=name, ending=ending), \
                        Workspace(script=script, **variables) as workspace, workspace.adapter() as adapter:
                    s = Session(self, adapter)
                    s.ask("initialize")
                    s.ask("launch", {}, body={})
                    s.event("initialized", {})
                    situation(self, workspace, s)
                    self.assertTrue(workspace.companion_pids())

                    if ending == "end of input":
                        adapter.close_input()
                    elif ending == "disconnect":
                        s.ask("disconnect", {}, body={})
                        s.event("terminated", {})
                    else:
                        adapter.process.send_signal(getattr(signal, ending))
                    self.assertEqual(adapter.wait_exit(), EXIT_STATUS[ending])
                    workspace.wait_companions_gone(self)


if __name__ == "__main__":
    unittest.main()
