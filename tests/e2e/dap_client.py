"""Drives the built adapter over stdio the way an editor does, and checks every byte it writes.

Every byte of standard output must belong to a well-formed frame
("Content-Length: N\\r\\n\\r\\n" and N bytes of JSON), the "seq" of the messages must rise by
one from 1, every object must list its members in ascending byte order, and every message
must satisfy its definition in the DAP schema. Waits poll with time-outs; nothing sleeps.
"""

import json
import os
import re
import subprocess
import sys
import threading
import time

import dap_schema

TIMEOUT = float(os.environ.get("BRAMBLEKNOT_E2E_TIMEOUT", "60"))
# What a sanitizer writes to standard error when it finds a fault in the adapter.
SANITIZER_REPORTS = (b"ERROR: AddressSanitizer", b"AddressSanitizer:DEADLYSIGNAL", b"ERROR: LeakSanitizer",
                     b"runtime error:", b"ERROR: UndefinedBehaviorSanitizer", b"WARNING: ThreadSanitizer")
HEADER = re.compile(rb"Content-Length: (0|[1-9][0-9]*)\r\n\r\n")
HEADER_PREFIX = b"Content-Length: "


class ProtocolError(AssertionError):
    pass


def frame(body):
    """One frame around `body` (bytes, or a value to serialise compactly with sorted keys)."""
    if not isinstance(body, (bytes, bytearray)):
        body = encode(body)
    return b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + bytes(body)


def encode(value):
    """The adapter's own serialisation: compact, members in byte order, UTF-8 as is."""
    return json.dumps(value, separators=(",", ":"), sort_keys=True, ensure_ascii=False).encode("utf-8")


def adapter_binary():
    path = os.environ.get("BRAMBLEKNOT_DAP_BIN")
    if not path:
        raise ProtocolError("BRAMBLEKNOT_DAP_BIN is not set")
    return path


HEADER_TAIL = re.compile(rb"(0|[1-9][0-9]{0,19})?(\r(\n(\r)?)?)?")


def _could_become_header(data):
    """Whether more bytes could still complete `data` into a frame header."""
    if len(data) <= len(HEADER_PREFIX):
        return HEADER_PREFIX.startswith(data)
    return data.startswith(HEADER_PREFIX) and HEADER_TAIL.fullmatch(data[len(HEADER_PREFIX):]) is not None


class FrameStream:
    """Strict parser of the adapter's raw standard output."""

    def __init__(self):
        self.messages = []
        self.errors = []
        self._pending = bytearray()

    def feed(self, chunk):
        self._pending += chunk
        while self._pending and not self.errors:
            match = HEADER.match(self._pending)
            if match is None:
                if not _could_become_header(bytes(self._pending[:64])):
                    self.errors.append("bytes outside any frame: %r" % bytes(self._pending[:64]))
                return
            end = match.end() + int(match.group(1))
            if len(self._pending) < end:
                return
            body = bytes(self._pending[match.end():end])
            del self._pending[:end]
            try:
                message = dap_schema.parse_checked(body)
                expected_seq = len(self.messages) + 1
                if not isinstance(message, dict) or message.get("seq") != expected_seq:
                    raise ProtocolError("seq where %d was due" % expected_seq)
                dap_schema.check_message(message)
            except Exception as error:  # any failure of the checks must reach the test, not end the reader
                self.errors.append("%s: %s in frame %r" % (type(error).__name__, error, body[:300]))
                return
            self.messages.append(message)

    def finish(self):
        if self._pending and not self.errors:
            self.errors.append("output ended inside a frame: %r" % bytes(self._pending[:64]))


class Adapter:
    """One adapter process. Use as a context manager so it is always reaped."""

    def __init__(self, args=(), env=None, cwd=None, read_stdout=True):
        self.process = subprocess.Popen(
            [adapter_binary(), *args],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            env=env,
            cwd=cwd,
        )
        self.raw = bytearray()
        self.stream = FrameStream()
        self.messages = self.stream.messages
        # When each message was read (time.monotonic()), index for index.
        self.arrivals = []
        self.errors = self.stream.errors
        self.stderr = bytearray()
        self._cursor = 0
        self._next_request_seq = 1
        self._lock = threading.Condition()
        self._stdout_done = not read_stdout
        self._stderr_done = False
        if read_stdout:
            threading.Thread(target=self._read_stdout, daemon=True).start()
        else:
            self.process.stdout.close()
        threading.Thread(target=self._read_stderr, daemon=True).start()

    # -- context manager

    def __enter__(self):
        return self

    def __exit__(self, kind, *exc):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        try:
            self._wait(lambda: self._stderr_done, TIMEOUT, "the end of the adapter's standard error")
        finally:
            for stream in (self.process.stdin, self.process.stdout, self.process.stderr):
                try:
                    stream.close()
                except (OSError, ValueError):
                    pass
        with self._lock:
            stderr = bytes(self.stderr)
        if any(report in stderr for report in SANITIZER_REPORTS):
            if kind is None:
                raise ProtocolError("sanitizer report on the adapter's standard error:\n" +
                                    stderr.decode("utf-8", "replace"))
            # The test fails already; the report may tell why.
            sys.stderr.write("sanitizer report on the adapter's standard error:\n" +
                             stderr.decode("utf-8", "replace"))
        return False

    # -- input

    def send_raw(self, data):
        """Writes bytes to the adapter's standard input; False when it no longer reads."""
        try:
            self.process.stdin.write(data)
            self.process.stdin.flush()
            return True
        except (BrokenPipeError, ValueError):
            return False

    def send(self, command, arguments=None, **members):
        """Sends a request with the next "seq"; returns that seq."""
        seq = self._next_request_seq
        self._next_request_seq += 1
        message = {"seq": seq, "type": "request", "command": command}
        if arguments is not None:
            message["arguments"] = arguments
        message.update(members)
        if not self.send_raw(frame(message)):
            raise ProtocolError("the adapter stopped reading before %r" % command)
        return seq

    def close_input(self):
        try:
            self.process.stdin.close()
        except BrokenPipeError:
            pass

    # -- output

    def _read_stdout(self):
        fd = self.process.stdout.fileno()
        while True:
            chunk = os.read(fd, 65536)
            with self._lock:
                if not chunk:
                    self.stream.finish()
                    self._stdout_done = True
                    self._lock.notify_all()
                    return
                self.raw += chunk
                self.stream.feed(chunk)
                now = time.monotonic()
                self.arrivals.extend([now] * (len(self.messages) - len(self.arrivals)))
                self._lock.notify_all()

    def _read_stderr(self):
        fd = self.process.stderr.fileno()
        while True:
            chunk = os.read(fd, 65536)
            with self._lock:
                if not chunk:
                    self._stderr_done = True
                    self._lock.notify_all()
                    return
                self.stderr += chunk

    def _wait(self, ready, timeout, what):
        deadline = time.monotonic() + timeout
        with self._lock:
            while not ready():
                left = deadline - time.monotonic()
                if left <= 0:
                    raise ProtocolError("timed out waiting for " + what)
                self._lock.wait(left)

    def check(self):
        """Raises on the first framing, order, seq or schema fault seen so far."""
        with self._lock:
            if self.errors:
                raise ProtocolError("; ".join(self.errors))

    def next_message(self, timeout=TIMEOUT):
        """The next message not yet taken; raises if output ends first."""
        self._wait(lambda: self._cursor < len(self.messages) or self._stdout_done or self.errors,
                   timeout, "a message")
        self.check()
        with self._lock:
            if self._cursor >= len(self.messages):
                raise ProtocolError("stdout ended; stderr: %r" % bytes(self.stderr))
            message = self.messages[self._cursor]
            self._cursor += 1
            return message

    def response(self, request_seq, timeout=TIMEOUT):
        """The next message, which must be the response to `request_seq`."""
        message = self.next_message(timeout)
        if message.get("type") != "response" or message.get("request_seq") != request_seq:
            raise ProtocolError("expected the response to %d, got %r" % (request_seq, message))
        return message

    def event(self, name, timeout=TIMEOUT):
        """The next message, which must be the event `name`."""
        message = self.next_message(timeout)
        if message.get("type") != "event" or message.get("event") != name:
            raise ProtocolError("expected the event %r, got %r" % (name, message))
        return message

    def wait_exit(self, timeout=TIMEOUT):
        """Waits until the adapter has ended and its output is read; returns its exit status."""
        self._wait(lambda: self._stdout_done and self._stderr_done, timeout, "the adapter to end")
        status = self.process.wait(timeout)
        self.check()
        return status

    def remaining_messages(self):
        with self._lock:
            rest = self.messages[self._cursor:]
            self._cursor = len(self.messages)
            return rest


def run_session(data, close_input=True, timeout=TIMEOUT):
    """Feeds `data` to a fresh adapter, closes its input, and returns (messages, raw stdout,
    stderr, exit status) once it has ended."""
    with Adapter() as adapter:
        adapter.send_raw(data)
        if close_input:
            adapter.close_input()
        status = adapter.wait_exit(timeout)
        return adapter.messages, bytes(adapter.raw), bytes(adapter.stderr), status
