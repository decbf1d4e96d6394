"""Seeded random schedules of the requests that move a live virtual process, judged by what the
stand-in coordinator records.

Every session takes one of four ways in: the adapter attaches to a live process of the test's
own stand-in coordinator over the line-framed TCP transport or over HTTP, launches the process
in that coordinator itself, or launches it in a local runtime whose coordinator and node it
starts as children. The live coordinator takes a session secret. The process hits probes (one at a time or several in one
instant, freezing at once or slowly, resuming slowly), fails a task now and then, and ends its
main task; the coordinator opens a second epoch for a pause of a held process or refuses it,
forgets resumed epochs or not, and now and then answers one request of the session badly (a
closed connection or an error on a resume, a pause's epoch or a breakpoint update, a slow epoch
inspection or task restart, an error on an observer's look at the breakpoints). The editor sets breakpoints, then pauses, continues,
restarts tasks (running or failed, overlapping each other and the pauses and continues), sets
breakpoints again and inspects, at random moments, without waiting for the answers; then it
ends the session one way: disconnect, terminate, end of input, a termination signal, or a new
attach (a new launch on a local runtime) followed by a disconnect.

Checked in every session, whatever happened in it:
- every request is answered exactly once (at most once when a signal ends the adapter), every
  message satisfies the protocol's schema, and the adapter ends within a few seconds of the way
  out with that way's status and no sanitizer report;
- every `stopped` the editor is shown for a hit or a pause comes while a debug epoch the
  coordinator opened holds the process (opened before it, and not yet asked to resume);
- on a live coordinator, every debug epoch it opened for the process has been resumed when the
  adapter is gone, and no probe is left armed (a local runtime ends with the adapter);
- while the process runs and the editor is shown no stop (from the attach or a `continued` to
  the next stop, the run's end or the way out), the coordinator hears from an observer at least
  every few seconds;
- no companion program the adapter started (builds, a local coordinator and node) outlives it.

  BRAMBLEKNOT_FUZZ_EPOCH_SEED=N      seed of the first session (default 1); session i plays N+i
  BRAMBLEKNOT_FUZZ_EPOCH_SESSIONS=N  number of sessions (default 12, the budget of a CI run)
  BRAMBLEKNOT_FUZZ_EPOCH_SECONDS=S   play sessions until S seconds have passed (for long runs)
  BRAMBLEKNOT_FUZZ_EPOCH_KEEP_GOING=1  play every session, then report each one that failed
  BRAMBLEKNOT_FUZZ_EPOCH_EVIDENCE=DIR  keep the stand-ins' timeline and record, the adapter's
                                       messages and standard error of each failed session there
                                       (and the stacks of its threads when it did not end)

A failure prints the seed that replays the session, and its plan.
"""

import json
import os
import random
import shutil
import signal
import subprocess
import time
import unittest

import dap_client
from services_support import LINUX_LINE, PACKAGE_LINE, TASKS, Workspace, alive, poll, wrapped_request

SECRET = "cli-fuzz-epochs-7a31"
PROCESS = "vp-fuzzepoch0001"
SESSIONS = int(os.environ.get("BRAMBLEKNOT_FUZZ_EPOCH_SESSIONS", "12"))
SECONDS = float(os.environ.get("BRAMBLEKNOT_FUZZ_EPOCH_SECONDS", "0"))
FIRST_SEED = int(os.environ.get("BRAMBLEKNOT_FUZZ_EPOCH_SEED", "1"))
KEEP_GOING = os.environ.get("BRAMBLEKNOT_FUZZ_EPOCH_KEEP_GOING") == "1"
EVIDENCE = os.environ.get("BRAMBLEKNOT_FUZZ_EPOCH_EVIDENCE")
# How soon the adapter must be gone after the way out: the two seconds it may wait for the
# release of what it holds, and slack.
EXIT_BOUND = 6.0
# The longest silence of the observers while the process runs and no stop is shown: every wait
# a session can cause (a pause freezing, a resume, one slow answer) is well within it.
OBSERVER_GAP = 4.0
ANSWER_BOUND = 30.0
PROBES = {"compile-linux-1": "compile_linux", "package-1": "package_release"}
OBSERVER_OPERATIONS = {"list_task_events", "list_task_snapshots", "inspect_debug_breakpoints",
                       "inspect_debug_epoch"}
WAYS_OUT = ["disconnect", "terminate", "end of input", signal.SIGTERM, signal.SIGINT, signal.SIGHUP, "attach again"]
ACTIONS = {"pause": 5, "continue": 5, "restart": 3, "setBreakpoints": 2, "threads": 1, "stackTrace": 1,
           "evaluate": 1}
PAUSES = [0, 0, 20, 80, 200, 400, 700]
# How a session comes to the process: attached over TCP or HTTP, launched on the live coordinator,
# or launched in a local runtime of the adapter's own.
SETUPS = ["attach tcp", "attach http", "launch live", "launch local"]
STARTED = ("Attached to Brambleknot virtual process", "Brambleknot bundle refreshed for entry")


class Plan:
    """One session, drawn from its seed."""

    def __init__(self, seed):
        rng = random.Random(seed)
        self.seed = seed
        steps = []
        for index in range(rng.randint(1, 4)):
            task = rng.choice(list(PROBES))
            step = {"action": "hit", "task": task, "probe": PROBES[task],
                    "after": "armed" if index == 0 else rng.choice(["previous", "previous", "resume"]),
                    "after_ms": rng.choice([0, 50, 200, 600]),
                    "freeze_delay_ms": rng.choice([0, 0, 100, 400]),
                    "resume_delay_ms": rng.choice([0, 0, 0, 200])}
            if rng.random() < 0.2:
                other = next(name for name in PROBES if name != task)
                step["together"] = [{"task": other, "probe": PROBES[other]}]
                step["freeze_delay_ms"] = max(step["freeze_delay_ms"], 100)
            steps.append(step)
        if rng.random() < 0.35:
            steps.insert(rng.randint(0, len(steps)), {"action": "fail", "task": "package-1",
                                                      "after_ms": rng.choice([0, 100, 400])})
        steps.append({"action": "finish", "after": rng.choice(["resume", "previous"]),
                      "after_ms": rng.choice([200, 800, 2000])})
        self.scenario = {"session_secret": SECRET, "nodes": ["live-node"], "tasks": TASKS, "steps": steps,
                         "pause": [{"freeze_delay_ms": rng.choice([0, 0, 100, 500])} for _ in range(3)],
                         "refuse_pause_while_held": rng.random() < 0.5,
                         "forget_resumed_epochs": rng.random() < 0.2}
        operations = {}
        if rng.random() < 0.3:
            operations["resume_debug_epoch"] = [rng.choice([{"close": True}, {"error": "resume queue is full"}]),
                                                {"builtin": True}]
        if rng.random() < 0.2:
            operations["inspect_debug_epoch"] = [{"delay_ms": rng.choice([300, 800]), "builtin": True},
                                                 {"builtin": True}]
        if rng.random() < 0.3:
            operations["restart_task"] = {"delay_ms": rng.choice([100, 400, 1000]), "builtin": True}
        if rng.random() < 0.1:
            operations["inspect_debug_breakpoints"] = [{"builtin": True}] * rng.randint(1, 30) + [
                {"error": "breakpoint table is busy"}, {"builtin": True}]
        self.script = {"operations": operations}
        self.breakpoints = rng.choice([[LINUX_LINE], [PACKAGE_LINE], [LINUX_LINE, PACKAGE_LINE],
                                       [LINUX_LINE, PACKAGE_LINE], []])
        names, weights = zip(*ACTIONS.items())
        self.actions = []
        for _ in range(rng.randint(3, 10)):
            command = rng.choices(names, weights)[0]
            arguments = {}
            if command in ("restart", "stackTrace"):
                arguments = {"threadId": rng.choice([1, 2, 3, 4])}
            elif command == "setBreakpoints":
                arguments = {"breakpoints": [{"line": line} for line in rng.choice([[], [LINUX_LINE], [PACKAGE_LINE],
                                                                                    [LINUX_LINE, PACKAGE_LINE]])]}
            elif command == "evaluate":
                arguments = {"expression": rng.choice(["debug_epoch", "command_status"])}
            self.actions.append((rng.choice(PAUSES), command, arguments))
        self.way_out = rng.choice(WAYS_OUT)
        self.last_pause = rng.choice(PAUSES)
        self.setup = rng.choice(SETUPS)
        if rng.random() < 0.15:
            operations["create_debug_epoch"] = [rng.choice([{"close": True}, {"error": "epoch table is busy"}]),
                                                 {"builtin": True}]
        if rng.random() < 0.15:
            operations["set_debug_breakpoints"] = [{"builtin": True}] * rng.randint(1, 3) + [
                rng.choice([{"close": True}, {"error": "breakpoint table is sealed"}]), {"builtin": True}]
        if self.setup == "launch local":
            # The local runtime's coordinator is the adapter's own: no session secret.
            del self.scenario["session_secret"]

    def describe(self):
        return json.dumps({"seed": self.seed, "scenario": self.scenario, "script": self.script,
                           "breakpoints": self.breakpoints, "actions": self.actions, "way_out": str(self.way_out),
                           "last_pause": self.last_pause, "setup": self.setup}, indent=1)


class Fault(AssertionError):
    pass


def running_intervals(adapter, ended_at):
    """The spans in which the process runs and the editor is shown no stop: from the attach's or
    launch's console line or a `continued` to the next stop, the run's end or the way out."""
    spans = []
    since = None
    for arrived, message in zip(adapter.arrivals, adapter.messages):
        if message.get("type") != "event":
            continue
        name = message.get("event")
        starts = name == "continued" or (name == "output" and message["body"].get("output", "").startswith(STARTED))
        if starts and since is None:
            since = arrived
        elif name in ("stopped", "terminated") and since is not None:
            spans.append((since, arrived))
            since = None
    if since is not None:
        spans.append((since, ended_at))
    return spans


def check_observed(workspace, adapter, ended_at):
    looks = sorted(record["monotonic"] for record in workspace.records()
                   if record["operation"] in OBSERVER_OPERATIONS)
    for start, end in running_intervals(adapter, ended_at):
        marks = [start] + [look for look in looks if start < look < end] + [end]
        gap = max(later - earlier for earlier, later in zip(marks, marks[1:]))
        if gap > OBSERVER_GAP:
            raise Fault("no observer asked the coordinator for %.1f s while the process ran (running from %.2f to "
                        "%.2f)" % (gap, start - adapter.started, end - adapter.started))


def check_answers(plan, adapter, seqs):
    counts = {seq: 0 for seq in seqs}
    for message in adapter.messages:
        if message.get("type") == "response":
            if message["request_seq"] not in counts:
                raise Fault("a response to a request never sent: %r" % message)
            counts[message["request_seq"]] += 1
    signalled = isinstance(plan.way_out, signal.Signals)
    for seq, count in counts.items():
        if count > 1 or (count == 0 and not signalled):
            raise Fault("request %d was answered %d times" % (seq, count))


def check_stops_held(workspace, adapter, process, sent):
    """Every stop shown for a hit or a pause came while an epoch held the process. A stop is read
    a little after it was written: a `continue` answered after the stop was handled after it, so
    a resume asked for since that continue was sent does not count against the stop."""
    opened = {}
    resumed = {}
    for entry in workspace.timeline("coordinator"):
        if entry.get("process") != process:
            continue
        if entry["event"] == "epoch_created":
            opened.setdefault(entry["epoch"], entry["monotonic"])
        elif entry["event"] == "resume_requested":
            resumed.setdefault(entry["epoch"], entry["monotonic"])
    messages = list(zip(adapter.arrivals, list(adapter.messages)))
    for index, (arrived, message) in enumerate(messages):
        if message.get("event") != "stopped" or message["body"].get("reason") not in ("breakpoint", "pause"):
            continue
        since = min([sent[later["request_seq"]] for _, later in messages[index + 1:]
                     if later.get("type") == "response" and later.get("command") == "continue"
                     and later["request_seq"] in sent] + [arrived])
        holding = [epoch for epoch, at in opened.items() if at < arrived and resumed.get(epoch, arrived) >= since]
        if not holding:
            raise Fault("a stop was shown %.2f s into the session while no debug epoch held the process: %r"
                        % (arrived - adapter.started, message["body"]))


def check_let_go(workspace, process):
    epochs = {entry["epoch"] for entry in workspace.timeline("coordinator", "epoch_created")
              if entry["process"] == process}
    left = epochs - workspace.resumed_epochs()
    if left:
        raise Fault("debug epochs %s were never resumed" % sorted(left))
    armed = [entry["probe_symbols"] for entry in workspace.timeline("coordinator", "breakpoints_armed")
             if entry["process"] == process]
    if any(armed) and armed[-1]:
        raise Fault("probes %s are still armed after the adapter has gone" % armed[-1])
    for epoch in sorted(epochs):
        status = wrapped_request(workspace.listen_address(), "inspect_debug_epoch",
                                 {"process": process, "epoch": epoch}, SECRET)
        if not (status.get("fully_resumed") or "not active" in status.get("message", "")
                or status.get("command") == "resume"):
            raise Fault("debug epoch %d still holds the process: %r" % (epoch, status))


def end(plan, adapter, send, process):
    """Takes the plan's way out; returns the expected exit status."""
    way_out = plan.way_out
    if isinstance(way_out, signal.Signals):
        adapter.process.send_signal(way_out)
        return -way_out
    if way_out == "end of input":
        adapter.close_input()
    elif way_out == "attach again":
        if plan.setup == "launch local":
            send("launch", {})
        else:
            send("attach", {"runtimeBackend": "live-services", "processId": process, "project": "."})
        send("disconnect", {})
    else:
        send(way_out, {})
    return 0


def keep_evidence(plan, workspace, adapter):
    folder = os.path.join(EVIDENCE, "seed-%d" % plan.seed)
    os.makedirs(folder, exist_ok=True)
    for name in ("timeline.jsonl", "record.jsonl"):
        source = os.path.join(workspace.root, name)
        if os.path.exists(source):
            with open(source, "rb") as file, open(os.path.join(folder, name), "wb") as copy:
                copy.write(file.read())
    with open(os.path.join(folder, "messages.jsonl"), "w", encoding="utf-8") as file:
        for arrived, message in zip(adapter.arrivals, list(adapter.messages)):
            file.write(json.dumps({"arrived": arrived, "message": message}) + "\n")
    with open(os.path.join(folder, "stderr"), "wb") as file:
        file.write(bytes(adapter.stderr))
    with open(os.path.join(folder, "plan.json"), "w", encoding="utf-8") as file:
        file.write(plan.describe())
    if adapter.process.poll() is None and shutil.which("gdb"):
        # A session that did not end: where each of the adapter's threads waits.
        stacks = subprocess.run(["gdb", "-p", str(adapter.process.pid), "-batch", "-ex", "thread apply all bt"],
                                stdin=subprocess.DEVNULL, capture_output=True, timeout=120, check=False)
        with open(os.path.join(folder, "stacks"), "wb") as file:
            file.write(stacks.stdout + stacks.stderr)


def play(plan):
    with Workspace(plan.scenario, plan.script) as workspace:
        if plan.setup.startswith("attach"):
            workspace.start_live_process(SECRET, PROCESS, plan.setup.split()[1])
        elif plan.setup == "launch live":
            workspace.use_coordinator(SECRET, workspace.coordinator())
        with workspace.adapter() as adapter:
            try:
                play_session(plan, workspace, adapter)
            except AssertionError:
                if EVIDENCE:
                    keep_evidence(plan, workspace, adapter)
                raise
        # A live coordinator is the test's own; the builds, and a local runtime, are the adapter's.
        adapters = ("cli", "coordinator", "node") if plan.setup == "launch local" else ("cli",)
        pids = [entry["pid"] for entry in workspace.timeline(event="started") if entry["program"] in adapters]
        try:
            poll(lambda: [pid for pid in pids if alive(pid)], lambda left: not left, "the end of every companion",
                 timeout=10.0)
        except AssertionError as error:
            raise Fault(str(error)) from error


def play_session(plan, workspace, adapter):
    adapter.started = time.monotonic()
    seqs = []

    sent = {}  # seq: when the request was sent

    def send(command, arguments):
        at = time.monotonic()
        seqs.append(adapter.send(command, arguments))
        sent[seqs[-1]] = at

    send("initialize", {"adapterID": "brambleknot"})
    process = PROCESS
    if plan.setup.startswith("attach"):
        send("attach", {"runtimeBackend": "live-services", "processId": PROCESS, "project": "."})
    else:
        send("launch", {"runtimeBackend": "live-services", "project": "."} if plan.setup == "launch live" else {})
        asked = adapter.send("evaluate", {"expression": "virtual_process_id"})
        seqs.append(asked)
        answer = poll(lambda: [m for m in list(adapter.messages)
                               if m.get("type") == "response" and m.get("request_seq") == asked],
                      bool, "the virtual process id", ANSWER_BOUND)[0]
        if not answer["success"]:
            raise Fault("the launch failed: %r" % answer)
        process = answer["body"]["result"]
    if plan.breakpoints:
        send("setBreakpoints", {"breakpoints": [{"line": line} for line in plan.breakpoints]})
    send("configurationDone", {})
    attached = poll(lambda: [m for m in list(adapter.messages) if m.get("event") == "output"],
                    lambda outputs: outputs, "the session's console line", ANSWER_BOUND)
    if not attached[0]["body"]["output"].startswith(STARTED):
        raise Fault("the session did not start: %r" % attached[0])
    for pause, command, arguments in plan.actions:
        time.sleep(pause / 1000.0)  # the schedule: requests at random moments
        send(command, arguments)
    time.sleep(plan.last_pause / 1000.0)
    ended_at = time.monotonic()
    expected = end(plan, adapter, send, process)
    try:
        status = adapter.wait_exit(EXIT_BOUND + ANSWER_BOUND)
    except AssertionError as error:
        raise Fault("the adapter did not end: %s" % error) from error
    took = time.monotonic() - ended_at
    if took > EXIT_BOUND:
        raise Fault("the adapter took %.1f s to end" % took)
    if status != expected:
        raise Fault("exit status %r, expected %r; stderr: %r" % (status, expected, bytes(adapter.stderr)))
    if any(report in adapter.stderr for report in dap_client.SANITIZER_REPORTS):
        raise Fault("sanitizer report: %r" % bytes(adapter.stderr))
    check_answers(plan, adapter, seqs)
    check_stops_held(workspace, adapter, process, sent)
    if plan.setup != "launch local":
        check_let_go(workspace, process)
    check_observed(workspace, adapter, ended_at)


class EpochSchedules(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # A test started in the background inherits SIGINT ignored, and so would every adapter it
        # starts, which rightly keeps an ignored signal ignored: the ways out need the default.
        cls.ignored = [number for number in WAYS_OUT
                       if isinstance(number, signal.Signals) and signal.getsignal(number) == signal.SIG_IGN]
        for number in cls.ignored:
            signal.signal(number, signal.SIG_DFL)

    @classmethod
    def tearDownClass(cls):
        for number in cls.ignored:
            signal.signal(number, signal.SIG_IGN)

    def test_random_schedules_hold_the_invariants(self):
        started = time.monotonic()
        seed = FIRST_SEED
        played = 0
        failures = []
        while played < SESSIONS or (SECONDS and time.monotonic() - started < SECONDS):
            plan = Plan(seed)
            try:
                play(plan)
            except AssertionError as fault:
                failures.append("session %d failed: %s\nreplay: BRAMBLEKNOT_FUZZ_EPOCH_SEED=%d "
                                "BRAMBLEKNOT_FUZZ_EPOCH_SESSIONS=1\nplan: %s" % (seed, fault, seed, plan.describe()))
                if not KEEP_GOING:
                    break
            played += 1
            seed += 1
        print("epoch schedules: %d sessions from seed %d, %d failed" % (played, FIRST_SEED, len(failures)))
        if failures:
            self.fail("\n\n".join(failures))


if __name__ == "__main__":
    unittest.main()
