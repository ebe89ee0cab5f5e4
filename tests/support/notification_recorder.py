#!/usr/bin/python3
"""A desktop notification server on the session bus (org.freedesktop.Notifications) that
shows nothing and records each Notify call, its arguments as a JSON line in RECORD.
Prints "ready" once it owns the name, and ends at once should another own it. With
--never-answer it records each call and never answers it, as a hung desktop would. With
--press it presses the first button of each notification that has one, a moment after
showing it, and before that another peer on the bus sends the same signal, as any could.
Usage: notification_recorder.py RECORD [--never-answer] [--press]"""
import json
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

RECORD = sys.argv[1]
NEVER_ANSWER = "--never-answer" in sys.argv[2:]
PRESS = "--press" in sys.argv[2:]
IFACE = "org.freedesktop.Notifications"


class Notifications(dbus.service.Object):
    next_id = 0

    @dbus.service.method(IFACE, in_signature="susssasa{sv}i", out_signature="u", async_callbacks=("reply", "error"))
    def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout, reply, error):
        Notifications.next_id += 1
        with open(RECORD, "a") as f:
            f.write(json.dumps({"app_name": str(app_name), "replaces_id": int(replaces_id), "app_icon": str(app_icon),
                                "summary": str(summary), "body": str(body), "actions": [str(a) for a in actions],
                                "expire_timeout": int(expire_timeout)}) + "\n")
        if not NEVER_ANSWER:
            reply(Notifications.next_id)
        if PRESS and len(actions) >= 2:
            nid, key = Notifications.next_id, str(actions[0])
            GLib.timeout_add(200, lambda: (forger.ActionInvoked(nid, key), False)[1])
            GLib.timeout_add(400, lambda: (self.ActionInvoked(nid, key), False)[1])
            GLib.timeout_add(600, lambda: (self.NotificationClosed(nid, 2), False)[1])

    @dbus.service.signal(IFACE, signature="us")
    def ActionInvoked(self, nid, key):
        pass

    @dbus.service.signal(IFACE, signature="uu")
    def NotificationClosed(self, nid, reason):
        pass

    @dbus.service.method(IFACE, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return ["body", "actions"]

    @dbus.service.method(IFACE, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("tablora-test-recorder", "tablora", "1", "1.2")


DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
name = dbus.service.BusName(IFACE, bus, do_not_queue=True)
Notifications(bus, "/org/freedesktop/Notifications")


class Forger(dbus.service.Object):
    """Another peer's signals, on the same path and interface as the server's."""

    @dbus.service.signal(IFACE, signature="us")
    def ActionInvoked(self, nid, key):
        pass


forger = Forger(dbus.SessionBus(private=True), "/org/freedesktop/Notifications")
print("ready", flush=True)
GLib.MainLoop().run()
