#!/usr/bin/env python3
"""A small stand-in for the desktop secret service (org.freedesktop.secrets) on a private session
bus, for the keyring tests: one unlocked collection under the alias "default", items kept in
memory, the "plain" session algorithm only. Every call can be made to fail on demand through the
test interface dev.veldorn.FakeSecrets (SetFailure with a message; an empty message ends it), and
Dump answers every stored item as (attributes, secret) pairs.

Never talks to any real keyring: it owns the secret service name on whatever bus it is given.
"""
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

SERVICE = "org.freedesktop.Secret.Service"
COLLECTION = "org.freedesktop.Secret.Collection"
ITEM = "org.freedesktop.Secret.Item"
SESSION = "org.freedesktop.Secret.Session"
PROPS = "org.freedesktop.DBus.Properties"
CONTROL = "dev.veldorn.FakeSecrets"
COLLECTION_PATH = "/org/freedesktop/secrets/collection/login"

state = {"failure": "", "items": {}, "next": 1}


class Failed(dbus.exceptions.DBusException):
    _dbus_error_name = "org.freedesktop.DBus.Error.Failed"


def check():
    if state["failure"]:
        raise Failed(state["failure"])


class Session(dbus.service.Object):
    @dbus.service.method(SESSION)
    def Close(self):
        self.remove_from_connection()


class Item(dbus.service.Object):
    def __init__(self, bus, path, label, attributes, secret, content_type):
        super().__init__(bus, path)
        self.path = path
        self.label = label
        self.attributes = dict(attributes)
        self.secret = bytes(secret)
        self.content_type = content_type

    def props(self):
        return {
            "Locked": dbus.Boolean(False),
            "Label": dbus.String(self.label),
            "Attributes": dbus.Dictionary(self.attributes, signature="ss"),
            "Created": dbus.UInt64(0),
            "Modified": dbus.UInt64(0),
        }

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        check()
        return self.props()[name]

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        check()
        return self.props()

    @dbus.service.method(PROPS, in_signature="ssv")
    def Set(self, interface, name, value):
        check()

    @dbus.service.method(ITEM, out_signature="o")
    def Delete(self):
        check()
        state["items"].pop(self.path, None)
        self.remove_from_connection()
        return dbus.ObjectPath("/")

    @dbus.service.method(ITEM, in_signature="o", out_signature="(oayays)")
    def GetSecret(self, session):
        check()
        return (session, dbus.ByteArray(b""), dbus.ByteArray(self.secret), self.content_type)


class Collection(dbus.service.Object):
    """The one collection, reachable under its own path and under the alias path of "default"."""

    def __init__(self, bus, path):
        super().__init__(bus, path)
        self.bus = bus

    def props(self):
        return {
            "Items": dbus.Array([dbus.ObjectPath(p) for p in state["items"]], signature="o"),
            "Label": dbus.String("Login"),
            "Locked": dbus.Boolean(False),
            "Created": dbus.UInt64(0),
            "Modified": dbus.UInt64(0),
        }

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        check()
        return self.props()[name]

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        check()
        return self.props()

    @dbus.service.method(COLLECTION, in_signature="a{sv}(oayays)b", out_signature="oo")
    def CreateItem(self, properties, secret, replace):
        check()
        attributes = dict(properties.get("org.freedesktop.Secret.Item.Attributes", {}))
        label = str(properties.get("org.freedesktop.Secret.Item.Label", ""))
        if replace:
            for path, item in list(state["items"].items()):
                if item.attributes == attributes:
                    item.secret = bytes(secret[2])
                    item.label = label
                    return (dbus.ObjectPath(path), dbus.ObjectPath("/"))
        path = "%s/%d" % (COLLECTION_PATH, state["next"])
        state["next"] += 1
        state["items"][path] = Item(self.bus, path, label, attributes, secret[2], str(secret[3]))
        return (dbus.ObjectPath(path), dbus.ObjectPath("/"))

    @dbus.service.method(COLLECTION, in_signature="a{ss}", out_signature="ao")
    def SearchItems(self, attributes):
        check()
        return dbus.Array(matching(attributes), signature="o")


def matching(attributes):
    wanted = dict(attributes)
    return [dbus.ObjectPath(p) for p, item in state["items"].items()
            if all(item.attributes.get(k) == v for k, v in wanted.items())]


class Service(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/org/freedesktop/secrets")
        self.bus = bus
        self.sessions = 0

    def props(self):
        return {"Collections": dbus.Array([dbus.ObjectPath(COLLECTION_PATH)], signature="o")}

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        check()
        return self.props()[name]

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        check()
        return self.props() if interface == SERVICE else {}

    @dbus.service.method(SERVICE, in_signature="sv", out_signature="vo")
    def OpenSession(self, algorithm, argument):
        check()
        if algorithm != "plain":
            raise dbus.exceptions.DBusException("only plain sessions", name="org.freedesktop.DBus.Error.NotSupported")
        self.sessions += 1
        path = "/org/freedesktop/secrets/session/%d" % self.sessions
        Session(self.bus, path)
        return (dbus.String("", variant_level=1), dbus.ObjectPath(path))

    @dbus.service.method(SERVICE, in_signature="a{ss}", out_signature="aoao")
    def SearchItems(self, attributes):
        check()
        return (dbus.Array(matching(attributes), signature="o"), dbus.Array([], signature="o"))

    @dbus.service.method(SERVICE, in_signature="ao", out_signature="aoo")
    def Unlock(self, objects):
        check()
        return (objects, dbus.ObjectPath("/"))

    @dbus.service.method(SERVICE, in_signature="ao", out_signature="aoo")
    def Lock(self, objects):
        check()
        return (dbus.Array([], signature="o"), dbus.ObjectPath("/"))

    @dbus.service.method(SERVICE, in_signature="aoo", out_signature="a{o(oayays)}")
    def GetSecrets(self, items, session):
        check()
        out = {}
        for path in items:
            item = state["items"].get(str(path))
            if item is not None:
                out[path] = (session, dbus.ByteArray(b""), dbus.ByteArray(item.secret), item.content_type)
        return dbus.Dictionary(out, signature="o(oayays)")

    @dbus.service.method(SERVICE, in_signature="s", out_signature="o")
    def ReadAlias(self, name):
        check()
        return dbus.ObjectPath(COLLECTION_PATH if name == "default" else "/")

    @dbus.service.method(CONTROL, in_signature="s")
    def SetFailure(self, message):
        state["failure"] = str(message)

    @dbus.service.method(CONTROL, out_signature="a(a{ss}s)")
    def Dump(self):
        return dbus.Array([(dbus.Dictionary(i.attributes, signature="ss"), i.secret.decode("utf-8", "replace"))
                           for i in state["items"].values()], signature="(a{ss}s)")


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    service = Service(bus)
    collections = [Collection(bus, COLLECTION_PATH), Collection(bus, "/org/freedesktop/secrets/aliases/default")]
    name = dbus.service.BusName("org.freedesktop.secrets", bus, do_not_queue=True)
    sys.stdout.write("ready\n")
    sys.stdout.flush()
    GLib.MainLoop().run()
    del service, name, collections


if __name__ == "__main__":
    main()
