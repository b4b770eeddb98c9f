#!/usr/bin/env python3
"""Draws the program's icons: 32 x 32 pixels, 16 colours, with a transparency mask.

  Connecte.ico    the link is up: a triangle with a green edge and a grey dot
  Deconnecte.ico  the link is down: the same triangle crossed by a red zig-zag
  Alerte.ico      the alert's warning sign: a triangle with a red edge and an exclamation mark

Usage: make_icons.py OUTPUT_DIR
"""

import math
import os
import struct
import sys

SIZE = 32

# The standard 16-colour palette, as the colour indexes below name it.
PALETTE = [
    (0x00, 0x00, 0x00), (0x80, 0x00, 0x00), (0x00, 0x80, 0x00), (0x80, 0x80, 0x00),
    (0x00, 0x00, 0x80), (0x80, 0x00, 0x80), (0x00, 0x80, 0x80), (0xC0, 0xC0, 0xC0),
    (0x80, 0x80, 0x80), (0xFF, 0x00, 0x00), (0x00, 0xFF, 0x00), (0xFF, 0xFF, 0x00),
    (0x00, 0x00, 0xFF), (0xFF, 0x00, 0xFF), (0x00, 0xFF, 0xFF), (0xFF, 0xFF, 0xFF),
]
BLACK, GREEN, GREY, RED, LIME, YELLOW, WHITE = 0, 2, 8, 9, 10, 11, 15
TRANSPARENT = None

TRIANGLE = [(16.0, 2.0), (30.5, 29.0), (1.5, 29.0)]
EDGE_WIDTH = 2.6
ZIGZAG = [(2.0, 7.0), (13.0, 18.5), (18.5, 12.5), (30.0, 27.0)]
ZIGZAG_HALF_WIDTH = 1.4


def segment_distance(p, a, b):
    (px, py), (ax, ay), (bx, by) = p, a, b
    dx, dy = bx - ax, by - ay
    t = ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)
    t = max(0.0, min(1.0, t))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def inside_triangle(p):
    def side(a, b):
        return (b[0] - a[0]) * (p[1] - a[1]) - (b[1] - a[1]) * (p[0] - a[0])
    a, b, c = TRIANGLE
    signs = [side(a, b), side(b, c), side(c, a)]
    return all(s >= 0 for s in signs) or all(s <= 0 for s in signs)


def edge_distance(p):
    a, b, c = TRIANGLE
    return min(segment_distance(p, a, b), segment_distance(p, b, c), segment_distance(p, c, a))


def triangle(p, edge, fill):
    if not inside_triangle(p):
        return TRANSPARENT
    return edge if edge_distance(p) < EDGE_WIDTH else fill


def connecte(p):
    colour = triangle(p, GREEN, WHITE)
    if colour is not TRANSPARENT and math.hypot(p[0] - 16.0, p[1] - 20.5) < 3.6:
        return GREY
    return colour


def deconnecte(p):
    for a, b in zip(ZIGZAG, ZIGZAG[1:]):
        if segment_distance(p, a, b) < ZIGZAG_HALF_WIDTH:
            return RED
    return connecte(p)


def alerte(p):
    colour = triangle(p, RED, YELLOW)
    if colour is TRANSPARENT:
        return colour
    x, y = p
    if 14.0 <= x <= 18.0 and 10.0 <= y <= 20.5:
        return BLACK
    if 14.0 <= x <= 18.0 and 23.0 <= y <= 26.5:
        return BLACK
    return colour


def icon_bytes(draw):
    # Pixels sampled at their centres; rows stored bottom-up, as bitmaps are.
    rows = [[draw((x + 0.5, y + 0.5)) for x in range(SIZE)] for y in range(SIZE)]
    colour_rows, mask_rows = [], []
    for row in reversed(rows):
        indexes = [0 if c is TRANSPARENT else c for c in row]
        colour_rows.append(bytes((indexes[i] << 4) | indexes[i + 1] for i in range(0, SIZE, 2)))
        bits = 0
        for c in row:
            bits = (bits << 1) | (1 if c is TRANSPARENT else 0)
        mask_rows.append(bits.to_bytes(SIZE // 8, "big"))
    colours = b"".join(colour_rows)
    mask = b"".join(mask_rows)
    palette = b"".join(bytes((b, g, r, 0)) for r, g, b in PALETTE)
    # The height counts the colour image and the mask together.
    header = struct.pack("<IiiHHIIiiII", 40, SIZE, SIZE * 2, 1, 4, 0,
                         len(colours) + len(mask), 0, 0, 16, 0)
    image = header + palette + colours + mask
    directory = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", SIZE, SIZE, 16, 0, 1, 4, len(image), 6 + 16)
    return directory + entry + image


ICONS = {"Connecte.ico": connecte, "Deconnecte.ico": deconnecte, "Alerte.ico": alerte}


def main():
    if len(sys.argv) != 2:
        sys.stderr.write(__doc__)
        return 2
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name, draw in ICONS.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(icon_bytes(draw))
    return 0


if __name__ == "__main__":
    sys.exit(main())
