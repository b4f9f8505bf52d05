#!/usr/bin/env python3
"""A stand-in StatusNotifierWatcher for the tests, and a client of the items it registers.

  watcher.py serve FILE       owns org.kde.StatusNotifierWatcher on the session bus and appends
                              "<bus name><object path>" of every registered item to FILE
  watcher.py menu ITEM        prints the item's menu as JSON lines: {"id", "label", "type"}
  watcher.py click ITEM LABEL sends a click to the menu entry with that label
  watcher.py activate ITEM    clicks the icon itself with the left button, as a host does: the item's
                              Activate(x, y)
"""
import json
import sys

import dbus
import dbus.service

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"


def serve(path):
    import dbus.mainloop.glib
    from gi.repository import GLib

    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()

    class Watcher(dbus.service.Object):
        def __init__(self):
            super().__init__(bus, "/StatusNotifierWatcher")
            self.items = []

        @dbus.service.method(WATCHER, in_signature="s", out_signature="", sender_keyword="sender")
        def RegisterStatusNotifierItem(self, service, sender=None):
            item = sender + service if service.startswith("/") else service + "/StatusNotifierItem"
            self.items.append(item)
            with open(path, "a", encoding="utf-8") as f:
                f.write(item + "\n")
            self.StatusNotifierItemRegistered(item)

        @dbus.service.method(WATCHER, in_signature="s", out_signature="")
        def RegisterStatusNotifierHost(self, service):
            pass

        @dbus.service.signal(WATCHER, signature="s")
        def StatusNotifierItemRegistered(self, item):
            pass

        @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
        def Get(self, interface, name):
            return self.GetAll(interface)[name]

        @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
        def GetAll(self, interface):
            return {
                "RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
                "IsStatusNotifierHostRegistered": True,
                "ProtocolVersion": dbus.Int32(0),
            }

    watcher = Watcher()
    name = dbus.service.BusName(WATCHER, bus)  # owned while this reference lives
    GLib.MainLoop().run()
    del watcher, name


def split(item):
    i = item.index("/")
    return item[:i], item[i:]


def menu_object(bus, item):
    name, path = split(item)
    props = dbus.Interface(bus.get_object(name, path), dbus.PROPERTIES_IFACE)
    return name, props.Get(ITEM, "Menu")


def entries(bus, item):
    name, menu_path = menu_object(bus, item)
    menu = dbus.Interface(bus.get_object(name, menu_path), MENU)
    _, layout = menu.GetLayout(0, -1, dbus.Array([], signature="s"))
    out = []
    for child in layout[2]:
        props = child[1]
        out.append({"id": int(child[0]), "label": str(props.get("label", "")), "type": str(props.get("type", "standard"))})
    return menu, out


def main(argv):
    if argv[1] == "serve":
        serve(argv[2])
        return 0
    bus = dbus.SessionBus()
    if argv[1] == "activate":
        name, path = split(argv[2])
        dbus.Interface(bus.get_object(name, path), ITEM).Activate(dbus.Int32(0), dbus.Int32(0))
        return 0
    menu, items = entries(bus, argv[2])
    if argv[1] == "menu":
        for e in items:
            print(json.dumps(e, ensure_ascii=False))
        return 0
    if argv[1] == "click":
        for e in items:
            if e["label"] == argv[3]:
                menu.Event(e["id"], "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0))
                return 0
        print("no entry labelled " + argv[3], file=sys.stderr)
        return 1
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
