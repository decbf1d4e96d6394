#!/usr/bin/env python3
"""Fake development build tool: runs a companion program's stand-in as if built from source.

    cargo run -q -p PACKAGE --bin NAME -- ARGS...

Tests put it on PATH under the build tool's name (a link named "cargo" to this file). It
records its start on the timeline (arguments, working directory, descriptors, and
"target_dir", the value of CARGO_TARGET_DIR or null), then replaces itself (exec) with the
stand-in of NAME, passing ARGS, so the process id and signals behave as the real program's:

    package                    NAME                       stand-in
    brambleknot-coordinator    brambleknot-coordinator    coordinator.py
    brambleknot-node           brambleknot-node           node.py
    brambleknot-cli            brambleknot                cli.py

Any other argument vector, or a package that has no such program, ends with status 101 and an
"error: ..." line on standard error, as the real tool does. It never reads standard input.

Environment: BRAMBLEKNOT_STANDIN_TIMELINE (standin_support.py). Timeline events: started, exec
(binary, standin), refused (message).
"""

import os
import sys

sys.dont_write_bytecode = True  # no __pycache__ beside the stand-ins
sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
from standin_support import note, note_started  # noqa: E402  (found beside the real file)

PROGRAMS = {
    ("brambleknot-coordinator", "brambleknot-coordinator"): "coordinator.py",
    ("brambleknot-node", "brambleknot-node"): "node.py",
    ("brambleknot-cli", "brambleknot"): "cli.py",
}


def refuse(message):
    note("cargo", "refused", message=message)
    sys.stderr.write("error: %s\n" % message)
    sys.exit(101)


def main():
    note_started("cargo", target_dir=os.environ.get("CARGO_TARGET_DIR"))
    arguments = sys.argv[1:]
    if arguments[:3] != ["run", "-q", "-p"] or len(arguments) < 7 or arguments[4] != "--bin" or arguments[6] != "--":
        refuse("the stand-in build tool understands only: run -q -p PACKAGE --bin NAME -- ARGS...")
    package, program = arguments[3], arguments[5]
    standin = PROGRAMS.get((package, program))
    if standin is None:
        refuse("package `%s` has no binary target named `%s`" % (package, program))
    path = os.path.join(os.path.dirname(os.path.realpath(__file__)), standin)
    note("cargo", "exec", binary=program, standin=path)
    os.execv(sys.executable, [sys.executable, path] + arguments[7:])


if __name__ == "__main__":
    main()
