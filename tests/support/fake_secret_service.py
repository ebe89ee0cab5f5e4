#!/usr/bin/python3
"""A small Secret Service for the cases gnome-keyring cannot show headless: unlock prompts
that complete (also before the Prompt reply), are dismissed, never complete (all of them,
or the first only), or whose service leaves the bus, and a service without a login
collection. Usage: fake_secret_service.py MODE"""
import os
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

MODE = sys.argv[1]
BASE = "/org/freedesktop/secrets"
LOGIN = BASE + "/collection/login"
OTHER = BASE + "/collection/other"
DEFAULT = BASE + "/aliases/default"
SERVICE_IFACE = "org.freedesktop.Secret.Service"
items = {}  # path -> (attributes, secret bytes)


class Prompt(dbus.service.Object):
    count = 0

    def __init__(self, bus, target):
        Prompt.count += 1
        self.number = Prompt.count
        self.path = BASE + "/prompt/p" + str(self.number)
        super().__init__(bus, self.path)
        self.target = target

    def never(self):
        return MODE == "prompt-never" or (MODE == "prompt-first-never" and self.number == 1)

    def complete(self):
        if MODE == "prompt-dismissed":
            self.Completed(True, dbus.String("", variant_level=1))
        else:
            self.Completed(False, dbus.Array([dbus.ObjectPath(self.target)], signature="o", variant_level=1))
        return False

    @dbus.service.method("org.freedesktop.Secret.Prompt", in_signature="s", out_signature="",
                         async_callbacks=("reply", "error"))
    def Prompt(self, window_id, reply, error):
        if MODE == "prompt-early":
            self.complete()
            reply()
        elif MODE == "prompt-vanish":
            reply()
            GLib.timeout_add(100, lambda: os._exit(0))
        elif self.never():
            reply()
        else:
            reply()
            GLib.timeout_add(50, self.complete)

    @dbus.service.method("org.freedesktop.Secret.Prompt", in_signature="", out_signature="")
    def Dismiss(self):
        pass

    @dbus.service.signal("org.freedesktop.Secret.Prompt", signature="bv")
    def Completed(self, dismissed, result):
        pass


class Service(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, BASE)
        self.bus = bus
        self.unlocked = False

    @dbus.service.method("org.freedesktop.DBus.Properties", in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        paths = [] if MODE == "no-login" else [LOGIN]
        return dbus.Array([dbus.ObjectPath(p) for p in paths], signature="o")

    @dbus.service.method(SERVICE_IFACE, in_signature="ao", out_signature="aoo")
    def Unlock(self, objects):
        if MODE == "no-login":
            return [dbus.ObjectPath(OTHER)], dbus.ObjectPath("/")
        if self.unlocked or MODE == "unlocked":
            return list(objects), dbus.ObjectPath("/")
        prompt = Prompt(self.bus, objects[0])
        # Unlocked once a prompt completes with the object.
        self.unlocked = MODE not in ("prompt-dismissed", "prompt-vanish") and not prompt.never()
        return [], dbus.ObjectPath(prompt.path)

    @dbus.service.method(SERVICE_IFACE, in_signature="sv", out_signature="vo")
    def OpenSession(self, algorithm, value):
        return dbus.String("", variant_level=1), dbus.ObjectPath(BASE + "/session/s1")


class Session(dbus.service.Object):
    @dbus.service.method("org.freedesktop.Secret.Session", in_signature="", out_signature="")
    def Close(self):
        pass


class Collection(dbus.service.Object):
    @dbus.service.method("org.freedesktop.Secret.Collection", in_signature="a{ss}", out_signature="ao")
    def SearchItems(self, attributes):
        return [dbus.ObjectPath(p) for p, (a, _) in items.items() if all(a.get(k) == v for k, v in attributes.items())]

    @dbus.service.method("org.freedesktop.Secret.Collection", in_signature="a{sv}(oayays)b", out_signature="oo")
    def CreateItem(self, properties, secret, replace):
        attributes = dict(properties["org.freedesktop.Secret.Item.Attributes"])
        path = self._object_path + "/item" + str(len(items))
        for p, (a, _) in list(items.items()):
            if a == attributes:
                path = p
        items[path] = (attributes, bytes(secret[2]))
        Item(self.connection, path)
        return dbus.ObjectPath(path), dbus.ObjectPath("/")


class Item(dbus.service.Object):
    @dbus.service.method("org.freedesktop.Secret.Item", in_signature="o", out_signature="(oayays)")
    def GetSecret(self, session):
        return (session, dbus.ByteArray(b""), dbus.ByteArray(items[self._object_path][1]), "text/plain; charset=utf8")

    @dbus.service.method("org.freedesktop.Secret.Item", in_signature="", out_signature="o")
    def Delete(self):
        items.pop(self._object_path, None)
        self.remove_from_connection()
        return dbus.ObjectPath("/")


DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
Service(bus)
Session(bus, BASE + "/session/s1")
for path in (LOGIN, OTHER, DEFAULT):
    Collection(bus, path)
name = dbus.service.BusName("org.freedesktop.secrets", bus)
GLib.MainLoop().run()
