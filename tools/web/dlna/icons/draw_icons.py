#!/usr/bin/env python3
"""Draws the MediaServer's icons (the page's icon: a play sign on a blue
rounded square) as PNG files, with the standard library alone.

usage: draw_icons.py [FOLDER]   writes icon-48.png and icon-120.png there
(the files are committed; run this again only to change the drawing)."""
import os
import struct
import sys
import zlib

BLUE = (0x0B, 0x57, 0xD0)
WHITE = (0xFF, 0xFF, 0xFF)
SAMPLES = 4  # per axis and pixel, for smooth edges


def inside_square(x, y):
    """The rounded square of the 32-unit drawing (corner radius 7)."""
    r = 7.0
    cx = min(max(x, r), 32 - r)
    cy = min(max(y, r), 32 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def inside_play(x, y):
    """The triangle (12,9) (12,23) (23,16)."""
    if x < 12:
        return False
    half = 7.0 * (23 - x) / 11.0
    return x <= 23 and abs(y - 16) <= half


def pixel(px, py, size):
    bg = fg = 0
    for sy in range(SAMPLES):
        for sx in range(SAMPLES):
            x = (px + (sx + 0.5) / SAMPLES) * 32.0 / size
            y = (py + (sy + 0.5) / SAMPLES) * 32.0 / size
            if inside_square(x, y):
                if inside_play(x, y):
                    fg += 1
                else:
                    bg += 1
    n = SAMPLES * SAMPLES
    alpha = (bg + fg) / n
    if bg + fg == 0:
        return (0, 0, 0, 0)
    mix = fg / (bg + fg)
    rgb = tuple(round(b + (w - b) * mix) for b, w in zip(BLUE, WHITE))
    return rgb + (round(alpha * 255),)


def png(size):
    rows = b""
    for py in range(size):
        rows += b"\0" + b"".join(bytes(pixel(px, py, size)) for px in range(size))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    head = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", head) +
            chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    for size in (48, 120):
        with open(os.path.join(out, "icon-%d.png" % size), "wb") as f:
            f.write(png(size))


if __name__ == "__main__":
    main()
