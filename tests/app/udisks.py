#!/usr/bin/python3
"""udisks2 as the real-app tests plug drives in: dbusmock's object manager on the bus that
DBUS_SYSTEM_BUS_ADDRESS names (the harness's private "system" bus), filled through dbusmock's
own interface.

  udisks.py plug NAME MOUNT_POINT [--internal]   a drive with one filesystem appears, unmounted,
                                                 and is then mounted at MOUNT_POINT (as a
                                                 desktop's automounter does)
  udisks.py unmount NAME                         its filesystem is unmounted
  udisks.py ready                                exits 0 once udisks2 answers

--internal makes it a fixed disk inside the machine instead of a USB stick.
"""
import sys

import dbus

NAME = "org.freedesktop.UDisks2"
ROOT = "/org/freedesktop/UDisks2"
MOCK = "org.freedesktop.DBus.Mock"
MANAGER = "org.freedesktop.DBus.ObjectManager"
DRIVE = "org.freedesktop.UDisks2.Drive"
BLOCK = "org.freedesktop.UDisks2.Block"
FILESYSTEM = "org.freedesktop.UDisks2.Filesystem"


def mock(bus, path):
    return dbus.Interface(bus.get_object(NAME, path), MOCK)


def mount_points(*points):
    """MountPoints: each a NUL-terminated byte array (aay)."""
    return dbus.Array([dbus.Array([dbus.Byte(b) for b in p.encode() + b"\0"], signature="y")
                       for p in points], signature="ay")


def paths(name):
    return f"{ROOT}/drives/{name}", f"{ROOT}/block_devices/{name}1"


def plug(bus, name, mount_point, internal):
    drive_path, block_path = paths(name)
    drive = {
        "Removable": dbus.Boolean(not internal), "MediaRemovable": dbus.Boolean(not internal),
        "ConnectionBus": dbus.String("" if internal else "usb"), "Model": dbus.String("Test Disk"),
    }
    block = {
        "Drive": dbus.ObjectPath(drive_path), "HintIgnore": dbus.Boolean(False),
        "HintSystem": dbus.Boolean(internal), "IdLabel": dbus.String(name),
    }
    fs = {"MountPoints": mount_points()}
    root = mock(bus, ROOT)
    root.AddObject(drive_path, DRIVE, drive, dbus.Array([], signature="(ssss)"))
    root.AddObject(block_path, BLOCK, block, dbus.Array([], signature="(ssss)"))
    mock(bus, block_path).AddProperties(FILESYSTEM, fs)
    added = lambda path, ifaces: root.EmitSignal(  # noqa: E731
        MANAGER, "InterfacesAdded", "oa{sa{sv}}",
        [dbus.ObjectPath(path), dbus.Dictionary(ifaces, signature="sa{sv}")])
    added(drive_path, {DRIVE: dbus.Dictionary(drive, signature="sv")})
    added(block_path, {BLOCK: dbus.Dictionary(block, signature="sv"),
                       FILESYSTEM: dbus.Dictionary(fs, signature="sv")})
    mock(bus, block_path).UpdateProperties(FILESYSTEM, {"MountPoints": mount_points(mount_point)})


def unmount(bus, name):
    _, block_path = paths(name)
    mock(bus, block_path).UpdateProperties(FILESYSTEM, {"MountPoints": mount_points()})


def main(argv):
    bus = dbus.SystemBus()
    if len(argv) in (4, 5) and argv[1] == "plug":
        plug(bus, argv[2], argv[3], argv[4:] == ["--internal"])
    elif len(argv) == 2 and argv[1] == "ready":
        bus.get_object(NAME, ROOT).GetManagedObjects(dbus_interface=MANAGER)
    elif len(argv) == 3 and argv[1] == "unmount":
        unmount(bus, argv[2])
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
