#!/usr/bin/env python3
"""Draws the built-in page icon and writes it as an ICO holding two PNG
images (16x16 and 32x32, 32-bit RGBA).

Standard library only, so the build needs nothing beyond Python itself. The
artwork is a rounded dark-blue screen with a light play triangle; edges are
antialiased by supersampling each pixel. The output is the same byte for byte
on every run, so rebuilding never changes the binary for nothing.
"""

import os
import struct
import sys
import zlib

SIZES = (16, 32)
SUBSAMPLES = 8  # per axis: 64 samples a pixel is plenty for shapes this simple

SCREEN_TOP = (0x25, 0x4E, 0xA8)     # a slight top-to-bottom gradient reads as
SCREEN_BOTTOM = (0x14, 0x2B, 0x66)  # glass rather than a flat tile
TRIANGLE = (0xE8, 0xF0, 0xFF)


def in_rounded_rect(x, y, left, top, right, bottom, radius):
    if not (left <= x <= right and top <= y <= bottom):
        return False
    # Only the corners need the circle test.
    cx = min(max(x, left + radius), right - radius)
    cy = min(max(y, top + radius), bottom - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def in_triangle(x, y, a, b, c):
    def side(p, q):
        return (q[0] - p[0]) * (y - p[1]) - (q[1] - p[1]) * (x - p[0])

    d1, d2, d3 = side(a, b), side(b, c), side(c, a)
    has_neg = d1 < 0 or d2 < 0 or d3 < 0
    has_pos = d1 > 0 or d2 > 0 or d3 > 0
    return not (has_neg and has_pos)


def draw(size):
    """Returns size*size RGBA pixels, rows top to bottom."""
    # Everything is laid out on a unit square and scaled, so both sizes share
    # one drawing.
    inset = 0.0  # straight edges on pixel boundaries stay crisp at 16 px
    radius = 0.2
    # The triangle's centroid sits on the centre so it looks centred.
    h = 0.5
    w = h * 0.87
    cx, cy = 0.5 + w / 6, 0.5
    tri = ((cx - 2 * w / 3, cy - h / 2), (cx - 2 * w / 3, cy + h / 2), (cx + w / 3, cy))

    pixels = bytearray()
    n = SUBSAMPLES
    for py in range(size):
        for px in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]  # premultiplied
            for sy in range(n):
                for sx in range(n):
                    x = (px + (sx + 0.5) / n) / size
                    y = (py + (sy + 0.5) / n) / size
                    if not in_rounded_rect(x, y, inset, inset, 1 - inset, 1 - inset, radius):
                        continue
                    if in_triangle(x, y, *tri):
                        colour = TRIANGLE
                    else:
                        t = (y - inset) / (1 - 2 * inset)
                        colour = tuple(a + (b - a) * t for a, b in zip(SCREEN_TOP, SCREEN_BOTTOM))
                    for i in range(3):
                        acc[i] += colour[i]
                    acc[3] += 1.0
            coverage = acc[3] / (n * n)
            if coverage == 0:
                pixels += b"\0\0\0\0"
                continue
            rgb = [round(acc[i] / acc[3]) for i in range(3)]
            pixels += bytes(rgb + [round(coverage * 255)])
    return bytes(pixels)


def png(size, rgba):
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    stride = size * 4
    # Filter type 0 (none) on each row; zlib does well enough on icons this small.
    raw = b"".join(b"\0" + rgba[row * stride:(row + 1) * stride] for row in range(size))
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def ico(images):
    """images: list of (size, png bytes)."""
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in images:
        # A width or height of 256 would be written as 0; ours are all smaller.
        out += struct.pack("<BBBBHHII", size, size, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(data for _, data in images)


def main(argv):
    if len(argv) != 2:
        print("usage: make_icon.py OUTPUT.ico", file=sys.stderr)
        return 2
    out = argv[1]
    data = ico([(s, png(s, draw(s))) for s in SIZES])
    # Write beside the target and rename, so an interrupted build never leaves
    # half an icon that looks up to date.
    tmp = out + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
