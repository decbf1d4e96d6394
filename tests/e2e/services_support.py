"""What the end-to-end sessions on a services backend share: a scratch workspace whose companion
programs are the stand-ins (tests/standins), the adapter started in it, and the checks of the
timeline that the stand-ins keep.

The workspace root is the adapter's current directory and the project ("project": "."): the task
source is src/build.rs. The stand-ins write their timeline, the coordinator's record of requests
and read their scenario through the BRAMBLEKNOT_STANDIN_* variables; every companion is found
through BRAMBLEKNOT_COORDINATOR_BIN, BRAMBLEKNOT_NODE_BIN and BRAMBLEKNOT_CLI_BIN.
"""

import base64
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

import dap_client

STANDINS = os.environ.get("BRAMBLEKNOT_STANDINS") or os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                                   "..", "standins")
sys.path.insert(0, STANDINS)
sys.dont_write_bytecode = True
import standin_support  # noqa: E402

# The task source of every session: the main task spawns two tasks.
BUILD_RS = """#[brambleknot::main]
pub async fn build_main() {
    let linux = brambleknot::spawn::task(compile_linux);
    let package = brambleknot::spawn::task(package_release);
}

#[brambleknot::task(name = "compile-linux")]
fn compile_linux() {
    let target = "x86_64";
}

#[brambleknot::task]
fn package_release() {
    let archive = 1;
}
"""
LINUX_LINE = 9
PACKAGE_LINE = 14
MAIN_TASK = "compile-linux-1"
TASKS = [{"task": "compile-linux-1", "task_definition": "compile-linux", "display_name": "compile linux",
          "ack": {"local_values": [["target", "x86_64"]]}},
         {"task": "package-1", "task_definition": "package_release"}]
BOUND = 30.0
ALL_STOP = "Brambleknot Debug Epoch all-stop confirmed by every active participant"


def standin(name):
    return os.path.join(STANDINS, name)


def poll(fetch, done, what, timeout=BOUND):
    """Fetches until done(value) holds; fails after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = fetch()
        if done(value):
            return value
        if time.monotonic() > deadline:
            raise AssertionError("%s did not happen within %s s; last: %r" % (what, timeout, value))
        time.sleep(0.01)


def alive(pid):
    """Whether a process with this id still exists and is not a zombie."""
    try:
        with open("/proc/%d/stat" % pid, encoding="utf-8") as file:
            return file.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError):
        return False


class Workspace:
    """A scratch workspace with the project, the stand-ins' files and the environment."""

    def __init__(self, scenario=None, script=None, **variables):
        self.root = os.path.realpath(tempfile.mkdtemp(prefix="brambleknot-services-"))
        os.makedirs(os.path.join(self.root, "src"))
        self.write("src/build.rs", BUILD_RS)
        self.timeline_path = os.path.join(self.root, "timeline.jsonl")
        self.record_path = os.path.join(self.root, "record.jsonl")
        self.env = dict(os.environ, BRAMBLEKNOT_COORDINATOR_BIN=standin("coordinator.py"),
                        BRAMBLEKNOT_NODE_BIN=standin("node.py"), BRAMBLEKNOT_CLI_BIN=standin("cli.py"),
                        BRAMBLEKNOT_STANDIN_TIMELINE=self.timeline_path, BRAMBLEKNOT_STANDIN_RECORD=self.record_path,
                        BRAMBLEKNOT_STANDIN_MAX_SECONDS="300", PYTHONDONTWRITEBYTECODE="1")
        if scenario is not None:
            self.env["BRAMBLEKNOT_STANDIN_SCENARIO"] = self.write("scenario.json", json.dumps(scenario))
        if script is not None:
            self.env["BRAMBLEKNOT_STANDIN_SCRIPT"] = self.write("script.json", json.dumps(script))
        self.env.update(variables)
        self.others = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        for process in self.others:
            if process.poll() is None:
                process.kill()
            process.wait()
            if process.stdout:
                process.stdout.close()
        shutil.rmtree(self.root, ignore_errors=True)
        return False

    def write(self, relative, text):
        path = os.path.join(self.root, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as file:
            file.write(text)
        return path

    def read(self, relative):
        with open(os.path.join(self.root, relative), encoding="utf-8") as file:
            return file.read()

    def adapter(self):
        return dap_client.Adapter(env=self.env, cwd=self.root)

    def timeline(self, program=None, event=None):
        entries = standin_support.read_lines(self.timeline_path)
        return [entry for entry in entries if program in (None, entry["program"]) and event in (None, entry["event"])]

    def records(self):
        return standin_support.read_lines(self.record_path)

    def companion_pids(self):
        """Every coordinator, node and build the stand-ins' timeline saw start."""
        return sorted({entry["pid"] for entry in self.timeline(event="started")
                       if entry["program"] in ("coordinator", "node", "cli")})

    def wait_companions_gone(self, test):
        pids = self.companion_pids()
        poll(lambda: [pid for pid in pids if alive(pid)], lambda left: not left, "the end of every companion")
        return pids

    def companion_pid(self, program):
        """The process id of the one coordinator, node or build the timeline saw start."""
        pids = [entry["pid"] for entry in self.timeline(program, "started")]
        if len(pids) != 1:
            raise AssertionError("expected one %s, the timeline has %r" % (program, pids))
        return pids[0]

    def listen_address(self):
        """Where the (one) stand-in coordinator listens."""
        return poll(lambda: self.timeline("coordinator", "listening"), bool, "the coordinator's address")[0]["listen"]

    def epochs(self):
        """Every debug epoch the stand-in opened: {epoch: reason}."""
        return {entry["epoch"]: entry["reason"] for entry in self.timeline("coordinator", "epoch_created")}

    def resumed_epochs(self):
        """The epochs whose resume the stand-in was asked for, by whoever asked."""
        return {entry["epoch"] for entry in self.timeline("coordinator", "resume_requested")}

    def wait_epochs_resumed(self, epochs, timeout=BOUND):
        """Waits until each of the epochs has been resumed."""
        wanted = set(epochs)
        poll(self.resumed_epochs, lambda resumed: wanted <= resumed, "the resume of epochs %s" % sorted(wanted),
             timeout)

    def wait_request(self, operation, count=1, timeout=BOUND):
        """Waits until the coordinator has received `count` requests of the operation; returns them."""
        return poll(lambda: [r for r in self.records() if r["operation"] == operation],
                    lambda found: len(found) >= count, "%d %s request(s)" % (count, operation), timeout)

    def use_coordinator(self, secret, address, transport="tcp"):
        """Writes the session file that sends the adapter to the coordinator at `address`, over
        the line-framed TCP transport or HTTP."""
        self.write(".brambleknot/session.json", json.dumps(
            {"session_secret": secret, "coordinator": address if transport == "tcp" else "http://" + address,
             "tenant": "acme", "project": "orchard", "user": "ada"}))

    def start_live_process(self, secret, process, transport="tcp"):
        """Starts a coordinator of the test's own with a session file for it, and a virtual process
        in it launched as someone else would; returns the coordinator's address."""
        address = self.coordinator()
        self.use_coordinator(secret, address, transport)
        bundle = self.build()
        with open(os.path.join(self.root, bundle["module"]), "rb") as file:
            module = base64.b64encode(file.read()).decode()
        wrapped_request(address, "start_process", {"process": process, "restart": False}, secret)
        spec = {"process": process, "task_instance": "ti:%s:main" % process, "task_definition": "build",
                "vfs_epoch": 1, "bundle_digest": bundle["bundle_digest"]}
        wrapped_request(address, "launch_task", {"process": process, "task_spec": spec, "wait_for_node": True,
                                                 "artifact_path": "/vfs/artifacts/dap-output.txt",
                                                 "wasm_module_base64": module}, secret)
        return address

    def coordinator(self):
        """A coordinator of the test's own (a live one); returns its address."""
        process = subprocess.Popen([standin("coordinator.py"), "--listen", "127.0.0.1:0"], stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=self.env)
        self.others.append(process)
        return json.loads(process.stdout.readline())["listen"]

    def build(self):
        """The bundle built by the stand-in tool, as a launch of the test's own sends it."""
        done = subprocess.run([standin("cli.py"), "build", "--project", ".", "--json"], stdin=subprocess.DEVNULL,
                              capture_output=True, env=self.env, cwd=self.root, timeout=BOUND, check=True)
        return json.loads(done.stdout)["bundle_artifact"]


class Session:
    """Plays one session's timeline: `>> request` and the `<<` messages that must follow it."""

    def __init__(self, test, adapter):
        self.test = test
        self.adapter = adapter

    def request(self, command, arguments=None):
        """>> command; returns the request's seq."""
        return self.adapter.send(command, arguments)

    def response(self, seq, body=None, message=None):
        """<< the response to seq: success with `body` (None: not compared), or failure with `message`."""
        got = self.adapter.response(seq)
        if message is not None:
            self.test.assertEqual((got["success"], got.get("message")), (False, message), got)
        else:
            self.test.assertTrue(got["success"], got)
            if body is not None:
                self.test.assertEqual(got.get("body"), body)
        return got.get("body")

    def event(self, name, body=None):
        """<< the event; its body compared when given."""
        got = self.adapter.event(name)
        if body is not None:
            self.test.assertEqual(got.get("body"), body)
        return got.get("body")

    def output(self, category, text):
        return self.event("output", {"category": category, "output": text})

    def stopped(self, reason, description, thread_id, all_stopped):
        return self.event("stopped", {"allThreadsStopped": all_stopped, "description": description,
                                      "reason": reason, "threadId": thread_id})

    def ask(self, command, arguments=None, body=None, message=None):
        """>> a request and << its response."""
        return self.response(self.request(command, arguments), body, message)

    def ask_amid(self, command, arguments=None):
        """>> a request << its response, whatever comes first (a runtime failing meanwhile may report
        itself at any moment, and a request a worker answers may be answered); returns (response,
        the messages before it)."""
        seq = self.request(command, arguments)
        before = []
        while True:
            message = self.adapter.next_message()
            if message["type"] == "response" and message["request_seq"] == seq:
                return message, before
            before.append(message)

    def disconnect_amid(self):
        """>> disconnect << its response and "terminated", whatever events come first; the adapter ends
        with status 0 and writes nothing more."""
        response, _ = self.ask_amid("disconnect", {})
        self.test.assertTrue(response["success"], response)
        self.event("terminated", {})
        self.test.assertEqual(self.adapter.wait_exit(), 0)
        self.quiet()

    def end(self, way_out, bound=5.0):
        """Ends the session one way: "disconnect" (after whatever comes first), "end of input", or a
        termination signal; the adapter must be gone within `bound` seconds, with the status of
        that way out."""
        started = time.monotonic()
        if way_out == "disconnect":
            self.disconnect_amid()
        elif way_out == "end of input":
            self.adapter.close_input()
            self.test.assertEqual(self.adapter.wait_exit(), 0)
        else:
            self.adapter.process.send_signal(way_out)
            self.test.assertEqual(self.adapter.wait_exit(), -way_out)
        self.test.assertLess(time.monotonic() - started, bound)

    def start_local(self, breakpoints=()):
        """>> initialize, launch (local services), setBreakpoints, configurationDone << the console line
        of the launch; returns the virtual process id."""
        self.ask("initialize", {"adapterID": "brambleknot"})
        self.ask("launch", {}, body={})
        self.event("initialized", {})
        process = self.ask("evaluate", {"expression": "virtual_process_id"})["result"]
        if breakpoints:
            self.ask("setBreakpoints", {"breakpoints": [{"line": line} for line in breakpoints]})
        self.ask("configurationDone", {}, body={})
        self.output("console", "Brambleknot bundle refreshed for entry `build`; virtual process %s is running with "
                               "LocalServices runtime\n" % process)
        return process

    def disconnect(self):
        """>> disconnect << response << terminated; the adapter ends with status 0."""
        self.ask("disconnect", {}, body={})
        self.event("terminated", {})
        self.test.assertEqual(self.adapter.wait_exit(), 0)
        self.quiet()

    def quiet(self):
        """Nothing more was written so far."""
        self.test.assertEqual(self.adapter.remaining_messages(), [])


def wrapped_request(address, operation, members, secret):
    payload = dict(tenant="acme", project="orchard", actor_user="ada", type=operation, **members)
    return standin_support.control_request(address, payload, session_secret=secret)


# Every escape a JSON writer or a debug rendering may spell a character with, and the JSON reader's
# <U+XXXX>: \u{1b}, a surrogate pair, \uXXXX in either letter case, \" \\ \/ \' \b \f \n \r \t \0.
ESCAPE = re.compile(r"\\u\{([0-9a-fA-F]{1,6})\}|\\u([dD][89abAB][0-9a-fA-F]{2})\\u([dD][c-fC-F][0-9a-fA-F]{2})"
                    r"|\\u([0-9a-fA-F]{4})|\\([\"\\/'bfnrt0])|<U\+([0-9a-fA-F]{4})>")
SHORT = {"b": "\b", "f": "\f", "n": "\n", "r": "\r", "t": "\t", "0": "\0"}


def decoded(text):
    """The text with every escape it holds read once."""
    def character(match):
        braces, high, low, unit, short, reader = match.groups()
        if braces is not None:
            code = int(braces, 16)
        elif high is not None:
            code = 0x10000 + ((int(high, 16) - 0xD800) << 10) + (int(low, 16) - 0xDC00)
        elif short is not None:
            return SHORT.get(short, short)
        else:
            code = int(unit if unit is not None else reader, 16)
        if code > 0x10FFFF or 0xD800 <= code <= 0xDFFF:
            return match.group(0)
        return chr(code)
    return ESCAPE.sub(character, text)


def readings(text, levels=4):
    """The text and what it reads as with its escapes decoded, level by level."""
    found = [text]
    while len(found) <= levels and decoded(found[-1]) != found[-1]:
        found.append(decoded(found[-1]))
    return found


def string_values(value):
    """Every string value of a JSON value, member names left out."""
    if isinstance(value, str):
        yield value
    elif isinstance(value, list):
        for item in value:
            yield from string_values(item)
    elif isinstance(value, dict):
        for item in value.values():
            yield from string_values(item)


def secret_shown(secret, adapter, views=None):
    """Where the secret shows, in any reading of what the adapter wrote (the string values of its
    messages' bodies and failure messages, its standard error, the string values of views.json
    when given), or None. The rest of a message is the protocol's own, or the editor's (the
    command a response repeats)."""
    shown = [[message.get("body"), message.get("message")] for message in adapter.messages]
    places = [("standard output", text) for text in string_values(shown)]
    places.append(("standard error", bytes(adapter.stderr).decode("utf-8", "replace")))
    if views is not None:
        places += [("views.json", text) for text in string_values(json.loads(views))]
    for where, text in places:
        for reading in readings(text):
            if secret in reading:
                return "%s: %r" % (where, text)
    return None
