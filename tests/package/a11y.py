#!/usr/bin/python3
"""Works a running application's window through the accessibility bus, the
way a screen reader or a switch device would.

  a11y.py press APP LABEL   presses the button named LABEL
  a11y.py wait APP TEXT     waits until some element shows TEXT
  a11y.py locate APP LABEL  waits until the button named LABEL is on screen
                            and prints where (screen pixels) and whether it
                            has the keyboard focus, as JSON

APP is the application's accessible name (the launcher's own name, the
title of its main window, not its application identifier). Each waits up to 30 s for its
element; exits 1 when it never appears or a press is refused."""
import json
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402


def shown_text(node):
    if "Text" not in node.get_interfaces():
        return ""
    return Atspi.Text.get_text(node, 0, Atspi.Text.get_character_count(node))


def find(node, match, depth=0):
    # Web pages nest deeply, but not this deep; a cycle would.
    if node is None or depth > 80:
        return None
    try:
        if match(node):
            return node
        children = [node.get_child_at_index(i) for i in range(node.get_child_count())]
    except GLib.Error:
        # The element went away while the page changed; look again next round.
        return None
    for child in children:
        hit = find(child, match, depth + 1)
        if hit:
            return hit
    return None


def wait_for(app_name, match):
    desktop = Atspi.get_desktop(0)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        for i in range(desktop.get_child_count()):
            app = desktop.get_child_at_index(i)
            if app is not None and app.get_name() == app_name:
                hit = find(app, match)
                if hit is not None:
                    return hit
        time.sleep(0.2)
    return None


def main():
    command, app_name, what = sys.argv[1:4]
    if command == "press":
        button = wait_for(app_name, lambda n: n.get_role() == Atspi.Role.PUSH_BUTTON and n.get_name().strip() == what)
        ok = bool(button and "Action" in button.get_interfaces() and Atspi.Action.do_action(button, 0))
    elif command == "locate":
        def on_screen(n):
            return n.get_role() == Atspi.Role.PUSH_BUTTON and n.get_name().strip() == what and \
                n.get_state_set().contains(Atspi.StateType.SHOWING)
        button = wait_for(app_name, on_screen)
        ok = button is not None
        if ok:
            box = Atspi.Component.get_extents(button, Atspi.CoordType.SCREEN)
            focused = button.get_state_set().contains(Atspi.StateType.FOCUSED)
            print(json.dumps({"x": box.x, "y": box.y, "width": box.width, "height": box.height, "focused": focused}))
    elif command == "wait":
        ok = wait_for(app_name, lambda n: what in n.get_name() or what in shown_text(n)) is not None
    else:
        sys.exit(f"unknown command {command}")
    if not ok:
        print(f"{command} {what!r} in {app_name!r}: not found", file=sys.stderr)
    sys.exit(0 if ok else 1)


main()
