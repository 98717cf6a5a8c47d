#!/usr/bin/python3
"""Renders shield.svg into the app's icon files (run by hand after changing the artwork):
32x32.png, 128x128.png, 128x128@2x.png, icon.icns and icon.ico; and the tray's four state icons
tray-<state>.svg into tray-<state>.png (64 px: trays scale them to their panel). Needs python3-gi
with GdkPixbuf and its SVG loader (librsvg2-common)."""
import os
import struct

import gi

gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


def png(size, svg="shield.svg"):
    pixbuf = GdkPixbuf.Pixbuf.new_from_file_at_size(os.path.join(HERE, svg), size, size)
    if not pixbuf.get_has_alpha():
        pixbuf = pixbuf.add_alpha(False, 0, 0, 0)
    ok, data = pixbuf.save_to_bufferv("png", [], [])
    assert ok
    return bytes(data)


def write(name, data):
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)


def ico(sizes):
    # ICONDIR, then one ICONDIRENTRY per image, then the PNG images themselves.
    images = [png(s) for s in sizes]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in zip(sizes, images):
        dim = 0 if size >= 256 else size
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(images)


def icns(entries):
    # 'icns' + total length, then (type, length, PNG) chunks.
    body = b"".join(t + struct.pack(">I", 8 + len(d)) + d for t, d in entries)
    return b"icns" + struct.pack(">I", 8 + len(body)) + body


write("32x32.png", png(32))
write("128x128.png", png(128))
write("128x128@2x.png", png(256))
write("icon.ico", ico([16, 24, 32, 48, 64, 256]))
write("icon.icns", icns([(b"icp4", png(16)), (b"icp5", png(32)), (b"ic07", png(128)),
                         (b"ic08", png(256)), (b"ic09", png(512)), (b"ic10", png(1024))]))
for state in ("protected", "threats", "off", "degraded"):
    write(f"tray-{state}.png", png(64, f"tray-{state}.svg"))
