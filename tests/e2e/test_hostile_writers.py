"""The session secret against coordinators that spell it otherwise, and through the adapter's own
rewriting of what a coordinator says. Every session is a live attach with the user's command-line
login to a stand-in coordinator of the test's own, over line-framed TCP and over HTTP on loopback.

- Each JSON writer of standin_support.WRITERS, and a Rust program's debug formatting, quoting the
  request (and so the secret) in an error, for each shape of secret: plain, Base64 with + / =,
  with a quote, a backslash and HTML-sensitive characters, past ASCII, with control characters.
- The rewritings: a failed participant's message in the debug quoting of its thread state, an
  attempt id cut to 16 characters in a thread's name, and a task definition turned into a thread
  name, both when an acknowledgement names a new participant and when the coordinator main's
  terminal event does.
- An answer cut inside the secret, which the JSON reader's report quotes.
- A secret that is also a member name of the protocol: the protocol's bodies keep their names.

The adapter shows each failure with the secret replaced by [redacted], exactly where the secret
stood, and the secret shows nowhere, in any reading of any escape, in the string values of its
messages, on its standard error or in views.json."""

import concurrent.futures
import json
import os
import traceback
import unittest

from services_support import TASKS, Session, Workspace, secret_shown, standin_support

PROCESS = "vp-live00000001"
SHAPES = {
    "plain": "cli-session-7f3a9c2d41e0",
    "Base64": "3q2+7w/Zk+9/Aa0=",
    "quote, backslash and HTML": 'cli"se\\cr<e>t&=\'-7f3a9c',
    "past ASCII": "p\u00e4ss-\u20ac-\U0001F600-7f3a9c",
    "control characters": "tok\u0001\u001b-\u0000-\u007fbell",
}
WRITERS = sorted(standin_support.WRITERS) + ["rust-debug"]
ECHO = "malformed request: "
ATTACH_FAILED = "services runtime attach failed: "


def endpoint(address, transport):
    return address if transport == "tcp" else "http://" + address


def quoted_without(secret, request, writer):
    """The request as the writer quotes it, with the secret's spelling there replaced."""
    if writer == "rust-debug":
        text, spelled = standin_support.rust_debug(request), standin_support.rust_debug_string(secret)
    else:
        text, spelled = standin_support.written(request, writer), standin_support.written_string(secret, writer)
    return text.replace(spelled[1:-1], "[redacted]")


def reader_report(answer):
    """The JSON reader's report of an answer cut inside a string."""
    report = ("[json.exception.parse_error.101] parse error at line 1, column %d: syntax error while parsing value - "
              "invalid string: missing closing quote; last read: '\"cut [redacted]'" % (len(answer.encode()) + 1))
    return "coordinator transport JSON failed: %s: %s" % (report, report)


def runtime_variables(s, thread):
    """The rows of a thread's "Brambleknot Runtime" scope, by name."""
    scopes = s.ask("scopes", {"frameId": thread + 1000})["scopes"]
    reference = next(scope["variablesReference"] for scope in scopes if scope["name"] == "Brambleknot Runtime")
    return {row["name"]: row["value"] for row in s.ask("variables", {"variablesReference": reference})["variables"]}


def thread_names(s):
    return {thread["id"]: thread["name"] for thread in s.ask("threads")["threads"]}


class HostileWriters(unittest.TestCase):
    def login(self, workspace, secret, coordinator):
        workspace.write(".brambleknot/session.json", json.dumps(
            {"session_secret": secret, "coordinator": coordinator, "tenant": "acme", "project": "orchard",
             "user": "ada"}))

    def attach(self, adapter):
        """>> initialize, attach, configurationDone; returns the session."""
        s = Session(self, adapter)
        s.ask("initialize", {"adapterID": "brambleknot"})
        s.ask("attach", {"runtimeBackend": "live-services", "processId": PROCESS, "project": "."}, body={})
        s.event("initialized", {})
        s.ask("configurationDone", {}, body={})
        return s

    def attach_fails(self, workspace, shown):
        """An attach that fails with `shown` (a function of the coordinator's records)."""
        with workspace.adapter() as adapter:
            s = self.attach(adapter)
            output = s.event("output")
            text = shown(workspace.records())
            self.assertEqual(output, {"category": "stderr", "output": text + "\n"})
            s.stopped("exception", text, 1, False)
            s.disconnect()
            return adapter

    def play_attached(self, scenario, script, secret, transport, play):
        """Attaches to a process of the test's own, lets `play` ask what it will of the session, then
        disconnects; the secret must show nowhere."""
        with Workspace(dict({"nodes": ["live-node"], "tasks": TASKS}, **scenario), script) as workspace:
            address = workspace.start_live_process(secret, PROCESS)
            self.login(workspace, secret, endpoint(address, transport))
            with workspace.adapter() as adapter:
                s = self.attach(adapter)
                s.output("console", "Attached to Brambleknot virtual process %s with LiveServices runtime\n" % PROCESS)
                play(s)
                s.disconnect_amid()
            self.assert_hidden(secret, adapter, workspace)

    def assert_hidden(self, secret, adapter, workspace):
        views = os.path.join(workspace.root, ".brambleknot", "views.json")
        written = None
        if os.path.exists(views):
            with open(views, encoding="utf-8") as file:
                written = file.read()
        self.assertEqual(bytes(adapter.stderr), b"")
        self.assertIsNone(secret_shown(secret, adapter, written))

    def test_every_writer_quoting_every_secret(self):
        # Each coordinator and its sessions are independent of the others: a few play at once.
        groups = [(writer, transport) for writer in WRITERS for transport in ("tcp", "http")]
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            outcomes = list(pool.map(lambda group: self.quote_every_secret(*group), groups))
        for (writer, transport), failures in zip(groups, outcomes):
            for shape, failure in failures:
                with self.subTest(writer=writer, secret=shape, transport=transport):
                    if failure is not None:
                        self.fail(failure)

    def quote_every_secret(self, writer, transport):
        """An attach per shape of secret against one coordinator whose writer quotes the request in
        an error; returns (shape, what failed or None) for each."""
        outcomes = []
        with Workspace({"nodes": ["live-node"]}, {"operations": {"debug_attach": {"error_echo": ECHO,
                                                                                   "writer": writer}}}) as workspace:
            coordinator = endpoint(workspace.coordinator(), transport)
            for index, (shape, secret) in enumerate(SHAPES.items()):
                try:
                    self.login(workspace, secret, coordinator)
                    adapter = self.attach_fails(workspace, lambda records: ATTACH_FAILED + ECHO + quoted_without(
                        secret, records[index]["envelope"], writer))
                    self.assert_hidden(secret, adapter, workspace)
                    outcomes.append((shape, None))
                except Exception:  # the failure is reported in the test's own thread
                    outcomes.append((shape, traceback.format_exc()))
        return outcomes

    def test_an_answer_cut_inside_the_secret(self):
        rows = [(SHAPES["plain"], "ours"), (SHAPES["Base64"], "php"), (SHAPES["past ASCII"], "dotnet")]
        for transport in ("tcp", "http"):
            for secret, writer in rows:
                with self.subTest(secret=secret, writer=writer, transport=transport):
                    spelled = standin_support.written_string(secret, writer)[1:-1]
                    answer = '{"type":"error","message":"cut %s' % spelled[:-2]
                    with Workspace({"nodes": ["live-node"]}, {"operations": {"debug_attach": {"raw": answer}}}) as w:
                        self.login(w, secret, endpoint(w.coordinator(), transport))
                        adapter = self.attach_fails(w, lambda records: ATTACH_FAILED + reader_report(answer))
                        self.assert_hidden(secret[:-2], adapter, w)

    def test_every_rewriting_of_what_the_coordinator_says(self):
        failed = "tok\u0001\u0000\u0301\u200b-7f3a9c"
        long_id = SHAPES["plain"]
        definition = "cli_session-7f3a9c2d41e0"
        terminal = {"task": "main-9", "task_definition": definition, "executor": "coordinator_main",
                    "terminal_state": "completed", "status_code": 0, "node": "live-node"}

        def runtime_state(s):
            s.ask("pause", {}, body={})
            s.event("stopped")
            return runtime_variables(s, 3)["state"]

        def pause_and_name(thread):
            def shown(s):
                s.ask("pause", {}, body={})
                s.event("stopped")
                return thread_names(s)[thread]
            return shown

        def ended_and_name(s):
            s.event("terminated", {})
            return thread_names(s)[5]

        # name, secret, scenario (beside the tasks), script, what the editor is asked, what it is shown
        rows = [
            ("a failed participant's message in its thread's debug-quoted state", failed,
             {"pause": [{"unfrozen": {"compile-linux-1": "busy for " + failed}}]}, None, runtime_state,
             'Failed("busy for [redacted]")'),
            ("an attempt id cut to 16 characters in a thread's name", long_id,
             {"tasks": [TASKS[0], dict(TASKS[1], attempt_id=long_id)]}, None, pause_and_name(4),
             "%s/package_release (package-1, attempt [redacted])" % PROCESS),
            ("a task definition that an acknowledgement names, as a thread's name", definition,
             {"tasks": [TASKS[0], dict(TASKS[1], ack={"task": "worker-9", "task_definition": definition})]}, None,
             pause_and_name(5), "%s/[redacted] (worker-9)" % PROCESS),
            ("the task definition of the coordinator main's terminal event, as a thread's name", definition, {},
             {"operations": {"list_task_events": [{"builtin": True},
                                                  {"answer": {"type": "task_events", "events": [terminal]}}]}},
             ended_and_name, "%s/[redacted] (main-9)" % PROCESS),
        ]
        for transport in ("tcp", "http"):
            for name, secret, scenario, script, ask, shown in rows:
                with self.subTest(name, transport=transport):
                    self.play_attached(scenario, script, secret, transport, lambda s: self.assertEqual(ask(s), shown))

    def test_a_secret_that_is_a_member_name_of_the_protocol(self):
        def inspect_everything(s):
            s.ask("pause", {}, body={})
            s.event("stopped")
            # Every answer keeps the protocol's member names (the harness checks each message
            # against the protocol's schema).
            threads = s.ask("threads")["threads"]
            self.assertEqual([thread["id"] for thread in threads], [1, 2, 3, 4])
            for thread in threads:
                frames = s.ask("stackTrace", {"threadId": thread["id"]})["stackFrames"]
                self.assertTrue(all("name" in frame for frame in frames), frames)
                for scope in s.ask("scopes", {"frameId": thread["id"] + 1000})["scopes"]:
                    rows = s.ask("variables", {"variablesReference": scope["variablesReference"]})
                    self.assertTrue(all("name" in row for row in rows["variables"]), rows)

        for secret in ("name", "threads"):
            for transport in ("tcp", "http"):
                with self.subTest(secret=secret, transport=transport):
                    self.play_attached({}, None, secret, transport, inspect_everything)


if __name__ == "__main__":
    unittest.main()
