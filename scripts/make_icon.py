#!/usr/bin/env python3
"""Draws Vellumark's icon (app/app.ico): a clock face on a slate disc, 32x32 24-bit and 16x16
32-bit. The output is committed; run this only when the picture changes."""
import math
import struct
import sys


def pixel(x, y, size):
    """RGBA of the pixel whose centre is (x + 0.5, y + 0.5) on a size x size canvas."""
    c = size / 2.0
    px, py = x + 0.5 - c, y + 0.5 - c
    r = math.hypot(px, py)
    outer = c - 0.5
    if r > outer:
        return (0, 0, 0, 0)
    face = outer - max(1.5, size / 10.0)
    if r > face:
        return (44, 62, 92, 255)  # slate rim
    # Hands at ten past ten: hour towards 10, minute towards 2 (clockwise from 12).
    for angle, length, width in ((-60.0, 0.55, 1.3), (60.0, 0.8, 1.0)):
        a = math.radians(angle)
        dx, dy = math.sin(a), -math.cos(a)
        along = px * dx + py * dy
        across = abs(-px * dy + py * dx)
        if 0 <= along <= face * length and across <= width * size / 32.0 + 0.35:
            return (30, 30, 30, 255)
    # Twelve ticks round the face.
    for k in range(12):
        a = math.radians(k * 30)
        tx, ty = math.sin(a) * face * 0.82, -math.cos(a) * face * 0.82
        if math.hypot(px - tx, py - ty) <= max(0.6, size / 40.0):
            return (200, 60, 40, 255)
    return (250, 248, 240, 255)  # cream face


def image(size, bpp):
    rows = []
    mask_rows = []
    mask_stride = ((size + 31) // 32) * 4
    for y in reversed(range(size)):  # bottom-up
        row = bytearray()
        mask = bytearray(mask_stride)
        for x in range(size):
            r, g, b, a = pixel(x, y, size)
            if bpp == 32:
                row += bytes((b, g, r, a))
            else:
                row += bytes((b, g, r) if a else (0, 0, 0))
            if a == 0:
                mask[x // 8] |= 0x80 >> (x % 8)
        row += bytes((-len(row)) % 4)
        rows.append(bytes(row))
        mask_rows.append(bytes(mask))
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, bpp, 0, 0, 0, 0, 0, 0)
    return header + b"".join(rows) + b"".join(mask_rows)


def main(path):
    images = [(32, 24), (16, 32)]
    blobs = [image(s, b) for s, b in images]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for (size, bpp), blob in zip(images, blobs):
        out += struct.pack("<BBBBHHII", size, size, 0, 0, 1, bpp, len(blob), offset)
        offset += len(blob)
    out += b"".join(blobs)
    with open(path, "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "app/app.ico")
