#!/usr/bin/python3
"""Brings up the loopback device of a fresh network namespace, where it starts down.

Used by the suites that run in a private network namespace, so that nothing of the machine (a
developer's own reference services on their default port, say) can answer in place of what the
test started, and the test's servers cannot collide with the machine's.
"""
import fcntl
import socket
import struct

SIOCGIFFLAGS, SIOCSIFFLAGS, IFF_UP = 0x8913, 0x8914, 0x1
with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
    req = struct.pack("16sH14s", b"lo", 0, b"")
    flags = struct.unpack("16sH14s", fcntl.ioctl(s, SIOCGIFFLAGS, req))[1]
    fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack("16sH14s", b"lo", flags | IFF_UP, b""))
