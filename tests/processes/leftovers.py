#!/usr/bin/python3
"""Fails when a process of this build's test run is still there once every other test ended.

A test run's processes carry the marker HALVORN_TEST_RUN=<build folder> in their environment
(see cmake/TestProcesses.cmake); so do the processes they started, however far they wandered
from their parent. Processes of other builds or of nobody's tests do not carry it. A process that
is ending as this starts is given a few seconds to be gone (the last test's D-Bus session, for
example, takes its activated services with it only once they notice), polled for, not slept on.
"""
import os
import sys
import time

GRACE_SECONDS = 15


def parent_of(pid):
    with open(f"/proc/{pid}/stat", "rb") as f:
        stat = f.read()
    return int(stat[stat.rindex(b")") + 2:].split()[1])


def ancestors():
    """This process and the ones it runs under (a wrapper that passed the marker on)."""
    chain, pid = set(), os.getpid()
    while pid > 1:
        chain.add(pid)
        pid = parent_of(pid)
    return chain


def marked(marker):
    """{pid: description} of the live processes, other than this one, whose environment has it."""
    found = {}
    mine = ancestors()
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) in mine:
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                env = f.read().split(b"\0")
            if marker not in env:
                continue
            with open(f"/proc/{entry}/stat", "rb") as f:
                stat = f.read()
            fields = stat[stat.rindex(b")") + 2:].split()
            if fields[0] == b"Z":
                continue  # ended; its parent has yet to collect it
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                cmd = f.read().replace(b"\0", b" ").decode("utf-8", "replace").strip()
        except (FileNotFoundError, ProcessLookupError, PermissionError):
            continue  # gone meanwhile, or not ours to read
        found[int(entry)] = f"pid {entry} (parent {int(fields[1])}): {cmd[:300]}"
    return found


def main():
    value = os.environ.get("HALVORN_TEST_RUN")
    if not value:
        print("leftovers: HALVORN_TEST_RUN is not set; run this through ctest")
        return 2
    marker = f"HALVORN_TEST_RUN={value}".encode()
    deadline = time.monotonic() + GRACE_SECONDS
    while True:
        left = marked(marker)
        if not left or time.monotonic() > deadline:
            break
        time.sleep(0.2)
    if left:
        print(f"leftovers: {len(left)} process(es) of this test run outlived the tests:")
        for pid in sorted(left):
            print("  " + left[pid])
        return 1
    print("leftovers: no process of this test run is left")
    return 0


if __name__ == "__main__":
    sys.exit(main())
