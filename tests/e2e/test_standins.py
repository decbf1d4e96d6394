"""The runtime's companion programs as the tests run them: the stand-in coordinator, node,
command-line tool and development build tool, over real loopback sockets and real processes."""

import base64
import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

STANDINS = os.environ.get("BRAMBLEKNOT_STANDINS") or os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                                   "..", "standins")
sys.path.insert(0, STANDINS)
sys.dont_write_bytecode = True
from standin_support import control_request, read_lines  # noqa: E402

OWNER = {"tenant": "acme", "project": "orchard", "actor_user": "ada"}
PROCESS = dict(OWNER, process="vp-0123456789ab")
BUILD_RS = """#[brambleknot::main]
pub async fn build_main() {
    let linux = brambleknot::spawn::task(compile_linux);
}

#[brambleknot::task(name = "compile-linux")]
fn compile_linux() {}
"""


def standin(name):
    return os.path.join(STANDINS, name)


def poll(fetch, done, what, timeout=20.0):
    """Fetches until done(value) holds; fails after timeout seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = fetch()
        if done(value):
            return value
        if time.monotonic() > deadline:
            raise AssertionError("%s did not happen within %s s; last: %r" % (what, timeout, value))
        time.sleep(0.005)


class StandinCase(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="standins-")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        self.timeline_path = os.path.join(self.folder, "timeline.jsonl")
        self.env = dict(os.environ, BRAMBLEKNOT_STANDIN_TIMELINE=self.timeline_path, PYTHONDONTWRITEBYTECODE="1")

    def write_json(self, name, value):
        path = os.path.join(self.folder, name)
        with open(path, "w", encoding="utf-8") as file:
            json.dump(value, file)
        return path

    def timeline(self, program=None, event=None):
        return [entry for entry in read_lines(self.timeline_path)
                if program in (None, entry["program"]) and event in (None, entry["event"])]

    def spawn(self, argv, **options):
        process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, env=options.pop("env", self.env), **options)

        def stop():
            if process.poll() is None:
                process.kill()
            process.wait()
            for stream in (process.stdout, process.stderr):
                if stream:
                    stream.close()
        self.addCleanup(stop)
        return process

    def coordinator(self, scenario=None, script=None, through_build_tool=False):
        """Starts the coordinator as the adapter does; returns (process, address)."""
        env = dict(self.env, BRAMBLEKNOT_STANDIN_RECORD=os.path.join(self.folder, "record.jsonl"))
        if scenario is not None:
            env["BRAMBLEKNOT_STANDIN_SCENARIO"] = self.write_json("scenario.json", scenario)
        if script is not None:
            env["BRAMBLEKNOT_STANDIN_SCRIPT"] = self.write_json("script.json", script)
        arguments = ["--listen", "127.0.0.1:0", "--allow-local-trusted-loopback"]
        prefix = [standin("cargo.py"), "run", "-q", "-p", "brambleknot-coordinator", "--bin",
                  "brambleknot-coordinator", "--"] if through_build_tool else [standin("coordinator.py")]
        process = self.spawn(prefix + arguments, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        first = json.loads(process.stdout.readline())
        return process, first["listen"]

    def node_argv(self, address, grant, node="dap-node"):
        return [standin("node.py"), "--coordinator", address, "--tenant", "acme", "--project-id", "orchard",
                "--node", node, "--enrollment-grant", grant, "--worker", "--project-root", ".",
                "--assignment-poll-ms", "20"]

    def grant(self, address):
        control_request(address, dict(OWNER, type="create_project", name="DAP local services project"))
        return control_request(address, dict(OWNER, type="create_node_enrollment_grant", ttl_seconds=60))["grant"]

    def project(self):
        root = os.path.join(self.folder, "project")
        os.makedirs(os.path.join(root, "src"), exist_ok=True)
        with open(os.path.join(root, "src", "build.rs"), "w", encoding="utf-8") as file:
            file.write(BUILD_RS)
        return root

    def build(self, project, **env):
        done = subprocess.run([standin("cli.py"), "build", "--project", project, "--json"], stdin=subprocess.DEVNULL,
                              capture_output=True, env=dict(self.env, **env), cwd=self.folder, timeout=60)
        return done


class LocalRuntimeSession(StandinCase):
    """One session of a local runtime, step by step, as the adapter will drive it."""

    SCENARIO = {
        "tasks": [{"task": "compile-linux-1", "task_definition": "compile-linux", "display_name": "compile linux",
                   "ack": {"local_values": [["target", "x86_64"]]}},
                  {"task": "package-1", "task_definition": "package_release"}],
        "steps": [
            {"action": "hit", "task": "compile-linux-1", "probe": "compile_linux", "after_ms": 30},
            {"action": "fail", "task": "package-1", "after": "resume", "stderr_tail": "disk full\n",
             "status_code": 3},
            {"action": "finish", "after": "restart", "status_code": 0, "stdout_tail": "done\n"},
        ],
    }

    def test_from_bootstrap_to_the_main_task_finishing(self):
        coordinator, address = self.coordinator(self.SCENARIO, through_build_tool=True)
        ask = lambda operation, **members: control_request(address, dict(PROCESS, type=operation, **members))  # noqa

        # The build tool replaced itself with the coordinator: same process, the adapter's arguments.
        started = self.timeline("coordinator", "started")[0]
        self.assertEqual(started["pid"], coordinator.pid)
        self.assertEqual(started["args"], ["--listen", "127.0.0.1:0", "--allow-local-trusted-loopback"])
        self.assertEqual(started["fds"]["0"], "/dev/null")

        # Bootstrap: project, grant, the node registers and is listed.
        grant = self.grant(address)
        node = self.spawn(self.node_argv(address, grant), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        descriptors = poll(lambda: control_request(address, dict(OWNER, type="list_node_descriptors")),
                           lambda answer: [d["id"] for d in answer["descriptors"]] == ["dap-node"], "registration")
        self.assertEqual(descriptors["descriptors"][0]["pid"], node.pid)
        self.assertEqual(self.timeline("node", "started")[0]["args"], self.node_argv(address, grant)[1:])
        self.assertIn("unknown, used or expired", control_request(
            address, {"type": "exchange_node_enrollment_grant", "grant": grant, "node": "n2"})["message"])

        # Bundle, process, armed probe, launch.
        project = self.project()
        description = json.loads(self.build(project).stdout)["bundle_artifact"]
        with open(description["module"], "rb") as file:
            module = file.read()
        self.assertEqual(description["bundle_digest"], "sha256:" + hashlib.sha256(module).hexdigest())
        self.assertEqual(ask("start_process", restart=False)["epoch"], 1)
        ask("set_debug_breakpoints", probe_symbols=["brambleknot.probe.compile_linux"])
        spec = {"process": PROCESS["process"], "task_instance": "ti:vp-0123456789ab:main", "task_definition": "build",
                "vfs_epoch": 1, "bundle_digest": description["bundle_digest"]}
        launched = control_request(address, dict(OWNER, type="launch_task", task_spec=spec, wait_for_node=True,
                                                 artifact_path="/vfs/artifacts/dap-output.txt",
                                                 wasm_module_base64=base64.b64encode(module).decode()))
        self.assertEqual(launched["type"], "main_launched")
        self.assertEqual(self.timeline("coordinator", "launched")[0]["module_digest"], description["bundle_digest"])
        states = {s["task"]: s["state"] for s in ask("list_task_snapshots")["snapshots"]}
        self.assertEqual(states, {"ti:vp-0123456789ab:main": "running", "compile-linux-1": "running",
                                  "package-1": "running"})

        # The probe is hit: every participant freezes with a signed acknowledgement.
        hit = poll(lambda: ask("inspect_debug_breakpoints"), lambda answer: "hit_epoch" in answer, "the hit")
        self.assertEqual((hit["hit_task"], hit["hit_probe_symbol"]), ("compile-linux-1", "brambleknot.probe.compile_linux"))
        frozen = ask("inspect_debug_epoch", epoch=hit["hit_epoch"])
        self.assertEqual((frozen["fully_frozen"], frozen["partially_frozen"], frozen["failed"]), (True, False, False))
        self.assertEqual([(a["task"], a["node"], a["state"]) for a in frozen["acknowledgements"]],
                         [("ti:vp-0123456789ab:main", "coordinator-main", "frozen"),
                          ("compile-linux-1", "dap-node", "frozen"), ("package-1", "dap-node", "frozen")])
        self.assertTrue(all(a["signature"] for a in frozen["acknowledgements"]))
        self.assertEqual(frozen["acknowledgements"][1]["local_values"], [["target", "x86_64"]])
        status = control_request(address, dict(OWNER, type="list_processes"))["processes"][0]
        self.assertEqual((status["main_task_instance"], status["connected_nodes"], status["main_debug_epoch"]),
                         ("ti:vp-0123456789ab:main", ["dap-node"], hit["hit_epoch"]))

        # Resume: reported resumed once, then forgotten; the failure step's clock starts.
        ask("resume_debug_epoch", epoch=hit["hit_epoch"])
        self.assertTrue(ask("inspect_debug_epoch", epoch=hit["hit_epoch"])["fully_resumed"])
        self.assertEqual(ask("inspect_debug_epoch", epoch=hit["hit_epoch"])["message"],
                         "debug epoch %d is not active for vp-0123456789ab" % hit["hit_epoch"])
        poll(lambda: ask("list_task_snapshots")["snapshots"],
             lambda snapshots: snapshots[2]["state"] == "failed_awaiting_action", "the failure")
        failure = ask("list_task_events")["events"][-1]
        self.assertEqual((failure["task"], failure["terminal_state"], failure["status_code"], failure["stderr_tail"],
                          failure["stderr_bytes"]), ("package-1", "failed", 3, "disk full\n", 10))

        # An edited source ships a new module; the restart takes it as a new attempt.
        with open(os.path.join(project, "src", "build.rs"), "a", encoding="utf-8") as file:
            file.write("// edited\n")
        rebuilt = json.loads(self.build(project).stdout)["bundle_artifact"]
        self.assertNotEqual(rebuilt["bundle_digest"], description["bundle_digest"])
        with open(rebuilt["module"], "rb") as file:
            bundle = {"bundle_digest": rebuilt["bundle_digest"], "wasm_module_base64": base64.b64encode(file.read()).decode()}
        restarted = ask("restart_task", task="package-1", replacement_bundle=bundle)
        self.assertEqual((restarted["accepted"], restarted["restarted_attempt_id"]), (True, "package-1@2"))
        package = [s for s in ask("list_task_snapshots")["snapshots"] if s["task"] == "package-1"]
        self.assertEqual([(s["current"], s["attempt_id"], s.get("bundle_digest")) for s in package],
                         [(False, "package-1@1", None), (True, "package-1@2", rebuilt["bundle_digest"])])

        # The main task finishes; a restarted process starts afresh.
        events = poll(lambda: ask("list_task_events")["events"],
                      lambda events: events[-1]["executor"] == "coordinator_main", "the end of the main task")
        self.assertEqual((events[-1]["status_code"], events[-1]["terminal_state"], events[-1]["stdout_bytes"]),
                         (0, "completed", 5))
        self.assertEqual(ask("start_process", restart=True)["epoch"], 2)
        self.assertEqual((ask("list_task_events")["events"], "hit_epoch" in ask("inspect_debug_breakpoints")),
                         ([], False))

        # Every state change is on the timeline, in order, with monotonic times.
        changes = [e for e in self.timeline("coordinator") if e["event"] not in ("request", "planned", "started")]
        self.assertEqual([e["event"] for e in changes], ["listening", "project_created", "grant_created", "node_registered",
                                   "process_started", "breakpoints_armed", "launched", "task_started", "probe_hit",
                                   "epoch_created", "epoch_acknowledged", "resume_requested", "epoch_resumed",
                                   "task_failed", "task_restarted", "task_finished", "process_started"])
        times = [e["monotonic"] for e in changes]
        self.assertEqual(times, sorted(times))


class Epochs(StandinCase):
    def test_each_pause_freezes_as_its_settings_say(self):
        # (pause settings, flags, acknowledgement states and failure messages at once, the same once settled)
        rows = [
            ({}, (True, False, False), ["frozen"] * 3, [], None),
            ({"unfrozen": {"package-1": "busy in a host call"}}, (False, True, False),
             ["frozen", "frozen", "failed"], ["package-1: busy in a host call"], None),
            ({"silent": ["package-1"]}, (False, False, False), ["frozen", "frozen"], [], None),
            ({"failures": ["node-b lost its lease"]}, (False, False, True), ["frozen"] * 3, ["node-b lost its lease"],
             None),
            ({"freeze_delay_ms": 40}, (False, False, False), [], [], ((True, False, False), ["frozen"] * 3, [])),
            ({"freeze_when_told": True}, (False, False, False), [], [], ((True, False, False), ["frozen"] * 3, [])),
        ]
        scenario = {"tasks": [{"task": "compile-1"}, {"task": "package-1"}], "pause": [row[0] for row in rows]}
        _, address = self.coordinator(scenario)
        ask = lambda operation, **members: control_request(address, dict(PROCESS, type=operation, **members))  # noqa
        ask("start_process", restart=False)
        control_request(address, dict(OWNER, type="launch_task", wasm_module_base64="AGFzbQ==",
                                      task_spec={"process": PROCESS["process"], "vfs_epoch": 1}))

        def reading(status):
            return ((status["fully_frozen"], status["partially_frozen"], status["failed"]),
                    [a["state"] for a in status["acknowledgements"]], status["failure_messages"])
        for settings, flags, states, messages, settled in rows:
            with self.subTest(settings=settings):
                created = ask("create_debug_epoch", stopped_task="compile-1", reason="pause")
                self.assertEqual(created["affected_tasks"], ["ti:vp-0123456789ab:main", "compile-1", "package-1"])
                self.assertEqual(reading(ask("inspect_debug_epoch", epoch=created["epoch"])), (flags, states, messages))
                if settings.get("freeze_when_told"):
                    self.assertEqual(ask("standin_freeze")["epochs"], [created["epoch"]])
                if settled:
                    status = poll(lambda: ask("inspect_debug_epoch", epoch=created["epoch"]),
                                  lambda status: status["acknowledgements"], "the delayed acknowledgements")
                    self.assertEqual(reading(status), settled)
                ask("resume_debug_epoch", epoch=created["epoch"])
                self.assertEqual(ask("inspect_debug_epoch", epoch=created["epoch"])["fully_resumed"], True)

    def test_a_slow_resume_and_a_forgotten_epoch(self):
        # The delay leaves a loaded machine time for the inspection between request and resume.
        _, address = self.coordinator({"pause": [{"resume_delay_ms": 2000}], "forget_resumed_epochs": True})
        ask = lambda operation, **members: control_request(address, dict(PROCESS, type=operation, **members))  # noqa
        ask("start_process", restart=False)
        control_request(address, dict(OWNER, type="launch_task", wasm_module_base64="",
                                      task_spec={"process": PROCESS["process"], "vfs_epoch": 1}))
        epoch = ask("create_debug_epoch", stopped_task="ti:vp-0123456789ab:main", reason="pause")["epoch"]
        ask("resume_debug_epoch", epoch=epoch)
        between = ask("inspect_debug_epoch", epoch=epoch)
        self.assertEqual((between["command"], between["fully_frozen"], between["fully_resumed"]),
                         ("resume", False, False))
        poll(lambda: ask("inspect_debug_epoch", epoch=epoch).get("message"),
             lambda message: message == "debug epoch %d is not active for vp-0123456789ab" % epoch, "forgetting")


    def test_a_resume_that_waits_for_the_tests_word(self):
        # (whether the word comes before the resume is requested, the epochs it reaches)
        rows = [(False, [1]), (True, [2])]
        _, address = self.coordinator({"pause": [{"resume_when_told": True}]})
        ask = lambda operation, **members: control_request(address, dict(PROCESS, type=operation, **members))  # noqa
        ask("start_process", restart=False)
        control_request(address, dict(OWNER, type="launch_task", wasm_module_base64="",
                                      task_spec={"process": PROCESS["process"], "vfs_epoch": 1}))
        for told_first, reached in rows:
            with self.subTest(told_first=told_first):
                epoch = ask("create_debug_epoch", stopped_task="ti:vp-0123456789ab:main", reason="pause")["epoch"]
                if told_first:
                    self.assertEqual(ask("standin_resume")["epochs"], reached)
                ask("resume_debug_epoch", epoch=epoch)
                if not told_first:
                    self.assertEqual(ask("inspect_debug_epoch", epoch=epoch)["fully_resumed"], False)
                    self.assertEqual(ask("standin_resume")["epochs"], reached)
                self.assertEqual(ask("inspect_debug_epoch", epoch=epoch)["fully_resumed"], True)


class CoordinatorConfiguration(StandinCase):
    def test_answers_follow_the_scenario_and_the_script(self):
        scenario = {"session_secret": "s3cret", "nodes": ["dap-node"],
                    "debug_attach": [{"allowed": False, "reason": "not yours"}, "yes"],
                    "restart_task": [{"new_attempt": False}, {"accepted": False, "requires_whole_process_restart": True}],
                    "tasks": [{"task": "t1"}, {"task": "t2"}, {"task": "t3"}],
                    "steps": [{"action": "fail_next", "operation": "list_task_events", "message": "busy"},
                              {"action": "fail", "task": "t1"}, {"action": "fail", "task": "t2"}]}
        script = {"operations": {"list_processes": [{"error": "warming up"}, {"builtin": True}]}}
        _, address = self.coordinator(scenario, script)
        ask = lambda operation, secret="s3cret", **members: control_request(  # noqa
            address, dict(PROCESS, type=operation, **members), session_secret=secret)
        bundle = {"bundle_digest": "sha256:0", "wasm_module_base64": "AGFzbQ=="}
        ask("start_process", restart=False)
        ask("launch_task", wasm_module_base64="AGFzbQ==", task_spec={"process": PROCESS["process"], "vfs_epoch": 1},
            wait_for_node=True)
        poll(lambda: ask("list_task_snapshots")["snapshots"],
             lambda snapshots: snapshots[2]["state"] == "failed_awaiting_action", "the failures")
        rows = [
            (ask("list_task_snapshots", secret="guess")["message"], "the command-line session is not valid"),
            (control_request(address, dict(PROCESS, type="list_task_snapshots"))["message"],
             "list_task_snapshots requires an authenticated command-line session"),
            ("type" in control_request(address, dict(OWNER, type="list_node_descriptors")), True),
            (ask("debug_attach")["authorization"], {"allowed": False, "reason": "not yours"}),
            (ask("debug_attach")["authorization"], "yes"),
            (ask("debug_attach")["authorization"], "yes"),
            (sorted(ask("restart_task", task="t1", replacement_bundle=bundle)),
             ["accepted", "active_task", "clean_boundary_available", "completed_event_observed", "message",
              "requires_whole_process_restart", "restarted_task_instance", "type"]),
            ({k: v for k, v in ask("restart_task", task="t2", replacement_bundle=bundle).items() if k != "message"},
             {"type": "task_restart", "accepted": False, "clean_boundary_available": True, "active_task": False,
              "requires_whole_process_restart": True, "completed_event_observed": False}),
            (ask("restart_task", task="t3", replacement_bundle=bundle)["active_task"], True),
            (ask("list_task_events")["message"], "busy"),
            (len(ask("list_task_events")["events"]), 2),
            (ask("list_processes")["message"], "warming up"),
            (ask("list_processes")["processes"][0]["connected_nodes"], ["dap-node"]),
        ]
        for index, (got, expected) in enumerate(rows):
            self.assertEqual(got, expected, "row %d" % index)
        # The timeline tells how each request was answered: refused, by a script step, or built in.
        planned = [(e["operation"], e["how"], e.get("steps"), e.get("step"))
                   for e in self.timeline("coordinator", "planned")
                   if e["how"] == "refused" or e["operation"] in ("list_task_events", "list_processes")]
        self.assertEqual(planned, [("list_task_snapshots", "refused", None, None)] * 2 + [
            ("list_task_events", "refused", None, None), ("list_task_events", "builtin", None, None),
            ("list_processes", "script", "list_processes", 0), ("list_processes", "script", "list_processes", 1)])

    def test_start_up_behaviours(self):
        for startup, expected_line, status in [
            ({"first_line": "{\"listen\": 41234}"}, b"{\"listen\": 41234}\n", None),
            ({"exit": 3}, b"", 3),
            ({"stderr_bytes": 1 << 20, "first_line": "ready"}, b"ready\n", None),
        ]:
            with self.subTest(startup=startup):
                env = dict(self.env, BRAMBLEKNOT_STANDIN_SCENARIO=self.write_json("start.json", {"startup": startup}))
                process = self.spawn([standin("coordinator.py"), "--listen", "127.0.0.1:0"], env=env,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                if startup.get("stderr_bytes"):  # written before the first line: drained first
                    self.assertEqual(len(process.stderr.read(startup["stderr_bytes"])), startup["stderr_bytes"])
                self.assertEqual(process.stdout.readline(), expected_line)
                if status is not None:
                    self.assertEqual(process.wait(timeout=30), status)


class Node(StandinCase):
    def test_ways_a_node_ends(self):
        _, address = self.coordinator()
        # (environment, grant or None for a fresh one, exit status, standard error, registered)
        rows = [
            ({"BRAMBLEKNOT_STANDIN_NODE_EXIT": "3"}, None, 3, b"node stand-in exits with status 3\n", False),
            ({"BRAMBLEKNOT_STANDIN_NODE_EXIT": "3", "BRAMBLEKNOT_STANDIN_NODE_STDERR": "  disk full \n"}, None, 3,
             b"  disk full \n", False),
            ({"BRAMBLEKNOT_STANDIN_NODE_SIGNAL": "KILL"}, None, -signal.SIGKILL, b"", False),
            ({"BRAMBLEKNOT_STANDIN_NODE_EXIT_AFTER_REGISTER": "0"}, None, 0, b"", True),
            ({"BRAMBLEKNOT_STANDIN_NODE_EXIT_AFTER_REGISTER": "0", "BRAMBLEKNOT_STANDIN_NODE_STDERR_BYTES": "10485760"},
             None, 0, None, True),
            ({}, "grant-forged", 1, b"node stand-in: enrollment failed: the node enrollment grant is unknown, used or "
                                    b"expired\n", False),
        ]
        for index, (env, grant, status, stderr, registered) in enumerate(rows):
            with self.subTest(env=env, grant=grant):
                node = "node-%d" % index
                done = subprocess.run(self.node_argv(address, grant or self.grant(address), node),
                                      stdin=subprocess.DEVNULL, capture_output=True, env=dict(self.env, **env),
                                      timeout=60)
                self.assertEqual(done.returncode, status)
                self.assertEqual(done.stderr if stderr is not None else len(done.stderr),
                                 stderr if stderr is not None else 10485760)
                listed = control_request(address, dict(OWNER, type="list_node_descriptors"))["descriptors"]
                self.assertEqual(node in [d["id"] for d in listed], registered)

    def test_a_grandchild_keeps_the_error_pipe_open(self):
        _, address = self.coordinator()
        env = dict(self.env, BRAMBLEKNOT_STANDIN_NODE_GRANDCHILD_SECONDS="120", BRAMBLEKNOT_STANDIN_NODE_EXIT="4")
        node = self.spawn(self.node_argv(address, self.grant(address)), env=env, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE)
        self.assertEqual(node.wait(timeout=30), 4)
        grandchild = self.timeline("node", "grandchild")[0]["grandchild_pid"]
        self.addCleanup(os.kill, grandchild, signal.SIGKILL)
        self.assertEqual(os.readlink("/proc/%d/fd/2" % grandchild), "pipe:[%d]" % os.fstat(node.stderr.fileno()).st_ino)


class CommandLineTool(StandinCase):
    def test_builds_and_faults(self):
        project = self.project()
        relative = os.path.relpath(project, self.folder)
        entry = {"name": "build", "export": "brambleknot_entry_build", "stable_id": "build"}

        def outcome(faults):
            """What the adapter would read: (status, description, module exists, entrypoints)."""
            done = self.build(relative, BRAMBLEKNOT_STANDIN_CLI_FAULTS=faults)
            try:
                artifact = json.loads(done.stdout)["bundle_artifact"]
            except ValueError:
                artifact = "not JSON"
            listing = os.path.join(self.folder, relative, "target-standin", "bundle", "entrypoints.json")
            try:
                with open(listing, encoding="utf-8") as file:
                    entries = json.load(file)
            except (OSError, ValueError) as error:
                entries = type(error).__name__
            module = artifact.get("module") if isinstance(artifact, dict) else None
            return done.returncode, sorted(artifact) if isinstance(artifact, dict) else artifact, \
                bool(module) and os.path.isfile(os.path.join(self.folder, module)), entries

        both = ["bundle_digest", "module"]
        rows = [
            ("", (0, both, True, [entry])),
            ("progress_line", (0, "not JSON", False, [entry])),
            ("no_module", (0, ["bundle_digest"], False, [entry])),
            ("no_digest", (0, ["module"], True, [entry])),
            ("missing_module", (0, both, False, [entry])),
            ("module_without_parent", (0, both, False, [entry])),
            ("module_fifo", (0, both, False, [entry])),
            ("module_nul", (0, both, False, [entry])),
            ("entrypoints_missing", (0, both, True, "FileNotFoundError")),
            ("entrypoints_not_json", (0, both, True, "JSONDecodeError")),
            ("entrypoints_not_array", (0, both, True, {"entries": [entry]})),
            ("no_entry", (0, both, True, [dict(entry, name="unrelated")])),
            ("no_export,no_stable_id", (0, both, True, [{"name": "build"}])),
        ]
        for faults, expected in rows:
            with self.subTest(faults=faults):
                self.assertEqual(outcome(faults), expected)

        described = json.loads(self.build(relative).stdout)["bundle_artifact"]
        self.assertEqual(described["module"], os.path.join(relative, "target-standin", "bundle", "module.wasm"))
        large = json.loads(self.build(project, BRAMBLEKNOT_STANDIN_CLI_MODULE_BYTES=str(3 << 20)).stdout)
        self.assertEqual(os.path.getsize(large["bundle_artifact"]["module"]), 3 << 20)
        failed = self.build(project, BRAMBLEKNOT_STANDIN_CLI_EXIT="2", BRAMBLEKNOT_STANDIN_CLI_STDERR=" \n")
        self.assertEqual((failed.returncode, failed.stdout, failed.stderr), (2, b"", b" \n"))
        self.assertEqual(self.build(project, BRAMBLEKNOT_STANDIN_CLI_SIGNAL="TERM").returncode, -signal.SIGTERM)
        self.assertEqual(self.timeline("cli", "started")[0]["args"], ["build", "--project", relative, "--json"])


class BuildTool(StandinCase):
    def test_runs_the_named_program_or_refuses(self):
        rows = [
            (["run", "-q", "-p", "brambleknot-cli", "--bin", "brambleknot", "--", "build", "--project", "p"], 2,
             b"error: build needs --project and --json\n"),
            (["run", "-q", "-p", "brambleknot-cli", "--bin", "brambleknot-node", "--"], 101,
             b"error: package `brambleknot-cli` has no binary target named `brambleknot-node`\n"),
            (["build"], 101,
             b"error: the stand-in build tool understands only: run -q -p PACKAGE --bin NAME -- ARGS...\n"),
        ]
        for arguments, status, stderr in rows:
            with self.subTest(arguments=arguments):
                done = subprocess.run([standin("cargo.py")] + arguments, stdin=subprocess.DEVNULL, capture_output=True,
                                      env=dict(self.env, CARGO_TARGET_DIR="out"), cwd=self.folder, timeout=60)
                self.assertEqual((done.returncode, done.stderr.splitlines()[0] + b"\n"), (status, stderr))
        self.assertEqual([e["target_dir"] for e in self.timeline("cargo", "started")], ["out"] * 3)
        self.assertEqual(len(self.timeline("cli", "started")), 1)


if __name__ == "__main__":
    unittest.main()
