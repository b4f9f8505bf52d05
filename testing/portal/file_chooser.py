#!/usr/bin/env python3
"""A stand-in desktop portal for the window tests: its file chooser answers every OpenFile and SaveFile
with one file, as a user who picks it would.

  file_chooser.py FILE CALLS   owns org.freedesktop.portal.Desktop on the session bus; each request is
                               answered with FILE and appended to CALLS as a JSON line
                               {"method", "title", "options"}
"""
import json
import sys
import urllib.parse

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

NAME = "org.freedesktop.portal.Desktop"
CHOOSER = "org.freedesktop.portal.FileChooser"
REQUEST = "org.freedesktop.portal.Request"


def serve(answer, calls):
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    requests = []

    class Request(dbus.service.Object):
        @dbus.service.signal(REQUEST, signature="ua{sv}")
        def Response(self, response, results):
            pass

    class Chooser(dbus.service.Object):
        def __init__(self):
            super().__init__(bus, "/org/freedesktop/portal/desktop")

        def answer(self, method, title, options, sender):
            with open(calls, "a", encoding="utf-8") as f:
                f.write(json.dumps({"method": method, "title": str(title),
                                    "options": sorted(str(k) for k in options.keys())}, ensure_ascii=False) + "\n")
            token = str(options.get("handle_token", "t"))
            path = "/org/freedesktop/portal/desktop/request/%s/%s" % (sender[1:].replace(".", "_"), token)
            request = Request(bus, path)
            requests.append(request)
            uri = "file://" + urllib.parse.quote(answer)
            GLib.timeout_add(200, lambda: request.Response(dbus.UInt32(0), {"uris": dbus.Array([uri], signature="s")}) and False)
            return dbus.ObjectPath(path)

        @dbus.service.method(CHOOSER, in_signature="ssa{sv}", out_signature="o", sender_keyword="sender")
        def OpenFile(self, parent, title, options, sender=None):
            return self.answer("OpenFile", title, options, sender)

        @dbus.service.method(CHOOSER, in_signature="ssa{sv}", out_signature="o", sender_keyword="sender")
        def SaveFile(self, parent, title, options, sender=None):
            return self.answer("SaveFile", title, options, sender)

        @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
        def Get(self, interface, prop):
            return dbus.UInt32(3)

    chooser = Chooser()
    name = dbus.service.BusName(NAME, bus)  # owned while this reference lives
    GLib.MainLoop().run()
    del chooser, name


if __name__ == "__main__":
    serve(sys.argv[1], sys.argv[2])
