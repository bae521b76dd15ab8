#!/usr/bin/python3
"""A desktop file drag source under X: a small GTK window at X,Y whose whole area drags the
given files (text/uri-list), as a file manager's would.

    drag-source.py X Y FILE...

Prints "READY" once mapped, "SENT" when a drop target took the data, "END" when the drag ended.
"""
import sys
import gi
gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gtk, Gdk, GLib

x, y, files = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3:]
uris = [GLib.filename_to_uri(f, None) for f in files]

win = Gtk.Window(title="drag source")
win.set_decorated(False)
win.set_default_size(160, 160)
win.move(x, y)
box = Gtk.EventBox()
box.add(Gtk.Label(label="drag"))
win.add(box)
box.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [Gtk.TargetEntry.new("text/uri-list", 0, 0)], Gdk.DragAction.COPY)

def on_get(widget, context, data, info, time):
    data.set_uris(uris)
    print("SENT", flush=True)

def on_end(widget, context):
    print("END", flush=True)

box.connect("drag-data-get", on_get)
box.connect("drag-end", on_end)
win.connect("map-event", lambda *a: print("READY", flush=True))
win.connect("destroy", Gtk.main_quit)
win.show_all()
Gtk.main()
