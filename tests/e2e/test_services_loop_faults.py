"""The loop is never deaf and no launch lingers: while a restart waits on a coordinator, a launch
is replaced, the local node dies, or the coordinator is killed, hung or confused at any moment of
a session, every request is answered, every way out ends the adapter promptly, and no companion
outlives the launch that started it. Each test is the timeline of sessions against the stand-ins
(coordinator, node, command-line tool) over loopback."""

import json
import os
import signal
import time
import unittest

from services_support import TASKS, Session, Workspace, alive, poll, standin_support

PAUSE = "Brambleknot Debug Epoch pause"
PROMPT = 5.0  # seconds a way out may take, however busy the runtime is


class ARestartThatWaits(unittest.TestCase):
    def test_the_loop_answers_and_ends_while_a_restart_waits(self):
        # What the restart waits on: the coordinator, which takes its time over restart_task far
        # longer than any test, or the bundle build, which hangs once armed (after the launch's).
        waits = {
            "coordinator": lambda root: ({"operations": {"restart_task": {"delay_ms": 600000, "builtin": True}}}, {}),
            "build": lambda root: (None, {"BRAMBLEKNOT_STANDIN_CLI_HANG": "1",
                                          "BRAMBLEKNOT_STANDIN_CLI_WHEN": os.path.join(root, "armed")}),
        }
        for waiting_on, setup in waits.items():
            for way_out in ("disconnect", "end of input", "malformed input", signal.SIGTERM, signal.SIGINT,
                            signal.SIGHUP):
                with self.subTest(waiting_on=waiting_on, way_out=str(way_out)), \
                        Workspace({"tasks": TASKS}) as workspace:
                    script, variables = setup(workspace.root)
                    if script is not None:
                        workspace.env["BRAMBLEKNOT_STANDIN_SCRIPT"] = workspace.write("script.json", json.dumps(script))
                    workspace.env.update(variables)
                    with workspace.adapter() as adapter:
                        s = Session(self, adapter)
                        s.start_local()
                        workspace.write("armed", "")
                        restart = s.request("restart", {"threadId": 3})
                        if waiting_on == "build":
                            poll(lambda: workspace.timeline("cli", "hanging"), bool, "the restart's build")
                        else:
                            workspace.wait_request("restart_task")
                        # The editor's refresh is answered while the restart waits.
                        for _ in range(3):
                            self.assertEqual([t["id"] for t in s.ask("threads")["threads"]], [1, 2, 3, 4])
                        ended_first = "the debugging session ended before this request was done"
                        started = time.monotonic()
                        if way_out == "disconnect":
                            # The restart still under way gets its one answer first.
                            disconnect = s.request("disconnect", {})
                            s.response(restart, message=ended_first)
                            s.response(disconnect, {})
                            s.event("terminated", {})
                            self.assertEqual(adapter.wait_exit(), 0)
                        elif way_out == "end of input":
                            # The client may still read: the restart is answered before the end.
                            adapter.close_input()
                            s.response(restart, message=ended_first)
                            self.assertEqual(adapter.wait_exit(), 0)
                        elif way_out == "malformed input":
                            # The restart was read whole before the malformed frame: it is answered.
                            adapter.send_raw(b"Content-Length: 5\r\n\r\n{oops")
                            s.response(restart, message=ended_first)
                            self.assertEqual(adapter.wait_exit(), 1)
                            self.assertTrue(bytes(adapter.stderr).startswith(b"Error: DAP input failed: "),
                                            adapter.stderr)
                        else:
                            s.end(way_out, PROMPT)
                        self.assertLess(time.monotonic() - started, PROMPT)
                    workspace.wait_companions_gone(self)

    def test_a_restart_whose_build_prints_too_much_fails_with_bounded_memory(self):
        with Workspace({"tasks": TASKS}) as workspace:
            workspace.env.update({"BRAMBLEKNOT_STANDIN_CLI_STDOUT_BYTES": str(300 << 20),
                                  "BRAMBLEKNOT_STANDIN_CLI_WHEN": os.path.join(workspace.root, "armed")})
            with workspace.adapter() as adapter:
                s = Session(self, adapter)
                s.start_local()
                workspace.write("armed", "")
                text = "coordinator task restart failed: Brambleknot bundle build output is longer than 16777216 bytes"
                seq = s.request("restart", {"threadId": 3})
                s.output("stderr", text + "\n")
                s.response(seq, message=text)
                with open("/proc/%d/status" % adapter.process.pid, encoding="utf-8") as status:
                    peak = [int(line.split()[1]) for line in status if line.startswith("VmHWM:")][0] * 1024
                # Far below the 300 MB printed (the sanitizer build's own baseline is near 70 MiB).
                self.assertLess(peak, 200 << 20)
                s.disconnect()
            workspace.wait_companions_gone(self)


class ASupersededLaunch(unittest.TestCase):
    def test_a_newer_launch_stops_a_launch_still_starting(self):
        # Every coordinator starts and never reports its address.
        with Workspace({"startup": {"hang": True}}) as workspace, workspace.adapter() as adapter:
            s = Session(self, adapter)
            s.ask("initialize", {"adapterID": "brambleknot"})
            s.ask("launch", {}, body={})
            s.event("initialized", {})
            s.ask("configurationDone", {}, body={})
            first = poll(lambda: workspace.timeline("coordinator", "started"), bool, "the first coordinator")[0]["pid"]
            # >> launch again: the first launch is given up, and its coordinator with it
            s.ask("launch", {}, body={})
            s.event("initialized", {})
            poll(lambda: alive(first), lambda running: not running, "the end of the first coordinator", timeout=3.0)
            s.ask("configurationDone", {}, body={})
            poll(lambda: workspace.timeline("coordinator", "started"), lambda started: len(started) == 2,
                 "the second coordinator")
            s.disconnect_amid()
            workspace.wait_companions_gone(self)


class ANodeThatDies(unittest.TestCase):
    def test_the_end_of_the_local_node_ends_the_session(self):
        with Workspace({"tasks": TASKS}, BRAMBLEKNOT_STANDIN_NODE_STDERR="node lost its scratch disk\n") as workspace, \
                workspace.adapter() as adapter:
            s = Session(self, adapter)
            s.start_local()
            coordinator = workspace.companion_pid("coordinator")
            os.kill(workspace.companion_pid("node"), signal.SIGKILL)
            # << the node's end, named with its signal and its last words << terminated
            s.output("stderr", "local Brambleknot worker `dap-node` exited while the virtual process ran "
                               "(signal: 9 (SIGKILL)); worker stderr: node lost its scratch disk\n")
            s.event("terminated", {})
            poll(lambda: alive(coordinator), lambda running: not running, "the end of the coordinator", timeout=3.0)
            self.assertEqual([t["id"] for t in s.ask("threads")["threads"]], [1, 2, 3, 4])
            ended = "the debugging session has ended; start a new one with a `launch` or `attach` request"
            s.ask("continue", {}, message=ended)
            s.ask("pause", {}, message=ended)
            s.disconnect()
            workspace.wait_companions_gone(self)

    def test_a_termination_signal_cuts_short_the_wait_for_the_nodes_last_words(self):
        # A grandchild of the node has left its process group and keeps its standard error
        # open: the adapter waits up to a second for the end of it, unless it is told to end.
        with Workspace({"tasks": TASKS}, BRAMBLEKNOT_STANDIN_NODE_GRANDCHILD_SECONDS="60",
                       BRAMBLEKNOT_STANDIN_NODE_GRANDCHILD_ESCAPES="1") as workspace, \
                workspace.adapter() as adapter:
            s = Session(self, adapter)
            s.start_local()
            grandchild = poll(lambda: workspace.timeline("node", "grandchild"), bool, "the grandchild")[0]
            try:
                os.kill(workspace.companion_pid("node"), signal.SIGKILL)
                died = time.monotonic()
                time.sleep(0.1)  # the loop is waiting for the end of the node's standard error
                adapter.process.send_signal(signal.SIGTERM)
                self.assertEqual(adapter.wait_exit(), -signal.SIGTERM)
                self.assertLess(time.monotonic() - died, 0.9)
            finally:
                os.kill(grandchild["grandchild_pid"], signal.SIGKILL)
            workspace.wait_companions_gone(self)

class ARefusedAttach(unittest.TestCase):
    def test_a_blank_process_id_leaves_nothing_started(self):
        with Workspace() as workspace, workspace.adapter() as adapter:
            s = Session(self, adapter)
            s.ask("initialize", {"adapterID": "brambleknot"})
            # A demo process runs...
            s.ask("launch", {"runtimeBackend": "demo"}, body={})
            s.event("initialized", {})
            process = s.ask("evaluate", {"expression": "virtual_process_id"})["result"]
            s.ask("configurationDone", {}, body={})
            s.output("console", "Brambleknot explicit demo backend started virtual process %s\n" % process)
            # ...when an attach to a local process is refused after the demo was let go.
            s.ask("attach", {"processId": "   "}, message="ProcessId cannot be empty")
            s.ask("configurationDone", {}, message="the Brambleknot runtime cannot start after the failed `attach` "
                                                   "request (ProcessId cannot be empty); send a `launch` or `attach` "
                                                   "request that succeeds first")
            s.ask("continue", {}, message="the Brambleknot runtime is still starting")
            s.ask("pause", {}, message="the Brambleknot runtime has not reported an active task to pause yet")
            s.disconnect()
            self.assertEqual(workspace.companion_pids(), [])


class ACoordinatorGoneWrong(unittest.TestCase):
    """The coordinator killed, hung or answering garbage while the process is observed, while it is
    paused and while a restart waits: the adapter keeps answering, the session ends cleanly and no
    companion is left."""

    def fault(self, workspace, kind):
        coordinator = workspace.companion_pid("coordinator")
        if kind == "killed":
            os.kill(coordinator, signal.SIGKILL)
        elif kind == "hung":
            os.kill(coordinator, signal.SIGSTOP)
        else:
            standin_support.control_request(workspace.listen_address(), {"type": "standin_garble"})

    def test_every_fault_at_every_moment(self):
        # restart_task takes a while, so a fault can strike while a restart waits.
        script = {"operations": {"restart_task": {"delay_ms": 1500, "builtin": True}}}
        for kind in ("killed", "hung", "garbage"):
            for moment in ("observing", "paused", "restarting"):
                with self.subTest(fault=kind, moment=moment), Workspace({"tasks": TASKS}, script) as workspace, \
                        workspace.adapter() as adapter:
                    s = Session(self, adapter)
                    s.start_local()
                    pending = None
                    if moment == "paused":
                        s.ask("pause", {}, body={})
                        s.stopped("pause", PAUSE, 1, True)
                    elif moment == "restarting":
                        pending = s.request("restart", {"threadId": 3})
                        workspace.wait_request("restart_task")
                    self.fault(workspace, kind)
                    seen = []
                    if moment == "paused":
                        # The editor continues: the resume meets the fault.
                        response, before = s.ask_amid("continue", {})
                        self.assertTrue(response["success"], response)
                        seen += before
                    for _ in range(3):
                        response, before = s.ask_amid("threads")
                        self.assertEqual([t["id"] for t in response["body"]["threads"]], [1, 2, 3, 4])
                        seen += before
                    if pending is not None and kind != "hung":
                        # The restart is answered: with the coordinator's fault, or done (garbage that
                        # began after the coordinator had taken the restart in hand).
                        while not any(m["type"] == "response" for m in seen):
                            seen.append(adapter.next_message())
                        [answer] = [m for m in seen if m["type"] == "response"]
                        self.assertEqual(answer["request_seq"], pending)
                        if not answer["success"]:
                            self.assertTrue(answer["message"].startswith("coordinator task restart failed: "), answer)
                        pending = None
                    self.assertEqual([m for m in seen if m["type"] == "response"] if pending is not None else [], [])
                    if pending is not None:
                        # A restart still waiting on the hung coordinator is answered at the disconnect.
                        disconnect = s.request("disconnect", {})
                        while True:
                            message = adapter.next_message()
                            if message["type"] == "response":
                                break
                        self.assertEqual((message["request_seq"], message["message"]),
                                         (pending, "the debugging session ended before this request was done"))
                        s.response(disconnect, {})
                        s.event("terminated", {})
                        self.assertEqual(adapter.wait_exit(), 0)
                    else:
                        s.disconnect_amid()
                    workspace.wait_companions_gone(self)


if __name__ == "__main__":
    unittest.main()
