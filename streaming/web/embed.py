#!/usr/bin/env python3
"""Writes a C++ source that holds files as constant byte arrays, for the
asset table behind qorl::assets::get.

usage: embed.py OUTPUT.cpp NAME=PATH...

Bytes are written as hex, 24 to a line: long single lines and huge string
literals are what slow compilers down, not the byte count of a few files.
"""

import os
import re
import sys

PER_LINE = 24


def c_name(name):
    return "k_" + re.sub(r"[^A-Za-z0-9]", "_", name)


def main(argv):
    if len(argv) < 3:
        print("usage: embed.py OUTPUT.cpp NAME=PATH...", file=sys.stderr)
        return 2
    output = argv[1]
    files = []
    for arg in argv[2:]:
        name, sep, path = arg.partition("=")
        # Names become C++ string literals and URL paths: plain file names only.
        if not sep or not re.fullmatch(r"[A-Za-z0-9._-]+", name):
            print(f"embed.py: expected NAME=PATH, got {arg!r}", file=sys.stderr)
            return 2
        with open(path, "rb") as f:
            data = f.read()
        # An empty array is not valid C++, and an empty asset is a broken build
        # step anyway.
        if not data:
            print(f"embed.py: {path} is empty", file=sys.stderr)
            return 1
        files.append((name, data))
    names = [c_name(n) for n, _ in files]
    if len(set(names)) != len(names):
        print("embed.py: two asset names map to the same C++ name", file=sys.stderr)
        return 1

    out = [
        "// Generated at build time by streaming/web/embed.py; edit the files it",
        "// embeds, not this.",
        '#include "embedded.h"',
        "",
        "namespace qorl::assets::embedded {",
        "namespace {",
        "",
    ]
    for (name, data), var in zip(files, names):
        out.append(f"// {name}")
        out.append(f"constexpr unsigned char {var}[{len(data)}] = {{")
        for i in range(0, len(data), PER_LINE):
            out.append("  " + ",".join(f"0x{b:02x}" for b in data[i:i + PER_LINE]) + ",")
        out.append("};")
        out.append("")
    out.append("constexpr File k_files[] = {")
    for (name, data), var in zip(files, names):
        out.append(f'  {{"{name}", {var}, sizeof {var}}},')
    out.append("};")
    out.append("")
    out.append("}  // namespace")
    out.append("")
    out.append("std::span<const File> files() { return k_files; }")
    out.append("")
    out.append("}  // namespace qorl::assets::embedded")
    text = "\n".join(out) + "\n"

    # Renamed into place only when whole, so an interrupted build never leaves
    # a truncated source that looks up to date.
    tmp = output + ".tmp"
    with open(tmp, "w", encoding="ascii") as f:
        f.write(text)
    os.replace(tmp, output)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
