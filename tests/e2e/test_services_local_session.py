"""One session on the local services backend, as an editor drives it: the adapter starts the
stand-in coordinator and node, builds the bundle with the stand-in tool and launches the entry;
a probe hit stops the process, the editor refreshes its views, continues, pauses and continues
again, restarts a failed task from a rebuilt bundle, and the main task finishes. No companion
outlives the session."""

import json
import os
import unittest

from services_support import LINUX_LINE, TASKS, Session, Workspace

SCENARIO = {
    "tasks": TASKS,
    "steps": [
        {"action": "hit", "task": "compile-linux-1", "probe": "compile_linux", "after": "launch", "after_ms": 50},
        {"action": "fail", "task": "package-1", "after": "resume", "stderr_tail": "disk full\n", "status_code": 3},
        # After the restart, the next resume (the continue after a pause) lets the main task end.
        {"action": "finish", "after": "resume", "status_code": 0, "stdout_tail": "done\n"},
    ],
}
ALL_STOP = "Brambleknot Debug Epoch all-stop confirmed by every active participant"


class LocalServicesSession(unittest.TestCase):
    def test_a_whole_local_session(self):
        with Workspace(SCENARIO) as workspace, workspace.adapter() as adapter:
            s = Session(self, adapter)
            s.ask("initialize", {"adapterID": "brambleknot"})
            # >> launch (local services by default) << response << initialized
            s.ask("launch", {"project": ".", "sourcePath": "src/build.rs"}, body={})
            s.event("initialized", {})
            process = s.ask("evaluate", {"expression": "virtual_process_id"})["result"]
            breakpoints = s.ask("setBreakpoints", {"source": {"path": "src/build.rs"},
                                                   "breakpoints": [{"line": LINUX_LINE}]})["breakpoints"]
            self.assertEqual([(b["line"], b["verified"]) for b in breakpoints], [(LINUX_LINE, True)])

            # >> configurationDone << response; the launch runs on its worker
            s.ask("configurationDone", {}, body={})
            s.output("console", "Brambleknot bundle refreshed for entry `build`; virtual process %s is running "
                                "with LocalServices runtime\n" % process)
            started = {entry["program"]: entry for entry in workspace.timeline(event="started")}
            self.assertEqual(sorted(started), ["cli", "coordinator", "node"])
            self.assertEqual(started["coordinator"]["args"], ["--listen", "127.0.0.1:0", "--allow-local-trusted-loopback"])
            self.assertEqual(started["cli"]["args"], ["build", "--project", ".", "--json"])
            self.assertEqual(len(workspace.timeline("coordinator", "launched")), 1)

            # << stopped: the probe hit, on compile-linux's thread (3; 1 is the coordinator main, 2 its snapshot)
            s.stopped("breakpoint", ALL_STOP, 3, True)

            # The editor's refresh after a stop.
            threads = s.ask("threads")["threads"]
            self.assertEqual([t["id"] for t in threads], [1, 2, 3, 4])
            frames = s.ask("stackTrace", {"threadId": 3})["stackFrames"]
            self.assertEqual((frames[0]["id"], frames[0]["line"], frames[0]["source"]["path"]),
                             (1003, LINUX_LINE, os.path.join(workspace.root, "src", "build.rs")))
            scopes = s.ask("scopes", {"frameId": 1003})["scopes"]
            listed = {}
            for scope in scopes:
                listed[scope["name"]] = s.ask("variables", {"variablesReference": scope["variablesReference"]})["variables"]
            self.assertEqual(list(listed), ["Source Locals", "Wasm Frame Locals", "Task Args and Handles",
                                            "Brambleknot Runtime", "Recent Output"])
            self.assertEqual(listed["Wasm Frame Locals"], [
                {"name": "target", "type": "wasm-frame-local", "value": "x86_64", "variablesReference": 0}])
            runtime = {row["name"]: row["value"] for row in listed["Brambleknot Runtime"]}
            self.assertEqual((runtime["virtual_process_id"], runtime["task_attempt_id"], runtime["node"],
                              runtime["debug_epoch"], runtime["state"], runtime["runtime_backend"]),
                             (process, "compile-linux-1@1", "dap-node", 1, "Frozen", "LocalServices"))
            self.assertEqual(runtime["command_status"], "fully frozen through local services at executing Wasm probe "
                                                        "brambleknot.probe.compile_linux with debug epoch 1")

            # views.json as the stop wrote it.
            views = json.loads(workspace.read(".brambleknot/views.json"))
            address = workspace.timeline("coordinator", "listening")[0]["listen"]
            self.assertEqual(views["inspector"][:2], [{"label": "Runtime backend", "value": "local services"},
                                                      {"label": "Coordinator", "value": address}])
            report = json.loads(views["inspector"][2]["value"])
            self.assertEqual((report["breakpoint"]["hit_task"], report["debug_epoch"]["fully_frozen"],
                              report["process_status"]["process"]), ("compile-linux-1", True, process))

            # >> continue << response << continued; the epoch is resumed by the worker
            s.ask("continue", {"threadId": 3}, body={"allThreadsContinued": True})
            s.event("continued", {"allThreadsContinued": True, "threadId": 3})
            # << the failed task, on its own thread (4)
            s.output("stderr", "failed through local services with status 3\n")
            s.stopped("exception", "Task failed and is awaiting operator action", 4, False)
            self.assertEqual(len(workspace.timeline("coordinator", "epoch_resumed")), 1)

            # >> restart of the failed task: rebuilt bundle, new attempt
            s.ask("restart", {"threadId": 4}, body={})
            s.output("console", "Coordinator restarted logical task `package-1` as attempt `package-1@2` from the "
                                "rebuilt bundle and a clean runtime checkpoint boundary\n")
            self.assertEqual(len(workspace.timeline("cli", "built")), 2)
            self.assertEqual(len(workspace.timeline("coordinator", "task_restarted")), 1)

            # >> pause << response << stopped (pause, thread 1)
            s.ask("pause", {}, body={})
            s.stopped("pause", "Brambleknot Debug Epoch pause", 1, True)
            # >> continue: the main task finishes << terminated
            s.ask("continue", {}, body={"allThreadsContinued": True})
            s.event("continued", {"allThreadsContinued": True, "threadId": 1})
            s.event("terminated", {})

            # >> disconnect << response << terminated; exit 0, nothing on standard error
            s.ask("disconnect", {}, body={})
            s.event("terminated", {})
            self.assertEqual(adapter.wait_exit(), 0)
            s.quiet()
            self.assertEqual(bytes(adapter.stderr), b"")
            # coordinator, node and the two builds
            self.assertEqual(len(workspace.wait_companions_gone(self)), 4)


if __name__ == "__main__":
    unittest.main()
