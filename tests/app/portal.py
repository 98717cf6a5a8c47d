#!/usr/bin/python3
"""The desktop portal's file chooser, as the tests' user answers it.

  portal.py CALLS_FILE

Owns org.freedesktop.portal.Desktop on the session bus and serves FileChooser (version 3, so
GTK offers folder choices through it). Each OpenFile call is recorded and stays open, as a dialog
does, until the test answers it through org.halvorn.test.Portal on the same object:

  Answer(s)   a folder's path (the user picks it) or "" (the user cancels); an answer given
              before the next call waits for it

GLib asks the portal's proxy resolver for every connection and its network monitor for the
network's state once it is told to use portals: they answer "no proxy" and "fully connected".

Each call is appended to CALLS_FILE as a JSON line: title, directory, modal, parent window,
current folder.

A window that is shown while a call is open is what the user sees; the portal opens none.
"""
import json
import sys

import dbus
import dbus.lowlevel
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

BUS_NAME = "org.freedesktop.portal.Desktop"
DESKTOP_PATH = "/org/freedesktop/portal/desktop"
CHOOSER = "org.freedesktop.portal.FileChooser"
REQUEST = "org.freedesktop.portal.Request"
PROXY = "org.freedesktop.portal.ProxyResolver"
NETWORK = "org.freedesktop.portal.NetworkMonitor"
TEST = "org.halvorn.test.Portal"
PROPS = "org.freedesktop.DBus.Properties"


def _text(value):
    """Bytes options (current_folder) arrive as a NUL-terminated byte array."""
    if isinstance(value, dbus.Array):
        return bytes(value).rstrip(b"\0").decode("utf-8", "replace")
    return str(value)


class Request(dbus.service.Object):
    """One open call. Its answer goes to the caller alone, as the real portal sends it: GTK does
    not ask the bus for broadcast Response signals."""

    def __init__(self, bus, path, caller):
        super().__init__(bus, path)
        self.bus = bus
        self.path = path
        self.caller = caller

    def respond(self, response, results):
        msg = dbus.lowlevel.SignalMessage(self.path, REQUEST, "Response")
        msg.set_destination(self.caller)
        msg.append(dbus.UInt32(response), dbus.Dictionary(results, signature="sv"), signature="ua{sv}")
        self.bus.send_message(msg)

    @dbus.service.method(REQUEST, in_signature="", out_signature="")
    def Close(self):
        pass


class Portal(dbus.service.Object):
    def __init__(self, bus, calls_file):
        super().__init__(bus, DESKTOP_PATH)
        self.bus = bus
        self.calls_file = calls_file
        self.calls = 0
        self.answers = []
        self.open = []  # Request objects waiting for the user

    # ---- the portal ----

    @dbus.service.method(CHOOSER, in_signature="ssa{sv}", out_signature="o", sender_keyword="sender")
    def OpenFile(self, parent, title, options, sender=None):
        self.calls += 1
        token = str(options.get("handle_token", "t%d" % self.calls))
        path = "%s/request/%s/%s" % (DESKTOP_PATH, sender[1:].replace(".", "_"), token)
        call = {
            "title": str(title),
            "parent": str(parent),
            "directory": bool(options.get("directory", False)),
            "modal": bool(options.get("modal", True)),
            "current_folder": _text(options["current_folder"]) if "current_folder" in options else None,
        }
        with open(self.calls_file, "a", encoding="utf-8") as f:
            f.write(json.dumps(call) + "\n")
        self.open.append(Request(self.bus, path, sender))
        # The caller subscribes to the answer before it calls, and learns the path from the reply;
        # answering from the main loop keeps the answer after the reply.
        GLib.idle_add(self._settle)
        return dbus.ObjectPath(path)

    @dbus.service.method(PROXY, in_signature="s", out_signature="as")
    def Lookup(self, uri):
        return dbus.Array(["direct://"], signature="s")

    @dbus.service.method(NETWORK, in_signature="", out_signature="b")
    def GetAvailable(self):
        return True

    @dbus.service.method(NETWORK, in_signature="", out_signature="b")
    def GetMetered(self):
        return False

    @dbus.service.method(NETWORK, in_signature="", out_signature="u")
    def GetConnectivity(self):
        return dbus.UInt32(4)  # full

    @dbus.service.method(NETWORK, in_signature="", out_signature="a{sv}")
    def GetStatus(self):
        return {"available": True, "metered": False, "connectivity": dbus.UInt32(4)}

    @dbus.service.signal(NETWORK, signature="")
    def changed(self):
        pass

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.GetAll(interface)[name]

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        versions = {CHOOSER: 3, PROXY: 1, NETWORK: 3}
        if interface in versions:
            return {"version": dbus.UInt32(versions[interface])}
        return dbus.Dictionary({}, signature="sv")

    # ---- the test's side ----

    @dbus.service.method(TEST, in_signature="s", out_signature="")
    def Answer(self, folder):
        self.answers.append(str(folder))
        self._settle()

    def _settle(self):
        while self.open and self.answers:
            request, folder = self.open.pop(0), self.answers.pop(0)
            if folder:
                uri = GLib.filename_to_uri(folder, None)
                request.respond(0, {"uris": dbus.Array([uri], signature="s")})
            else:
                request.respond(1, {})
            request.remove_from_connection()
        return False


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    Portal(bus, sys.argv[1])
    # The name last: a caller that sees it owned finds the object served.
    name = dbus.service.BusName(BUS_NAME, bus)  # noqa: F841 (kept alive by the reference)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
