"""Restarts that overlap other requests. A restart changes the session only once the coordinator
has accepted it; until it is answered, whatever observed the process goes on, the requests that
would change the runtime after it (another restart, continue, pause, setBreakpoints,
configurationDone) wait and are handled in the order they came, and the others are answered at
once. Each test is the timeline of one local session against the stand-ins: the check is that
the process is observed after every overlap (a later probe hit is shown as a stop, the run's end
is reported) and the order of what the editor is told."""

import os
import signal
import unittest

from services_support import ALL_STOP, LINUX_LINE, TASKS, Session, Workspace, alive, poll, standin_support

PAUSE = "Brambleknot Debug Epoch pause"
FINISH = {"action": "finish", "after": "resume", "status_code": 0}
TASK_FAILED = "Task failed and is awaiting operator action"
FAIL_PACKAGE = {"action": "fail", "task": "package-1", "after": "launch", "after_ms": 50}
SLOW_RESTART = {"operations": {"restart_task": {"delay_ms": 400, "builtin": True}}}
RESTART_FAILED = "coordinator task restart failed: "
STILL_ACTIVE = (RESTART_FAILED + "coordinator refused task restart for `%s`: task %s is still active; selected task "
                "is still active")
RESTARTED = ("Coordinator restarted logical task `package-1` as attempt `package-1@%d` from the rebuilt bundle and a "
             "clean runtime checkpoint boundary\n")
ENDED = "the debugging session ended before this request was done"
# A task fails; a probe is hit 300 ms after the restart the coordinator accepts.
FAILED_THEN_HIT = {"tasks": TASKS,
                   "steps": [FAIL_PACKAGE, {"action": "hit", "task": "compile-linux-1", "probe": "compile_linux",
                                            "after": "restart", "after_ms": 300}, FINISH]}


def messages_until(s, done):
    """Every message the adapter writes until done(messages) holds."""
    messages = []
    while not done(messages):
        messages.append(s.adapter.next_message())
    return messages


def response_to(messages, seq):
    [found] = [m for m in messages if m["type"] == "response" and m["request_seq"] == seq]
    return found


def index_of(messages, predicate):
    return next(i for i, message in enumerate(messages) if predicate(message))


def is_stop(reason):
    return lambda m: m["type"] == "event" and m["event"] == "stopped" and m["body"]["reason"] == reason


def answered(*seqs):
    return lambda messages: {m.get("request_seq") for m in messages if m["type"] == "response"} >= set(seqs)


def stopped_at_the_failure(test, adapter):
    """A local session with a breakpoint whose package task fails: << its stop."""
    s = Session(test, adapter)
    s.start_local(breakpoints=[LINUX_LINE])
    s.output("stderr", "failed through local services with status 1\n")
    s.stopped("exception", TASK_FAILED, 4, False)
    return s


def continue_to_the_end(test, s, workspace):
    """>> continue << response << continued << terminated; every epoch has been resumed."""
    s.ask("continue", {}, body={"allThreadsContinued": True})
    s.event("continued", {"allThreadsContinued": True, "threadId": 1})
    s.event("terminated", {})
    workspace.wait_epochs_resumed(workspace.epochs())
    s.disconnect()
    workspace.wait_companions_gone(test)


class OverlappingRestarts(unittest.TestCase):
    def test_two_refused_restarts_of_a_running_task_leave_the_process_observed(self):
        scenario = {"tasks": TASKS, "steps": [{"action": "hit", "task": "compile-linux-1", "probe": "compile_linux",
                                               "after": "launch", "after_ms": 1500}, FINISH]}
        with Workspace(scenario, SLOW_RESTART) as workspace, workspace.adapter() as adapter:
            s = Session(self, adapter)
            s.start_local(breakpoints=[LINUX_LINE])
            first = s.request("restart", {"threadId": 3})
            workspace.wait_request("restart_task")
            second = s.request("restart", {"threadId": 3})
            messages = messages_until(s, lambda got: answered(first, second)(got) and any(map(is_stop("breakpoint"),
                                                                                                got)))
            refusal = STILL_ACTIVE % ("compile-linux-1", "compile-linux-1")
            for seq in (first, second):
                self.assertEqual((response_to(messages, seq)["success"], response_to(messages, seq)["message"]),
                                 (False, refusal))
            # Answered in the order they came.
            self.assertLess(messages.index(response_to(messages, first)), messages.index(response_to(messages, second)))
            self.assertEqual(messages[index_of(messages, is_stop("breakpoint"))]["body"],
                             {"allThreadsStopped": True, "description": ALL_STOP, "reason": "breakpoint",
                              "threadId": 3})
            continue_to_the_end(self, s, workspace)

    def test_a_second_restart_of_a_failed_task_waits_for_the_first(self):
        with Workspace(FAILED_THEN_HIT, SLOW_RESTART) as workspace, workspace.adapter() as adapter:
            s = stopped_at_the_failure(self, adapter)
            first = s.request("restart", {"threadId": 4})
            workspace.wait_request("restart_task")
            second = s.request("restart", {"threadId": 4})
            # << the first restart's answer, then its console line; then the second's refusal (the
            # task runs again); the hit after the restart is shown
            messages = messages_until(s, lambda got: answered(first, second)(got) and any(map(is_stop("breakpoint"),
                                                                                                got)))
            accepted = messages.index(response_to(messages, first))
            self.assertTrue(messages[accepted]["success"])
            self.assertEqual(messages[accepted + 1]["body"], {"category": "console", "output": RESTARTED % 2})
            refused = response_to(messages, second)
            self.assertEqual((refused["success"], refused["message"]), (False, STILL_ACTIVE % ("package-1",
                                                                                              "package-1")))
            self.assertLess(accepted, messages.index(refused))
            continue_to_the_end(self, s, workspace)

    def test_a_continue_while_a_restart_runs_waits_for_it(self):
        with Workspace(FAILED_THEN_HIT, SLOW_RESTART) as workspace, workspace.adapter() as adapter:
            s = stopped_at_the_failure(self, adapter)
            restart = s.request("restart", {"threadId": 4})
            workspace.wait_request("restart_task")
            resume = s.request("continue", {})
            # << restart's answer << console << continue's answer << continued
            s.response(restart, body={})
            s.output("console", RESTARTED % 2)
            s.response(resume, body={"allThreadsContinued": True})
            s.event("continued", {"allThreadsContinued": True, "threadId": 1})
            s.stopped("breakpoint", ALL_STOP, 3, True)
            continue_to_the_end(self, s, workspace)

    def test_a_refused_restart_leaves_a_pause_in_flight_to_stop_the_process(self):
        # The pause's epoch freezes only once the restart has been answered.
        scenario = {"tasks": TASKS, "pause": [{"freeze_when_told": True}], "steps": [FINISH]}
        with Workspace(scenario, SLOW_RESTART) as workspace, workspace.adapter() as adapter:
            s = Session(self, adapter)
            s.start_local()
            s.ask("pause", {}, body={})
            poll(workspace.epochs, bool, "the pause's epoch")
            refusal = STILL_ACTIVE % ("compile-linux-1", "compile-linux-1")
            restart = s.request("restart", {"threadId": 3})
            s.output("stderr", refusal + "\n")
            s.response(restart, message=refusal)
            standin_support.control_request(workspace.listen_address(), {"type": "standin_freeze"})
            s.stopped("pause", PAUSE, 1, True)
            continue_to_the_end(self, s, workspace)

    def test_a_refused_restart_leaves_a_continue_in_flight_to_observe_the_process(self):
        # The hit's epoch resumes only once the restart has been answered.
        scenario = {"tasks": TASKS, "steps": [{"action": "hit", "task": "compile-linux-1", "probe": "compile_linux",
                                               "after": "launch", "after_ms": 50, "resume_when_told": True}, FINISH]}
        with Workspace(scenario, SLOW_RESTART) as workspace, workspace.adapter() as adapter:
            s = Session(self, adapter)
            s.start_local(breakpoints=[LINUX_LINE])
            s.stopped("breakpoint", ALL_STOP, 3, True)
            s.ask("continue", {}, body={"allThreadsContinued": True})
            s.event("continued", {"allThreadsContinued": True, "threadId": 1})
            refusal = STILL_ACTIVE % ("compile-linux-1", "compile-linux-1")
            restart = s.request("restart", {"threadId": 3})
            s.output("stderr", refusal + "\n")
            s.response(restart, message=refusal)
            standin_support.control_request(workspace.listen_address(), {"type": "standin_resume"})
            # The resume goes on, and the observer after it reports the run's end.
            s.event("terminated", {})
            s.disconnect()
            workspace.wait_companions_gone(self)


class RestartsAndTheEndOfTheRuntime(unittest.TestCase):
    def test_a_restart_while_the_runtime_starts_again_is_refused(self):
        with Workspace({"tasks": TASKS}) as workspace, workspace.adapter() as adapter:
            s = Session(self, adapter)
            process = s.start_local()
            os.kill(workspace.companion_pid("node"), signal.SIGKILL)
            s.event("output")
            s.event("terminated", {})
            # >> configurationDone starts the runtime again; a restart of a thread the old state
            # still shows is refused while it starts
            s.ask("configurationDone", {}, body={})
            no_task = RESTART_FAILED + "selected debug thread does not map to a virtual task"
            restart = s.request("restart", {"threadId": 3})
            s.output("stderr", no_task + "\n")
            s.response(restart, message=no_task)
            s.output("console", "Brambleknot bundle refreshed for entry `build`; virtual process %s is running with "
                                "LocalServices runtime\n" % process)
            s.disconnect()
            workspace.wait_companions_gone(self)

    def test_a_restart_under_way_when_the_node_dies_is_answered_as_ended(self):
        script = {"operations": {"restart_task": {"delay_ms": 3000, "builtin": True}}}
        with Workspace({"tasks": TASKS, "steps": [FAIL_PACKAGE]}, script) as workspace, \
                workspace.adapter() as adapter:
            s = Session(self, adapter)
            s.start_local()
            s.output("stderr", "failed through local services with status 1\n")
            s.stopped("exception", TASK_FAILED, 4, False)
            restart = s.request("restart", {"threadId": 4})
            workspace.wait_request("restart_task")
            coordinator = workspace.companion_pid("coordinator")
            os.kill(workspace.companion_pid("node"), signal.SIGKILL)
            # << the node's end << the restart, answered as ended << terminated
            self.assertTrue(s.event("output")["output"].startswith("local Brambleknot worker `dap-node` exited"))
            s.response(restart, message=ENDED)
            s.event("terminated", {})
            poll(lambda: alive(coordinator), lambda running: not running, "the end of the coordinator", timeout=3.0)
            s.disconnect()
            workspace.wait_companions_gone(self)


if __name__ == "__main__":
    unittest.main()
