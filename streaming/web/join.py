#!/usr/bin/env python3
"""Joins a script's parts, in the order given, into the one file the browser
loads: client.js and worker.js are kept as several files by role, and each is
served as one classic script.

usage: join.py OUTPUT PART...

Plain concatenation, byte for byte: the parts carry everything the script
needs, its opening and closing included, so the output runs exactly as the
same text written in one file would. Each part must end with a newline, or
its last line would run into the next part's first.
"""

import os
import sys


def main(argv):
    if len(argv) < 3:
        print("usage: join.py OUTPUT PART...", file=sys.stderr)
        return 2
    output = argv[1]
    parts = argv[2:]
    # A part listed twice would declare its names twice: a script that fails
    # only once the browser loads it.
    seen = set()
    for path in parts:
        real = os.path.realpath(path)
        if real in seen:
            print(f"join.py: {path} is listed twice", file=sys.stderr)
            return 1
        seen.add(real)

    chunks = []
    for path in parts:
        with open(path, "rb") as f:
            data = f.read()
        if not data.endswith(b"\n"):
            print(f"join.py: {path} is empty or does not end with a newline", file=sys.stderr)
            return 1
        chunks.append(data)

    # Renamed into place only when whole, so an interrupted build never leaves
    # a truncated script that looks up to date.
    tmp = output + ".tmp"
    with open(tmp, "wb") as f:
        f.write(b"".join(chunks))
    os.replace(tmp, output)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
