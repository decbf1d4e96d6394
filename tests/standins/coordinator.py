#!/usr/bin/env python3
"""Stand-in coordinator for tests.

Listens on 127.0.0.1 on a free port and prints {"listen": "127.0.0.1:PORT"} as its first line
of standard output. One port serves both control transports: a connection whose first byte
opens a JSON document is line-framed TCP (one request line, one answer line, repeated until the
peer closes); anything else is HTTP, where POST /api/v1/control carries one request per body.
With --tls-cert and --tls-key every connection is TLS and speaks HTTP.

Every request is checked against the coordinator envelope and recorded, before it is answered,
as one JSON line in the --record file: seq, connection (a number per accepted connection,
so tests can tell whether requests shared one), transport, operation, payload (the inner request
when wrapped), wrapper (the authenticated wrapper, or null), envelope, bytes, arrived
(wall-clock seconds), monotonic, problem (why the envelope was refused, or null) and http
(method, path and lower-cased headers; null on TCP).

Answers come from the --script file, a JSON object {"operations": {NAME: STEP or [STEP, ...]}}.
Each request of an operation takes the next step; the last step repeats. The name "*" serves
every operation without steps of its own. A step is an object of these keys:
  delay_ms      wait this long first
  answer        answer this JSON value
  error         answer {"type": "error", "message": TEXT}; null leaves out "message"
  close         close the connection without answering
  raw, repeat   write the text RAW repeated REPEAT times (default 1) as the whole answer:
                on TCP verbatim, with nothing added, then close unless keep_open is true;
                on HTTP as the body
  keep_open     after a raw TCP answer, keep reading requests
  status, reason  HTTP status and reason phrase (default 200 and the standard phrase)
  headers       extra HTTP response headers, an object of name to value
  content_length  the HTTP Content-Length to announce instead of the body's; the connection
                closes after the body, so a larger value cuts the answer short
Operations without any step are answered by the built-in handlers in HANDLERS, else with an
error answer. Later behaviours of the local runtime are added to HANDLERS.
"""

import argparse
import http
import itertools
import json
import socket
import socketserver
import ssl
import sys
import threading
import time

CONTROL_PATH = "/api/v1/control"
# Reads well past the adapter's frame limit, so that oversize requests can be observed.
MAX_REQUEST_BYTES = 8 * 1024 * 1024

# Built-in operation handlers: name -> function(server, record) returning the answer value.
HANDLERS = {}


def handler(name):
    def register(function):
        HANDLERS[name] = function
        return function
    return register


def compact(value):
    return json.dumps(value, separators=(",", ":"), sort_keys=True, ensure_ascii=False)


class Script:
    """Per-operation answer steps, taken in order; the last one repeats."""

    def __init__(self, document):
        self.lock = threading.Lock()
        self.steps = {}
        self.taken = {}
        for name, steps in (document.get("operations") or {}).items():
            self.steps[name] = steps if isinstance(steps, list) else [steps]

    def next_step(self, operation):
        with self.lock:
            name = operation if operation in self.steps else "*"
            steps = self.steps.get(name)
            if not steps:
                return None
            index = self.taken.get(name, 0)
            self.taken[name] = index + 1
            return steps[min(index, len(steps) - 1)]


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


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128

    def __init__(self, script, recorder, tls_context):
        self.connections = itertools.count(1)
        self.script = script
        self.recorder = recorder
        self.tls_context = tls_context
        super().__init__(("127.0.0.1", 0), Connection)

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

    def take_request(self, connection, transport, raw, http_info):
        """Decodes, records and plans the answer to one request: returns (step, answer)."""
        entry = self.new_entry(connection, transport, raw, http_info)
        try:
            envelope = json.loads(raw.decode("utf-8"))
        except (UnicodeDecodeError, ValueError) as error:
            entry["problem"] = "the request is not JSON: %s" % error
            self.recorder.record(entry)
            return None, {"type": "error", "message": entry["problem"]}
        operation, payload, wrapper, problem = check_envelope(envelope)
        entry.update(envelope=envelope, operation=operation, payload=payload, wrapper=wrapper, problem=problem)
        self.recorder.record(entry)
        if problem:
            return None, {"type": "error", "message": "malformed envelope: " + problem}
        step = self.script.next_step(operation)
        if step is None:
            if operation in HANDLERS:
                return None, HANDLERS[operation](self, entry)
            return None, {"type": "error", "message": "the stand-in has no answer for " + operation}
        return step, None


def step_answer_bytes(step, answer):
    """The bytes of a planned answer, or None when the step writes raw bytes or closes."""
    if step is None:
        return compact(answer).encode("utf-8")
    if "answer" in step:
        return compact(step["answer"]).encode("utf-8")
    if "error" in step:
        value = {"type": "error"}
        if step["error"] is not None:
            value["message"] = step["error"]
        return compact(value).encode("utf-8")
    if "raw" in step:
        return (step["raw"] * int(step.get("repeat", 1))).encode("utf-8")
    return None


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

    def serve_lines(self, sock):
        reader = sock.makefile("rb")
        while True:
            line = reader.readline(MAX_REQUEST_BYTES)
            if not line:
                return
            step, answer = self.server.take_request(self.number, "tcp", line.rstrip(b"\n"), None)
            if step is not None and step.get("delay_ms"):
                time.sleep(step["delay_ms"] / 1000.0)
            if step is not None and step.get("close"):
                return
            body = step_answer_bytes(step, answer)
            if step is not None and "raw" in step:
                sock.sendall(body)
                if not step.get("keep_open"):
                    return
                continue
            sock.sendall(body + b"\n")

    def serve_http(self, sock, transport):
        reader = sock.makefile("rb")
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
                self.server.recorder.record(entry)
                self.send_http(sock, 404, None, {}, compact({"type": "error", "message": entry["problem"]}).encode())
                continue
            step, answer = self.server.take_request(self.number, transport, raw, http_info)
            if step is not None and step.get("delay_ms"):
                time.sleep(step["delay_ms"] / 1000.0)
            if step is not None and step.get("close"):
                return
            body = step_answer_bytes(step, answer)
            status = int(step.get("status", 200)) if step is not None else 200
            reason = step.get("reason") if step is not None else None
            extra = step.get("headers", {}) if step is not None else {}
            announced = step.get("content_length") if step is not None else None
            self.send_http(sock, status, reason, extra, body or b"", announced)
            if announced is not None:
                return

    @staticmethod
    def send_http(sock, status, reason, extra_headers, body, announced=None):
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
        sock.sendall(head.encode("latin-1") + body)


# -- debug epochs: create_debug_epoch opens an epoch whose one participant (the stopped task)
# acknowledges at once, so inspect_debug_epoch reports it fully frozen; resume_debug_epoch
# resumes it, the next inspection reports it fully resumed, and later ones find it no longer
# active, as a coordinator that has forgotten the epoch answers.


class DebugEpochs:
    """The stand-in's epochs, numbered from 1, shared by every connection."""

    def __init__(self):
        self.lock = threading.Lock()
        self.numbers = itertools.count(1)
        self.open = {}

    def find(self, payload):
        number = payload.get("epoch")
        epoch = self.open.get(number) if isinstance(number, int) else None
        if epoch is None or epoch["process"] != payload.get("process"):
            return None
        return epoch


DEBUG_EPOCHS = DebugEpochs()


def not_active(payload):
    return {"type": "error",
            "message": "debug epoch %s is not active for %s" % (payload.get("epoch"), payload.get("process"))}


@handler("create_debug_epoch")
def create_debug_epoch(server, record):
    payload = record["payload"]
    with DEBUG_EPOCHS.lock:
        number = next(DEBUG_EPOCHS.numbers)
        DEBUG_EPOCHS.open[number] = {"process": payload.get("process"), "task": payload.get("stopped_task"),
                                     "resumed": False}
    return {"type": "debug_epoch", "command": "freeze", "epoch": number,
            "affected_tasks": [payload.get("stopped_task")]}


@handler("resume_debug_epoch")
def resume_debug_epoch(server, record):
    payload = record["payload"]
    with DEBUG_EPOCHS.lock:
        epoch = DEBUG_EPOCHS.find(payload)
        if epoch is None:
            return not_active(payload)
        epoch["resumed"] = True
    return {"type": "debug_epoch", "command": "resume", "epoch": payload["epoch"], "affected_tasks": [epoch["task"]]}


@handler("inspect_debug_epoch")
def inspect_debug_epoch(server, record):
    payload = record["payload"]
    with DEBUG_EPOCHS.lock:
        epoch = DEBUG_EPOCHS.find(payload)
        if epoch is None:
            return not_active(payload)
        if epoch["resumed"]:
            del DEBUG_EPOCHS.open[payload["epoch"]]
    task = epoch["task"]
    acknowledgement = {"task": task, "task_definition": task, "node": "standin-node", "state": "frozen",
                       "stack_frames": [task], "signature": "standin-signature"}
    return {"type": "debug_epoch_status", "command": "resume" if epoch["resumed"] else "freeze",
            "epoch": payload["epoch"], "expected_tasks": [task], "acknowledgements": [acknowledgement],
            "failure_messages": [], "fully_frozen": not epoch["resumed"], "partially_frozen": False,
            "fully_resumed": epoch["resumed"], "failed": False}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--script", help="JSON file with the per-operation answers")
    parser.add_argument("--record", help="file that receives one JSON line per request")
    parser.add_argument("--tls-cert", help="PEM certificate: serve HTTPS")
    parser.add_argument("--tls-key", help="PEM private key of --tls-cert")
    arguments = parser.parse_args()

    document = {}
    if arguments.script:
        with open(arguments.script, encoding="utf-8") as file:
            document = json.load(file)
    tls_context = None
    if arguments.tls_cert:
        tls_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls_context.load_cert_chain(arguments.tls_cert, arguments.tls_key)

    server = Server(Script(document), Recorder(arguments.record), tls_context)
    host, port = server.server_address
    sys.stdout.write(compact({"listen": "%s:%d" % (host, port)}) + "\n")
    sys.stdout.flush()
    server.serve_forever()


if __name__ == "__main__":
    main()
