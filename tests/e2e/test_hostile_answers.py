"""Hostile coordinator answers in a live session: answers that repeat the session secret in the
forms a text can carry it (as it is, JSON-escaped inside quoted JSON, in the JSON reader's report
of a malformed answer, in an HTTP reason phrase, in a task restart's refusal and in the ids of an
accepted one, in an error that quotes the request) and an answer nested 100,000 levels deep.

Each row plays a live launch with the user's command-line login against a stand-in coordinator
of the test's own, over line-framed TCP and over HTTP on loopback. The adapter must show what
went wrong with the secret replaced by [redacted], keep answering and end cleanly on
`disconnect`; neither its standard output, its standard error nor views.json may hold the
secret in any form."""

import json
import os
import unittest

from services_support import TASKS, Session, Workspace

# A quote and a backslash, so that every JSON escape of it differs from the one before.
SECRET = 'cli"se\\cret-7f3a9c'
LAUNCH_FAILED = "live services runtime launch failed: "
FAILED_TASK_THREAD = 4  # package-1: 1 is the coordinator main, 2 its snapshot, 3 compile-linux-1
NESTING = 100000


def escaped(text):
    """The text inside a JSON string, as the adapter and the stand-in write it."""
    return json.dumps(text, ensure_ascii=False)[1:-1]


def secret_forms(secret):
    """The secret and its JSON escapes three strings deep, past-ASCII characters kept or not."""
    found, level = set(), {secret}
    for _ in range(4):
        found |= level
        level = {json.dumps(text, ensure_ascii=ascii_only)[1:-1] for text in level for ascii_only in (False, True)}
    return sorted(form.encode() for form in found)


# A launch answer whose string ends in an escape the reader refuses, after the secret: the
# reader's report quotes the string read so far. The refused byte is the third from the end.
MALFORMED = '{"type":"main_launched","echo":"%s\\q"}' % escaped(SECRET)


def json_failure(report):
    """A launch that failed on an answer the JSON reader refused: the transport's text, then the
    reader's report as its cause."""
    return LAUNCH_FAILED + "coordinator transport JSON failed: %s: %s" % (report, report)


class Row:
    def __init__(self, name, shown, script=None, scenario=None, restart=None, transports=("tcp", "http"),
                 echoes=True):
        self.name = name
        self.shown = shown  # what the editor is shown of the failure; a function of the records when it quotes them
        self.script = script or {}
        self.scenario = scenario or {}
        self.restart = restart  # None: the launch fails; else the restart's answer and texts
        self.transports = transports
        self.echoes = echoes  # whether the answer repeats the secret


ROWS = [
    Row("an error answer that repeats it",
        LAUNCH_FAILED + "launch refused: session [redacted] is not valid",
        script={"launch_task": {"error": "launch refused: session %s is not valid" % SECRET}}),
    Row("a launch answer of another type, quoted whole",
        LAUNCH_FAILED + 'coordinator did not start the capless main runtime: {"session":"[redacted]","type":"main_queued"}',
        script={"launch_task": {"answer": {"type": "main_queued", "session": SECRET}}}),
    Row("a malformed answer that echoes it",
        json_failure("[json.exception.parse_error.101] parse error at line 1, column %d: syntax error while parsing "
                     "value - invalid string: forbidden character after backslash; last read: '\"[redacted]\\q'"
                     % (len(MALFORMED.encode()) - 2)),
        script={"launch_task": {"raw": MALFORMED}}),
    Row("an HTTP status other than 200 whose reason repeats it",
        LAUNCH_FAILED + "coordinator HTTP request failed: coordinator returned HTTP 202 Accepted for [redacted]",
        script={"launch_task": {"status": 202, "reason": "Accepted for " + SECRET, "answer": {"type": "main_launched"}}},
        transports=("http",)),
    Row("an error answer that quotes the request",
        lambda records: LAUNCH_FAILED + "malformed request: " + json.dumps(
            records[0]["envelope"], separators=(",", ":"), sort_keys=True, ensure_ascii=False).replace(
                escaped(SECRET), "[redacted]"),
        script={"start_process": {"error_echo": "malformed request: "}}),
    Row("an answer nested 100,000 levels deep",
        json_failure("[json.exception.parse_error.101] parse error at line 1, column 129: syntax error while parsing "
                     "value - more than 128 nested arrays and objects; last read: '['"),
        script={"list_task_snapshots": {"raw": "[" * NESTING + "]" * NESTING}}, echoes=False),
    Row("a task restart refused with a message that repeats it",
        "coordinator task restart failed: coordinator refused task restart for `package-1`: refused for [redacted]",
        scenario={"restart_task": [{"accepted": False, "message": "refused for " + SECRET}]},
        restart=False),
    Row("a task restart accepted with ids that repeat it",
        "Coordinator restarted logical task `package-[redacted]` as attempt `[redacted]@2` from the rebuilt bundle "
        "and a clean runtime checkpoint boundary",
        scenario={"restart_task": [{"restarted_task_instance": "package-" + SECRET,
                                    "restarted_attempt_id": SECRET + "@2"}]},
        restart=True),
]


class HostileAnswers(unittest.TestCase):
    def test_every_answer_over_every_transport(self):
        for row in ROWS:
            for transport in row.transports:
                with self.subTest(row=row.name, transport=transport):
                    self.play(row, transport)

    def play(self, row, transport):
        scenario = dict({"session_secret": SECRET, "nodes": ["live-node"], "tasks": TASKS,
                         "steps": [{"action": "fail", "task": "package-1", "after": "launch"}]}, **row.scenario)
        with Workspace(scenario, {"operations": row.script}) as workspace:
            address = workspace.coordinator()
            coordinator = address if transport == "tcp" else "http://" + address
            workspace.write(".brambleknot/session.json", json.dumps(
                {"session_secret": SECRET, "coordinator": coordinator, "tenant": "acme", "project": "orchard",
                 "user": "ada"}))
            with workspace.adapter() as adapter:
                s = Session(self, adapter)
                s.ask("initialize", {"adapterID": "brambleknot"})
                s.ask("launch", {"runtimeBackend": "live-services", "project": "."}, body={})
                s.event("initialized", {})
                process = s.ask("evaluate", {"expression": "virtual_process_id"})["result"]
                s.ask("configurationDone", {}, body={})
                if row.restart is None:
                    output = s.event("output")
                    shown = row.shown(workspace.records()) if callable(row.shown) else row.shown
                    self.assertEqual(output, {"category": "stderr", "output": shown + "\n"})
                    s.stopped("exception", shown, 1, False)
                else:
                    s.output("console", "Brambleknot bundle refreshed for entry `build`; virtual process %s is "
                                        "running with LiveServices runtime\n" % process)
                    s.output("stderr", "failed through live services with status 1\n")
                    s.stopped("exception", "Task failed and is awaiting operator action", FAILED_TASK_THREAD, False)
                    if row.restart:
                        s.ask("restart", {"threadId": FAILED_TASK_THREAD}, body={})
                        s.output("console", row.shown + "\n")
                        self.assertEqual(s.ask("evaluate", {"expression": "command_status"})["result"], row.shown)
                    else:
                        seq = s.request("restart", {"threadId": FAILED_TASK_THREAD})
                        s.output("stderr", row.shown + "\n")
                        s.response(seq, message=row.shown)
                # The adapter goes on answering, and ends as asked.
                self.assertIn("threads", s.ask("threads"))
                s.ask("disconnect", {}, body={})
                s.event("terminated", {})
                self.assertEqual(adapter.wait_exit(), 0)
                s.quiet()

                self.assertEqual(bytes(adapter.stderr), b"")
                views = os.path.join(workspace.root, ".brambleknot", "views.json")
                written = {"standard output": bytes(adapter.raw), "standard error": bytes(adapter.stderr)}
                if os.path.exists(views):
                    with open(views, "rb") as file:
                        written["views.json"] = file.read()
                for form in secret_forms(SECRET):
                    for where, data in written.items():
                        self.assertNotIn(form, data, where)
                self.assertEqual(b"[redacted]" in bytes(adapter.raw), row.echoes)


if __name__ == "__main__":
    unittest.main()
