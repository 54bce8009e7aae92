#!/usr/bin/env python3
"""Makes the page's font: a Latin subset of the Inter variable font in WOFF2.

The variation axes are kept as they are (the font is subset, never instanced),
so the page can use every weight from one file. Needs fontTools (Debian's
fonttools) and woff2_compress (Debian's woff2).

usage: make_font.py SOURCE.ttf OUTPUT.woff2 WOFF2_COMPRESS
"""

import os
import shutil
import subprocess
import sys
import tempfile

from fontTools import subset

UNICODES = ",".join([
    "U+0000-007F",  # Basic Latin
    "U+0080-00FF",  # Latin-1 Supplement
    "U+0100-017F",  # Latin Extended-A
    "U+2000-206F",  # General Punctuation: dashes, quotes, ellipsis, spaces
    "U+20AC",       # euro sign
    "U+2122",       # trade mark sign
    "U+2190-2193",  # arrows
    "U+2212",       # minus sign
])
FEATURES = "kern,liga,calt,tnum"
# Name records 13 and 14 carry the licence and its address; the font travels
# inside the program, so it keeps them.
NAME_IDS = "0,1,2,3,4,5,6,13,14"


def main(argv):
    if len(argv) != 4:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    source, output, woff2_compress = argv[1:]
    work = tempfile.mkdtemp(prefix="inter-", dir=os.path.dirname(os.path.abspath(output)))
    try:
        ttf = os.path.join(work, "inter.ttf")
        subset.main([
            source,
            "--unicodes=" + UNICODES,
            "--layout-features=" + FEATURES,
            "--name-IDs=" + NAME_IDS,
            "--output-file=" + ttf,
        ])
        # woff2_compress writes the .woff2 beside its input.
        # Its chatter goes to the build log only when it fails.
        done = subprocess.run([woff2_compress, ttf], capture_output=True, text=True)
        if done.returncode != 0:
            sys.stderr.write(done.stdout + done.stderr)
            print(f"make_font.py: {woff2_compress} failed with status {done.returncode}", file=sys.stderr)
            return 1
        woff2 = os.path.join(work, "inter.woff2")
        with open(woff2, "rb") as f:
            if f.read(4) != b"wOF2":
                print(f"make_font.py: {woff2_compress} did not write a WOFF2 file", file=sys.stderr)
                return 1
        # Renamed into place only when whole, so a failed run never leaves an
        # output that looks up to date.
        os.replace(woff2, output)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
