"""The harness itself: a session whose adapter leaves a sanitizer's report on standard error fails,
whatever else it did right."""

import os
import re
import sys
import unittest

import dap_client

# Answers nothing, writes one line to standard error and ends with status 0.
FAKE_ADAPTER = "import sys; sys.stderr.write(sys.argv[1] + '\\n')"


class Harness(unittest.TestCase):
    def session(self, line):
        saved = os.environ.get("BRAMBLEKNOT_DAP_BIN")
        os.environ["BRAMBLEKNOT_DAP_BIN"] = sys.executable
        try:
            with dap_client.Adapter(args=("-c", FAKE_ADAPTER, line)) as adapter:
                self.assertEqual(adapter.wait_exit(), 0)
        finally:
            if saved is None:
                del os.environ["BRAMBLEKNOT_DAP_BIN"]
            else:
                os.environ["BRAMBLEKNOT_DAP_BIN"] = saved

    def test_a_sanitizer_report_fails_the_session(self):
        reports = ["==1==ERROR: AddressSanitizer: heap-use-after-free on address 0x602000000010",
                   "==1==ERROR: LeakSanitizer: detected memory leaks",
                   "src/dap/adapter.cpp:1:1: runtime error: signed integer overflow",
                   "WARNING: ThreadSanitizer: data race (pid=1)"]
        for report in reports:
            with self.subTest(report):
                with self.assertRaisesRegex(dap_client.ProtocolError, "sanitizer report .*\n" + re.escape(report)):
                    self.session(report)

    def test_other_lines_pass(self):
        self.session("Error: DAP input failed: unexpected end of input")


if __name__ == "__main__":
    unittest.main()
