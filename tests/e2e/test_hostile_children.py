"""Sessions on the local services backend whose start or companions are hostile: the adapter
started with SIGCHLD ignored (a disposition that survives exec, which some shells and launchers
pass on) launches as usual and ends promptly on `disconnect` and on SIGTERM. No companion
outlives a session."""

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


def launched(process):
    return "Brambleknot bundle refreshed for entry `build`; virtual process %s is running with LocalServices " \
           "runtime\n" % process


def adapter_ignoring_sigchld(workspace):
    """The workspace's adapter, started through the launcher."""
    launcher = workspace.write("ignoring_launcher.py", IGNORING_LAUNCHER)
    popen = dap_client.subprocess.Popen

    def through_launcher(argv, *args, **kwargs):
        return popen([sys.executable, launcher, *argv], *args, **kwargs)

    with mock.patch.object(dap_client.subprocess, "Popen", through_launcher):
        return workspace.adapter()


class HostileChildren(unittest.TestCase):
    def test_an_ignored_sigchld_neither_spins_nor_keeps_the_adapter_running(self):
        for ending, status in ENDINGS.items():
            with self.subTest(ending=ending), Workspace() as workspace, \
                    adapter_ignoring_sigchld(workspace) as adapter:
                s = Session(self, adapter)
                s.ask("initialize")
                s.ask("launch", {}, body={})
                s.event("initialized", {})
                process = s.ask("evaluate", {"expression": "virtual_process_id"})["result"]
                s.ask("configurationDone", {}, body={})
                s.output("console", launched(process))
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



if __name__ == "__main__":
    unittest.main()
