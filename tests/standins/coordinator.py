#!/usr/bin/env python3
"""Stand-in coordinator: a small simulated runtime for tests and benchmarks.

    coordinator.py [--listen HOST:PORT] [--allow-local-trusted-loopback] [--script FILE]
                   [--record FILE] [--scenario FILE] [--tls-cert PEM --tls-key PEM]

Listens on --listen (default 127.0.0.1:0, a free port; loopback only) and prints
{"listen": "127.0.0.1:PORT"} as its first line of standard output. The adapter starts it with
"--listen 127.0.0.1:0 --allow-local-trusted-loopback" (the second flag changes nothing here) and
cannot pass more, so each file flag falls back on an environment variable:
  BRAMBLEKNOT_STANDIN_SCRIPT       --script
  BRAMBLEKNOT_STANDIN_RECORD       --record
  BRAMBLEKNOT_STANDIN_SCENARIO     --scenario
  BRAMBLEKNOT_STANDIN_TIMELINE     the timeline shared by every stand-in (standin_support.py)
  BRAMBLEKNOT_STANDIN_MAX_SECONDS  the process ends on its own after this long (default 900),
                                   so a stand-in that nobody killed never lingers
It also ends when the process that started it ends (the kernel's parent-death signal), so a test
that dies without stopping it leaves nothing behind.

Transports. One port serves both control transports: a connection whose first byte opens a
JSON document is line-framed TCP (one request line, one answer line, repeated until the peer
closes); anything else is HTTP, where POST /api/v1/control carries one request per body. With
--tls-cert and --tls-key every connection is TLS and speaks HTTP.

Record. Every request is checked against the coordinator envelope and recorded, before it is
answered, as one JSON line in the record file: seq, connection (a number per accepted
connection, so tests can tell whether requests shared one), transport, operation, payload (the
inner request when wrapped), wrapper (the authenticated wrapper, or null), envelope, bytes,
arrived (wall-clock seconds), monotonic, problem (why the envelope was refused, or null) and
http (method, path and lower-cased headers; null on TCP). The record holds requests only; the
program's arguments and every state change go to the timeline (events listed at the end).

Script. A JSON object {"operations": {NAME: STEP or [STEP, ...]}, "intake": INTAKE}. Each request
of an operation takes the next step; the last step repeats. The name "*" serves every operation
without steps of its own. INTAKE, when present, makes a coordinator that reads slowly: every
connection reads its requests through it, an object of these keys:
  bytes         the most bytes one read takes (default 1)
  every_ms      the wait after each read
A step is an object of these keys:
  delay_ms      wait this long first
  answer        answer this JSON value
  error         answer {"type": "error", "message": TEXT}; null leaves out "message"
  error_echo    answer {"type": "error", "message": TEXT followed by the request as it arrived, or as
                the writer re-writes it}
  writer        the JSON writer whose spelling the answer takes (a name of standin_support.WRITERS;
                default "ours"), and that re-writes the request an error_echo quotes; "rust-debug"
                quotes that request as a Rust program's debug formatting of it and spells the answer
                as "ours"
  builtin       true: answer as the simulated runtime does (after delay_ms), so
                [{"error": "x"}, {"builtin": true}] fails once and then works
  close         close the connection without answering
  raw, repeat   write the text RAW repeated REPEAT times (default 1) as the whole answer:
                on TCP verbatim, with nothing added, then close unless keep_open is true;
                on HTTP as the body
  keep_open     after a raw TCP answer, keep reading requests
  status, reason  HTTP status and reason phrase (default 200 and the standard phrase)
  headers       extra HTTP response headers, an object of name to value
  content_length  the HTTP Content-Length to announce instead of the body's; the connection
                closes after the body, so a larger value cuts the answer short
  raw_http      HTTP only: write this text as the whole response, status line and headers
                included, with nothing added, then close (so "HTTP/1.1 200 OK\r\n" alone is an
                answer cut inside its header block)
  trickle_ms    write the answer one byte at a time, waiting this long before each byte: on TCP
                the answer line, on HTTP the body (the status line and headers go at once), or
                the whole text of raw_http
Operations without any step are answered by the simulated runtime, else with an error answer. An answer of "type" "error" carries its reason in "message".

Scenario. The --scenario file drives the simulated runtime (simulated_runtime.py, which
documents its keys). One key belongs to the program itself:
  startup           {"stderr_bytes": N} writes N bytes of log lines to standard error before
                    anything else; then {"exit": CODE} ends without a line on standard output,
                    {"hang": true} never writes one, {"first_line": TEXT} writes TEXT instead of
                    the listen line (and serves as usual)

Timeline events of the program: started, listening, request (seq, operation, connection),
planned (seq, operation, and how the request is answered: "script" with "steps", the name whose
steps it took, and "step", the index of the step taken; "builtin" by the simulated runtime
without a step; "refused" by the simulated runtime's authentication or an injected failure;
"garbled" after standin_garble; "malformed" for a request that is not a valid envelope),
lifetime_expired; the simulated runtime adds its own.
"""

import argparse
import http
import io
import itertools
import json
import os
import signal
import socket
import socketserver
import ssl
import sys
import threading
import time

sys.dont_write_bytecode = True  # no __pycache__ beside the stand-ins
from simulated_runtime import RUNTIME
from standin_support import WRITERS, compact, die_with_parent, note, note_started, rust_debug, written

CONTROL_PATH = "/api/v1/control"
# Reads well past the adapter's frame limit, so that oversize requests can be observed.
MAX_REQUEST_BYTES = 8 * 1024 * 1024
BUILTIN = object()  # the planned answer is the simulated runtime's


def event(name, /, **fields):
    note("coordinator", name, **fields)


# -- script and record ---------------------------------------------------------------------


class Script:
    """Per-operation answer steps, taken in order; the last one repeats."""

    def __init__(self, document):
        self.lock = threading.Lock()
        self.steps = {}
        self.taken = {}
        self.intake = document.get("intake")
        for name, steps in (document.get("operations") or {}).items():
            self.steps[name] = steps if isinstance(steps, list) else [steps]

    def next_step(self, operation):
        """The step for one request of the operation, with the name and index it was taken as."""
        with self.lock:
            name = operation if operation in self.steps else "*"
            steps = self.steps.get(name)
            if not steps:
                return None, None, None
            index = self.taken.get(name, 0)
            self.taken[name] = index + 1
            return steps[min(index, len(steps) - 1)], name, index


class Recorder:
    def __init__(self, path):
        self.lock = threading.Lock()
        self.seq = 0
        self.file = open(path, "a", encoding="utf-8") if path else None

    def record(self, entry):
        with self.lock:
            self.seq += 1
            entry["seq"] = self.seq
            if self.file:
                self.file.write(compact(entry) + "\n")
                self.file.flush()


def check_envelope(envelope):
    """Returns (operation, payload, wrapper, problem) for one decoded request."""
    if not isinstance(envelope, dict):
        return None, None, None, "the request is not an object"
    payload = envelope.get("payload")
    if not isinstance(payload, dict) or not isinstance(payload.get("type"), str):
        return None, payload, None, "the payload is not an object with a text type"
    wrapper = None
    operation = payload["type"]
    summary = {"kind": "none"}
    if operation == "authenticated":
        wrapper = payload
        inner = payload.get("request")
        if set(payload) != {"request", "session_secret", "type"} or not isinstance(payload["session_secret"], str):
            return None, inner, wrapper, "the authenticated wrapper is malformed"
        if not isinstance(inner, dict) or not isinstance(inner.get("type"), str):
            return None, inner, wrapper, "the wrapped request has no text type"
        payload = inner
        operation = inner["type"]
        summary = {"kind": "cli_session", "request_operation": operation, "session": True}
    expected = {
        "type": "coordinator_request",
        "protocol_version": 1,
        "operation": "authenticated" if wrapper else operation,
    }
    for key, value in expected.items():
        if envelope.get(key) != value:
            return operation, payload, wrapper, "envelope member %s is not %s" % (key, compact(value))
    if not isinstance(envelope.get("request_id"), str):
        return operation, payload, wrapper, "envelope member request_id is not a text"
    if summary["kind"] == "cli_session" and envelope.get("authentication") != summary:
        return operation, payload, wrapper, "envelope member authentication does not match the wrapper"
    if not isinstance(envelope.get("authentication"), dict):
        return operation, payload, wrapper, "envelope member authentication is not an object"
    return operation, payload, wrapper, None


# -- transports ----------------------------------------------------------------------------


class SlowIntake(io.RawIOBase):
    """Reads a socket a few bytes at a time, waiting after each read (the script's intake)."""

    def __init__(self, sock, intake):
        super().__init__()
        self.sock = sock
        self.most = max(1, int(intake.get("bytes", 1)))
        self.pause = float(intake.get("every_ms", 0)) / 1000.0

    def readable(self):
        return True

    def readinto(self, buffer):
        data = self.sock.recv(min(len(buffer), self.most))
        buffer[:len(data)] = data
        if data and self.pause:
            time.sleep(self.pause)
        return len(data)


def write_out(sock, data, trickle_ms):
    """Writes the bytes at once, or one at a time after trickle_ms each."""
    if not trickle_ms:
        sock.sendall(data)
        return
    for index in range(len(data)):
        time.sleep(trickle_ms / 1000.0)
        sock.sendall(data[index:index + 1])


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128

    def __init__(self, address, script, recorder, tls_context):
        self.connections = itertools.count(1)
        self.script = script
        self.recorder = recorder
        self.tls_context = tls_context
        super().__init__(address, Connection)

    @staticmethod
    def new_entry(connection, transport, raw, http_info):
        return {
            "connection": connection,
            "transport": transport,
            "bytes": len(raw),
            "arrived": time.time(),
            "monotonic": time.monotonic(),
            "http": http_info,
            "operation": None,
            "payload": None,
            "wrapper": None,
            "envelope": None,
            "problem": None,
        }

    def record(self, entry):
        self.recorder.record(entry)
        event("request", seq=entry["seq"], operation=entry["operation"], connection=entry["connection"])

    def take_request(self, connection, transport, raw, http_info):
        """Decodes, records and plans the answer to one request: returns (step, answer, entry),
        where answer is a value, BUILTIN, or None when the step alone says what to write."""
        entry = self.new_entry(connection, transport, raw, http_info)
        try:
            envelope = json.loads(raw.decode("utf-8"))
        except (UnicodeDecodeError, ValueError) as error:
            entry["problem"] = "the request is not JSON: %s" % error
            self.record(entry)
            event("planned", seq=entry["seq"], operation=None, how="malformed")
            return None, {"type": "error", "message": entry["problem"]}, entry
        operation, payload, wrapper, problem = check_envelope(envelope)
        entry.update(envelope=envelope, operation=operation, payload=payload, wrapper=wrapper, problem=problem)
        self.record(entry)
        if problem:
            event("planned", seq=entry["seq"], operation=operation, how="malformed")
            return None, {"type": "error", "message": "malformed envelope: " + problem}, entry
        if RUNTIME.garbled:
            event("planned", seq=entry["seq"], operation=operation, how="garbled")
            return {"raw": "garbage from a confused coordinator\n", "keep_open": True}, None, entry
        refusal = RUNTIME.refusal(operation, wrapper)
        if refusal:
            event("planned", seq=entry["seq"], operation=operation, how="refused")
            return None, {"type": "error", "message": refusal}, entry
        step, name, index = self.script.next_step(operation)
        if step is None:
            event("planned", seq=entry["seq"], operation=operation, how="builtin")
        else:
            event("planned", seq=entry["seq"], operation=operation, how="script", steps=name, step=index)
        if step is None or step.get("builtin"):
            return step, BUILTIN, entry
        if "error_echo" in step:
            message = step["error_echo"] + quoted_request(raw, step.get("writer"))
            return step, {"type": "error", "message": message}, entry
        return step, None, entry

    @staticmethod
    def answer_bytes(step, answer, entry):
        """The bytes of a planned answer, or None when the step writes raw bytes or closes."""
        writer = step.get("writer") if step is not None and step.get("writer") in WRITERS else None

        def spelled(value):
            return (written(value, writer) if writer else compact(value)).encode("utf-8")

        if answer is BUILTIN:
            answer = RUNTIME.answer(entry["operation"], entry["payload"])
        if answer is not None:
            return spelled(answer)
        if "answer" in step:
            return spelled(step["answer"])
        if "error" in step:
            value = {"type": "error"}
            if step["error"] is not None:
                value["message"] = step["error"]
            return spelled(value)
        if "raw" in step:
            return (step["raw"] * int(step.get("repeat", 1))).encode("utf-8")
        return None


def quoted_request(raw, writer):
    """The request an error quotes: as it arrived, or re-written by the writer."""
    if writer == "rust-debug":
        return rust_debug(json.loads(raw))
    if writer in WRITERS:
        return written(json.loads(raw), writer)
    return raw.decode("utf-8", "replace")


class Connection(socketserver.BaseRequestHandler):
    def handle(self):
        sock = self.request
        self.number = next(self.server.connections)
        try:
            if self.server.tls_context is not None:
                sock = self.server.tls_context.wrap_socket(sock, server_side=True)
                self.serve_http(sock, "https")
                return
            first = sock.recv(1, socket.MSG_PEEK)
            if not first:
                return
            if first in b"{[ \t\r\n":
                self.serve_lines(sock)
            else:
                self.serve_http(sock, "http")
        except (OSError, ssl.SSLError):
            pass
        finally:
            try:
                sock.close()
            except OSError:
                pass

    def reader(self, sock):
        intake = self.server.script.intake
        if intake:
            return io.BufferedReader(SlowIntake(sock, intake))
        return sock.makefile("rb")

    def serve_lines(self, sock):
        reader = self.reader(sock)
        while True:
            line = reader.readline(MAX_REQUEST_BYTES)
            if not line:
                return
            step, answer, entry = self.server.take_request(self.number, "tcp", line.rstrip(b"\n"), None)
            if step is not None and step.get("delay_ms"):
                time.sleep(step["delay_ms"] / 1000.0)
            if step is not None and step.get("close"):
                return
            body = self.server.answer_bytes(step, answer, entry)
            trickle_ms = step.get("trickle_ms") if step is not None else None
            if step is not None and "raw" in step:
                write_out(sock, body, trickle_ms)
                if not step.get("keep_open"):
                    return
                continue
            write_out(sock, body + b"\n", trickle_ms)

    def serve_http(self, sock, transport):
        reader = self.reader(sock)
        while True:
            request_line = reader.readline(65537)
            if not request_line:
                return
            parts = request_line.decode("latin-1").rstrip("\r\n").split(" ")
            headers = {}
            while True:
                line = reader.readline(65537)
                if line in (b"\r\n", b"\n", b""):
                    break
                name, _, value = line.decode("latin-1").partition(":")
                headers[name.strip().lower()] = value.strip()
            method = parts[0] if parts else ""
            path = parts[1] if len(parts) > 1 else ""
            length = int(headers.get("content-length", "0") or "0")
            raw = reader.read(min(length, MAX_REQUEST_BYTES)) if length else b""
            http_info = {"method": method, "path": path, "headers": headers}
            if method != "POST" or path != CONTROL_PATH:
                entry = self.server.new_entry(self.number, transport, raw, http_info)
                entry["problem"] = "no control endpoint at %s %s" % (method, path)
                self.server.record(entry)
                self.send_http(sock, 404, None, {}, compact({"type": "error", "message": entry["problem"]}).encode())
                continue
            step, answer, entry = self.server.take_request(self.number, transport, raw, http_info)
            if step is not None and step.get("delay_ms"):
                time.sleep(step["delay_ms"] / 1000.0)
            if step is not None and step.get("close"):
                return
            trickle_ms = step.get("trickle_ms") if step is not None else None
            if step is not None and "raw_http" in step:
                write_out(sock, step["raw_http"].encode("utf-8"), trickle_ms)
                return
            body = self.server.answer_bytes(step, answer, entry)
            status = int(step.get("status", 200)) if step is not None else 200
            reason = step.get("reason") if step is not None else None
            extra = step.get("headers", {}) if step is not None else {}
            announced = step.get("content_length") if step is not None else None
            self.send_http(sock, status, reason, extra, body or b"", announced, trickle_ms)
            if announced is not None:
                return

    @staticmethod
    def send_http(sock, status, reason, extra_headers, body, announced=None, trickle_ms=None):
        if reason is None:
            try:
                reason = http.HTTPStatus(status).phrase
            except ValueError:
                reason = ""
        head = "HTTP/1.1 %d %s\r\n" % (status, reason)
        head += "Content-Type: application/json\r\n"
        for name, value in extra_headers.items():
            head += "%s: %s\r\n" % (name, value)
        head += "Content-Length: %d\r\n\r\n" % (len(body) if announced is None else announced)
        if trickle_ms:
            sock.sendall(head.encode("latin-1"))
            write_out(sock, body, trickle_ms)
            return
        sock.sendall(head.encode("latin-1") + body)


# -- start-up ------------------------------------------------------------------------------


def load_json(path):
    if not path:
        return {}
    with open(path, encoding="utf-8") as file:
        return json.load(file)


def start_up(startup):
    """The scenario's start-up behaviour before the listen line; returns the line to print."""
    remaining = int(startup.get("stderr_bytes", 0))
    line = b"coordinator stand-in: a log line of a chatty coordinator, written to stderr\n"
    while remaining > 0:
        chunk = (line * (65536 // len(line) + 1))[:min(remaining, 65536)]
        sys.stderr.buffer.write(chunk)
        remaining -= len(chunk)
    sys.stderr.buffer.flush()
    if "exit" in startup:
        sys.exit(int(startup["exit"]))
    if startup.get("hang"):
        while True:
            signal.pause()
    return startup.get("first_line")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--listen", default="127.0.0.1:0", help="loopback address to listen on")
    parser.add_argument("--allow-local-trusted-loopback", action="store_true", help="accepted; changes nothing")
    parser.add_argument("--script", default=os.environ.get("BRAMBLEKNOT_STANDIN_SCRIPT"),
                        help="JSON file with the per-operation answers")
    parser.add_argument("--record", default=os.environ.get("BRAMBLEKNOT_STANDIN_RECORD"),
                        help="file that receives one JSON line per request")
    parser.add_argument("--scenario", default=os.environ.get("BRAMBLEKNOT_STANDIN_SCENARIO"),
                        help="JSON file with the simulated runtime's scenario")
    parser.add_argument("--tls-cert", help="PEM certificate: serve HTTPS")
    parser.add_argument("--tls-key", help="PEM private key of --tls-cert")
    die_with_parent()
    note_started("coordinator")
    arguments = parser.parse_args()

    host, _, port = arguments.listen.rpartition(":")
    if host not in ("127.0.0.1", "localhost") or not port.isdigit():
        parser.error("--listen takes 127.0.0.1:PORT")
    scenario = load_json(arguments.scenario)
    RUNTIME.configure(scenario)
    first_line = start_up(scenario.get("startup", {}))
    tls_context = None
    if arguments.tls_cert:
        tls_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls_context.load_cert_chain(arguments.tls_cert, arguments.tls_key)

    server = Server(("127.0.0.1", int(port)), Script(load_json(arguments.script)), Recorder(arguments.record),
                    tls_context)
    listen = "%s:%d" % server.server_address
    sys.stdout.write((first_line if first_line is not None else compact({"listen": listen})) + "\n")
    sys.stdout.flush()
    event("listening", listen=listen)

    def expire():
        event("lifetime_expired")
        os._exit(0)
    timer = threading.Timer(float(os.environ.get("BRAMBLEKNOT_STANDIN_MAX_SECONDS", "900")), expire)
    timer.daemon = True
    timer.start()
    server.serve_forever()


if __name__ == "__main__":
    main()
