"""The simulated runtime behind the stand-in coordinator (coordinator.py): its state, the
scenario that drives it, and the built-in answer of each operation.

Scenario. A JSON object; every key is optional. Keys whose value is a list take one element per
request of that kind, the last repeating.
  session_secret    the secret that authenticated wrappers must carry; once set, a wrapper with
                    another secret, and any unwrapped request other than the bootstrap ones
                    (create_project, create_node_enrollment_grant, list_node_descriptors,
                    exchange_node_enrollment_grant), get an error answer
  nodes             ids of worker nodes registered from the start (for live sessions)
  debug_attach      list of "authorization" values for debug_attach answers (any JSON value;
                    default {"allowed": true})
  restart_task      list of objects overriding members of restart_task answers: "accepted",
                    "restarted_task_instance", "restarted_attempt_id", "clean_boundary_available",
                    "requires_whole_process_restart", "active_task", "completed_event_observed",
                    "message" (null removes a member); "new_attempt": false leaves out the
                    attempt id of an accepted restart. The task restarts when the final answer
                    accepts it.
  pause             list of epoch settings (below) for epochs opened by create_debug_epoch
  refuse_pause_while_held  true: create_debug_epoch for a process that an epoch holds frozen is
                    refused with "virtual process P is already held by debug epoch N" (N the
                    newest such epoch) instead of opening another
  forget_resumed_epochs  true: a resumed epoch is forgotten at once, so inspecting it answers
                    "debug epoch N is not active for P" (else after the first inspection that
                    reports it resumed)
  tasks             tasks that a launch starts beside the main task, each an object: "task"
                    (instance id), "task_definition" (default the id), "state" ("running"
                    default, "queued", "completed" — which records its event at once — or
                    "failed_awaiting_action"), "attempt_id" (default TASK@1), "node" (default
                    "dap-node"), "count" (N tasks named TASK-1 .. TASK-N), "ack" (members merged
                    into its freeze acknowledgements: stack_frames, local_values, task_args,
                    handles, command_status); every other member (display_name, source_line,
                    argument_summary, handle_summary, command_state, environment_id,
                    vfs_checkpoint, restart_compatible, ...) is copied into its snapshot
  main_snapshot     false: the main task is left out of list_task_snapshots
  steps             what the running process does, in order, after each launch. Each step:
      after         when its clock starts: "previous" (default: when the step before it fired,
                    or the launch for the first), "launch", "resume" (the first epoch resume
                    after the step before it fired), "restart" (likewise, an accepted
                    restart_task) or "armed" (likewise, a set_debug_breakpoints that arms at
                    least one probe)
      after_ms      how long after that (default 0)
      task          the task it acts on (default the main task); a step whose task is frozen
                    waits until the task is resumed
      action        one of:
        "hit"       the task reaches the probe "probe" (a function name or a whole
                    "brambleknot.probe." symbol; default the task definition). When that symbol
                    is armed, an epoch opens (reason "breakpoint") that freezes every running
                    task, and inspect_debug_breakpoints reports hit_epoch, hit_task and
                    hit_probe_symbol; the step's epoch settings apply. Unarmed, it passes.
                    "together": a list of {"task", "probe"} hit in the same instant, each
                    opening its own epoch (give the epochs a freeze_delay_ms, or the first
                    freezes the others' tasks); inspect_debug_breakpoints names only the last.
        "fail"      the task fails and awaits action: its snapshot is "failed_awaiting_action"
                    and a failed event is recorded (status_code 1, node, stdout/stderr tails
                    and byte counts; step members override event members, null removes one)
        "finish"    the task ends: step members "status_code" and "terminal_state" (default 0
                    and "completed"; a status code alone gives "completed" for 0 else
                    "failed"; a terminal state alone gives no status code) and any other event
                    member; the main task's event has "executor" "coordinator_main"
        "start"     starts one more task, the step's members describing it as in "tasks"
        "fail_next" the next "count" (default 1) requests of "operation" get an error answer
                    with "message"
  Epoch settings (of a "hit" step or a "pause" element): "freeze_delay_ms" (acknowledgements
  arrive this long after the epoch opens; default 0, at once), "unfrozen" (an object of task to
  message: those participants acknowledge "failed", the epoch ends partially frozen),
  "silent" (tasks that never acknowledge: the epoch stays unfrozen), "failures" (messages: the
  epoch fails with them), "resume_delay_ms" (participants resume this long after
  resume_debug_epoch; until then the epoch reports neither frozen nor resumed), "freeze_when_told"
  (true: no participant acknowledges until a test sends the operation standin_freeze; the
  freeze_delay_ms counts from then), "resume_when_told" (true: a requested resume waits until a
  test sends the operation standin_resume, and resume_delay_ms counts from the later of the two).

Simulated runtime. Projects (create_project); enrollment grants (create_node_enrollment_grant,
"ttl_seconds", single use) that a node exchanges for its registration
(exchange_node_enrollment_grant with "grant", "node", "tenant", "project", "worker",
"project_root", "pid"), after which it appears in list_node_descriptors; processes
(start_process: epoch 1, then one more per start; "restart": true, or a process whose main task
has ended, replaces it with fresh tasks, events, hit state and epochs); armed probe symbols
(set_debug_breakpoints); launch_task (checks the process, its vfs_epoch, the Base64 module and,
with wait_for_node, a registered node; starts the main task "task_spec"."task_instance" and the
scenario's tasks and steps); list_task_snapshots, list_processes (with "coordinator_epoch",
"connected_nodes", "main_task_instance", "main_task_definition", "main_debug_epoch" while the
main task is frozen), list_task_events, debug_attach, inspect_debug_breakpoints, restart_task
(default: a task in "failed_awaiting_action" restarts as a new attempt; an active, completed or
main task is refused with the matching flags); create_debug_epoch / resume_debug_epoch /
inspect_debug_epoch with one signed acknowledgement per participant. An epoch for a process that
was never started has one participant, the stopped task, on node "standin-node", frozen at once.

Timeline events of the simulated runtime (program "coordinator"): project_created,
grant_created, node_registered, process_started, breakpoints_armed, launched (with module_bytes
and module_digest of the decoded module), task_started (count), probe_hit, probe_passed,
epoch_created, epoch_acknowledged, resume_requested, epoch_resumed, task_failed, task_finished,
task_restarted, step_waiting (its task is frozen), step_skipped (no such task), failure_injected,
debug_attach, garbled.

The operation standin_garble (no coordinator has it) makes every later answer text that is not
JSON: how a test turns the coordinator into a confused one at a moment of its choosing. The
operations standin_freeze and standin_resume (no coordinator has them either) let the freeze, or
the resume, of every epoch that waits for them ("freeze_when_told", "resume_when_told") go on:
how a test orders an epoch's freeze or resume after what it waits for, on a machine of any speed.
"""

import base64
import binascii
import hashlib
import heapq
import itertools
import os
import threading
import time
import traceback

from standin_support import compact, note

PROBE_PREFIX = "brambleknot.probe."
BOOTSTRAP_OPERATIONS = {"create_project", "create_node_enrollment_grant", "list_node_descriptors",
                        "exchange_node_enrollment_grant"}

# Built-in operation handlers: name -> function(payload) returning the answer value.
HANDLERS = {}


def handler(name):
    def register(function):
        HANDLERS[name] = function
        return function
    return register


class Refusal(Exception):
    """Raised by a handler: the request gets an error answer with this message."""


def event(name, /, **fields):
    note("coordinator", name, **fields)


# -- the simulated runtime: tasks, processes, epochs ---------------------------------------

TASK_KEYS = {"task", "task_definition", "state", "attempt_id", "node", "ack", "count", "action", "after",
             "after_ms"}
LIVE_STATES = ("queued", "running")


def merged(base, overrides):
    """base with the members of overrides; an override of null removes the member."""
    result = dict(base)
    for key, value in overrides.items():
        if value is None:
            result.pop(key, None)
        else:
            result[key] = value
    return result


def module_bytes(text):
    """The decoded Base64 module text, or None when it is not strict Base64."""
    if not isinstance(text, str):
        return None
    try:
        return base64.b64decode(text, validate=True)
    except (binascii.Error, ValueError):
        return None


class Task:
    def __init__(self, spec, main=False):
        self.task = spec["task"]
        self.definition = spec.get("task_definition", self.task)
        self.main = main
        self.attempt = 1
        self.attempt_id = spec.get("attempt_id", "%s@1" % self.task)
        self.state = spec.get("state", "running")
        self.node = spec.get("node", "coordinator-main" if main else "dap-node")
        self.ack_extra = spec.get("ack", {})
        self.snapshot_extra = {key: value for key, value in spec.items() if key not in TASK_KEYS}
        # Every epoch that froze the task and has not resumed it: it runs again only once all
        # of them have.
        self.frozen_by = set()
        self.bundle_digest = None
        self.history = []

    @property
    def frozen_in(self):
        """The newest epoch holding the task frozen, or None."""
        return max(self.frozen_by) if self.frozen_by else None

    def snapshot(self):
        value = {"task": self.task, "task_definition": self.definition, "attempt_id": self.attempt_id,
                 "state": self.state, "current": True, "node": self.node}
        if self.bundle_digest:
            value["bundle_digest"] = self.bundle_digest
        if self.frozen_in is not None:
            value["debug_epoch"] = self.frozen_in
        return merged(value, self.snapshot_extra)

    def restart(self, bundle_digest):
        self.history.append(dict(self.snapshot(), current=False))
        self.attempt += 1
        self.attempt_id = "%s@%d" % (self.task, self.attempt)
        self.state = "running"
        self.frozen_by = set()
        self.bundle_digest = bundle_digest
        return self.attempt_id


class Process:
    def __init__(self, payload, epoch, generation):
        self.id = payload["process"]
        self.tenant = payload.get("tenant")
        self.project = payload.get("project")
        self.epoch = epoch
        self.generation = generation
        self.state = "started"
        self.main = None
        self.tasks = {}
        self.events = []
        self.armed = []
        self.hit = None
        self.bundle_digest = None
        self.artifact_path = None
        # The scenario's steps: the next one to fire, whether it is scheduled, and the clocks.
        self.cursor = 0
        self.scheduled = False
        self.anchors = {}

    def add_task(self, task):
        self.tasks[task.task] = task
        if task.state == "completed":
            self.events.append({"task": task.task, "task_definition": task.definition,
                                "attempt_id": task.attempt_id, "executor": "node", "node": task.node,
                                "terminal_state": "completed", "status_code": 0})

    def status(self, nodes):
        entry = {"process": self.id, "tenant": self.tenant, "project": self.project, "state": self.state,
                 "coordinator_epoch": self.epoch, "connected_nodes": list(nodes) if self.main else []}
        if self.main:
            entry["main_task_instance"] = self.main.task
            entry["main_task_definition"] = self.main.definition
            if self.main.frozen_in is not None:
                entry["main_debug_epoch"] = self.main.frozen_in
        if self.bundle_digest:
            entry["bundle_digest"] = self.bundle_digest
        return entry


class Epoch:
    def __init__(self, number, process, generation, reason, stopped_task, participants, settings):
        self.number = number
        self.process = process
        self.generation = generation
        self.reason = reason
        self.stopped_task = stopped_task
        self.participants = participants
        self.settings = settings
        self.acks = []
        self.failures = []
        self.failed = False
        self.resume_requested = False
        self.resumed = False
        self.told_to_freeze = not settings.get("freeze_when_told", False)
        self.told_to_resume = not settings.get("resume_when_told", False)

    def acknowledgement(self, task, state, message=None):
        ack = {"task": task.task, "task_definition": task.definition, "node": task.node, "state": state,
               "stack_frames": [task.definition]}
        if message is not None:
            ack["message"] = message
        signed = compact([self.number, task.task, task.node, state])
        ack["signature"] = "standin-sha256:" + hashlib.sha256(signed.encode()).hexdigest()[:32]
        return merged(ack, task.ack_extra)

    def status(self):
        answered = len(self.acks)
        frozen = sum(1 for ack in self.acks if ack["state"] == "frozen")
        fully = not self.resume_requested and not self.failed and frozen == len(self.participants)
        partially = (not self.resume_requested and not self.failed and not fully and frozen > 0
                     and answered == len(self.participants))
        return {"type": "debug_epoch_status", "command": "resume" if self.resume_requested else "freeze",
                "epoch": self.number, "expected_tasks": [task.task for task in self.participants],
                "acknowledgements": self.acks, "failure_messages": self.failures,
                "fully_frozen": fully, "partially_frozen": partially, "fully_resumed": self.resumed,
                "failed": self.failed and not self.resume_requested}


class Scheduler:
    """Runs actions at monotonic times, one at a time, under the runtime's lock."""

    def __init__(self, lock):
        self.lock = lock
        self.condition = threading.Condition()
        self.queue = []
        self.order = itertools.count()
        threading.Thread(target=self.run, daemon=True).start()

    def at(self, due, action):
        with self.condition:
            heapq.heappush(self.queue, (due, next(self.order), action))
            self.condition.notify()

    def run(self):
        while True:
            with self.condition:
                while not self.queue or self.queue[0][0] > time.monotonic():
                    self.condition.wait(self.queue[0][0] - time.monotonic() if self.queue else None)
                _, _, action = heapq.heappop(self.queue)
            with self.lock:
                try:
                    action()
                except Exception:  # a broken scenario must not stop the clock
                    traceback.print_exc()


class Runtime:
    def __init__(self):
        self.lock = threading.RLock()
        self.scenario = {}
        self.projects = {}
        self.grants = {}
        self.nodes = {}
        self.processes = {}
        self.epochs = {}
        self.epoch_numbers = itertools.count(1)
        self.generations = itertools.count(1)
        self.requests = {}
        self.injected = {}
        self.garbled = False
        self.scheduler = Scheduler(self.lock)

    def configure(self, scenario):
        self.scenario = scenario
        for node in scenario.get("nodes", []):
            self.nodes[node] = {"id": node, "worker": True}

    def scenario_entry(self, key, default):
        """The scenario's element for this request of its kind; the last one repeats."""
        values = self.scenario.get(key) or []
        index = self.requests.get(key, 0)
        self.requests[key] = index + 1
        return values[min(index, len(values) - 1)] if values else default

    def refusal(self, operation, wrapper):
        """An error text for a request that authentication or an injected failure refuses."""
        with self.lock:
            expected = self.scenario.get("session_secret")
            if expected is not None and wrapper is not None and wrapper["session_secret"] != expected:
                return "the command-line session is not valid"
            if expected is not None and wrapper is None and operation not in BOOTSTRAP_OPERATIONS:
                return "%s requires an authenticated command-line session" % operation
            pending = self.injected.get(operation)
            if pending:
                return pending.pop(0)
            return None

    def answer(self, operation, payload):
        with self.lock:
            if operation not in HANDLERS:
                return {"type": "error", "message": "the stand-in has no answer for " + operation}
            try:
                return HANDLERS[operation](payload)
            except Refusal as refusal:
                return {"type": "error", "message": str(refusal)}

    def process(self, payload):
        process = self.processes.get(payload.get("process"))
        if process is None:
            raise Refusal("virtual process %s is not started" % payload.get("process"))
        return process

    # Epochs ------------------------------------------------------------------------------

    def open_epoch(self, process, reason, stopped, settings):
        if process is None:
            participants = [stopped]
        else:
            participants = [task for task in process.tasks.values() if task.state == "running"]
        epoch = Epoch(next(self.epoch_numbers), process.id if process else stopped.process_id,
                      process.generation if process else None, reason, stopped.task, participants, settings)
        self.epochs[epoch.number] = epoch
        event("epoch_created", process=epoch.process, epoch=epoch.number, reason=reason, stopped_task=stopped.task,
              participants=len(participants))
        if epoch.told_to_freeze:
            self.start_freeze(epoch)
        return epoch

    def after(self, delay_ms, action):
        """Runs the action once delay_ms have passed, or at once for none."""
        if delay_ms:
            self.scheduler.at(time.monotonic() + delay_ms / 1000.0, action)
        else:
            action()

    def start_freeze(self, epoch):
        self.after(epoch.settings.get("freeze_delay_ms", 0), lambda: self.acknowledge(epoch))

    def acknowledge(self, epoch):
        if epoch.resume_requested:
            return
        unfrozen = epoch.settings.get("unfrozen", {})
        silent = epoch.settings.get("silent", [])
        for task in epoch.participants:
            if task.task in silent:
                continue
            if task.task in unfrozen:
                epoch.acks.append(epoch.acknowledgement(task, "failed", unfrozen[task.task]))
                epoch.failures.append("%s: %s" % (task.task, unfrozen[task.task]))
            else:
                epoch.acks.append(epoch.acknowledgement(task, "frozen"))
                task.frozen_by.add(epoch.number)
        if epoch.settings.get("failures"):
            epoch.failed = True
            epoch.failures.extend(epoch.settings["failures"])
        status = epoch.status()
        event("epoch_acknowledged", process=epoch.process, epoch=epoch.number, acknowledgements=len(epoch.acks),
              expected=len(epoch.participants), fully_frozen=status["fully_frozen"],
              partially_frozen=status["partially_frozen"], failed=status["failed"])

    def start_resume(self, epoch):
        self.after(epoch.settings.get("resume_delay_ms", 0), lambda: self.resume(epoch))

    def resume(self, epoch):
        epoch.resumed = True
        for task in epoch.participants:
            task.frozen_by.discard(epoch.number)
        event("epoch_resumed", process=epoch.process, epoch=epoch.number)
        if self.scenario.get("forget_resumed_epochs"):
            self.epochs.pop(epoch.number, None)
        process = self.processes.get(epoch.process)
        if process is not None and process.generation == epoch.generation:
            process.anchors["resume"] = time.monotonic()
            self.advance(process)

    def find_epoch(self, payload):
        number = payload.get("epoch")
        epoch = self.epochs.get(number) if isinstance(number, int) else None
        if epoch is None or epoch.process != payload.get("process"):
            raise Refusal("debug epoch %s is not active for %s" % (payload.get("epoch"), payload.get("process")))
        return epoch

    # Scenario steps ----------------------------------------------------------------------

    def advance(self, process):
        """Schedules the next step once the moment its clock starts from has come."""
        steps = self.scenario.get("steps", [])
        if process.scheduled or process.cursor >= len(steps) or self.processes.get(process.id) is not process:
            return
        step = steps[process.cursor]
        anchor = step.get("after", "previous")
        start = process.anchors.get(anchor)
        if start is None or (anchor in ("resume", "restart", "armed") and start < process.anchors["previous"]):
            return  # waits for the resume or restart that starts its clock
        process.scheduled = True
        self.scheduler.at(start + step.get("after_ms", 0) / 1000.0, lambda: self.fire(process, step))

    def fire(self, process, step):
        if self.processes.get(process.id) is not process:
            return  # the process was replaced meanwhile
        process.scheduled = False
        task = process.tasks.get(step.get("task", process.main.task))
        if task is None and step["action"] in ("hit", "fail", "finish"):
            event("step_skipped", process=process.id, step=process.cursor, task=step.get("task"))
        elif task is not None and task.frozen_in is not None:
            event("step_waiting", process=process.id, step=process.cursor, task=task.task, epoch=task.frozen_in)
            process.anchors["previous"] = -1.0  # fires as soon as a resume calls advance
            return
        else:
            ACTIONS[step["action"]](self, process, step, task)
        process.cursor += 1
        process.anchors["previous"] = time.monotonic()
        self.advance(process)

    def step_hit(self, process, step, task):
        # Every hit of the step happens at once: none of them is reported before the last.
        for hit in [step] + list(step.get("together", [])):
            hit_task = process.tasks.get(hit["task"]) if "task" in hit else task
            if hit_task is None:
                event("step_skipped", process=process.id, step=process.cursor, task=hit.get("task"))
                continue
            probe = hit.get("probe", hit_task.definition)
            symbol = probe if probe.startswith(PROBE_PREFIX) else PROBE_PREFIX + probe
            if symbol not in process.armed:
                event("probe_passed", process=process.id, task=hit_task.task, probe=symbol)
                continue
            event("probe_hit", process=process.id, task=hit_task.task, probe=symbol)
            epoch = self.open_epoch(process, "breakpoint", hit_task, step)
            process.hit = {"hit_epoch": epoch.number, "hit_task": hit_task.task, "hit_probe_symbol": symbol}

    def terminal_event(self, process, task, step, terminal_state):
        executor = "coordinator_main" if task.main else "node"
        value = {"task": task.task, "task_definition": task.definition, "attempt_id": task.attempt_id,
                 "executor": executor, "node": task.node, "terminal_state": terminal_state,
                 "stdout_tail": "", "stderr_tail": "", "stdout_truncated": False, "stderr_truncated": False}
        if task.main and process.artifact_path:
            value["artifact_path"] = process.artifact_path
        value = merged(value, {key: item for key, item in step.items() if key not in ("action", "after", "after_ms",
                                                                                      "task")})
        for stream in ("stdout", "stderr"):
            if isinstance(value.get(stream + "_tail"), str):
                value.setdefault(stream + "_bytes", len(value[stream + "_tail"].encode("utf-8")))
        process.events.append(value)
        return value

    def step_fail(self, process, step, task):
        task.state = "failed_awaiting_action"
        self.terminal_event(process, task, merged({"status_code": 1}, step), "failed")
        event("task_failed", process=process.id, task=task.task, attempt_id=task.attempt_id)

    def step_finish(self, process, step, task):
        if "status_code" not in step and "terminal_state" not in step:
            step = dict(step, status_code=0)
        code = step.get("status_code")
        state = step.get("terminal_state") or ("completed" if code in (0, None) else "failed")
        task.state = state if state in ("completed", "failed", "cancelled") else "completed"
        value = self.terminal_event(process, task, step, state)
        if task.main:
            process.state = task.state
        event("task_finished", process=process.id, task=task.task, terminal_state=state,
              status_code=value.get("status_code"))

    def step_start(self, process, step, task):
        self.start_tasks(process, [step])

    def step_fail_next(self, process, step, task):
        messages = self.injected.setdefault(step["operation"], [])
        messages.extend([step.get("message", "%s failed" % step["operation"])] * step.get("count", 1))
        event("failure_injected", operation=step["operation"], count=step.get("count", 1))

    def start_tasks(self, process, specs):
        started = 0
        for spec in specs:
            count = spec.get("count")
            names = ["%s-%d" % (spec["task"], index) for index in range(1, count + 1)] if count else [spec["task"]]
            for name in names:
                process.add_task(Task(dict(spec, task=name)))
                started += 1
        if started:
            event("task_started", process=process.id, count=started)


ACTIONS = {"hit": Runtime.step_hit, "fail": Runtime.step_fail, "finish": Runtime.step_finish,
           "start": Runtime.step_start, "fail_next": Runtime.step_fail_next}
RUNTIME = Runtime()


class StrayTask(Task):
    """The one participant of an epoch for a process that was never started."""

    def __init__(self, task, process_id):
        super().__init__({"task": task, "node": "standin-node"})
        self.process_id = process_id


# -- operations: bootstrap of the local runtime --------------------------------------------


def owner(payload):
    tenant, project = payload.get("tenant"), payload.get("project")
    if not isinstance(tenant, str) or not isinstance(project, str):
        raise Refusal("%s names no tenant and project" % payload.get("type"))
    return tenant, project


@handler("create_project")
def create_project(payload):
    tenant, project = owner(payload)
    RUNTIME.projects[(tenant, project)] = {"name": payload.get("name")}
    event("project_created", tenant=tenant, project=project, name=payload.get("name"))
    return {"type": "project_created", "tenant": tenant, "project": project, "name": payload.get("name")}


@handler("create_node_enrollment_grant")
def create_node_enrollment_grant(payload):
    tenant, project = owner(payload)
    if (tenant, project) not in RUNTIME.projects:
        raise Refusal("project %s/%s does not exist" % (tenant, project))
    ttl = payload.get("ttl_seconds")
    if not isinstance(ttl, int) or isinstance(ttl, bool) or ttl <= 0:
        raise Refusal("create_node_enrollment_grant needs a positive ttl_seconds")
    grant = "grant-" + os.urandom(12).hex()
    RUNTIME.grants[grant] = {"tenant": tenant, "project": project, "expires": time.monotonic() + ttl}
    event("grant_created", tenant=tenant, project=project, ttl_seconds=ttl)
    return {"type": "node_enrollment_grant", "grant": grant, "ttl_seconds": ttl}


@handler("exchange_node_enrollment_grant")
def exchange_node_enrollment_grant(payload):
    grant = RUNTIME.grants.pop(payload.get("grant"), None)
    node = payload.get("node")
    if grant is None or grant["expires"] < time.monotonic():
        raise Refusal("the node enrollment grant is unknown, used or expired")
    if not isinstance(node, str) or (payload.get("tenant"), payload.get("project")) != (grant["tenant"],
                                                                                       grant["project"]):
        raise Refusal("the node enrollment grant was issued for another node or project")
    RUNTIME.nodes[node] = {"id": node, "tenant": grant["tenant"], "project": grant["project"],
                           "worker": payload.get("worker") is True, "project_root": payload.get("project_root"),
                           "pid": payload.get("pid")}
    event("node_registered", node=node, node_pid=payload.get("pid"))
    return {"type": "node_enrolled", "node": node, "node_credential": "node-credential-" + os.urandom(8).hex()}


@handler("list_node_descriptors")
def list_node_descriptors(payload):
    return {"type": "node_descriptors", "descriptors": list(RUNTIME.nodes.values())}


# -- operations: processes, launch, observation, restarts ----------------------------------


@handler("start_process")
def start_process(payload):
    name = payload.get("process")
    if not isinstance(name, str):
        raise Refusal("start_process names no process")
    old = RUNTIME.processes.get(name)
    if old is not None and old.state in ("started", "running") and payload.get("restart") is not True:
        raise Refusal("virtual process %s is already running; start it with restart to replace it" % name)
    process = Process(payload, old.epoch + 1 if old else 1, next(RUNTIME.generations))
    RUNTIME.processes[name] = process
    for number in [number for number, epoch in RUNTIME.epochs.items() if epoch.process == name]:
        del RUNTIME.epochs[number]
    event("process_started", process=name, epoch=process.epoch, restart=payload.get("restart"))
    return {"type": "process_started", "process": name, "epoch": process.epoch, "restarted": old is not None}


@handler("set_debug_breakpoints")
def set_debug_breakpoints(payload):
    process = RUNTIME.process(payload)
    symbols = payload.get("probe_symbols")
    if not isinstance(symbols, list) or not all(isinstance(symbol, str) for symbol in symbols):
        raise Refusal("set_debug_breakpoints needs probe_symbols, a list of texts")
    process.armed = sorted(set(symbols))
    event("breakpoints_armed", process=process.id, probe_symbols=process.armed)
    if process.armed and "previous" in process.anchors:
        process.anchors["armed"] = time.monotonic()
        RUNTIME.advance(process)
    return {"type": "debug_breakpoints_set", "process": process.id, "probe_symbols": process.armed}


@handler("launch_task")
def launch_task(payload):
    spec = payload.get("task_spec")
    if not isinstance(spec, dict):
        raise Refusal("launch_task needs a task_spec object")
    process = RUNTIME.process(spec)
    if process.main is not None:
        raise Refusal("virtual process %s already runs its main task; restart the process first" % process.id)
    if spec.get("vfs_epoch") != process.epoch:
        raise Refusal("launch_task names vfs epoch %s but process %s is at epoch %d"
                      % (compact(spec.get("vfs_epoch")), process.id, process.epoch))
    module = module_bytes(payload.get("wasm_module_base64"))
    if module is None:
        raise Refusal("launch_task carries no Base64 WebAssembly module")
    if payload.get("wait_for_node") is True and not RUNTIME.nodes:
        raise Refusal("no worker node is attached to run virtual process %s" % process.id)
    main = Task({"task": spec.get("task_instance") or "ti:%s:main" % process.id,
                 "task_definition": spec.get("task_definition")}, main=True)
    main.bundle_digest = spec.get("bundle_digest")
    process.main = main
    process.tasks[main.task] = main
    process.bundle_digest = main.bundle_digest
    process.artifact_path = payload.get("artifact_path")
    process.state = "running"
    now = time.monotonic()
    process.anchors.update(launch=now, previous=now)
    event("launched", process=process.id, task=main.task, module_bytes=len(module),
          module_digest="sha256:" + hashlib.sha256(module).hexdigest(), bundle_digest=main.bundle_digest)
    RUNTIME.start_tasks(process, RUNTIME.scenario.get("tasks", []))
    RUNTIME.advance(process)
    return {"type": "main_launched", "process": process.id, "task_instance": main.task,
            "attempt_id": main.attempt_id, "vfs_epoch": process.epoch, "bundle_digest": main.bundle_digest}


@handler("list_task_snapshots")
def list_task_snapshots(payload):
    process = RUNTIME.processes.get(payload.get("process"))
    snapshots = []
    for task in process.tasks.values() if process else []:
        if task.main and RUNTIME.scenario.get("main_snapshot") is False:
            continue
        snapshots.extend(task.history)
        snapshots.append(task.snapshot())
    return {"type": "task_snapshots", "process": payload.get("process"), "snapshots": snapshots}


@handler("list_processes")
def list_processes(payload):
    wanted = {key: payload[key] for key in ("tenant", "project") if isinstance(payload.get(key), str)}
    processes = [process.status(RUNTIME.nodes) for process in RUNTIME.processes.values()
                 if all(getattr(process, key) in (None, value) for key, value in wanted.items())]
    return {"type": "process_statuses", "processes": processes}


@handler("list_task_events")
def list_task_events(payload):
    process = RUNTIME.processes.get(payload.get("process"))
    return {"type": "task_events", "process": payload.get("process"), "events": process.events if process else []}


@handler("debug_attach")
def debug_attach(payload):
    authorization = RUNTIME.scenario_entry("debug_attach", {"allowed": True})
    event("debug_attach", process=payload.get("process"), authorization=authorization)
    return {"type": "debug_attach", "process": payload.get("process"), "authorization": authorization}


@handler("inspect_debug_breakpoints")
def inspect_debug_breakpoints(payload):
    process = RUNTIME.processes.get(payload.get("process"))
    answer = {"type": "debug_breakpoints", "process": payload.get("process"),
              "probe_symbols": process.armed if process else []}
    if process is not None and process.hit:
        answer.update(process.hit)
    return answer


@handler("standin_garble")
def standin_garble(payload):
    """Not a coordinator operation: from now on the stand-in answers every request with text
    that is not JSON, as a coordinator gone wrong would."""
    RUNTIME.garbled = True
    event("garbled")
    return {"type": "garbled"}


@handler("standin_freeze")
def standin_freeze(payload):
    """Not a coordinator operation: the epochs that wait for the test's word start their freeze."""
    waiting = [epoch for epoch in RUNTIME.epochs.values() if not epoch.told_to_freeze]
    for epoch in waiting:
        epoch.told_to_freeze = True
        RUNTIME.start_freeze(epoch)
    return {"type": "freezing", "epochs": [epoch.number for epoch in waiting]}


@handler("standin_resume")
def standin_resume(payload):
    """Not a coordinator operation: the epochs that wait for the test's word may resume, at once
    when their resume was requested, else when it is."""
    waiting = [epoch for epoch in RUNTIME.epochs.values() if not epoch.told_to_resume]
    for epoch in waiting:
        epoch.told_to_resume = True
        if epoch.resume_requested:
            RUNTIME.start_resume(epoch)
    return {"type": "resuming", "epochs": [epoch.number for epoch in waiting]}


@handler("restart_task")
def restart_task(payload):
    process = RUNTIME.process(payload)
    task = process.tasks.get(payload.get("task"))
    if task is None:
        raise Refusal("task %s is not part of virtual process %s" % (payload.get("task"), process.id))
    bundle = payload.get("replacement_bundle")
    if (not isinstance(bundle, dict) or not isinstance(bundle.get("bundle_digest"), str)
            or module_bytes(bundle.get("wasm_module_base64")) is None):
        raise Refusal("restart_task carries no replacement bundle")
    flags = {"accepted": False, "clean_boundary_available": False, "requires_whole_process_restart": False,
             "active_task": False, "completed_event_observed": False}
    if task.main:
        flags.update(requires_whole_process_restart=True, message="the main task restarts with its process")
    elif task.state in LIVE_STATES:
        flags.update(active_task=True, message="task %s is still active" % task.task)
    elif task.state != "failed_awaiting_action":
        flags.update(completed_event_observed=True, message="task %s has already ended" % task.task)
    else:
        flags.update(accepted=True, clean_boundary_available=True,
                     message="task %s can restart from its last clean boundary" % task.task)
    overrides = RUNTIME.scenario_entry("restart_task", {})
    if overrides.get("accepted", flags["accepted"]) is True:
        attempt = task.restart(bundle["bundle_digest"])
        flags.update(accepted=True, restarted_task_instance=task.task,
                     message="task %s restarts as attempt %s" % (task.task, attempt))
        if overrides.get("new_attempt", True):
            flags["restarted_attempt_id"] = attempt
        process.anchors["restart"] = time.monotonic()
        event("task_restarted", process=process.id, task=task.task, attempt_id=attempt,
              bundle_digest=bundle["bundle_digest"])
        RUNTIME.advance(process)
    answer = merged(flags, {key: value for key, value in overrides.items() if key != "new_attempt"})
    return dict(answer, type="task_restart")


# -- operations: debug epochs --------------------------------------------------------------


@handler("create_debug_epoch")
def create_debug_epoch(payload):
    stopped = payload.get("stopped_task")
    if not isinstance(stopped, str):
        raise Refusal("create_debug_epoch names no stopped task")
    process = RUNTIME.processes.get(payload.get("process"))
    if process is None:
        task = StrayTask(stopped, payload.get("process"))
    else:
        task = process.tasks.get(stopped)
        if task is None:
            raise Refusal("task %s is not part of virtual process %s" % (stopped, process.id))
        holding = [held.frozen_in for held in process.tasks.values() if held.frozen_in is not None]
        if holding and RUNTIME.scenario.get("refuse_pause_while_held"):
            raise Refusal("virtual process %s is already held by debug epoch %d" % (process.id, max(holding)))
    epoch = RUNTIME.open_epoch(process, payload.get("reason"), task, RUNTIME.scenario_entry("pause", {}))
    return {"type": "debug_epoch", "command": "freeze", "epoch": epoch.number,
            "affected_tasks": [participant.task for participant in epoch.participants]}


@handler("resume_debug_epoch")
def resume_debug_epoch(payload):
    epoch = RUNTIME.find_epoch(payload)
    if not epoch.resume_requested:
        epoch.resume_requested = True
        event("resume_requested", process=epoch.process, epoch=epoch.number)
        if epoch.told_to_resume:
            RUNTIME.start_resume(epoch)
    return {"type": "debug_epoch", "command": "resume", "epoch": epoch.number,
            "affected_tasks": [participant.task for participant in epoch.participants]}


@handler("inspect_debug_epoch")
def inspect_debug_epoch(payload):
    epoch = RUNTIME.find_epoch(payload)
    if epoch.resumed:
        RUNTIME.epochs.pop(epoch.number, None)  # a resumed epoch is reported once, then forgotten
    return epoch.status()
