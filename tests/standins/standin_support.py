"""What the stand-ins share: the timeline file and a small client of the control API.

The timeline is one JSON-lines file that every stand-in (coordinator, node, command-line tool,
development build tool) appends to when the environment variable BRAMBLEKNOT_STANDIN_TIMELINE
names it. Each line is one event of one program:

  {"program": "coordinator" | "node" | "cli" | "cargo", "pid": N, "event": NAME,
   "monotonic": seconds on the system's monotonic clock (the clock of Python's time.monotonic
                and C++'s std::chrono::steady_clock), "wall": seconds since the epoch, ...}

Every program first writes a "started" event with "args" (its arguments, without the program
name), "argv0", "cwd", "ppid", "pgid" and "fds" (each open descriptor and what it points at,
so a test can check that standard input is /dev/null and that nothing else leaked in). The
events that follow are documented in each program. Lines are written with one write() on a file
opened for appending, so lines of several processes never interleave.

control_request() sends one request to a coordinator over the line-framed TCP transport, in
the coordinator request envelope, optionally inside the authenticated wrapper. Tests may import
this module (the folder tests/standins on sys.path) to drive the stand-in coordinator directly.

written() writes a JSON value as the JSON writer of another language does by default (WRITERS),
and rust_debug() renders one as a Rust program's debug formatting of its JSON value does, so that
a stand-in can answer in the spelling of a coordinator built with them.
"""

import json
import os
import socket
import sys
import time
import unicodedata

TIMELINE_VARIABLE = "BRAMBLEKNOT_STANDIN_TIMELINE"
LOOPBACK_HOSTS = ("127.0.0.1", "::1", "localhost")


def compact(value):
    return json.dumps(value, separators=(",", ":"), sort_keys=True, ensure_ascii=False)


# The JSON writers of other languages, by what each escapes beyond quotes, backslashes and control
# characters, and in which letter case it writes \u sequences:
#   ours     this program's compact(): nothing more
#   php      json_encode: "/" as "\/", everything past ASCII as \u sequences
#   dotnet   System.Text.Json: the HTML-sensitive characters and "+", "`", DEL and everything past
#            ASCII, in upper case ("\u002B", "\u00E4", "\u001B"); a quote as "\u0022"
#   go       encoding/json: "<", ">", "&", U+2028 and U+2029; "\b" and "\f" as \u sequences
#   java     Gson: "<", ">", "&", "=", "'", U+2028 and U+2029
#   python   json.dumps: everything past ASCII
WRITERS = {
    "ours": (set(), False, False),
    "php": ({"/"}, True, False),
    "dotnet": (set("\"&'+<>`\x7f"), True, True),
    "go": (set("<>&\u2028\u2029\b\f"), False, False),
    "java": (set("<>&='\u2028\u2029"), False, False),
    "python": (set(), True, False),
}
SHORT_ESCAPES = {"\"": '\\"', "\\": "\\\\", "\b": "\\b", "\f": "\\f", "\n": "\\n", "\r": "\\r", "\t": "\\t"}


def written_string(text, writer):
    """A text as a JSON string, as `writer` (a name of WRITERS) writes it."""
    escaped, past_ascii, upper = WRITERS[writer]
    form = "\\u%04X" if upper else "\\u%04x"
    out = []
    for char in text:
        code = ord(char)
        if char == "/" and "/" in escaped:
            out.append("\\/")
        elif char in escaped or (past_ascii and code > 0x7F) or (char not in SHORT_ESCAPES and code < 0x20):
            if code > 0xFFFF:
                code -= 0x10000
                out.append(form % (0xD800 + (code >> 10)) + form % (0xDC00 + (code & 0x3FF)))
            else:
                out.append(form % code)
        else:
            out.append(SHORT_ESCAPES.get(char, char))
    return '"' + "".join(out) + '"'


def written(value, writer="ours"):
    """A JSON value as compact text, as `writer` writes it; members keep their order."""
    if isinstance(value, dict):
        return "{" + ",".join(written_string(key, writer) + ":" + written(item, writer)
                              for key, item in value.items()) + "}"
    if isinstance(value, list):
        return "[" + ",".join(written(item, writer) for item in value) + "]"
    if isinstance(value, str):
        return written_string(value, writer)
    return json.dumps(value)


def rust_debug_string(text):
    r"""A text in Rust's debug quoting: \\ \" \t \r \n \0, and every character that is not printable
    or that extends a grapheme as \u{..} in lower-case hexadecimal."""
    out = []
    for char in text:
        if char in '\\"':
            out.append("\\" + char)
        elif char in "\t\r\n\0":
            out.append({"\t": "\\t", "\r": "\\r", "\n": "\\n", "\0": "\\0"}[char])
        elif (unicodedata.category(char) in ("Cc", "Cf", "Cs", "Co", "Cn", "Zl", "Zp", "Mn", "Me")
              or (unicodedata.category(char) == "Zs" and char != " ")):
            out.append("\\u{%x}" % ord(char))
        else:
            out.append(char)
    return '"' + "".join(out) + '"'


def rust_debug(value):
    """A JSON value as a Rust program's debug formatting of it prints: Object {"key": String("..."), ...}."""
    if isinstance(value, dict):
        return "Object {" + ", ".join(rust_debug_string(key) + ": " + rust_debug(item)
                                      for key, item in value.items()) + "}"
    if isinstance(value, list):
        return "Array [" + ", ".join(rust_debug(item) for item in value) + "]"
    if isinstance(value, str):
        return "String(" + rust_debug_string(value) + ")"
    if isinstance(value, bool):
        return "Bool(%s)" % ("true" if value else "false")
    if value is None:
        return "Null"
    return "Number(%s)" % json.dumps(value)


def note(program, event, /, **fields):
    """Appends one event to the timeline, when there is one."""
    path = os.environ.get(TIMELINE_VARIABLE)
    if not path:
        return
    entry = dict(fields, program=program, pid=os.getpid(), event=event, monotonic=time.monotonic(),
                 wall=time.time())
    descriptor = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_CLOEXEC, 0o644)
    try:
        os.write(descriptor, (compact(entry) + "\n").encode("utf-8"))
    finally:
        os.close(descriptor)


def read_lines(path, settle=5.0):
    """The complete lines of a JSON-lines file that other processes append to, each parsed.

    A line still being appended is left out. Some file systems let a reader see an append's
    length before its bytes, so a line that does not parse is read again until it does; one
    that still does not after `settle` seconds is a fault of its writer and raises.
    """
    deadline = time.monotonic() + settle
    while True:
        try:
            with open(path, "rb") as file:
                data = file.read()
        except FileNotFoundError:
            return []
        complete = data[:data.rfind(b"\n") + 1]
        try:
            return [json.loads(line) for line in complete.decode("utf-8").split("\n")[:-1]]
        except (ValueError, UnicodeDecodeError):
            if time.monotonic() > deadline:
                raise
            time.sleep(0.01)


def die_with_parent():
    """Asks the kernel to kill this process when the process that started it ends, so a stand-in
    never outlives a test that died without stopping it."""
    import ctypes
    parent = os.getppid()
    try:
        ctypes.CDLL(None, use_errno=True).prctl(1, 9)  # PR_SET_PDEATHSIG, SIGKILL
    except (OSError, AttributeError):
        return
    if os.getppid() != parent:  # the parent ended before the request took effect
        os._exit(0)


def open_descriptors():
    """Each open file descriptor of this process and what it points at."""
    found = {}
    for name in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink("/proc/self/fd/" + name)
        except OSError:
            continue  # the descriptor of the listing itself, already closed
        found[name] = target
    return found


def note_started(program, /, **fields):
    note(program, "started", args=sys.argv[1:], argv0=sys.argv[0], cwd=os.getcwd(),
         ppid=os.getppid(), pgid=os.getpgid(0), fds=open_descriptors(), **fields)


def envelope(payload, request_id="standin-1"):
    """The coordinator request envelope of a payload, with its authentication summary."""
    operation = payload.get("type") if isinstance(payload, dict) else None
    if not isinstance(operation, str):
        operation = "unknown"
    if operation == "authenticated":
        inner = payload.get("request")
        inner_type = inner.get("type") if isinstance(inner, dict) else None
        authentication = {"kind": "cli_session", "session": True,
                          "request_operation": inner_type if isinstance(inner_type, str) else "unknown"}
    elif operation == "exchange_node_enrollment_grant":
        node = payload.get("node")
        authentication = {"kind": "node_enrollment_grant", "node": node if isinstance(node, str) else None}
    else:
        authentication = {"kind": "none"}
    return {"authentication": authentication, "operation": operation, "payload": payload,
            "protocol_version": 1, "request_id": request_id, "type": "coordinator_request"}


def wrapped(payload, session_secret):
    """A user request inside the authenticated wrapper of a command-line session."""
    inner = {key: value for key, value in payload.items() if key not in ("tenant", "project", "actor_user")}
    return {"request": inner, "session_secret": session_secret, "type": "authenticated"}


def split_endpoint(endpoint):
    """(host, port) of a loopback TCP endpoint such as 127.0.0.1:7000 or brambleknot+tcp://[::1]:7000."""
    address = endpoint.strip()
    if address.startswith("brambleknot+tcp://"):
        address = address[len("brambleknot+tcp://"):]
    host, _, port = address.rstrip("/").rpartition(":")
    host = host[1:-1] if host.startswith("[") and host.endswith("]") else host
    if host.lower() not in LOOPBACK_HOSTS or not port.isdigit():
        raise ValueError("not a loopback TCP endpoint: %r" % endpoint)
    return host, int(port)


def control_request(endpoint, payload, session_secret=None, timeout=30.0):
    """Sends one payload to a coordinator's TCP control endpoint and returns its decoded answer."""
    if session_secret is not None:
        payload = wrapped(payload, session_secret)
    with socket.create_connection(split_endpoint(endpoint), timeout=timeout) as sock:
        sock.sendall(compact(envelope(payload)).encode("utf-8") + b"\n")
        line = sock.makefile("rb").readline()
    if not line:
        raise ConnectionError("the coordinator closed the connection without an answer")
    return json.loads(line)
