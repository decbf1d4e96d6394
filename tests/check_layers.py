#!/usr/bin/env python3
"""Refuses includes that point upward in the layers of the adapter.

Every project include names the folder it reaches ("model/virtual_model.hpp"). A file under
src/<layer>/, tests/<layer>/ or bench/<layer>/ may include its own layer and the layers below
it, never one above: core at the bottom; control and model on core; the runtime client on model
and control; the DAP front end on top. Test and benchmark files may also include the shared test
support ("support/..."). Prints each offending line and exits with 1.
"""

import pathlib
import re
import sys

BELOW = {
    "core": set(),
    "control": {"core"},
    "model": {"core"},
    "runtime_client": {"core", "control", "model"},
    "dap": {"core", "control", "model", "runtime_client"},
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def allowed(layer, kind):
    reach = BELOW[layer] | {layer}
    return reach | {"support"} if kind != "src" else reach


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parent.parent)
    problems = []
    checked = 0
    for kind in ("src", "tests", "bench"):
        for path in sorted((root / kind).rglob("*")):
            if path.suffix not in (".cpp", ".hpp"):
                continue
            parts = path.relative_to(root / kind).parts
            layer = parts[0] if len(parts) > 1 else None
            for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
                found = INCLUDE.match(line)
                if not found:
                    continue
                checked += 1
                target = found.group(1).split("/")
                where = "%s:%d: %s" % (path.relative_to(root), number, line.strip())
                if len(target) < 2:
                    problems.append(where + "  (name the folder of the included file)")
                elif layer in BELOW and target[0] not in allowed(layer, kind):
                    problems.append(where + "  (%s may not include %s)" % (layer, target[0]))
                elif layer not in BELOW and target[0] not in BELOW and target[0] != "support":
                    problems.append(where + "  (unknown folder %s)" % target[0])
    for problem in problems:
        print(problem)
    if not checked:
        print("no includes found under", root)
        return 1
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
