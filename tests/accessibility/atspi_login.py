#!/usr/bin/python3
"""Reads the login window of the program APP over AT-SPI, as a screen reader does, and acts
on it as a reader's user would.

usage: atspi_login.py APP TYPED OUT

Writes one JSON object to OUT: "tree", every accessible object of the window (role, name,
description, states, actions, text); "checked_before" and "checked_after", the "Remember
password" check box around a toggle through its action; "password_text", what the password
edit gives out after TYPED was put in through its editable-text interface; and "events",
the checked-state and text events heard meanwhile. "error" says what went wrong instead.
"""

import json
import sys
import time

import pyatspi
from gi.repository import GLib

WAIT_SECONDS = 60


def find_app(name):
    deadline = time.monotonic() + WAIT_SECONDS
    while time.monotonic() < deadline:
        for app in pyatspi.Registry.getDesktop(0):
            if app is not None and app.name == name and app.childCount > 0:
                return app
        time.sleep(0.1)
    return None


def states(acc):
    return sorted(pyatspi.stateToString(s) for s in acc.getState().getStates())


def actions(acc):
    try:
        action = acc.queryAction()
    except NotImplementedError:
        return []
    return [action.getName(i) for i in range(action.nActions)]


def describe(acc):
    node = {
        "role": acc.getRoleName(),
        "name": acc.name,
        "description": acc.description,
        "states": states(acc),
        "actions": actions(acc),
    }
    try:
        node["text"] = acc.queryText().getText(0, -1)
    except NotImplementedError:
        pass
    return node


def walk(acc, nodes):
    nodes.append(describe(acc))
    for child in acc:
        if child is not None:
            walk(child, nodes)


def find(acc, role, name):
    if acc.getRoleName() == role and acc.name == name:
        return acc
    for child in acc:
        found = find(child, role, name) if child is not None else None
        if found is not None:
            return found
    return None


def do_action(acc, name):
    action = acc.queryAction()
    for i in range(action.nActions):
        if action.getName(i) == name:
            return action.doAction(i)
    raise LookupError("no action " + name)


def main():
    app_name, typed, out_path = sys.argv[1:4]
    result = {"events": []}

    def write(extra):
        result.update(extra)
        with open(out_path, "w", encoding="utf-8") as out:
            json.dump(result, out)

    def heard(event):
        data = event.any_data if isinstance(event.any_data, str) else ""
        source = event.source
        result["events"].append({
            "type": event.type,
            "role": source.getRoleName() if source is not None else "",
            "name": source.name if source is not None else "",
            "detail1": event.detail1,
            "data": data,
        })

    app = find_app(app_name)
    if app is None:
        write({"error": "no application named " + app_name + " on the AT-SPI bus"})
        return 1
    # Listening once the program is on the bus, so that it hears of the listeners from the
    # registry, and before anything is read: the registry tells the program before it answers
    # here, so the program knows before it answers the reads that follow.
    pyatspi.Registry.registerEventListener(heard, "object:state-changed:checked",
                                           "object:text-changed")
    # The window, whatever role it has: the tree says what it claims to be.
    window = next((w for w in app if w is not None), None)
    if window is None:
        write({"error": "the application shows no window"})
        return 1
    tree = []
    walk(window, tree)
    result["tree"] = tree

    box = find(window, "check box", "Remember password")
    password = find(window, "password text", "Password")
    if box is None or password is None:
        write({"error": "no remember-password check box or password edit"})
        return 1
    result["checked_before"] = "checked" in states(box)

    def act():
        do_action(box, "Toggle")
        length = password.queryText().characterCount
        password.queryEditableText().insertText(length, typed, len(typed))
        return False

    deadline = time.monotonic() + WAIT_SECONDS

    def heard_both():
        types = [e["type"] for e in result["events"]]
        checked = any(t.startswith("object:state-changed:checked") for t in types)
        inserted = any(t.startswith("object:text-changed:insert") for t in types)
        if (checked and inserted) or time.monotonic() > deadline:
            pyatspi.Registry.stop()
            return False
        return True

    GLib.idle_add(act)
    GLib.timeout_add(20, heard_both)
    pyatspi.Registry.start()

    write({
        "checked_after": "checked" in states(box),
        "password_text": password.queryText().getText(0, -1),
    })
    return 0


if __name__ == "__main__":
    sys.exit(main())
