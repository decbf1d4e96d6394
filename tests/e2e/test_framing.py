"""The adapter's framing, the dispatch core and every way it ends, as an editor sees them."""

import json
import signal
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
        for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal.Signals(number).name), Adapter() as adapter:
                seq = adapter.send("initialize")
                self.assertEqual(adapter.response(seq)["body"], CAPABILITIES)
                adapter.process.send_signal(number)
                self.assertEqual(adapter.wait_exit(), -number)
                self.assertEqual(bytes(adapter.stderr), b"")
                self.assertEqual(adapter.remaining_messages(), [])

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
