#!/usr/bin/python3
"""What the real-app tests need from the desktop, as a user's desktop would do it.

  desktop.py window PID           JSON of the app's main window (X11), or null
  desktop.py close PID            sends WM_DELETE_WINDOW to it, as a window manager's close does
  desktop.py embedded-icons PID   JSON list of its tray icons that an XEmbed tray embedded and shows
  desktop.py tray PID             JSON of the app's tray item and its menu (StatusNotifierItem)
  desktop.py tray-click PID LABEL clicks a tray menu item through dbusmenu
  desktop.py tray-state PID       what the tray host and the bus know of the process (diagnosis)

X11 is reached through ctypes and libX11, D-Bus through Gio: nothing beyond what the desktop
itself has installed.
"""
import ctypes
import ctypes.util
import json
import sys

# ---------------------------------------------------------------- X11 ----

Window = ctypes.c_ulong
Atom = ctypes.c_ulong


class XWindowAttributes(ctypes.Structure):
    _fields_ = [
        ("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int),
        ("height", ctypes.c_int), ("border_width", ctypes.c_int), ("depth", ctypes.c_int),
        ("visual", ctypes.c_void_p), ("root", Window), ("c_class", ctypes.c_int),
        ("bit_gravity", ctypes.c_int), ("win_gravity", ctypes.c_int),
        ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong),
        ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int),
        ("colormap", ctypes.c_ulong), ("map_installed", ctypes.c_int),
        ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
        ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
        ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p),
    ]


class XClientMessageEvent(ctypes.Structure):
    _fields_ = [
        ("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
        ("display", ctypes.c_void_p), ("window", Window), ("message_type", Atom),
        ("format", ctypes.c_int), ("data", ctypes.c_long * 5),
    ]


class XEvent(ctypes.Union):
    _fields_ = [("xclient", XClientMessageEvent), ("pad", ctypes.c_long * 24)]


x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XDefaultRootWindow.restype = Window
x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x11.XInternAtom.restype = Atom
x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x11.XQueryTree.argtypes = [ctypes.c_void_p, Window, ctypes.POINTER(Window), ctypes.POINTER(Window),
                           ctypes.POINTER(ctypes.POINTER(Window)), ctypes.POINTER(ctypes.c_uint)]
x11.XGetWindowProperty.argtypes = [
    ctypes.c_void_p, Window, Atom, ctypes.c_long, ctypes.c_long, ctypes.c_int, Atom,
    ctypes.POINTER(Atom), ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong),
    ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_void_p)]
x11.XGetWindowAttributes.argtypes = [ctypes.c_void_p, Window, ctypes.POINTER(XWindowAttributes)]
x11.XSendEvent.argtypes = [ctypes.c_void_p, Window, ctypes.c_int, ctypes.c_long,
                           ctypes.POINTER(XEvent)]
x11.XFree.argtypes = [ctypes.c_void_p]
x11.XFlush.argtypes = [ctypes.c_void_p]
x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

AnyPropertyType = 0
IsViewable = 2
ClientMessage = 33
PMinSize, PMaxSize = 16, 32


def prop(dpy, win, name):
    """(format, items) of a window property, or None."""
    actual_type, fmt = Atom(), ctypes.c_int()
    nitems, after = ctypes.c_ulong(), ctypes.c_ulong()
    data = ctypes.c_void_p()
    rc = x11.XGetWindowProperty(dpy, win, x11.XInternAtom(dpy, name.encode(), False), 0, 4096,
                                False, AnyPropertyType, ctypes.byref(actual_type),
                                ctypes.byref(fmt), ctypes.byref(nitems), ctypes.byref(after),
                                ctypes.byref(data))
    if rc != 0 or not data.value:
        return None
    try:
        if fmt.value == 8:
            return ctypes.string_at(data.value, nitems.value)
        if fmt.value == 32:  # delivered as C longs
            return list((ctypes.c_long * nitems.value).from_address(data.value))
        return None
    finally:
        x11.XFree(data)


def children_of(dpy, win):
    r, p = Window(), Window()
    children = ctypes.POINTER(Window)()
    n = ctypes.c_uint()
    if not x11.XQueryTree(dpy, win, ctypes.byref(r), ctypes.byref(p), ctypes.byref(children),
                          ctypes.byref(n)):
        return []
    out = [children[i] for i in range(n.value)]
    if children:
        x11.XFree(children)
    return out


def top_windows(dpy):
    return children_of(dpy, x11.XDefaultRootWindow(dpy))


def find_main_window(dpy, pid):
    for win in top_windows(dpy):
        wpid = prop(dpy, win, "_NET_WM_PID")
        role = prop(dpy, win, "WM_WINDOW_ROLE")
        if wpid and wpid[0] == pid and role == b"main":
            return win
    return None


def describe_window(dpy, win):
    attrs = XWindowAttributes()
    x11.XGetWindowAttributes(dpy, win, ctypes.byref(attrs))
    hints = prop(dpy, win, "WM_NORMAL_HINTS") or []
    flags = hints[0] if hints else 0
    state = prop(dpy, win, "_NET_WM_STATE") or []
    skip = x11.XInternAtom(dpy, b"_NET_WM_STATE_SKIP_TASKBAR", False)
    name = prop(dpy, win, "_NET_WM_NAME") or b""
    return {
        "id": win,
        "title": name.decode("utf-8", "replace"),
        "mapped": attrs.map_state == IsViewable,
        "width": attrs.width,
        "height": attrs.height,
        "minSize": [hints[5], hints[6]] if flags & PMinSize else None,
        "maxSize": [hints[7], hints[8]] if flags & PMaxSize else None,
        "skipTaskbar": skip in [a & 0xFFFFFFFF for a in state],
    }


# Windows come and go while a query walks them (a tray re-creating its icons, a menu closing):
# a request about one that has just gone answers "no such property" instead of ending the
# program, which Xlib's default handler does.
XErrorHandler = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
ignore_x_errors = XErrorHandler(lambda dpy, event: 0)
x11.XSetErrorHandler.argtypes = [XErrorHandler]


def with_display(fn):
    x11.XSetErrorHandler(ignore_x_errors)
    dpy = x11.XOpenDisplay(None)
    if not dpy:
        raise SystemExit("cannot open the X display")
    try:
        return fn(dpy)
    finally:
        x11.XCloseDisplay(dpy)


def all_windows(dpy, win):
    """(window, parent) for every window below `win`."""
    out = []
    for k in children_of(dpy, win):
        out.append((k, win))
        out.extend(all_windows(dpy, k))
    return out


def cmd_embedded_icons(pid):
    """The process's tray icons that a tray embedded (XEmbed) and shows, as window ids."""
    def run(dpy):
        root = x11.XDefaultRootWindow(dpy)
        found = []
        for win, parent in all_windows(dpy, root):
            wpid = prop(dpy, win, "_NET_WM_PID")
            if not wpid or wpid[0] != pid or parent == root:
                continue
            if prop(dpy, win, "_XEMBED_INFO") is None:
                continue
            if describe_window(dpy, win)["mapped"]:
                found.append(win)
        return found
    print(json.dumps(with_display(run)))


def cmd_window(pid):
    def run(dpy):
        win = find_main_window(dpy, pid)
        return describe_window(dpy, win) if win else None
    print(json.dumps(with_display(run)))


def cmd_close(pid):
    def run(dpy):
        win = find_main_window(dpy, pid)
        if not win:
            raise SystemExit("no main window")
        ev = XEvent()
        ev.xclient.type = ClientMessage
        ev.xclient.window = win
        ev.xclient.message_type = x11.XInternAtom(dpy, b"WM_PROTOCOLS", False)
        ev.xclient.format = 32
        ev.xclient.data[0] = x11.XInternAtom(dpy, b"WM_DELETE_WINDOW", False)
        ev.xclient.data[1] = 0  # CurrentTime
        x11.XSendEvent(dpy, win, False, 0, ctypes.byref(ev))
        x11.XFlush(dpy)
    with_display(run)


# ---------------------------------------------------------------- D-Bus ----

def bus():
    from gi.repository import Gio
    return Gio.bus_get_sync(Gio.BusType.SESSION, None)


def call(conn, name, path, iface, method, args, reply_type=None):
    from gi.repository import Gio, GLib
    # D-Bus's own default timeout: on a loaded machine a busy app or mock may take seconds to
    # answer, which is slow but not a fault.
    return conn.call_sync(name, path, iface, method, args,
                          GLib.VariantType(reply_type) if reply_type else None,
                          Gio.DBusCallFlags.NONE, -1, None).unpack()


def connection_of(conn, pid):
    from gi.repository import GLib
    (names,) = call(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                    "ListNames", None, "(as)")
    for name in names:
        if not name.startswith(":"):
            continue
        try:
            (owner,) = call(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                            "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                            GLib.Variant("(s)", (name,)), "(u)")
        except Exception:  # the connection went away meanwhile
            continue
        if owner == pid:
            yield name


def tray_item(conn, pid):
    """(bus name, item path) registered with the tray host by the process, or None."""
    from gi.repository import GLib
    (calls,) = call(conn, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                    "org.freedesktop.DBus.Mock", "GetCalls", None, "(a(tsav))")
    paths = [args[0] for _, method, args in calls if method == "RegisterStatusNotifierItem"]
    for name in connection_of(conn, pid):
        for path in paths:
            if not path.startswith("/"):
                continue
            try:
                call(conn, name, path, "org.freedesktop.DBus.Properties", "Get",
                     GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "Id")), "(v)")
                return name, path
            except Exception:
                continue
    return None


def item_props(conn, name, path):
    from gi.repository import GLib
    (props,) = call(conn, name, path, "org.freedesktop.DBus.Properties", "GetAll",
                    GLib.Variant("(s)", ("org.kde.StatusNotifierItem",)), "(a{sv})")
    return props


def menu_items(conn, name, menu_path):
    from gi.repository import GLib
    _, layout = call(conn, name, menu_path, "com.canonical.dbusmenu", "GetLayout",
                     GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
    items = []
    for child in layout[2]:
        cid, cprops, _ = child
        items.append({"id": cid, "label": cprops.get("label", ""),
                      "enabled": cprops.get("enabled", True),
                      "visible": cprops.get("visible", True),
                      "type": cprops.get("type", "standard"),
                      "shortcut": cprops.get("shortcut")})
    return items


def cmd_tray(pid):
    from gi.repository import GLib
    conn = bus()
    found = tray_item(conn, pid)
    if not found:
        print("null")
        return
    name, path = found
    props = item_props(conn, name, path)
    try:
        menu = menu_items(conn, name, props["Menu"])
    except GLib.Error:
        # The indicator exports its menu once its own asynchronous request for the bus is
        # answered, which can come after the item registered: the item is not usable yet.
        print("null")
        return
    print(json.dumps({
        "id": props.get("Id"), "title": props.get("Title"), "status": props.get("Status"),
        "iconName": props.get("IconName"), "iconDesc": props.get("IconAccessibleDesc"),
        "attentionIconName": props.get("AttentionIconName"), "menu": menu,
    }))


def cmd_tray_click(pid, label):
    from gi.repository import GLib
    conn = bus()
    found = tray_item(conn, pid)
    if not found:
        raise SystemExit("no tray item")
    name, path = found
    menu = item_props(conn, name, path)["Menu"]
    ids = [i["id"] for i in menu_items(conn, name, menu) if i["label"] == label]
    if not ids:
        raise SystemExit("no tray menu item " + label)
    call(conn, name, menu, "com.canonical.dbusmenu", "Event",
         GLib.Variant("(isvu)", (ids[0], "clicked", GLib.Variant("i", 0), 0)))


def cmd_tray_state(pid):
    """What the tray host and the bus know of the process: for a wait on the tray that failed."""
    from gi.repository import GLib
    conn = bus()
    state = {}
    try:
        (calls,) = call(conn, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                        "org.freedesktop.DBus.Mock", "GetCalls", None, "(a(tsav))")
        state["host_calls"] = [[method, [str(a) for a in args]] for _, method, args in calls]
    except GLib.Error as e:
        state["host_calls"] = "error: " + e.message
    names = list(connection_of(conn, pid))
    state["connections"] = names
    (all_names,) = call(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                        "org.freedesktop.DBus", "ListNames", None, "(as)")
    owned = {}
    for n in all_names:
        if n.startswith(":"):
            continue
        try:
            (owner,) = call(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                            "org.freedesktop.DBus", "GetNameOwner", GLib.Variant("(s)", (n,)), "(s)")
        except GLib.Error:
            continue
        if owner in names:
            owned[n] = owner
    state["owned_names"] = owned
    probes = {}
    for name in names:
        for path in [a[0] for m, a in state["host_calls"] if m == "RegisterStatusNotifierItem"] \
                if isinstance(state["host_calls"], list) else []:
            key = name + " " + path
            try:
                props = item_props(conn, name, path)
                probes[key] = {"item": {k: str(v) for k, v in props.items()}}
                menu_items(conn, name, props["Menu"])
                probes[key]["menu"] = "ok"
            except GLib.Error as e:
                probes.setdefault(key, {})["error"] = e.message
    state["probes"] = probes
    print(json.dumps(state, indent=1))


def main(argv):
    cmd = argv[1] if len(argv) > 1 else ""
    if cmd == "window" and len(argv) == 3:
        cmd_window(int(argv[2]))
    elif cmd == "close" and len(argv) == 3:
        cmd_close(int(argv[2]))
    elif cmd == "embedded-icons" and len(argv) == 3:
        cmd_embedded_icons(int(argv[2]))
    elif cmd == "tray" and len(argv) == 3:
        cmd_tray(int(argv[2]))
    elif cmd == "tray-state" and len(argv) == 3:
        cmd_tray_state(int(argv[2]))
    elif cmd == "tray-click" and len(argv) == 4:
        cmd_tray_click(int(argv[2]), argv[3])
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
