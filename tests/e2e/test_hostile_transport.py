"""Live-services launches against coordinators whose transport is hostile: an endpoint that holds
a NUL byte, an HTTP answer cut inside its header block, and an answer trickled a byte at a time.
Each row is one session: the launch fails, and the editor sees the transport's failure as
standard-error output and as a stop on thread 1, after which the session ends cleanly. A NUL
endpoint sends nothing at all. The trickled answer plays at the real 30-second bound; the
slowly read request and the shorter bounds are played by the control transport's unit tests."""

import json
import time
import unittest

from services_support import Session, Workspace

SECRET = "cli-secret-hostile"
PREFIX = "live services runtime launch failed: "
CUT_INSIDE = "coordinator HTTP request failed: {url}: the coordinator closed the connection inside the answer's " \
             "header block"
MALFORMED = "coordinator HTTP request failed: {url}: URL using bad/illegal format or missing URL"
TIMED_OUT = "coordinator transport I/O failed: Resource temporarily unavailable (os error 11)"
# Cut short at its NUL, the endpoint would still name the stand-in's control path.
NUL_TAIL = "/api/v1/control\u0000/elsewhere"


def start_process(step):
    return {"operations": {"start_process": step}}


# name, scheme, what follows the address in the endpoint, the stand-in's script, the text after
# PREFIX ({url}: the control URL), whether start_process reached the stand-in, the least seconds
# the failure takes
ROWS = [
    ("NUL in an http endpoint", "http://", NUL_TAIL, None, MALFORMED, False, 0),
    ("NUL in a tcp endpoint", "", "\u0000/elsewhere", None,
     "coordinator transport I/O failed: invalid socket address: invalid socket address", False, 0),
    ("header block cut, 200", "http://", "", start_process({"raw_http": "HTTP/1.1 200 OK\r\nContent-Type: "
                                                                        "application/json\r\n"}),
     CUT_INSIDE, True, 0),
    ("header block cut, 500", "http://", "", start_process({"raw_http": "HTTP/1.1 500 Internal Server Error\r\n"
                                                                        "Content-Type: application/json\r\n"}),
     CUT_INSIDE, True, 0),
    # 250 bytes at 200 ms each would take 50 s; the read time-out bounds the whole answer at 30 s.
    ("trickled answer", "", "", start_process({"answer": {"type": "ok", "pad": "x" * 230}, "trickle_ms": 200}),
     TIMED_OUT + ": Resource temporarily unavailable (os error 11)", True, 29),
]


class HostileTransport(unittest.TestCase):
    def test_each_hostile_transport_fails_the_launch(self):
        for name, scheme, tail, script, text, sent, least in ROWS:
            with self.subTest(name), Workspace(script=script) as workspace:
                endpoint = scheme + workspace.coordinator() + tail
                url = endpoint + "/api/v1/control"
                scope = {"coordinator": endpoint, "tenant": "acme", "project": "orchard", "user": "ada"}
                workspace.write(".brambleknot/project.json", json.dumps(scope))
                workspace.write(".brambleknot/session.json", json.dumps(dict(scope, session_secret=SECRET)))
                with workspace.adapter() as adapter:
                    s = Session(self, adapter)
                    s.ask("initialize")
                    s.ask("launch", {"runtimeBackend": "live-services", "coordinatorEndpoint": endpoint,
                                     "project": "."}, body={})
                    s.event("initialized", {})
                    started = time.monotonic()
                    s.ask("configurationDone", {}, body={})
                    failure = PREFIX + text.replace("{url}", url)
                    s.output("stderr", failure + "\n")
                    s.stopped("exception", failure, 1, False)
                    self.assertLess(time.monotonic() - started, least + 15)
                    self.assertGreaterEqual(time.monotonic() - started, least)
                    s.ask("disconnect", {}, body={})
                    s.event("terminated", {})
                    self.assertEqual(adapter.wait_exit(), 0)
                    s.quiet()
                self.assertEqual([r["operation"] for r in workspace.records()], ["start_process"] if sent else [])


if __name__ == "__main__":
    unittest.main()
