#!/usr/bin/env python3
"""Draw the hostdeck icons into public/.

Writes logo.png (256x256), ai-icon.png (128x128) and favicon.ico (32x32 and
16x16 PNG images). Standard library only; the output is deterministic, so
rerunning the script leaves unchanged files byte-identical.

Most shapes are drawn as signed distance fields: a pixel's coverage is
clamp(0.5 - distance, 0, 1), which gives clean anti-aliased edges cheaply.
The sparkle, which has no simple distance function, is supersampled.
"""

import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
PUBLIC = os.path.join(HERE, "..", "public")

SLATE_TOP = (0x2A, 0x36, 0x4A)
SLATE_BOTTOM = (0x14, 0x1B, 0x26)
SLATE_EDGE = (0x3A, 0x48, 0x5E)
TEAL = (0x2D, 0xD4, 0xBF)
TEAL_LIGHT = (0x5E, 0xEA, 0xD4)
TEAL_DARK = (0x14, 0xB8, 0xA6)
INK = (0x10, 0x17, 0x22)


# --- distance functions (all in pixels) -----------------------------------

def sd_round_rect(px, py, cx, cy, half_w, half_h, radius):
    qx = abs(px - cx) - (half_w - radius)
    qy = abs(py - cy) - (half_h - radius)
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    inside = min(max(qx, qy), 0.0)
    return outside + inside - radius


def sd_segment(px, py, ax, ay, bx, by, radius):
    """Distance to a capsule: the segment a-b thickened to `radius`."""
    pax, pay = px - ax, py - ay
    bax, bay = bx - ax, by - ay
    h = (pax * bax + pay * bay) / (bax * bax + bay * bay)
    h = min(max(h, 0.0), 1.0)
    return math.hypot(pax - bax * h, pay - bay * h) - radius


def sd_triangle(px, py, a, b, c):
    """Signed distance to a triangle (negative inside)."""
    best = float("inf")
    sign_acc = []
    for (x0, y0), (x1, y1) in ((a, b), (b, c), (c, a)):
        ex, ey = x1 - x0, y1 - y0
        wx, wy = px - x0, py - y0
        t = min(max((wx * ex + wy * ey) / (ex * ex + ey * ey), 0.0), 1.0)
        best = min(best, math.hypot(wx - ex * t, wy - ey * t))
        sign_acc.append(ex * wy - ey * wx)
    inside = all(s >= 0 for s in sign_acc) or all(s <= 0 for s in sign_acc)
    return -best if inside else best


def in_sparkle(px, py, cx, cy, radius):
    """A four-pointed star: the astroid |x|^(2/3) + |y|^(2/3) <= r^(2/3)."""
    dx, dy = abs(px - cx) / radius, abs(py - cy) / radius
    return dx ** (2.0 / 3.0) + dy ** (2.0 / 3.0) <= 1.0


def coverage(d):
    return min(max(0.5 - d, 0.0), 1.0)


# --- canvas --------------------------------------------------------------

class Canvas:
    def __init__(self, size):
        self.size = size
        self.px = [[0.0, 0.0, 0.0, 0.0] for _ in range(size * size)]

    def paint(self, sdf, color):
        """Blend `color` over the canvas where sdf(x, y) < 0.

        `color` is an (r, g, b) tuple or a function of (x, y) returning one.
        """
        n = self.size
        for y in range(n):
            cy = y + 0.5
            for x in range(n):
                cx = x + 0.5
                a = coverage(sdf(cx, cy))
                if a <= 0.0:
                    continue
                rgb = color(cx, cy) if callable(color) else color
                p = self.px[y * n + x]
                # Premultiplied "over".
                inv = 1.0 - a
                p[0] = rgb[0] * a + p[0] * inv
                p[1] = rgb[1] * a + p[1] * inv
                p[2] = rgb[2] * a + p[2] * inv
                p[3] = a + p[3] * inv

    def fill(self, inside, color, samples=4):
        """Like paint(), for shapes given only as an inside(x, y) test.

        Coverage comes from a samples x samples grid inside each pixel.
        """
        n = self.size
        step = 1.0 / samples
        offsets = [(i + 0.5) * step for i in range(samples)]
        total = float(samples * samples)

        def sdf(x, y):
            x0, y0 = x - 0.5, y - 0.5
            hits = sum(1 for oy in offsets for ox in offsets if inside(x0 + ox, y0 + oy))
            # Map the covered fraction back onto paint()'s coverage ramp.
            return 0.5 - hits / total

        self.paint(sdf, color)

    def png(self):
        n = self.size
        rows = bytearray()
        for y in range(n):
            rows.append(0)  # filter: none
            for x in range(n):
                r, g, b, a = self.px[y * n + x]
                if a > 0.0:
                    r, g, b = r / a, g / a, b / a
                rows += bytes(
                    (clamp8(r), clamp8(g), clamp8(b), clamp8(a * 255.0))
                )
        return encode_png(n, n, bytes(rows))


def clamp8(v):
    return max(0, min(255, int(round(v))))


def lerp(c0, c1, t):
    t = min(max(t, 0.0), 1.0)
    return tuple(a + (b - a) * t for a, b in zip(c0, c1))


def encode_png(width, height, raw):
    def chunk(tag, data):
        body = tag + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    ihdr = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (
        b"\x89PNG\r\n\x1a\n"
        + chunk(b"IHDR", ihdr)
        + chunk(b"IDAT", zlib.compress(raw, 9))
        + chunk(b"IEND", b"")
    )


def encode_ico(pngs):
    """An .ico whose images are stored as PNG (sizes up to 256)."""
    header = struct.pack("<HHH", 0, 1, len(pngs))
    offset = len(header) + 16 * len(pngs)
    entries = b""
    blobs = b""
    for size, data in pngs:
        dim = 0 if size >= 256 else size
        entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        blobs += data
        offset += len(data)
    return header + entries + blobs


# --- artwork --------------------------------------------------------------

def draw_logo(size):
    """Dark-slate rounded square with a teal ">_" prompt."""
    c = Canvas(size)
    s = size / 256.0
    mid = size / 2.0
    inset = 8 * s if size >= 64 else 0.0
    half = mid - inset
    radius = 56 * s

    def slate(x, y):
        return lerp(SLATE_TOP, SLATE_BOTTOM, y / size)

    if size >= 64:
        # A hairline lighter rim lifts the tile off dark backgrounds.
        c.paint(lambda x, y: sd_round_rect(x, y, mid, mid, half, half, radius), SLATE_EDGE)
        c.paint(lambda x, y: sd_round_rect(x, y, mid, mid, half - 2 * s, half - 2 * s, radius - 2 * s), slate)
    else:
        c.paint(lambda x, y: sd_round_rect(x, y, mid, mid, half, half, radius), slate)

    if size > 16:
        stroke = max(13 * s, 1.6)
        chevron = ((74, 86), (122, 128), (74, 170))
        cursor = ((140, 170), (184, 170))
    else:
        # At favicon size the glyph is laid out on the pixel grid by hand:
        # thinner strokes and more air between ">" and "_".
        stroke = 0.95
        chevron = ((4.0, 4.0), (7.5, 8.0), (4.0, 12.0))
        cursor = ((9.5, 12.0), (12.0, 12.0))
        s = 1.0

    (ax, ay), (tx, ty), (bx, by) = [(x * s, y * s) for x, y in chevron]
    (ux0, uy), (ux1, _) = [(x * s, y * s) for x, y in cursor]

    # ">" chevron
    c.paint(
        lambda x, y: min(
            sd_segment(x, y, ax, ay, tx, ty, stroke),
            sd_segment(x, y, tx, ty, bx, by, stroke),
        ),
        TEAL,
    )
    # "_" cursor
    c.paint(lambda x, y: sd_segment(x, y, ux0, uy, ux1, uy, stroke), TEAL)
    return c


def draw_ai_icon(size):
    """Teal chat bubble with a four-pointed spark."""
    c = Canvas(size)
    s = size / 128.0

    def teal(x, y):
        return lerp(TEAL_LIGHT, TEAL_DARK, (x + y) / (2.0 * size))

    bx, by = 64 * s, 56 * s
    bw, bh = 54 * s, 44 * s
    radius = 24 * s
    tail = ((30 * s, 88 * s), (56 * s, 94 * s), (22 * s, 118 * s))

    c.paint(
        lambda x, y: min(
            sd_round_rect(x, y, bx, by, bw, bh, radius),
            sd_triangle(x, y, *tail) - 2 * s,
        ),
        teal,
    )

    # Main spark with a small companion.
    c.fill(lambda x, y: in_sparkle(x, y, 60 * s, 57 * s, 30 * s), INK)
    c.fill(lambda x, y: in_sparkle(x, y, 89 * s, 33 * s, 12 * s), INK)
    return c


def write(name, data):
    path = os.path.join(PUBLIC, name)
    with open(path, "wb") as f:
        f.write(data)
    print(f"wrote {os.path.relpath(path)} ({len(data)} bytes)")


def main():
    os.makedirs(PUBLIC, exist_ok=True)
    write("logo.png", draw_logo(256).png())
    write("ai-icon.png", draw_ai_icon(128).png())
    write("favicon.ico", encode_ico([(32, draw_logo(32).png()), (16, draw_logo(16).png())]))


if __name__ == "__main__":
    main()
