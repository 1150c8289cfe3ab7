#!/usr/bin/env python3
"""Draws the program's logo and tray icon as PNG files (pure Python, no libraries).

A house on a blue rounded square, with a lit window and a radio wave over the roof.
Run again after changing the drawing: python3 tools/make_icons.py
"""
import math
import os
import struct
import zlib

OUT = os.path.join(os.path.dirname(__file__), "..", "src", "app", "gui", "resources")


def inside_polygon(x, y, points):
    hit = False
    j = len(points) - 1
    for i in range(len(points)):
        xi, yi = points[i]
        xj, yj = points[j]
        if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
            hit = not hit
        j = i
    return hit


def colour_at(x, y):
    """The colour of the point (x, y) in a 1x1 square, or None for transparent."""
    # Rounded square background.
    r = 0.16
    cx = min(max(x, r), 1 - r)
    cy = min(max(y, r), 1 - r)
    if (x - cx) ** 2 + (y - cy) ** 2 > r * r:
        return None
    colour = (31, 78, 140, 255)
    # Radio waves above the roof.
    d = math.hypot(x - 0.5, y - 0.36)
    if y < 0.30 and abs(x - 0.5) < 0.34 and any(abs(d - w) < 0.025 for w in (0.20, 0.28)):
        colour = (255, 214, 64, 255)
    # The house: roof and walls.
    house = [(0.5, 0.30), (0.80, 0.55), (0.72, 0.55), (0.72, 0.84), (0.28, 0.84), (0.28, 0.55), (0.20, 0.55)]
    if inside_polygon(x, y, house):
        colour = (245, 245, 240, 255)
        # A lit window and a door.
        if 0.35 < x < 0.47 and 0.60 < y < 0.70:
            colour = (255, 214, 64, 255)
        if 0.55 < x < 0.65 and 0.64 < y < 0.84:
            colour = (120, 72, 40, 255)
    return colour


def render(size, samples=4):
    rows = []
    for py in range(size):
        row = bytearray([0])
        for px in range(size):
            acc = [0, 0, 0, 0]
            for sy in range(samples):
                for sx in range(samples):
                    c = colour_at((px + (sx + 0.5) / samples) / size, (py + (sy + 0.5) / samples) / size)
                    if c:
                        for k in range(3):
                            acc[k] += c[k] * c[3]
                        acc[3] += c[3]
            n = samples * samples
            alpha = acc[3] / n
            if alpha:
                row += bytes(int(acc[k] / acc[3]) for k in range(3)) + bytes([int(alpha)])
            else:
                row += bytes(4)
        rows.append(bytes(row))
    return rows


def write_png(path, size):
    rows = render(size)

    def chunk(tag, data):
        return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(b"".join(rows), 9))
    png += chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


if __name__ == "__main__":
    os.makedirs(OUT, exist_ok=True)
    write_png(os.path.join(OUT, "logo.png"), 64)
    write_png(os.path.join(OUT, "tray.png"), 32)
