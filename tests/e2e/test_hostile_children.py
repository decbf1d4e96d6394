"""Sessions on the local services backend whose start or companions are hostile: the adapter
started with SIGCHLD ignored (a disposition that survives exec, which some shells and launchers
pass on) launches as usual and ends promptly on `disconnect` and on SIGTERM; a bundle build that
floods its standard output fails the launch while the adapter's memory stays bounded. No
companion outlives a session."""

import signal
import sys
import time
import unittest
from unittest import mock

import dap_client
from services_support import Session, Workspace

# Starts the adapter as a launcher that ignores SIGCHLD would: the disposition goes through exec.
# Python itself ignores SIGPIPE and SIGXFSZ at start; those go back to their defaults first.
IGNORING_LAUNCHER = """import os, signal, sys
signal.signal(signal.SIGPIPE, signal.SIG_DFL)
signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
signal.signal(signal.SIGCHLD, signal.SIG_IGN)
os.execv(sys.argv[1], sys.argv[1:])
"""
ENDINGS = {"disconnect": 0, "SIGTERM": -signal.SIGTERM}
# How long an ending may take, far above what it needs and far below the launch's own bounds.
PROMPT = 5.0
# The bound of the build's standard output, and the most by which a build printing 300 MB may
# raise the adapter's peak resident size over a session whose build fails at once: the bound and
# room to spare (about 17 MiB are seen in the normal build, 36 MiB under the sanitizers).
OUTPUT_BOUND = 16 << 20
PEAK_GROWTH_LIMIT_KIB = 64 << 10


def adapter_ignoring_sigchld(workspace):
    """The workspace's adapter, started through the launcher."""
    launcher = workspace.write("ignoring_launcher.py", IGNORING_LAUNCHER)
    popen = dap_client.subprocess.Popen

    def through_launcher(argv, *args, **kwargs):
        return popen([sys.executable, launcher, *argv], *args, **kwargs)

    with mock.patch.object(dap_client.subprocess, "Popen", through_launcher):
        return workspace.adapter()


def peak_resident_kib(pid):
    with open("/proc/%d/status" % pid, encoding="utf-8") as file:
        for line in file:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM for %d" % pid)


class HostileChildren(unittest.TestCase):
    def test_an_ignored_sigchld_neither_spins_nor_keeps_the_adapter_running(self):
        for ending, status in ENDINGS.items():
            with self.subTest(ending=ending), Workspace() as workspace, \
                    adapter_ignoring_sigchld(workspace) as adapter:
                s = Session(self, adapter)
                s.start_local()
                self.assertEqual(sorted({entry["program"] for entry in workspace.timeline(event="started")}),
                                 ["cli", "coordinator", "node"])

                begun = time.monotonic()
                if ending == "disconnect":
                    s.ask("disconnect", {}, body={})
                    s.event("terminated", {})
                else:
                    adapter.process.send_signal(signal.SIGTERM)
                self.assertEqual(adapter.wait_exit(PROMPT), status)
                self.assertLess(time.monotonic() - begun, PROMPT)
                workspace.wait_companions_gone(self)

    def failed_launch_peak(self, failure, **variables):
        """Plays a session whose launch fails with `failure`; returns the adapter's peak resident
        size (KiB) at the failure."""
        with Workspace(**variables) as workspace, workspace.adapter() as adapter:
            s = Session(self, adapter)
            s.ask("initialize")
            s.ask("launch", {}, body={})
            s.event("initialized", {})
            s.ask("configurationDone", {}, body={})
            text = "local services runtime launch failed: " + failure
            s.output("stderr", text + "\n")
            s.stopped("exception", text, 1, False)
            peak = peak_resident_kib(adapter.process.pid)
            s.ask("disconnect", {}, body={})
            s.event("terminated", {})
            self.assertEqual(adapter.wait_exit(), 0)
            workspace.wait_companions_gone(self)
            return peak

    def test_a_build_flooding_its_output_fails_the_launch_with_bounded_memory(self):
        baseline = self.failed_launch_peak(
            "Brambleknot bundle build failed before debug launch: error: the stand-in build failed",
            BRAMBLEKNOT_STANDIN_CLI_EXIT="2")
        flooded = self.failed_launch_peak(
            "Brambleknot bundle build output is longer than %d bytes" % OUTPUT_BOUND,
            BRAMBLEKNOT_STANDIN_CLI_STDOUT_BYTES=str(300_000_000))
        print("adapter peak resident size: %d KiB after a failed build, %d KiB after a flood"
              % (baseline, flooded), file=sys.stderr)
        self.assertLess(flooded - baseline, PEAK_GROWTH_LIMIT_KIB)

if __name__ == "__main__":
    unittest.main()
