"""One session that attaches to a virtual process already running in a live coordinator, with the
user's command-line login (.brambleknot/session.json): the adapter builds and starts nothing,
every request it sends travels in the authenticated wrapper with the session secret, and the
secret appears nowhere on its standard output, its standard error or in views.json."""

import unittest

from services_support import LINUX_LINE, TASKS, Session, Workspace, poll

SECRET = "cli-secret-7f3a9c1e5b"
PROCESS = "vp-live00000001"
SCENARIO = {
    "session_secret": SECRET,
    "nodes": ["live-node"],
    "tasks": TASKS,
    "steps": [
        # The first resume after the attach (a pause, then continue) lets the probe be hit...
        {"action": "hit", "task": "compile-linux-1", "probe": "compile_linux", "after": "resume"},
        # ...and the next one lets the main task end.
        {"action": "finish", "after": "resume", "status_code": 0},
    ],
}


class LiveServicesAttach(unittest.TestCase):
    def test_attach_with_a_session_secret(self):
        with Workspace(SCENARIO) as workspace:
            # The virtual process, started by someone else before the editor attaches.
            workspace.start_live_process(SECRET, PROCESS)
            ours = len(workspace.records())

            with workspace.adapter() as adapter:
                s = Session(self, adapter)
                s.ask("initialize", {"adapterID": "brambleknot"})
                # >> attach << response << initialized
                s.ask("attach", {"runtimeBackend": "live-services", "processId": PROCESS, "project": "."}, body={})
                s.event("initialized", {})
                s.ask("setBreakpoints", {"source": {"path": "src/build.rs"}, "breakpoints": [{"line": LINUX_LINE}]})
                # >> configurationDone << response << console: attached
                s.ask("configurationDone", {}, body={})
                s.output("console", "Attached to Brambleknot virtual process %s with LiveServices runtime\n" % PROCESS)
                # The breakpoint update arms the probe.
                poll(lambda: [r for r in workspace.records()[ours:] if r["operation"] == "set_debug_breakpoints"],
                     bool, "the breakpoint update")

                # >> pause << stopped (pause); >> continue: the probe is hit << stopped (breakpoint)
                s.ask("pause", {}, body={})
                s.stopped("pause", "Brambleknot Debug Epoch pause", 1, True)
                s.ask("continue", {}, body={"allThreadsContinued": True})
                s.event("continued", {"allThreadsContinued": True, "threadId": 1})
                s.stopped("breakpoint", "Brambleknot Debug Epoch all-stop confirmed by every active participant", 3,
                          True)
                self.assertEqual([t["id"] for t in s.ask("threads")["threads"]], [1, 2, 3, 4])
                # >> continue: the main task ends << terminated
                s.ask("continue", {"threadId": 3}, body={"allThreadsContinued": True})
                s.event("continued", {"allThreadsContinued": True, "threadId": 3})
                s.event("terminated", {})
                s.ask("disconnect", {}, body={})
                s.event("terminated", {})
                self.assertEqual(adapter.wait_exit(), 0)
                s.quiet()

                # Nothing built or started by the adapter: the one build is the test's own.
                self.assertEqual(len(workspace.timeline("cli", "started")), 1)
                self.assertEqual(len(workspace.timeline("coordinator", "started")), 1)
                # Every request of the adapter carried the secret in the wrapper.
                sent = workspace.records()[ours:]
                self.assertEqual({r["operation"] for r in sent} >= {"debug_attach", "list_task_events",
                                                                    "list_task_snapshots", "list_processes",
                                                                    "set_debug_breakpoints", "create_debug_epoch",
                                                                    "inspect_debug_epoch", "resume_debug_epoch",
                                                                    "inspect_debug_breakpoints"}, True, sent)
                for record in sent:
                    self.assertEqual((record["wrapper"] or {}).get("session_secret"), SECRET, record)
                    self.assertIsNone(record["problem"], record)
                # ...and nowhere else.
                self.assertNotIn(SECRET.encode(), bytes(adapter.raw))
                self.assertNotIn(SECRET.encode(), bytes(adapter.stderr))
                self.assertNotIn(SECRET, workspace.read(".brambleknot/views.json"))


if __name__ == "__main__":
    unittest.main()
