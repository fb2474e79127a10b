#!/usr/bin/python3
"""The window as a screen reader sees it, through AT-SPI:
    accessibility.py <velmo-update-demo>
Run inside a session bus and a display (dbus-run-session, xvfb-run). Starts the
tool's window on an emulated instrument and checks the accessible tree: the
progress bar's role and value, the names of the logo and the version line, and
the Update button's focus; then presses the button through its accessible
action and follows the progress bar's value to the end of the update. A second
run, on an instrument that refuses to erase its flash, checks that the status
line is a live region and that the error text is announced on it as a whole."""

import os
import subprocess
import sys
import time

import pyatspi

TITLE = "Arvik Velmo 4 OS Update"
failures = []
passes = []


def check(what, ok, detail=""):
    print(("ok   " if ok else "FAIL ") + what + (f": {detail}" if detail and not ok else ""))
    (passes if ok else failures).append(what)


def wait_for(condition, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            value = condition()
            if value:
                return value
        except Exception:  # the tree changes under us while the window starts
            pass
        time.sleep(0.1)
    return None


def find_window():
    for app in pyatspi.Registry.getDesktop(0):
        if app is None:
            continue
        for child in app:
            if child is not None and child.name == TITLE:
                return child
    return None


def find(root, predicate):
    return pyatspi.findDescendant(root, predicate, True)


def start_tool(args):
    env = dict(os.environ)
    env.pop("NO_AT_BRIDGE", None)
    env["GTK_MODULES"] = ""
    return subprocess.Popen([sys.argv[1]] + args, env=env)


def ready_button(window):
    button = find(window, lambda a: a.getRole() == pyatspi.ROLE_PUSH_BUTTON and a.name == "Update")
    states = button.getState() if button else None
    return button if states and states.contains(pyatspi.STATE_ENABLED) and \
        states.contains(pyatspi.STATE_FOCUSED) else None


def pump(seconds):
    """Lets pyatspi deliver the events that have come in."""
    from gi.repository import GLib
    context = GLib.MainContext.default()
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        while context.pending():
            context.iteration(False)
        time.sleep(0.02)


def check_error_is_announced():
    """The status line never has the focus: a screen reader hears of its texts
    because it is a live region (a status bar, live:polite) whose text changes
    come as AT-SPI events. An update that fails must be heard."""
    inserted = []

    def on_insert(event):
        try:
            inserted.append((event.source, str(event.any_data)))
        except Exception as error:  # an object gone meanwhile
            inserted.append((None, repr(error)))

    pyatspi.Registry.registerEventListener(on_insert, "object:text-changed:insert")
    tool = start_tool(["--refuse-erase"])
    try:
        window = wait_for(find_window, 30)
        check("the window comes up for the failing update", window is not None)
        if window is None:
            return
        status = find(window, lambda a: a.getRole() == pyatspi.ROLE_STATUS_BAR)
        check("the status line is a status bar", status is not None)
        if status is not None:
            attributes = dict(a.split(":", 1) for a in status.getAttributes())
            check("the status line is a polite live region",
                  attributes.get("live") == "polite" and attributes.get("container-live") == "polite",
                  repr(attributes))
        button = wait_for(lambda: ready_button(window), 30)
        check("the Update button is ready on the refusing instrument", button is not None)
        if button is None:
            return
        button.queryAction().doAction(0)

        def announced():
            pump(0.1)
            return [text for source, text in inserted
                    if source is not None and source.getRole() == pyatspi.ROLE_STATUS_BAR
                    and text.startswith("ERROR: ")]
        errors = wait_for(announced, 60)
        check("the error text is announced on the status line", bool(errors),
              f"texts announced: {[t for _, t in inserted]}")
        if errors:
            shown = status.queryText().getText(0, -1) if status is not None else ""
            check("the announcement is the whole error text the line shows",
                  errors[-1].replace("\n", " ") == shown.replace("\n", " "), f"{errors[-1]!r} vs {shown!r}")
            check("the error text is announced once", len(errors) == 1, repr(errors))
    finally:
        pyatspi.Registry.deregisterEventListener(on_insert, "object:text-changed:insert")
        tool.terminate()
        tool.wait(10)


def main():
    env = dict(os.environ)
    env.pop("NO_AT_BRIDGE", None)
    env["GTK_MODULES"] = ""
    # The accessibility registry is started on demand and opens its own
    # connection to the display as it starts; a program that connects to the
    # display at that same moment may be turned away (the display's queue of
    # new connections is full). The tool starts once the registry answers.
    check("the accessibility registry answers",
          wait_for(lambda: pyatspi.Registry.getDesktop(0).childCount is not None, 30) is not None)
    tool = subprocess.Popen([sys.argv[1]], env=env)
    try:
        window = wait_for(find_window, 30)
        check("the window is in the accessible tree", window is not None)
        if window is None:
            return
        bar = wait_for(lambda: find(window, lambda a: a.getRole() == pyatspi.ROLE_PROGRESS_BAR), 10)
        check("the gauge has the progress bar role", bar is not None)
        if bar is not None:
            check("the progress bar is named", bar.name == "Update progress", repr(bar.name))
            value = bar.queryValue()
            check("the progress bar's value starts at its minimum",
                  value.currentValue == value.minimumValue, f"{value.currentValue} of {value.maximumValue}")
        logo = find(window, lambda a: a.getRole() in (pyatspi.ROLE_ICON, pyatspi.ROLE_IMAGE))
        check("the logo is named after the instrument", logo is not None and logo.name == "Arvik Velmo 4",
              repr(logo.name if logo else None))
        version = find(window, lambda a: a.name == "OS version in this tool")
        check("the version line is named", version is not None)
        if version is not None:
            check("the version line's text is the stored OS version",
                  version.queryText().getText(0, -1) == "v1.22", version.queryText().getText(0, -1))

        def ready_button():
            button = find(window, lambda a: a.getRole() == pyatspi.ROLE_PUSH_BUTTON and a.name == "Update")
            states = button.getState() if button else None
            return button if states and states.contains(pyatspi.STATE_ENABLED) and \
                states.contains(pyatspi.STATE_FOCUSED) else None

        button = wait_for(ready_button, 30)
        check("the Update button has the focus once the instrument is ready", button is not None)
        if button is None or bar is None:
            return
        action = button.queryAction()
        action.doAction(0)
        value = bar.queryValue()
        seen = set()

        def finished():
            seen.add(value.currentValue)
            return value.currentValue >= value.maximumValue
        check("the progress bar's value reaches its maximum", wait_for(finished, 120) is not None,
              f"values seen: {sorted(seen)}")
        done = wait_for(lambda: find(window, lambda a: a.getRole() == pyatspi.ROLE_PUSH_BUTTON and a.name == "Done"),
                        60)
        check("the button reads Done after the update", done is not None)
    finally:
        tool.terminate()
        tool.wait(10)


if __name__ == "__main__":
    main()
    check_error_is_announced()
    print(f"{len(passes)} passed, {len(failures)} failed")
    sys.exit(1 if failures else 0)
