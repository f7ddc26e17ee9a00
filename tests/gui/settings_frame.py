#!/usr/bin/env python3
"""Settings in the launcher's real window: the frame never moves, the confirmations are ours.

usage: settings_frame.py VELTRIN_BINARY ARTIFACT_DIR

Starts the launcher under Xvfb with openbox and a fresh HOME and waits for "VELTRIN-PAINTED";
checks the first screenshot shows the painted page (many colours, the title bar's colour at the
top). Then, step by step with frame_checks.js in the page: clicks every switch, caption and control
of the scrolled Settings view with the pointer, presses keys that would scroll a document, and after
each checks that the title bar is still at y = 0 (the page's own figures and the title bar's pixels
on the screen). The two confirmations of the view must come up as the launcher's dialog titled
"Veltrin" over the window (they are cancelled); two direct confirmations check that OK answers
true and Escape false. Nothing here talks to anything but loopback.
"""
import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import launcher_window as lw  # noqa: E402
from window_session import Session  # noqa: E402

TITLE_BAR = "#050812"


def page_script(*names):
    fd, path = tempfile.mkstemp(prefix="veltrin-steps-", suffix=".js")
    with os.fdopen(fd, "w") as out:
        for name in ("page_steps.js",) + names:
            with open(os.path.join(HERE, name)) as part:
                out.write(part.read() + "\n")
    return path


def colours(path):
    import subprocess
    out = subprocess.run(["identify", "-format", "%k", path], capture_output=True, text=True).stdout
    return int(out) if out.strip().isdigit() else 0


def wait_dialog(session):
    return session.wait(lambda: session.dialogs())


def button_gaps(session, dialog, path):
    """(right, bottom) distance in pixels from the dialog's gold OK button to the dialog's edges,
    from a screenshot of the dialog saved to `path`; None when no gold button is seen."""
    import re
    import subprocess
    info = session.x("xwininfo", "-id", dialog)
    x, y, w, h = (int(re.search(p, info).group(1)) for p in (
        r"Absolute upper-left X:\s+(-?\d+)", r"Absolute upper-left Y:\s+(-?\d+)",
        r"Width: (\d+)", r"Height: (\d+)"))
    if not session.shot(path, (w, h, x, y)):
        return None
    out = subprocess.run(["convert", path, "-depth", "8", "txt:-"], capture_output=True,
                         text=True).stdout
    right = bottom = -1
    for line in out.splitlines():
        m = re.match(r"(\d+),(\d+): .*#([0-9A-Fa-f]{6})", line)
        if not m:
            continue
        r, g, b = (int(m.group(3)[i:i + 2], 16) for i in (0, 2, 4))
        if r >= 0xd0 and g >= 0xa0 and b <= 0x90:  # the gold of the OK button
            right, bottom = max(right, int(m.group(1))), max(bottom, int(m.group(2)))
    return None if right < 0 else (w - 1 - right, h - 1 - bottom)


def main():
    binary, artifacts = sys.argv[1], sys.argv[2]
    os.makedirs(artifacts, exist_ok=True)
    script = page_script("frame_checks.js")
    session = Session(binary, script)
    check = lw.check
    try:
        painted = session.wait_painted()
        check(painted is not None, "the page reports its first paint")
        if painted is None:
            return
        check(painted[1].get("state") is True, f"painted with the launcher state ({painted[1]})")
        print(f"first paint after {painted[0]:.2f} s", flush=True)
        window, wx, wy, width, height = session.geometry()
        first = os.path.join(artifacts, "first-paint.png")
        check(session.shot(first, (width, height, wx, wy)), "first screenshot " + first)
        check(colours(first) > 64, f"the first screenshot shows a painted page ({colours(first)} colours)")

        def title_bar_pixel():
            return session.pixel(wx + width // 2, wy + 4)
        check(title_bar_pixel() == TITLE_BAR, f"title bar at the top ({title_bar_pixel()})")

        dialog_shot_taken = False
        while True:
            m = session.message()
            if m is None:
                check(False, "the page script goes on")
                return
            if "done" in m:
                report = m["done"]
                break
            if "click" in m:
                name = m["click"]
                shown = session.visible_windows()
                session.click(wx + m["at"][0], wy + m["at"][1])
                if name in ("btn-reinstall", "btn-clear"):
                    dialogs = wait_dialog(session)
                    check(bool(dialogs), f"{name}: a confirmation dialog opens")
                    if dialogs:
                        props = session.x("xprop", "-id", dialogs[0])
                        check('WM_NAME(UTF8_STRING) = "Veltrin"' in props or
                              'WM_NAME(STRING) = "Veltrin"' in props, f"{name}: dialog titled Veltrin")
                        check(f"WM_TRANSIENT_FOR(WINDOW): window id # {window}" in props,
                              f"{name}: dialog belongs to the launcher window")
                        if not dialog_shot_taken:
                            dialog_shot_taken = session.shot(os.path.join(artifacts, "confirmation.png"))
                            gaps = button_gaps(session, dialogs[0],
                                               os.path.join(artifacts, "confirmation-dialog.png"))
                            check(gaps is not None and min(gaps) >= 12,
                                  f"{name}: the buttons keep clear of the dialog's edges {gaps}")
                        session.key("Escape", dialogs[0])
                        session.wait(lambda: not session.dialogs())
                elif name == "java-pick":
                    # The list box's pop-up menu: a window of its own, closed with Escape.
                    popup = session.wait(lambda: session.visible_windows() - shown)
                    check(bool(popup), f"{name}: the list box opens its pop-up")
                    session.key("Escape")
                    closed = session.wait(lambda: not (session.visible_windows() - shown))
                    check(bool(closed), f"{name}: Escape closes the pop-up")
                # The page says when the click has reached it and taken effect.
                arrived = session.message()
                check(arrived == {"clicked": name}, f"{name}: the click reached the page ({arrived})")
                pixel = title_bar_pixel()
                check(pixel == TITLE_BAR, f"{name}: title bar still at the top on the screen ({pixel})")
            elif "keys" in m:
                # Key presses reach the page in order, the harness's F9 after them.
                for key in m["keys"]:
                    session.key(key)
                pixel = title_bar_pixel()
                check(pixel == TITLE_BAR, f"keys: title bar still at the top on the screen ({pixel})")
            elif "confirm" in m:
                dialogs = wait_dialog(session)
                check(bool(dialogs), f"confirm ({m['confirm']}): the dialog opens")
                if dialogs:
                    session.key("Return" if m["confirm"] == "accept" else "Escape", dialogs[0])
                session.wait(lambda: not session.dialogs())
            now = session.geometry()
            check(now == (window, wx, wy, width, height), f"{next(iter(m))}: the window stayed put ({now[1:]})")
            session.go_on()

        print(report, flush=True)
        check(report.get("failure") is None, "page script ran: " + str(report.get("failure")))
        check(report.get("ready") is True, "page ready with its state")
        check(report.get("before", {}).get("titlebar_top") == 0, "title bar at y = 0 before the clicks")
        steps = {s["name"]: s for s in report.get("steps", [])}
        check(len(steps) == 13, f"every step reported ({len(steps)})")
        for name, s in steps.items():
            moved = {k: v for k, v in s.items() if k not in ("name", "toggled") and v != 0}
            check(not moved, f"{name}: frame did not move {moved if moved else ''}")
        for name in ("tog-min", "tog-min caption", "tog-full", "tog-auto", "tog-join"):
            check(steps.get(name, {}).get("toggled") is True, f"{name}: the click switched it")
        check(report.get("confirm_ok") is True, "our dialog answers OK with true")
        check(report.get("confirm_cancel") is False, "our dialog answers Escape with false")
        code = session.close()
        check(code == 0, f"closing the window exits with 0 (got {code})")
    finally:
        session.stop()
        os.unlink(script)


if __name__ == "__main__":
    main()
    lw.exit_with_checks()
