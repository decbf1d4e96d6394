#!/usr/bin/env python3
"""Stand-in command-line tool: the bundle build.

    cli.py build --project P --json

Reads the task sources under P/src (every *.rs file, in path order), writes a WebAssembly module
and an entrypoints.json beside it into P/target-standin/bundle/, and prints the build
description on standard output:

    {"bundle_artifact": {"module": "P/target-standin/bundle/module.wasm",
                         "bundle_digest": "sha256:<64 hex digits of the module's SHA-256>"}}

The module path is P joined with the rest, so it is relative (to the working directory, the
workspace root) exactly when P is. The module is a WebAssembly header followed by a custom
section "brambleknot.sources" that lists each source path with the SHA-256 of its contents, so
editing a task source changes the module and its digest. entrypoints.json holds one entry per
source file: "name" the file's stem (src/build.rs gives "build"), "export"
"brambleknot_entry_<stem>", and "stable_id" the task definition of the file's
#[brambleknot::main] function (its name="..." argument, else the function name less a trailing
"_main") or the stem when it has none. It never reads standard input.

Environment (all optional):
  BRAMBLEKNOT_STANDIN_CLI_EXIT          exit with this status after writing
                                        BRAMBLEKNOT_STANDIN_CLI_STDERR (default
                                        "error: the stand-in build failed") to standard error
  BRAMBLEKNOT_STANDIN_CLI_SIGNAL        die by this signal (a name such as KILL, or a number)
  BRAMBLEKNOT_STANDIN_CLI_STDERR        text for standard error (also written by a build that
                                        succeeds)
  BRAMBLEKNOT_STANDIN_CLI_MODULE_BYTES  pad the module with a "padding" section to this size
  BRAMBLEKNOT_STANDIN_CLI_HANG          any value: after the started event, write a "hanging"
                                        event and wait until killed, printing nothing
  BRAMBLEKNOT_STANDIN_CLI_STDOUT_BYTES  write this many bytes of progress lines ("x" lines of
                                        1 MiB at most) on standard output before the build
                                        (before the JSON; the build description still follows)
  BRAMBLEKNOT_STANDIN_CLI_STDERR_BYTES  the same on standard error, before the build and before
                                        BRAMBLEKNOT_STANDIN_CLI_EXIT and ..._SIGNAL take effect
  BRAMBLEKNOT_STANDIN_CLI_GRANDCHILD_SECONDS  before the build, start a grandchild (in the tool's
                                        process group) that holds standard output and standard
                                        error open for this many seconds after the tool exits;
                                        its pid is on the timeline
  BRAMBLEKNOT_STANDIN_CLI_WHEN          a path: every BRAMBLEKNOT_STANDIN_CLI_* setting holds only
                                        while that file exists (a test creates it to make a
                                        later build, a restart's, misbehave)
  BRAMBLEKNOT_STANDIN_CLI_FAULTS        comma-separated faults of the build:
      progress_line          a progress line on standard output before the JSON
      no_module              the description has no "module"
      no_digest              the description has no "bundle_digest"
      missing_module         "module" names a file that does not exist
      module_without_parent  "module" is "/" (reading it fails on Linux before its parent is
                             asked for)
      module_fifo            "module" names a FIFO beside the module (no writer ever opens it)
      module_nul             "module" is the module's path followed by a NUL and ".wasm"
      entrypoints_missing    no entrypoints.json beside the module
      entrypoints_not_json   entrypoints.json is not JSON
      entrypoints_not_array  entrypoints.json is an object
      no_entry               entrypoints.json lists only an entry named "unrelated"
      no_export              the entries have no "export"
      no_stable_id           the entries have no "stable_id"
      shadowed_entries       the list starts with an element whose "name" is a number, and
                             each entry is followed by a copy whose "export" and "stable_id"
                             end in "_shadowed"
  BRAMBLEKNOT_STANDIN_TIMELINE          the shared timeline (standin_support.py)

Timeline events of the tool: started, hanging, grandchild (grandchild_pid, seconds), built
(module, module_bytes, bundle_digest, entries, faults), failed (status or signal).
"""

import hashlib
import json
import os
import re
import signal
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # no __pycache__ beside the stand-ins
from standin_support import note, note_started

FAULTS = {"progress_line", "no_module", "no_digest", "missing_module", "module_without_parent",
          "module_fifo", "module_nul", "entrypoints_missing", "entrypoints_not_json", "entrypoints_not_array", "no_entry", "no_export",
          "no_stable_id", "shadowed_entries"}
MAIN_FUNCTION = re.compile(r'#\[\s*(?:::)?brambleknot::main\s*(?:\((?P<arguments>[^)]*)\))?\s*\]\s*'
                           r'(?:pub(?:\([^)]*\))?\s+)?(?:async\s+)?fn\s+(?P<function>\w+)')
NAME_ARGUMENT = re.compile(r'\bname\s*=\s*"(?P<name>[^"]*)"')


def event(name, /, **fields):
    note("cli", name, **fields)


def usage(message):
    sys.stderr.write("error: %s\nusage: brambleknot build --project P --json\n" % message)
    sys.exit(2)


def leb128(number):
    out = bytearray()
    while True:
        byte = number & 0x7F
        number >>= 7
        out.append(byte | (0x80 if number else 0))
        if not number:
            return bytes(out)


def custom_section(name, payload):
    body = leb128(len(name)) + name.encode() + payload
    return b"\x00" + leb128(len(body)) + body


def sources(project):
    """(relative path, bytes) of every task source file under project/src, in path order."""
    root = os.path.join(project, "src")
    found = []
    for folder, _, files in os.walk(root):
        for name in files:
            if name.endswith(".rs"):
                path = os.path.join(folder, name)
                with open(path, "rb") as file:
                    found.append((os.path.relpath(path, project).replace(os.sep, "/"), file.read()))
    return sorted(found)


def entrypoint(path, text):
    stem = os.path.splitext(os.path.basename(path))[0]
    definition = stem
    match = MAIN_FUNCTION.search(text.decode("utf-8", "replace"))
    if match:
        named = NAME_ARGUMENT.search(match.group("arguments") or "")
        function = match.group("function")
        definition = named.group("name") if named else (
            function[:-5] if len(function) >= 5 and function.endswith("_main") else function)
    return {"name": stem, "export": "brambleknot_entry_" + stem, "stable_id": definition}


def module(files, size):
    listing = json.dumps([[path, hashlib.sha256(text).hexdigest()] for path, text in files]).encode()
    content = b"\x00asm\x01\x00\x00\x00" + custom_section("brambleknot.sources", listing)
    need = size - len(content)
    if need > 0:
        zeros = max(0, need - 14)
        section = custom_section("padding", bytes(zeros))
        while len(section) < need:  # the section's size prefix may grow by a byte as it fills
            zeros += need - len(section)
            section = custom_section("padding", bytes(zeros))
        content += section
    return content


def write_filler(stream, size):
    """`size` bytes of "x" lines, each at most 1 MiB, written straight to the descriptor."""
    line = b"x" * ((1 << 20) - 1) + b"\n"
    stream.flush()
    descriptor = stream.fileno()
    while size > 0:
        chunk = line[-size:] if size < len(line) else line
        size -= os.write(descriptor, chunk)


def main():
    note_started("cli")
    environment = os.environ
    # The knobs below hold only while the file named by ..._WHEN exists: a test arms them for
    # the builds after the first.
    armed = environment.get("BRAMBLEKNOT_STANDIN_CLI_WHEN")
    if armed and not os.path.exists(armed):
        environment = {name: value for name, value in os.environ.items()
                       if name == "BRAMBLEKNOT_STANDIN_TIMELINE" or not name.startswith("BRAMBLEKNOT_STANDIN_CLI_")}
    arguments = sys.argv[1:]
    if not arguments or arguments[0] != "build":
        usage("the stand-in knows only the build command")
    project, json_output, rest = None, False, arguments[1:]
    while rest:
        option = rest.pop(0)
        if option == "--project" and rest:
            project = rest.pop(0)
        elif option == "--json":
            json_output = True
        else:
            usage("unexpected argument %r" % option)
    if project is None or not json_output:
        usage("build needs --project and --json")

    if environment.get("BRAMBLEKNOT_STANDIN_CLI_HANG"):
        event("hanging")
        while True:
            time.sleep(3600)
    if environment.get("BRAMBLEKNOT_STANDIN_CLI_GRANDCHILD_SECONDS"):
        seconds = environment["BRAMBLEKNOT_STANDIN_CLI_GRANDCHILD_SECONDS"]
        child = subprocess.Popen([sys.executable, "-c", "import time, sys; time.sleep(float(sys.argv[1]))", seconds],
                                 stdin=subprocess.DEVNULL)
        event("grandchild", grandchild_pid=child.pid, seconds=float(seconds))
    for variable, stream in (("BRAMBLEKNOT_STANDIN_CLI_STDOUT_BYTES", sys.stdout),
                             ("BRAMBLEKNOT_STANDIN_CLI_STDERR_BYTES", sys.stderr)):
        if environment.get(variable):
            write_filler(stream, int(environment[variable]))

    stderr_text = environment.get("BRAMBLEKNOT_STANDIN_CLI_STDERR")
    if environment.get("BRAMBLEKNOT_STANDIN_CLI_SIGNAL"):
        text = environment["BRAMBLEKNOT_STANDIN_CLI_SIGNAL"]
        number = int(text) if text.isdigit() else getattr(signal, "SIG" + text.upper().removeprefix("SIG"))
        event("failed", signal=number)
        if number not in (signal.SIGKILL, signal.SIGSTOP):
            signal.signal(number, signal.SIG_DFL)  # Python's own handlers would turn it into an exit
        os.kill(os.getpid(), number)
    if environment.get("BRAMBLEKNOT_STANDIN_CLI_EXIT"):
        status = int(environment["BRAMBLEKNOT_STANDIN_CLI_EXIT"])
        sys.stderr.write(stderr_text if stderr_text is not None else "error: the stand-in build failed\n")
        event("failed", status=status)
        sys.exit(status)
    faults = {name for name in environment.get("BRAMBLEKNOT_STANDIN_CLI_FAULTS", "").split(",") if name}
    if faults - FAULTS:
        usage("unknown faults: %s" % ", ".join(sorted(faults - FAULTS)))

    files = sources(project)
    wasm = module(files, int(environment.get("BRAMBLEKNOT_STANDIN_CLI_MODULE_BYTES", "0")))
    folder = os.path.join(project, "target-standin", "bundle")
    os.makedirs(folder, exist_ok=True)
    module_path = os.path.join(folder, "module.wasm")
    with open(module_path, "wb") as file:
        file.write(wasm)

    entries = [entrypoint(path, text) for path, text in files]
    if "no_entry" in faults:
        entries = [dict(entry, name="unrelated") for entry in entries[:1]] or [
            {"name": "unrelated", "export": "brambleknot_entry_unrelated", "stable_id": "unrelated"}]
    if "shadowed_entries" in faults:
        shadowed = [{"name": 7, "export": "brambleknot_entry_numbered", "stable_id": "numbered"}]
        for entry in entries:
            shadowed += [entry, dict(entry, export=entry["export"] + "_shadowed",
                                     stable_id=entry["stable_id"] + "_shadowed")]
        entries = shadowed
    for fault, member in (("no_export", "export"), ("no_stable_id", "stable_id")):
        if fault in faults:
            entries = [{key: value for key, value in entry.items() if key != member} for entry in entries]
    entrypoints_path = os.path.join(folder, "entrypoints.json")
    if "entrypoints_missing" in faults:
        if os.path.exists(entrypoints_path):
            os.remove(entrypoints_path)
    else:
        with open(entrypoints_path, "w", encoding="utf-8") as file:
            if "entrypoints_not_json" in faults:
                file.write("[{\"name\": ")
            else:
                json.dump({"entries": entries} if "entrypoints_not_array" in faults else entries, file, indent=2)

    digest = "sha256:" + hashlib.sha256(wasm).hexdigest()
    artifact = {"module": module_path, "bundle_digest": digest}
    if "missing_module" in faults:
        artifact["module"] = os.path.join(folder, "missing.wasm")
    if "module_without_parent" in faults:
        artifact["module"] = "/"
    if "module_fifo" in faults:
        artifact["module"] = os.path.join(folder, "module.fifo")
        if not os.path.exists(artifact["module"]):
            os.mkfifo(artifact["module"])
    if "module_nul" in faults:
        artifact["module"] = module_path + "\0.wasm"
    if "no_module" in faults:
        del artifact["module"]
    if "no_digest" in faults:
        del artifact["bundle_digest"]
    event("built", module=module_path, module_bytes=len(wasm), bundle_digest=digest,
          entries=[entry.get("name") for entry in entries], faults=sorted(faults))
    if stderr_text is not None:
        sys.stderr.write(stderr_text)
    if "progress_line" in faults:
        sys.stdout.write("   Compiling task bundle %s\n" % project)
    sys.stdout.write(json.dumps({"bundle_artifact": artifact}) + "\n")


if __name__ == "__main__":
    main()
