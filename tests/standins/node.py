#!/usr/bin/env python3
"""Stand-in worker node: registers with the coordinator, then idles until it is killed.

    node.py --coordinator ENDPOINT --tenant T --project-id P --node ID --enrollment-grant GRANT
            --worker --project-root ROOT --assignment-poll-ms MS

It records its start (arguments, descriptors) on the timeline, exchanges its enrollment grant
with the coordinator at ENDPOINT (line-framed TCP, in the request envelope: the operation
exchange_node_enrollment_grant with "grant", "node", "tenant", "project", "worker",
"project_root" and "pid"), after which the coordinator lists it in list_node_descriptors, and
then waits for a signal. It never reads standard input and writes nothing to standard output.
A refused or failed registration writes one line to standard error and exits with status 1.

Environment, applied in this order (all optional):
  BRAMBLEKNOT_STANDIN_NODE_STDERR        text written to standard error first, as it is
  BRAMBLEKNOT_STANDIN_NODE_STDERR_BYTES  then this many bytes of log lines to standard error
  BRAMBLEKNOT_STANDIN_NODE_GRANDCHILD_SECONDS  then start a grandchild that keeps standard error
                                         open for this many seconds (its pid is on the timeline)
  BRAMBLEKNOT_STANDIN_NODE_GRANDCHILD_ESCAPES  "1": the grandchild leaves the node's process group
                                         (a session of its own), so killing the group spares it
  BRAMBLEKNOT_STANDIN_NODE_EXIT          then exit with this status without registering; when
                                         BRAMBLEKNOT_STANDIN_NODE_STDERR is unset, the complaint
                                         "node stand-in exits with status N" and a line feed
                                         goes to standard error first
  BRAMBLEKNOT_STANDIN_NODE_SIGNAL        then die by this signal (a name such as KILL or TERM,
                                         or a number) without registering
  BRAMBLEKNOT_STANDIN_NODE_NEVER_REGISTER  "1": idle without registering
  BRAMBLEKNOT_STANDIN_NODE_EXIT_AFTER_REGISTER  exit with this status right after registering
  BRAMBLEKNOT_STANDIN_MAX_SECONDS        the node ends on its own after this long (default 900)
  BRAMBLEKNOT_STANDIN_TIMELINE           the shared timeline (standin_support.py)

Timeline events of the node: started, grandchild (pid), exiting (status), signalled (signal),
registered (node), registration_failed (message), idle, lifetime_expired.
"""

import argparse
import os
import signal
import subprocess
import sys
import threading

sys.dont_write_bytecode = True  # no __pycache__ beside the stand-ins
from standin_support import control_request, note, note_started


def event(name, /, **fields):
    note("node", name, **fields)


def write_stderr_bytes(count):
    line = b"node stand-in: a log line of a chatty worker, written to stderr\n"
    while count > 0:
        chunk = (line * (65536 // len(line) + 1))[:min(count, 65536)]
        sys.stderr.buffer.write(chunk)
        count -= len(chunk)
    sys.stderr.buffer.flush()


def start_grandchild(seconds):
    escapes = os.environ.get("BRAMBLEKNOT_STANDIN_NODE_GRANDCHILD_ESCAPES") == "1"
    child = subprocess.Popen([sys.executable, "-c", "import time, sys; time.sleep(float(sys.argv[1]))", seconds],
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, start_new_session=escapes)
    event("grandchild", grandchild_pid=child.pid, seconds=float(seconds))


def signal_number(text):
    return int(text) if text.isdigit() else getattr(signal, "SIG" + text.upper().removeprefix("SIG"))


def idle():
    event("idle")
    timer = threading.Timer(float(os.environ.get("BRAMBLEKNOT_STANDIN_MAX_SECONDS", "900")), expire)
    timer.daemon = True
    timer.start()
    while True:
        signal.pause()


def expire():
    event("lifetime_expired")
    os._exit(0)


def main():
    note_started("node")
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--coordinator", required=True)
    parser.add_argument("--tenant", required=True)
    parser.add_argument("--project-id", required=True)
    parser.add_argument("--node", required=True)
    parser.add_argument("--enrollment-grant", required=True)
    parser.add_argument("--worker", action="store_true")
    parser.add_argument("--project-root", required=True)
    parser.add_argument("--assignment-poll-ms", type=int, required=True)
    arguments = parser.parse_args()
    environment = os.environ

    if "BRAMBLEKNOT_STANDIN_NODE_STDERR" in environment:
        sys.stderr.write(environment["BRAMBLEKNOT_STANDIN_NODE_STDERR"])
        sys.stderr.flush()
    write_stderr_bytes(int(environment.get("BRAMBLEKNOT_STANDIN_NODE_STDERR_BYTES", "0")))
    if environment.get("BRAMBLEKNOT_STANDIN_NODE_GRANDCHILD_SECONDS"):
        start_grandchild(environment["BRAMBLEKNOT_STANDIN_NODE_GRANDCHILD_SECONDS"])
    if environment.get("BRAMBLEKNOT_STANDIN_NODE_EXIT"):
        status = int(environment["BRAMBLEKNOT_STANDIN_NODE_EXIT"])
        if "BRAMBLEKNOT_STANDIN_NODE_STDERR" not in environment:
            sys.stderr.write("node stand-in exits with status %d\n" % status)
        event("exiting", status=status)
        sys.stderr.flush()
        os._exit(status)
    if environment.get("BRAMBLEKNOT_STANDIN_NODE_SIGNAL"):
        number = signal_number(environment["BRAMBLEKNOT_STANDIN_NODE_SIGNAL"])
        event("signalled", signal=number)
        if number not in (signal.SIGKILL, signal.SIGSTOP):
            signal.signal(number, signal.SIG_DFL)  # Python's own handlers would turn it into an exit
        os.kill(os.getpid(), number)
    if environment.get("BRAMBLEKNOT_STANDIN_NODE_NEVER_REGISTER") == "1":
        idle()

    payload = {"type": "exchange_node_enrollment_grant", "grant": arguments.enrollment_grant,
               "node": arguments.node, "tenant": arguments.tenant, "project": arguments.project_id,
               "worker": arguments.worker, "project_root": arguments.project_root, "pid": os.getpid()}
    try:
        answer = control_request(arguments.coordinator, payload)
    except (OSError, ValueError) as error:
        answer = {"type": "error", "message": str(error)}
    if not isinstance(answer, dict) or answer.get("type") != "node_enrolled":
        message = answer.get("message") if isinstance(answer, dict) else None
        event("registration_failed", message=message)
        sys.stderr.write("node stand-in: enrollment failed: %s\n" % message)
        sys.exit(1)
    event("registered", node=arguments.node)
    if environment.get("BRAMBLEKNOT_STANDIN_NODE_EXIT_AFTER_REGISTER"):
        status = int(environment["BRAMBLEKNOT_STANDIN_NODE_EXIT_AFTER_REGISTER"])
        event("exiting", status=status)
        os._exit(status)
    idle()


if __name__ == "__main__":
    main()
