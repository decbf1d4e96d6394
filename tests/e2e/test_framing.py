"""The adapter's framing, the dispatch core and every way it ends, as an editor sees them."""

import contextlib
import fcntl
import json
import os
import select
import signal
import struct
import subprocess
import termios
import time
import unittest

import dap_client
import dap_schema
from dap_client import Adapter, frame, run_session

CAPABILITIES = {
    "supportsConfigurationDoneRequest": True,
    "supportsEvaluateForHovers": True,
    "supportsRestartFrame": True,
    "supportsRestartRequest": True,
    "supportsStepBack": False,
    "supportsTerminateRequest": True,
}


def request(command, seq=1, **members):
    message = {"seq": seq, "type": "request", "command": command}
    message.update(members)
    return frame(message)


def answered(seq, command, request_seq, body):
    return {"seq": seq, "type": "response", "request_seq": request_seq, "success": True,
            "command": command, "body": body}


def refused(seq, command, request_seq, message):
    return {"seq": seq, "type": "response", "request_seq": request_seq, "success": False,
            "command": command, "message": message}


def terminated(seq):
    return {"seq": seq, "type": "event", "event": "terminated", "body": {}}


def input_failed(text):
    return b"Error: DAP input failed: " + text + b"\n"


UNKNOWN_EMPTY = refused(1, "<unknown>", 0, "unsupported DAP command: ")

# How long an adapter told to end may take: an editor sends SIGKILL a few seconds after SIGTERM.
PROMPTLY = min(dap_client.TIMEOUT, 10)


@contextlib.contextmanager
def started(argv):
    process = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        yield process
    finally:
        if process.poll() is None:
            process.kill()
        process.communicate()


def adapter_with_closed(descriptors):
    """The adapter started with the standard descriptors named closed, through a shell."""
    closing = " ".join("%d>&-" % fd for fd in descriptors)
    return started(["/bin/sh", "-c", 'exec "$0" ' + closing, dap_client.adapter_binary()])


def unread_adapter():
    """An adapter whose client writes requests but never reads the answers."""
    return started([dap_client.adapter_binary()])


def fill_until_blocked(process):
    """Sends requests until the adapter's output pipe is full and it no longer takes input."""
    stdin, stdout = process.stdin.fileno(), process.stdout.fileno()
    os.set_blocking(stdin, False)
    pipe_size = fcntl.fcntl(stdout, getattr(fcntl, "F_GETPIPE_SZ", 1032))
    batch = request("initialize") * 64
    deadline = time.monotonic() + dap_client.TIMEOUT
    while time.monotonic() < deadline:
        try:
            os.write(stdin, batch)
            continue
        except BlockingIOError:
            pass
        queued = struct.unpack("i", fcntl.ioctl(stdout, termios.FIONREAD, b"\0\0\0\0"))[0]
        if queued >= pipe_size - 4096:
            return
        select.select([], [stdin], [], 0.1)
    raise AssertionError("the adapter never filled its output")

# (name, bytes on standard input, messages written, standard error, exit status).
# Input is closed after the bytes unless the name says it stays open.
CASES = [
    ("empty input", b"", [], b"", 0),
    ("content type header, then the length",
     b"Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}", [UNKNOWN_EMPTY], b"", 0),
    ("lines ended by a line feed alone", b"Content-Length: 2\n\n{}", [UNKNOWN_EMPTY], b"", 0),
    ("spaces around the digits", b"Content-Length:    2  \r\n\r\n{}", [UNKNOWN_EMPTY], b"", 0),
    ("a leading plus sign", b"Content-Length: +2\r\n\r\n{}", [UNKNOWN_EMPTY], b"", 0),
    ("the second of two lengths counts", b"Content-Length: 40\r\nContent-Length: 2\r\n\r\n{}",
     [UNKNOWN_EMPTY], b"", 0),
    ("a lower-case length header is ignored", b"content-length: 2\r\n\r\n{}", [],
     input_failed(b"DAP message missing Content-Length"), 1),
    ("a minus sign", b"Content-Length: -2\r\n\r\n{}", [], input_failed(b"invalid digit found in string"), 1),
    ("a lone plus sign", b"Content-Length: +\r\n\r\n{}", [], input_failed(b"invalid digit found in string"), 1),
    ("an empty length", b"Content-Length:\r\n\r\n{}", [],
     input_failed(b"cannot parse integer from empty string"), 1),
    ("a length above 64 bits", b"Content-Length: 18446744073709551616\r\n\r\n{}", [],
     input_failed(b"number too large to fit in target type"), 1),
    ("a huge length with a short body", b"Content-Length: 18446744073709551615\r\n\r\n{}", [],
     input_failed(b"failed to fill whole buffer"), 1),
    ("end of input inside a header block", b"Content-Length: 2\r\n", [], b"", 0),
    ("end of input inside a body", b"Content-Length: 10\r\n\r\n{}", [],
     input_failed(b"failed to fill whole buffer"), 1),
    ("a header line that is not UTF-8", b"X-Note: \xff\r\nContent-Length: 2\r\n\r\n{}", [],
     input_failed(b"stream did not contain valid UTF-8"), 1),
    ("a body that is not JSON", b"Content-Length: 3\r\n\r\n{x}", [],
     input_failed(b"[json.exception.parse_error.101] parse error at line 1, column 2: syntax error while "
                  b"parsing object key - invalid literal; last read: '{x'; expected string literal"), 1),
    ("an empty body", b"Content-Length: 0\r\n\r\n", [],
     input_failed(b"[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while "
                  b"parsing value - unexpected end of input; expected '[', '{', or a literal"), 1),
    ("a body with a string that is not UTF-8", b'Content-Length: 8\r\n\r\n{"a":"\xff"}', [],
     input_failed(b"[json.exception.parse_error.101] parse error at line 1, column 7: syntax error while "
                  b"parsing value - invalid string: ill-formed UTF-8 byte; last read: '\"\xff'"), 1),
    ("a body with a NUL and garbage after the value",
     b'Content-Length: 41\r\n\r\n{"command":"initialize","seq":1}\x00garbage!', [],
     input_failed(b"[json.exception.parse_error.101] parse error at line 1, column 33: syntax error while "
                  b"parsing value - invalid literal; last read: '1}<U+0000>'; expected end of input"), 1),
    ("a request nested 128 levels deep", frame(b'{"arguments":' + b"[" * 127 + b"]" * 127 + b',"command":"x","seq":1}'),
     [refused(1, "x", 1, "unsupported DAP command: x")], b"", 0),
    ("a request nested deeper", frame(b'{"arguments":' + b"[" * 50000 + b"]" * 50000 + b',"command":"x","seq":1}'),
     [], input_failed(b"[json.exception.parse_error.101] parse error at line 1, column 141: syntax error while "
                      b"parsing value - more than 128 nested arrays and objects; last read: '['"), 1),
    ("answers before a framing failure stay", request("initialize") + b"Content-Length: x\r\n\r\n",
     [answered(1, "initialize", 1, CAPABILITIES)], input_failed(b"invalid digit found in string"), 1),
    ("initialize", request("initialize", arguments={"adapterID": "brambleknot"}),
     [answered(1, "initialize", 1, CAPABILITIES)], b"", 0),
    ("initialize twice", request("initialize", 1) + request("initialize", 2),
     [answered(1, "initialize", 1, CAPABILITIES), answered(2, "initialize", 2, CAPABILITIES)], b"", 0),
    ("a matching command is handled whatever the type",
     frame({"seq": 4, "type": "event", "command": "initialize"}),
     [answered(1, "initialize", 4, CAPABILITIES)], b"", 0),
    ("negative seq and an unknown command", request("flyToTheMoon", -5),
     [refused(1, "flyToTheMoon", -5, "unsupported DAP command: flyToTheMoon")], b"", 0),
    ("commands compare with letter case", request("Initialize", 3),
     [refused(1, "Initialize", 3, "unsupported DAP command: Initialize")], b"", 0),
    ("a command that is a number", frame({"seq": 3, "command": 5}), [refused(1, "<unknown>", 3,
                                                                              "unsupported DAP command: ")],
     b"", 0),
    ("a message that is not an object", frame(b"[1,2]"), [UNKNOWN_EMPTY], b"", 0),
    ("request_seq rules",
     frame(b'{"seq":2.0,"command":"a"}') + frame(b'{"seq":2.5,"command":"b"}')
     + frame(b'{"seq":9223372036854775808,"command":"c"}') + frame(b'{"seq":9223372036854775807,"command":"d"}')
     + frame(b'{"seq":"7","command":"e"}') + frame(b'{"command":"f"}'),
     [refused(1, "a", 0, "unsupported DAP command: a"), refused(2, "b", 0, "unsupported DAP command: b"),
      refused(3, "c", 0, "unsupported DAP command: c"),
      refused(4, "d", 9223372036854775807, "unsupported DAP command: d"),
      refused(5, "e", 0, "unsupported DAP command: e"), refused(6, "f", 0, "unsupported DAP command: f")],
     b"", 0),
    ("a non-ASCII body announces its byte length", request("caf\u00e9 \u2713 \U0001f33f", 9),
     [refused(1, "caf\u00e9 \u2713 \U0001f33f", 9, "unsupported DAP command: caf\u00e9 \u2713 \U0001f33f")],
     b"", 0),
    ("disconnect ends the adapter; input stays open", request("initialize", 1) + request("disconnect", 2)
     + request("initialize", 3),
     [answered(1, "initialize", 1, CAPABILITIES), answered(2, "disconnect", 2, {}), terminated(3)], b"", 0),
    ("terminate ends the adapter; input stays open",
     request("terminate", 1, arguments={"restart": True}) + b"Content-Length: x\r\n\r\n",
     [answered(1, "terminate", 1, {}), terminated(2)], b"", 0),
]


class Framing(unittest.TestCase):
    def test_every_case_of_the_table(self):
        for name, data, messages, stderr, status in CASES:
            with self.subTest(name):
                keep_open = "input stays open" in name
                got_messages, raw, got_stderr, got_status = run_session(data, close_input=not keep_open)
                self.assertEqual(got_messages, messages)
                self.assertEqual(raw, b"".join(frame(m) for m in messages))
                self.assertEqual(got_stderr, stderr)
                self.assertEqual(got_status, status)

    def test_termination_signals_end_the_adapter_by_that_signal(self):
        # (signal, bytes sent after the first answer: the adapter waits between messages or
        # inside one)
        rows = [(signal.SIGTERM, b""), (signal.SIGINT, b""), (signal.SIGHUP, b""),
                (signal.SIGTERM, b"Content-Length: 10\r\n\r\n{\"se")]
        for number, pending in rows:
            with self.subTest(signal.Signals(number).name, pending=pending), Adapter() as adapter:
                seq = adapter.send("initialize")
                self.assertEqual(adapter.response(seq)["body"], CAPABILITIES)
                adapter.send_raw(pending)
                adapter.process.send_signal(number)
                self.assertEqual(adapter.wait_exit(), -number)
                self.assertEqual(bytes(adapter.stderr), b"")
                self.assertEqual(adapter.remaining_messages(), [])

    def test_a_termination_signal_ends_the_adapter_while_the_client_reads_nothing(self):
        for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal.Signals(number).name), unread_adapter() as process:
                fill_until_blocked(process)
                process.send_signal(number)
                # Editors follow with SIGKILL a few seconds later: the end must come before.
                self.assertEqual(process.wait(PROMPTLY), -number)
                self.assertEqual(process.stderr.read(), b"")

    def test_closed_standard_descriptors_are_never_reused(self):
        # (descriptors closed at start, input, messages, standard error, exit status)
        rows = [
            ((0,), b"", [], b"", 0),
            ((0, 1, 2), b"", [], b"", 0),
            ((1,), request("initialize"), [], b"Error: Bad file descriptor (os error 9)\n", 1),
            ((2,), request("initialize"), [answered(1, "initialize", 1, CAPABILITIES)], b"", 0),
            ((1, 2), request("initialize"), [], b"", 1),
        ]
        for closed, data, messages, stderr, status in rows:
            with self.subTest(closed=closed), adapter_with_closed(closed) as process:
                out, err = process.communicate(data, timeout=dap_client.TIMEOUT)
                stream = dap_client.FrameStream()
                stream.feed(out)
                stream.finish()
                self.assertEqual((stream.errors, stream.messages, err, process.returncode),
                                 ([], messages, stderr, status))

    def test_a_closed_standard_error_becomes_the_null_device(self):
        with adapter_with_closed((2,)) as process:
            os.write(process.stdin.fileno(), request("initialize"))
            stream = dap_client.FrameStream()
            while not stream.messages and not stream.errors:
                chunk = os.read(process.stdout.fileno(), 65536)
                self.assertNotEqual(chunk, b"", "the adapter ended before answering")
                stream.feed(chunk)
            self.assertEqual(os.readlink("/proc/%d/fd/2" % process.pid), "/dev/null")
            process.send_signal(signal.SIGTERM)
            self.assertEqual(process.wait(PROMPTLY), -signal.SIGTERM)

    def test_a_closed_standard_output_is_a_write_error(self):
        with Adapter(read_stdout=False) as adapter:
            adapter.send("initialize")
            adapter.close_input()
            self.assertEqual(adapter.wait_exit(), 1)
            self.assertEqual(bytes(adapter.stderr), b"Error: Broken pipe (os error 32)\n")


class Harness(unittest.TestCase):
    """The checks applied to every message do reject what they must."""

    def test_the_frame_checks_reject_faulty_output(self):
        good = {"seq": 1, "type": "event", "event": "terminated", "body": {}}
        faulty = [
            ("bytes outside a frame", b"hello" + frame(good)),
            ("a header in lower case", b"content-length: 2\r\n\r\n{}"),
            ("members out of order", frame(b'{"type":"event","seq":1,"event":"terminated","body":{}}')),
            ("seq not starting at 1", frame(dict(good, seq=2))),
            ("seq skipping a number", frame(good) + frame(dict(good, seq=3))),
            ("a schema violation", frame({"seq": 1, "type": "event", "event": "output", "body": {"output": 5}})),
            ("a success response without a definition", frame(answered(1, "noSuchCommand", 1, {}))),
            ("a frame cut short", frame(good)[:-1]),
        ]
        for name, data in faulty:
            with self.subTest(name):
                stream = dap_client.FrameStream()
                stream.feed(data)
                stream.finish()
                self.assertTrue(stream.errors, name)
        stream = dap_client.FrameStream()
        for byte in frame(good) + frame(dict(good, seq=2)):
            stream.feed(bytes([byte]))
        stream.finish()
        self.assertEqual(stream.errors, [])
        self.assertEqual(len(stream.messages), 2)

    def test_the_schema_subset(self):
        validator = dap_schema.Validator(json.loads("""{"definitions": {
            "Base": {"type": "object", "required": ["kind"], "properties": {"kind": {"enum": ["a", "b"]}}},
            "Thing": {"allOf": [{"$ref": "#/definitions/Base"}, {"type": "object",
                "properties": {"kind": {}, "n": {"type": ["integer", "null"]}, "xs": {"type": "array", "items": {"type": "string"}},
                               "one": {"oneOf": [{"type": "string"}, {"type": "integer"}]},
                               "any": {"anyOf": [{"type": "boolean"}, {"type": "number"}]}},
                "additionalProperties": false}]}}}"""))
        thing = {"$ref": "#/definitions/Thing"}
        rows = [
            ({"kind": "a"}, True),
            ({"kind": "a", "n": None, "xs": ["x"], "one": 1, "any": 2.5}, True),
            ({"kind": "c"}, False),
            ({}, False),
            ({"kind": "a", "n": True}, False),
            ({"kind": "a", "n": 1.5}, False),
            ({"kind": "a", "xs": ["x", 1]}, False),
            ({"kind": "a", "one": None}, False),
            ({"kind": "a", "any": "no"}, False),
            ({"kind": "a", "extra": 1}, False),
        ]
        for value, valid in rows:
            with self.subTest(value=value):
                self.assertEqual(validator.errors(value, thing) == [], valid)


if __name__ == "__main__":
    unittest.main()
