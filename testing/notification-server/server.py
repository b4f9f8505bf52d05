#!/usr/bin/env python3
"""A stand-in desktop notification server for the tests.

  server.py FILE   owns org.freedesktop.Notifications on the session bus, writes "ready" to FILE.ready once
                   it owns the name, and appends every call it takes to FILE as a JSON line:
                   {"method": "Notify", "app_name", "replaces_id", "app_icon", "summary", "body", "hints"}
                   or {"method": "CloseNotification", "id"}
  server.py FILE --other-types
                   the same, but its methods answer with types the specification does not give them
  server.py FILE --never-answers
                   takes every call, records it (GetServerInformation too), and never replies to any
  server.py FILE --huge-name
                   the same as the first, but GetServerInformation (recorded too) names the server with 8 MB of text
"""
import json
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

NAME = "org.freedesktop.Notifications"


def serve(path, other_types=False, never_answers=False, huge_name=False):
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()

    def record(entry):
        with open(path, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry, ensure_ascii=False) + "\n")

    class Server(dbus.service.Object):
        def __init__(self):
            super().__init__(bus, "/org/freedesktop/Notifications")
            self.last = 0

        @dbus.service.method(NAME, in_signature="susssasa{sv}i", out_signature="s" if other_types else "u",
                             async_callbacks=("answer", "fail"))
        def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, timeout, answer, fail):
            self.last += 1
            record({"method": "Notify", "app_name": str(app_name), "replaces_id": int(replaces_id),
                    "app_icon": str(app_icon), "summary": str(summary), "body": str(body),
                    "hints": {str(k): str(v) for k, v in hints.items()}, "id": self.last})
            if not never_answers:
                answer(str(self.last) if other_types else dbus.UInt32(self.last))

        @dbus.service.method(NAME, in_signature="u", out_signature="", async_callbacks=("answer", "fail"))
        def CloseNotification(self, id, answer, fail):
            record({"method": "CloseNotification", "id": int(id)})
            if not never_answers:
                answer()

        @dbus.service.method(NAME, in_signature="", out_signature="as")
        def GetCapabilities(self):
            return dbus.Array(["body"], signature="s")

        @dbus.service.method(NAME, in_signature="", out_signature="s" if other_types else "ssss",
                             async_callbacks=("answer", "fail"))
        def GetServerInformation(self, answer, fail):
            if never_answers or huge_name:
                record({"method": "GetServerInformation"})
            if never_answers:
                return
            if other_types:
                answer("stand-in")
            else:
                answer("stand-in" + " 8 MB" * ((8 << 20) // 5) if huge_name else "stand-in", "tavrin tests", "1.0", "1.2")

    server = Server()
    name = dbus.service.BusName(NAME, bus)  # owned while this reference lives
    with open(path + ".ready", "w", encoding="utf-8") as f:
        f.write("ready\n")
    GLib.MainLoop().run()
    del server, name


if __name__ == "__main__":
    flags = sys.argv[2:]
    serve(sys.argv[1], "--other-types" in flags, "--never-answers" in flags, "--huge-name" in flags)
