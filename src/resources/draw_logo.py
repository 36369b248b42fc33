#!/usr/bin/env python3
"""Draws logo.png: the window icon.

128 x 128 pixels, 8-bit indexed colour with a transparency table: a rounded
square inset 8 px from every edge (112 x 112), green #00D26A, transparent
outside, bearing a check mark in #F4F4F4. Edges are antialiased through the
palette (partly transparent greens, green-to-white blends).

Standard library only. Usage: draw_logo.py [output path]
"""
import math
import struct
import sys
import zlib

SIZE = 128
INSET = 8
RADIUS = 22.0
GREEN = (0x00, 0xD2, 0x6A)
WHITE = (0xF4, 0xF4, 0xF4)
CHECK = [(37.0, 65.0), (55.0, 83.0), (91.0, 46.0)]
STROKE = 11.0
SAMPLES = 4  # per axis
LEVELS = SAMPLES * SAMPLES


def in_rounded_square(x, y):
    lo, hi = INSET, SIZE - INSET
    if not (lo <= x <= hi and lo <= y <= hi):
        return False
    cx = min(max(x, lo + RADIUS), hi - RADIUS)
    cy = min(max(y, lo + RADIUS), hi - RADIUS)
    return (x - cx) ** 2 + (y - cy) ** 2 <= RADIUS ** 2


def segment_distance(px, py, a, b):
    ax, ay = a
    bx, by = b
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def in_check(x, y):
    return any(segment_distance(x, y, CHECK[i], CHECK[i + 1]) <= STROKE / 2
               for i in range(len(CHECK) - 1))


def coverage(px, py):
    square = check = 0
    for sy in range(SAMPLES):
        for sx in range(SAMPLES):
            x = px + (sx + 0.5) / SAMPLES
            y = py + (sy + 0.5) / SAMPLES
            if in_rounded_square(x, y):
                square += 1
                if in_check(x, y):
                    check += 1
    return square, check


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "logo.png"
    # Palette: index a (0..LEVELS) = green at alpha a/LEVELS; then opaque
    # green-to-white blends for the check mark's edges.
    palette = [GREEN] * (LEVELS + 1)
    alphas = [round(255 * a / LEVELS) for a in range(LEVELS + 1)]
    blend_base = len(palette)
    for w in range(1, LEVELS + 1):
        t = w / LEVELS
        palette.append(tuple(round(g + (c - g) * t) for g, c in zip(GREEN, WHITE)))
        alphas.append(255)

    rows = []
    for py in range(SIZE):
        row = bytearray([0])  # filter: none
        for px in range(SIZE):
            square, check = coverage(px, py)
            if check and square == LEVELS:
                row.append(blend_base + check - 1)
            else:
                row.append(square)
        rows.append(bytes(row))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", SIZE, SIZE, 8, 3, 0, 0, 0))
    png += chunk(b"PLTE", b"".join(bytes(c) for c in palette))
    # The transparency table may stop at the last partly transparent entry.
    last = max(i for i, a in enumerate(alphas) if a < 255)
    png += chunk(b"tRNS", bytes(alphas[: last + 1]))
    png += chunk(b"IDAT", zlib.compress(b"".join(rows), 9))
    png += chunk(b"IEND", b"")
    with open(out, "wb") as f:
        f.write(png)


if __name__ == "__main__":
    main()
