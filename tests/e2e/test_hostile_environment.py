"""Clients and machines that press the adapter: an editor that writes a burst of requests before
it reads any answer, and a memory limit that a single message runs into during a local-services
session. The first must be served in order without a deadlock (a watchdog kills a stuck adapter,
so a regression fails instead of hanging); the second must end the session like any other fatal
error: exit status 1, "Error: " and the reason on standard error, every companion gone.

The limit is the address space (RLIMIT_AS) in the normal build. The sanitizer build reserves
terabytes of address space, so there the limit is the sanitizer allocator's largest allocation,
which fails softly instead of ending the process; the tests know the build from
BRAMBLEKNOT_LINKED_IN, which names the C++ runtime only for the normal build.
"""

import contextlib
import os
import re
import resource
import subprocess
import threading
import unittest

import dap_client
from services_support import LINUX_LINE, TASKS, Session, Workspace
from test_framing import CAPABILITIES

SANITIZED = "libstdc++" not in os.environ.get("BRAMBLEKNOT_LINKED_IN", "libstdc++").split(",")
MiB = 1 << 20

# What the adapter may still allocate. The normal build: this much address space beyond what it
# has mapped when the limit is set. A 60 MiB command is read and parsed within it; its answer,
# which repeats the command twice, is not built within it. The sanitizer build: the largest
# single allocation, above the command's read buffer and parse (at most about twice the command)
# and below the answer's buffer (about four times the command).
ADDRESS_SPACE_HEADROOM = 448 * MiB
LARGEST_ALLOCATION_MB = 180
# What the sanitizer's allocator says on standard error for each allocation it refuses softly.
SOFT_REFUSAL = re.compile(rb"==\d+==WARNING: AddressSanitizer failed to allocate 0x[0-9a-f]+ bytes\n")


def initialize(seq, padding):
    """An initialize request; `padding` bytes of client name make it larger."""
    return dap_client.frame({"seq": seq, "type": "request", "command": "initialize",
                             "arguments": {"adapterID": "brambleknot", "clientName": "c" * padding}})


def answered(seq):
    return {"seq": seq, "type": "response", "request_seq": seq, "success": True, "command": "initialize",
            "body": CAPABILITIES}


@contextlib.contextmanager
def watchdog(process):
    """Kills the process unless the block is over within the end-to-end time-out."""
    timer = threading.Timer(dap_client.TIMEOUT, process.kill)
    timer.start()
    try:
        yield
    finally:
        timer.cancel()


# (name, bytes of client name in each request, bytes of requests written before any is read)
WRITES_BEFORE_READING = [
    ("256 KiB of small requests", 0, 256 * 1024),
    ("4 MiB of 1 KiB requests", 1024, 4 * MiB),
]


def body_of_400_mib():
    """A frame announcing 400 MiB and carrying them, a MiB at a time."""
    yield b"Content-Length: %d\r\n\r\n" % (400 * MiB)
    chunk = b" " * MiB
    for _ in range(400):
        yield chunk


def unknown_command_of_60_mib():
    yield dap_client.frame({"seq": 9, "type": "request", "command": "c" * (60 * MiB)})


# (name, the message that meets the limit, standard error)
OUT_OF_MEMORY = [
    ("a 400 MiB body", body_of_400_mib, b"Error: DAP input failed: std::bad_alloc\n"),
    ("a 60 MiB unknown command", unknown_command_of_60_mib, b"Error: out of memory\n"),
]

# The session stops at a probe hit, so nothing runs beside the loop when the limit meets it.
SCENARIO = {"tasks": TASKS, "steps": [
    {"action": "hit", "task": "compile-linux-1", "probe": "compile_linux", "after": "launch", "after_ms": 50}]}
ALL_STOP = "Brambleknot Debug Epoch all-stop confirmed by every active participant"


def sanitizer_options():
    """The sanitizer build's allocation limit, beside whatever options the environment sets."""
    if not SANITIZED:
        return {}
    options = [os.environ.get("ASAN_OPTIONS", ""), "allocator_may_return_null=1",
               "max_allocation_size_mb=%d" % LARGEST_ALLOCATION_MB]
    return {"ASAN_OPTIONS": ":".join(option for option in options if option)}


def limit_address_space(pid):
    """The normal build's allocation limit, set on the running adapter alone (its companions,
    already started, keep theirs); no core file is written either way."""
    resource.prlimit(pid, resource.RLIMIT_CORE, (0, 0))
    if SANITIZED:
        return
    with open("/proc/%d/status" % pid, encoding="ascii") as status:
        mapped = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
    resource.prlimit(pid, resource.RLIMIT_AS, (mapped + ADDRESS_SPACE_HEADROOM,) * 2)


class HostileEnvironment(unittest.TestCase):
    def test_a_client_that_writes_before_it_reads_is_answered_in_order(self):
        for name, padding, total in WRITES_BEFORE_READING:
            requests, written = [], 0
            while written < total:
                requests.append(initialize(len(requests) + 1, padding))
                written += len(requests[-1])
            with self.subTest(name), subprocess.Popen([dap_client.adapter_binary()], stdin=subprocess.PIPE,
                                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE) as process:
                with watchdog(process):
                    try:
                        process.stdin.write(b"".join(requests))
                        process.stdin.close()
                    except BrokenPipeError:
                        self.fail("the adapter stopped taking requests while its answers waited to be read")
                    out = process.stdout.read()
                    err = process.stderr.read()
                    status = process.wait()
                stream = dap_client.FrameStream()
                stream.feed(out)
                stream.finish()
                self.assertEqual(stream.errors, [])
                self.assertEqual((len(stream.messages), err, status), (len(requests), b"", 0))
                self.assertEqual(stream.messages, [answered(seq) for seq in range(1, len(requests) + 1)])

    def test_a_message_that_meets_the_memory_limit_ends_the_session(self):
        for name, message, stderr in OUT_OF_MEMORY:
            with self.subTest(name), Workspace(SCENARIO, **sanitizer_options()) as workspace, \
                    workspace.adapter() as adapter:
                s = Session(self, adapter)
                s.ask("initialize")
                s.ask("launch", {"project": ".", "sourcePath": "src/build.rs"}, body={})
                s.event("initialized", {})
                process = s.ask("evaluate", {"expression": "virtual_process_id"})["result"]
                s.ask("setBreakpoints", {"source": {"path": "src/build.rs"}, "breakpoints": [{"line": LINUX_LINE}]})
                s.ask("configurationDone", {}, body={})
                s.output("console", "Brambleknot bundle refreshed for entry `build`; virtual process %s is running "
                                    "with LocalServices runtime\n" % process)
                s.stopped("breakpoint", ALL_STOP, 3, True)
                self.assertTrue(workspace.companion_pids())

                limit_address_space(adapter.process.pid)
                for chunk in message():
                    if not adapter.send_raw(chunk):
                        break
                adapter.close_input()
                self.assertEqual(adapter.wait_exit(), 1)
                self.assertEqual(SOFT_REFUSAL.sub(b"", bytes(adapter.stderr)), stderr)
                s.quiet()
                workspace.wait_companions_gone(self)


if __name__ == "__main__":
    unittest.main()
