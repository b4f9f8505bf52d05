#!/usr/bin/env python3
"""A stand-in desktop notification server for the tests.

  server.py FILE   owns org.freedesktop.Notifications on the session bus, writes "ready" to FILE.ready once
                   it owns the name, and appends every call it takes to FILE as a JSON line:
                   {"method": "Notify", "app_name", "replaces_id", "app_icon", "summary", "body", "hints"}
                   or {"method": "CloseNotification", "id"}
  server.py FILE --other-types
                   the same, but its methods answer with types other than the notification protocol's own
  server.py FILE --never-answers [--name NAME]
                   owns NAME (org.freedesktop.Notifications unless given), takes every method call made to it
                   (of any interface, on any path), records it as {"method": NAME}, and never replies to any
  server.py FILE --huge-name
                   the same as the first, but GetServerInformation (recorded too) names the server with 8 MB of text
"""
import json
import sys

import dbus
import dbus.lowlevel
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

NAME = "org.freedesktop.Notifications"


def serve(path, other_types=False, huge_name=False):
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
            if other_types:
                return "stand-in"
            if huge_name:
                record({"method": "GetServerInformation"})
                return ("stand-in" + " 8 MB" * ((8 << 20) // 5), "tavrin tests", "1.0", "1.2")
            return ("stand-in", "tavrin tests", "1.0", "1.2")

    server = Server()
    name = dbus.service.BusName(NAME, bus)  # owned while this reference lives
    with open(path + ".ready", "w", encoding="utf-8") as f:
        f.write("ready\n")
    GLib.MainLoop().run()
    del server, name


def never_answer(path, name):
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()

    def swallow(connection, message):
        if message.get_type() != dbus.lowlevel.MESSAGE_TYPE_METHOD_CALL:
            return dbus.lowlevel.HANDLER_RESULT_NOT_YET_HANDLED
        with open(path, "a", encoding="utf-8") as f:
            f.write(json.dumps({"method": str(message.get_member())}) + "\n")
        return dbus.lowlevel.HANDLER_RESULT_HANDLED  # taken, and no reply ever goes out

    bus.add_message_filter(swallow)
    bus.request_name(name)
    with open(path + ".ready", "w", encoding="utf-8") as f:
        f.write("ready\n")
    GLib.MainLoop().run()


if __name__ == "__main__":
    flags = sys.argv[2:]
    if "--never-answers" in flags:
        never_answer(sys.argv[1], flags[flags.index("--name") + 1] if "--name" in flags else NAME)
    else:
        serve(sys.argv[1], "--other-types" in flags, "--huge-name" in flags)
