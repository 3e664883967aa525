#!/usr/bin/env python3
"""Draws the bundle icons: a blue rounded square with two phone outlines and an
arrow between them. Writes 32x32.png, 128x128.png, 128x128@2x.png, icon.icns,
icon.ico and 32x32.rgba (the raw window icon). Run it from this folder."""
import struct
import zlib


def inside_round_rect(x, y, x0, y0, x1, y1, r):
    if x < x0 or x > x1 or y < y0 or y > y1:
        return False
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def phone(x, y, left):
    # outline of a phone 0.22 wide, 0.40 tall; coordinates in 0..1
    x0, y0, x1, y1 = left, 0.30, left + 0.22, 0.70
    outer = inside_round_rect(x, y, x0, y0, x1, y1, 0.045)
    inner = inside_round_rect(x, y, x0 + 0.03, y0 + 0.03, x1 - 0.03, y1 - 0.03, 0.02)
    return outer and not inner


def arrow(x, y):
    shaft = 0.43 <= x <= 0.53 and 0.475 <= y <= 0.525
    head = 0.53 <= x <= 0.59 and abs(y - 0.5) <= (0.59 - x) * 1.1
    return shaft or head


def sample(x, y):
    """RGBA (floats 0..1) of the icon at (x, y) in 0..1."""
    if not inside_round_rect(x, y, 0.04, 0.04, 0.96, 0.96, 0.2):
        return (0.0, 0.0, 0.0, 0.0)
    t = (x + y) / 2
    top, bottom = (0x3d, 0x93, 0xff), (0x05, 0x61, 0xc7)
    r, g, b = (top[i] + (bottom[i] - top[i]) * t for i in range(3))
    if phone(x, y, 0.16) or phone(x, y, 0.62) or arrow(x, y):
        r, g, b = 255, 255, 255
    return (r / 255, g / 255, b / 255, 1.0)


def render(size, ss=4):
    rows = []
    for py in range(size):
        row = bytearray()
        for px in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(ss):
                for sx in range(ss):
                    c = sample((px + (sx + 0.5) / ss) / size, (py + (sy + 0.5) / ss) / size)
                    acc[0] += c[0] * c[3]
                    acc[1] += c[1] * c[3]
                    acc[2] += c[2] * c[3]
                    acc[3] += c[3]
            n = ss * ss
            a = acc[3] / n
            if a > 0:
                row += bytes([round(acc[0] / acc[3] * 255), round(acc[1] / acc[3] * 255),
                              round(acc[2] / acc[3] * 255), round(a * 255)])
            else:
                row += b"\0\0\0\0"
        rows.append(bytes(row))
    return rows


def png(rows):
    size = len(rows)

    def chunk(kind, data):
        c = struct.pack(">I", len(data)) + kind + data
        return c + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    raw = b"".join(b"\0" + r for r in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    images = {s: render(s) for s in (32, 64, 128, 256)}
    pngs = {s: png(rows) for s, rows in images.items()}
    open("32x32.png", "wb").write(pngs[32])
    open("128x128.png", "wb").write(pngs[128])
    open("128x128@2x.png", "wb").write(pngs[256])
    open("32x32.rgba", "wb").write(b"".join(images[32]))

    # icns: PNG payloads under their type codes
    entries = [(b"ic11", pngs[64]), (b"ic07", pngs[128]), (b"ic13", pngs[256]), (b"ic08", pngs[256])]
    body = b"".join(k + struct.pack(">I", 8 + len(d)) + d for k, d in entries)
    open("icon.icns", "wb").write(b"icns" + struct.pack(">I", 8 + len(body)) + body)

    # ico: PNG payloads (32, 64, 128, 256)
    sizes = [32, 64, 128, 256]
    header = struct.pack("<HHH", 0, 1, len(sizes))
    offset = 6 + 16 * len(sizes)
    dirs, data = b"", b""
    for s in sizes:
        d = pngs[s]
        dirs += struct.pack("<BBBBHHII", s % 256, s % 256, 0, 0, 1, 32, len(d), offset + len(data))
        data += d
    open("icon.ico", "wb").write(header + dirs + data)


if __name__ == "__main__":
    main()
