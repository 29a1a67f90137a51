#!/usr/bin/python3
# A GTK 3 window with one focused entry, for accessibility tests: GTK counts its offsets in code
# points where Qt counts UTF-16 units. Same line protocol as field_app (state, set, quit); the
# cursor and anchor are given and reported in code points. --password makes it a password entry;
# --password-below puts a password entry under it, which Tab reaches (a sign-in form), and the state
# then tells that entry's text and focus too.
import argparse
import json
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402

parser = argparse.ArgumentParser()
parser.add_argument("--text", default="")
parser.add_argument("--cursor", type=int, default=-1)
parser.add_argument("--password", action="store_true", help="a password entry: hidden characters")
parser.add_argument("--password-below", action="store_true", help="a password entry below the field")
args = parser.parse_args()

Gtk.Settings.get_default().set_property("gtk-entry-select-on-focus", False)
window = Gtk.Window(title="field")
entry = Gtk.Entry()
entry.set_text(args.text)
if args.password:
    entry.set_visibility(False)
    entry.set_input_purpose(Gtk.InputPurpose.PASSWORD)
below = None
if args.password_below:
    below = Gtk.Entry()
    below.set_visibility(False)
    below.set_input_purpose(Gtk.InputPurpose.PASSWORD)
    box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
    box.pack_start(entry, False, False, 0)
    box.pack_start(below, False, False, 0)
    window.add(box)
else:
    window.add(entry)
window.resize(500, 40)
window.move(50, 50)
window.show_all()
window.present()
entry.grab_focus()


def state():
    bounds = entry.get_selection_bounds()
    cursor = entry.get_position()
    anchor = cursor
    if bounds:
        anchor = bounds[0] if cursor == bounds[1] else bounds[1]
    out = {"text": entry.get_text(), "cursor": cursor, "anchor": anchor,
           "focus": bool(window.is_active() and entry.has_focus())}
    if below is not None:
        out["below"] = below.get_text()
        out["belowFocus"] = bool(window.is_active() and below.has_focus())
    return out


def reply(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def wait_until_ready():
    if not state()["focus"]:
        return True
    entry.set_position(args.cursor)
    reply("READY")
    return False


def on_input(source, condition):
    line = sys.stdin.readline()
    if not line:
        Gtk.main_quit()
        return False
    command = line.strip()
    if command == "state":
        reply("STATE " + json.dumps(state()))
    elif command.startswith("set "):
        o = json.loads(command[4:])
        text = o.get("text", "")
        entry.set_text(text)
        cursor = o.get("cursor", len(text))
        anchor = o.get("anchor", cursor)
        if anchor != cursor:
            entry.select_region(anchor, cursor)
        else:
            entry.set_position(cursor)
        reply("OK")
    elif command == "quit":
        Gtk.main_quit()
        return False
    else:
        reply("ERROR unknown command")
    return True


GLib.timeout_add(10, wait_until_ready)
GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_input)
Gtk.main()
