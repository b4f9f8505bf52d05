#!/usr/bin/env python3
"""A stand-in desktop notification server for the tests.

  server.py FILE   owns org.freedesktop.Notifications on the session bus, writes "ready" to FILE.ready once
                   it owns the name, and appends every call it takes to FILE as a JSON line:
                   {"method": "Notify", "app_name", "replaces_id", "app_icon", "summary", "body", "hints"}
                   or {"method": "CloseNotification", "id"}
  server.py FILE --other-types
                   the same, but its methods answer with types the specification does not give them
"""
import json
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

NAME = "org.freedesktop.Notifications"


def serve(path, other_types=False):
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()

    def record(entry):
        with open(path, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry, ensure_ascii=False) + "\n")

    class Server(dbus.service.Object):
        def __init__(self):
            super().__init__(bus, "/org/freedesktop/Notifications")
            self.last = 0

        @dbus.service.method(NAME, in_signature="susssasa{sv}i", out_signature="s" if other_types else "u")
        def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, timeout):
            self.last += 1
            record({"method": "Notify", "app_name": str(app_name), "replaces_id": int(replaces_id),
                    "app_icon": str(app_icon), "summary": str(summary), "body": str(body),
                    "hints": {str(k): str(v) for k, v in hints.items()}, "id": self.last})
            return str(self.last) if other_types else dbus.UInt32(self.last)

        @dbus.service.method(NAME, in_signature="u", out_signature="")
        def CloseNotification(self, id):
            record({"method": "CloseNotification", "id": int(id)})

        @dbus.service.method(NAME, in_signature="", out_signature="as")
        def GetCapabilities(self):
            return dbus.Array(["body"], signature="s")

        @dbus.service.method(NAME, in_signature="", out_signature="s" if other_types else "ssss")
        def GetServerInformation(self):
            return "stand-in" if other_types else ("stand-in", "tavrin tests", "1.0", "1.2")

    server = Server()
    name = dbus.service.BusName(NAME, bus)  # owned while this reference lives
    with open(path + ".ready", "w", encoding="utf-8") as f:
        f.write("ready\n")
    GLib.MainLoop().run()
    del server, name


if __name__ == "__main__":
    serve(sys.argv[1], "--other-types" in sys.argv[2:])
