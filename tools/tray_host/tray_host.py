#!/usr/bin/python3
# A StatusNotifierItem tray host for tests, on the session bus of DBUS_SESSION_BUS_ADDRESS.
# It takes the watcher's name, says a host is present, and answers one command per line on
# standard input with one line on standard output:
#   item            -> ITEM {"id":..., "status":..., "tooltip":..., "icons":[[w,h],...], "png":base64}
#   menu            -> MENU [{"id":n, "label":..., "enabled":bool, "visible":bool, "separator":bool,
#                             "shortcut":[[...]]}, ...]
#   click ID        -> OK (the menu item was chosen)
#   open            -> OK (the menu is about to show)
#   render FG BG F  -> RENDERED theme|pixmap (the icon as a GTK panel with text colour FG and
#                      background BG shows it, written to the PNG file F: a named icon from the
#                      icon theme, recoloured when symbolic, else the largest pixmap)
# "READY" is printed once the name is taken, "REGISTERED" when an item registers.
import base64, json, struct, sys, zlib

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"
items = []  # (bus name, object path)


def reply(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


class Watcher(dbus.service.Object):
    def __init__(self):
        dbus.service.Object.__init__(self, bus, "/StatusNotifierWatcher")

    @dbus.service.method(WATCHER, in_signature="s", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        path = service if service.startswith("/") else "/StatusNotifierItem"
        name = sender if service.startswith("/") else service
        items.append((name, path))
        self.StatusNotifierItemRegistered(name + path)
        reply("REGISTERED " + name + path)

    @dbus.service.method(WATCHER, in_signature="s")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        return self.GetAll(interface)[prop]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {"RegisteredStatusNotifierItems": dbus.Array([n + p for n, p in items], signature="s"),
                "IsStatusNotifierHostRegistered": dbus.Boolean(True),
                "ProtocolVersion": dbus.Int32(0)}

    # Qt asks through an interface proxy, which needs the properties to be introspectable.
    @dbus.service.method(dbus.INTROSPECTABLE_IFACE, in_signature="", out_signature="s")
    def Introspect(self):
        return """<node><interface name="org.kde.StatusNotifierWatcher">
<method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
<method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
<property name="RegisteredStatusNotifierItems" type="as" access="read"/>
<property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
<property name="ProtocolVersion" type="i" access="read"/>
<signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
</interface><interface name="org.freedesktop.DBus.Properties">
<method name="Get"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
<method name="GetAll"><arg type="s" direction="in"/><arg type="a{sv}" direction="out"/></method>
</interface></node>"""


def png(width, height, argb):
    # The item's pixmaps are ARGB32 in network byte order; PNG wants RGBA rows.
    rows = b""
    for y in range(height):
        rows += b"\x00"
        for x in range(width):
            a, r, g, b = argb[(y * width + x) * 4:(y * width + x) * 4 + 4]
            rows += bytes([r, g, b, a])

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)

    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b"")


def item_object():
    name, path = items[-1]
    return bus.get_object(name, path)


def item_properties():
    props = item_object().GetAll(ITEM, dbus_interface=dbus.PROPERTIES_IFACE)
    pixmaps = [(int(w), int(h), bytes(bytearray(data))) for (w, h, data) in props.get("IconPixmap", [])]
    tip = props.get("ToolTip")
    largest = max(pixmaps, key=lambda p: p[0]) if pixmaps else None
    return {"id": str(props.get("Id", "")), "status": str(props.get("Status", "")),
            "tooltip": str(tip[2]) if tip else "", "menu": str(props.get("Menu", "")),
            "iconname": str(props.get("IconName", "")),
            "icons": [[w, h] for (w, h, _) in pixmaps],
            "png": base64.b64encode(png(*largest)).decode() if largest else ""}


def render(fg, bg, path):
    # Imported here so the other commands work where GTK's bindings are missing.
    import gi
    gi.require_version("Gtk", "3.0")
    gi.require_version("Gdk", "3.0")
    from gi.repository import Gdk, GdkPixbuf, Gtk
    props = item_object().GetAll(ITEM, dbus_interface=dbus.PROPERTIES_IFACE)
    size = 22
    icon, how = None, "pixmap"
    name = str(props.get("IconName", ""))
    if name:
        info = Gtk.IconTheme.get_default().lookup_icon(name, size, Gtk.IconLookupFlags.FORCE_SIZE)
        if info is not None:
            colour = Gdk.RGBA()
            colour.parse(fg)
            icon = info.load_symbolic(colour, None, None, None)[0] if name.endswith("-symbolic") else info.load_icon()
            how = "theme"
    if icon is None:
        pixmaps = [(int(w), int(h), bytes(bytearray(data))) for (w, h, data) in props.get("IconPixmap", [])]
        w, h, argb = max(pixmaps, key=lambda p: p[0])
        rgba = bytearray()
        for i in range(0, len(argb), 4):
            a, r, g, b = argb[i:i + 4]
            rgba += bytes([r, g, b, a])
        icon = GdkPixbuf.Pixbuf.new_from_bytes(GLib.Bytes.new(bytes(rgba)), GdkPixbuf.Colorspace.RGB, True, 8, w, h, w * 4)
        icon = icon.scale_simple(size, size, GdkPixbuf.InterpType.BILINEAR)
    panel = GdkPixbuf.Pixbuf.new(GdkPixbuf.Colorspace.RGB, True, 8, 96, 32)
    back = Gdk.RGBA()
    back.parse(bg)
    panel.fill((int(back.red * 255) << 24) | (int(back.green * 255) << 16) | (int(back.blue * 255) << 8) | 0xff)
    icon.composite(panel, 37, 5, size, size, 37, 5, 1, 1, GdkPixbuf.InterpType.NEAREST, 255)
    panel.savev(path, "png", [], [])
    return how


def menu_object():
    name, _ = items[-1]
    return bus.get_object(name, item_properties()["menu"])


def menu_items():
    layout = menu_object().GetLayout(0, -1, [], dbus_interface=MENU)
    out = []
    for child in layout[1][2]:
        ident, props = int(child[0]), child[1]
        out.append({"id": ident, "label": str(props.get("label", "")),
                    "enabled": bool(props.get("enabled", True)), "visible": bool(props.get("visible", True)),
                    "separator": str(props.get("type", "")) == "separator",
                    "shortcut": [[str(k) for k in combo] for combo in props.get("shortcut", [])]})
    return out


def command(line):
    words = line.split()
    try:
        if not words:
            return
        if not items:
            reply("ERROR no item")
        elif words[0] == "item":
            reply("ITEM " + json.dumps(item_properties()))
        elif words[0] == "menu":
            reply("MENU " + json.dumps(menu_items()))
        elif words[0] == "click":
            menu_object().Event(dbus.Int32(int(words[1])), "clicked", dbus.Int32(0, variant_level=1),
                                dbus.UInt32(0), dbus_interface=MENU)
            reply("OK")
        elif words[0] == "render":
            reply("RENDERED " + render(words[1], words[2], words[3]))
        elif words[0] == "open":
            menu_object().AboutToShow(dbus.Int32(0), dbus_interface=MENU)
            reply("OK")
        else:
            reply("ERROR unknown command")
    except dbus.DBusException as error:
        reply("ERROR " + str(error).replace("\n", " "))


def on_input(source, condition):
    line = sys.stdin.readline()
    if not line:
        loop.quit()
        return False
    command(line.strip())
    return True


name = dbus.service.BusName(WATCHER, bus)
watcher = Watcher()
loop = GLib.MainLoop()
GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_input)
reply("READY")
loop.run()
