#!/usr/bin/env python3
"""Draws the shell's desktop icon set into this directory.

A purple parcel crossed by a lime-green band, with a round green tick badge at its
lower right, on a pale lilac square with rounded corners. Shapes are described on a
32-unit canvas and rendered by supersampling, so every size is anti-aliased.
Standard library only; run it again after changing the drawing and commit the files.

    python3 draw_icon.py            # 32x32.png 128x128.png 128x128@2x.png icon.png icon.ico
"""
import math
import os
import struct
import zlib

LILAC = (234, 225, 248)
TOP = (157, 110, 228)
LEFT = (122, 62, 196)
RIGHT = (92, 40, 156)
LIME = (166, 226, 46)
LIME_SHADE = (128, 186, 28)
GREEN = (31, 158, 72)
WHITE = (255, 255, 255)


def rounded_square(x, y, size=32.0, radius=7.0):
    if not (0.0 <= x <= size and 0.0 <= y <= size):
        return False
    cx = min(max(x, radius), size - radius)
    cy = min(max(y, radius), size - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius * radius


def convex(points):
    """Inside test for a convex polygon given clockwise in screen coordinates."""
    edges = list(zip(points, points[1:] + points[:1]))

    def inside(x, y):
        for (ax, ay), (bx, by) in edges:
            if (bx - ax) * (y - ay) - (by - ay) * (x - ax) < 0:
                return False
        return True
    return inside


def circle(cx, cy, r):
    return lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def stroke(points, width):
    half = width / 2.0
    segments = list(zip(points, points[1:]))

    def inside(x, y):
        for (ax, ay), (bx, by) in segments:
            dx, dy = bx - ax, by - ay
            t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)))
            if math.hypot(x - (ax + t * dx), y - (ay + t * dy)) <= half:
                return True
        return False
    return inside


def band_on_face(origin, along, across, start, end, half_width):
    """A strip of a parallelogram face: `along` runs the band's length, `across` its width."""
    ox, oy = origin
    (ax, ay), (cx, cy) = along, across
    c0, c1 = 0.5 - half_width, 0.5 + half_width
    corners = [
        (ox + ax * start + cx * c0, oy + ay * start + cy * c0),
        (ox + ax * end + cx * c0, oy + ay * end + cy * c0),
        (ox + ax * end + cx * c1, oy + ay * end + cy * c1),
        (ox + ax * start + cx * c1, oy + ay * start + cy * c1),
    ]
    # Order the corners clockwise for the convex test.
    area = sum(x0 * y1 - x1 * y0 for (x0, y0), (x1, y1) in zip(corners, corners[1:] + corners[:1]))
    return convex(corners if area > 0 else corners[::-1])


# The parcel: an isometric box. Top face apex at the back, front edge down the middle.
BACK, RIGHT_C, FRONT, LEFT_C = (15.0, 4.5), (26.5, 10.0), (15.0, 15.5), (3.5, 10.0)
DEPTH = 12.0
FRONT_LOW, RIGHT_LOW, LEFT_LOW = (15.0, 15.5 + DEPTH), (26.5, 10.0 + DEPTH), (3.5, 10.0 + DEPTH)

top_face = convex([BACK, RIGHT_C, FRONT, LEFT_C])
left_face = convex([LEFT_C, FRONT, FRONT_LOW, LEFT_LOW])
right_face = convex([FRONT, RIGHT_C, RIGHT_LOW, FRONT_LOW])

# The band runs across the top from the back-right edge to the front-left edge, then down the left face.
top_band = band_on_face(BACK, (LEFT_C[0] - BACK[0], LEFT_C[1] - BACK[1]),
                        (RIGHT_C[0] - BACK[0], RIGHT_C[1] - BACK[1]), 0.0, 1.0, 0.14)
side_band = band_on_face(LEFT_C, (0.0, DEPTH), (FRONT[0] - LEFT_C[0], FRONT[1] - LEFT_C[1]), 0.0, 1.0, 0.14)

BADGE = (24.0, 24.0)
badge_ring = circle(*BADGE, 7.6)
badge = circle(*BADGE, 6.4)
tick = stroke([(20.9, 24.3), (23.1, 26.5), (27.1, 21.9)], 1.9)

# Painter's order, bottom first: (inside test, colour, clipped to the rounded square).
LAYERS = [
    (lambda x, y: rounded_square(x, y), LILAC),
    (top_face, TOP),
    (left_face, LEFT),
    (right_face, RIGHT),
    (top_band, LIME),
    (side_band, LIME_SHADE),
    (badge_ring, LILAC),
    (badge, GREEN),
    (tick, WHITE),
]


def render(size, samples):
    scale = 32.0 / size
    step = 1.0 / samples
    rows = []
    for py in range(size):
        row = bytearray()
        for px in range(size):
            r = g = b = a = 0
            for sy in range(samples):
                y = (py + (sy + 0.5) * step) * scale
                for sx in range(samples):
                    x = (px + (sx + 0.5) * step) * scale
                    # Everything is clipped to the rounded square; outside it stays transparent.
                    if not rounded_square(x, y):
                        continue
                    colour = None
                    for inside, c in reversed(LAYERS):
                        if inside(x, y):
                            colour = c
                            break
                    r += colour[0]
                    g += colour[1]
                    b += colour[2]
                    a += 1
            n = samples * samples
            if a == 0:
                row += bytes(4)
            else:
                # Opaque layers: averaging the covered samples gives straight (unpremultiplied) colour.
                row += bytes((round(r / a), round(g / a), round(b / a), round(255 * a / n)))
        rows.append(bytes(row))
    return rows


def png(size, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)
    raw = b"".join(b"\x00" + row for row in rows)
    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def ico(images):
    """An icon file whose entries are PNG images (size, bytes)."""
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = len(header) + 16 * len(images)
    entries, blobs = b"", b""
    for size, data in images:
        dim = 0 if size >= 256 else size
        entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
        blobs += data
    return header + entries + blobs


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    made = {}
    for name, size, samples in (("32x32.png", 32, 8), ("128x128.png", 128, 4),
                                ("128x128@2x.png", 256, 3), ("icon.png", 512, 2)):
        made[size] = png(size, render(size, samples))
        with open(os.path.join(here, name), "wb") as f:
            f.write(made[size])
    with open(os.path.join(here, "icon.ico"), "wb") as f:
        f.write(ico([(32, made[32]), (256, made[256])]))


if __name__ == "__main__":
    main()
