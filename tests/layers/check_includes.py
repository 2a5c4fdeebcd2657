#!/usr/bin/env python3
"""Fails when a source folder includes a header of a folder above it.

Usage: check_includes.py SOURCE_ROOT

The layers, bottom up: platform (the substitute machine); lines (the line
endpoints the host drives) on platform; contract (the host's parameter
record and the plug-in entries); status (the reading of the plug-ins'
texts) on contract; protocol on platform; engine and dialup on protocol;
lineshunt on engine; host on status, contract, lines and platform; wasm
(the browser's host of the line-shunt plug-in) on status, contract,
protocol and platform. Each
folder may include its own headers and those of the folders named for it
below, nothing else.
"""
import pathlib
import re
import sys

ALLOWED = {
    "platform": {"platform"},
    "lines": {"lines", "platform"},
    "contract": {"contract"},
    "status": {"status", "contract"},
    "protocol": {"protocol", "platform"},
    "engine": {"engine", "protocol", "contract", "platform"},
    "dialup": {"dialup", "protocol", "contract", "platform"},
    "lineshunt": {"lineshunt", "engine", "protocol", "contract", "platform"},
    "host": {"host", "status", "contract", "lines", "platform"},
    "wasm": {"wasm", "status", "contract", "protocol", "platform"},
}

INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^">]+)[">]')


def upward_edges(root):
    for folder, allowed in ALLOWED.items():
        for path in sorted((root / folder).rglob("*")):
            if path.suffix not in (".h", ".cpp"):
                continue
            lines = path.read_text(encoding="utf-8", errors="replace").splitlines()
            for number, line in enumerate(lines, 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                target = match.group(1).split("/")[0]
                if target == ".." or (target in ALLOWED and target not in allowed):
                    yield f"{path.relative_to(root)}:{number}: {folder} includes {match.group(1)}"


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    root = pathlib.Path(sys.argv[1])
    missing = [f for f in ALLOWED if not (root / f).is_dir()]
    if missing:
        sys.exit(f"no source folder {', '.join(missing)} under {root}")
    edges = list(upward_edges(root))
    for edge in edges:
        print(edge)
    if edges:
        sys.exit(f"{len(edges)} include(s) run against the layers")
    print(f"includes of {', '.join(ALLOWED)} run one way")


main()
