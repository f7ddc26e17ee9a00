#!/usr/bin/env python3
"""Takes the demo's play screenshot: the game stand-in's window beside the launcher.

usage: tests/gui/play_shot.py [BUILD_DIR] [OUT_PNG]

Run by `scripts/run --play-shot`, which builds BUILD_DIR (default build/demo) with its built-in
game hosts on the offline world and starts the demo web service with that world. Starts the
launcher under a private Xvfb with openbox and a fresh HOME; play_shot.js signs in with the demo
account and presses "Играть"; the install runs from an empty data folder to the game stand-in's
window. Both windows are set side by side and saved to OUT_PNG (default
docs/screenshots/demo-play.png); then the game window is closed and the launcher must show
"Играть" again. Exits non-zero when any of this fails. Not a test; loopback only.
"""
import json
import os
import re
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
from settings_frame import colours, page_script  # noqa: E402
from window_session import Session  # noqa: E402

SCREEN = (1600, 900)
TITLE = "^Veltrin: стенд игры$"
GAP = 24


def window_box(session, window):
    """(x, y, width, height) of an X window (decimal id), its frame's title bar left out."""
    info = session.x("xwininfo", "-id", str(window))
    return tuple(int(re.search(p, info).group(1)) for p in (
        r"Absolute upper-left X:\s+(-?\d+)", r"Absolute upper-left Y:\s+(-?\d+)",
        r"Width: (\d+)", r"Height: (\d+)"))


def game_window(session):
    ids = session.x("xdotool", "search", "--onlyvisible", "--name", TITLE).split()
    return ids[-1] if ids else None


def shoot(session, out):
    game = session.wait(lambda: game_window(session))
    if not game:
        sys.exit("the game stand-in's window never showed")
    launcher = int(session.geometry()[0], 16)
    _, _, lw_, lh = window_box(session, launcher)
    _, _, gw, gh = window_box(session, game)
    left = (SCREEN[0] - (lw_ + GAP + gw)) // 2
    top = (SCREEN[1] - lh) // 2
    session.x("xdotool", "windowmove", "--sync", str(launcher), str(left), str(top))
    session.x("xdotool", "windowmove", "--sync", str(game), str(left + lw_ + GAP),
              str(top + (lh - gh) // 2))
    session.x("xdotool", "windowactivate", "--sync", str(game))
    time.sleep(1.5)
    boxes = [window_box(session, w) for w in (launcher, game)]
    x0 = max(min(b[0] for b in boxes) - GAP, 0)
    # The game's frame has a title bar above its window; the launcher draws its own.
    y0 = max(min(boxes[0][1], boxes[1][1] - 28) - GAP, 0)
    x1 = min(max(b[0] + b[2] for b in boxes) + GAP, SCREEN[0])
    y1 = min(max(b[1] + b[3] for b in boxes) + GAP, SCREEN[1])
    os.makedirs(os.path.dirname(out), exist_ok=True)
    if not session.shot(out, (x1 - x0, y1 - y0, x0, y0)) or colours(out) < 16:
        sys.exit("the screenshot shows no painted windows: " + out)
    print("saved", out, flush=True)
    session.key("alt+F4", game)


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "demo"))
    out = os.path.abspath(sys.argv[2] if len(sys.argv) > 2 else
                          os.path.join(ROOT, "docs", "screenshots", "demo-play.png"))
    with open(os.path.join(build, "service", "service.json")) as f:
        if "world" not in json.load(f):
            sys.exit("the demo web service runs without the offline world (scripts/run starts it)")
    script = page_script("play_shot.js")
    session = None
    try:
        session = Session(os.path.join(build, "veltrin"), script,
                          screen="{}x{}".format(*SCREEN))
        if session.wait_painted() is None:
            sys.exit("the page never painted")
        done = None
        while done is None:
            m = session.message(900)
            if m is None:
                sys.exit("the page script stopped")
            if "done" in m:
                done = m["done"]
                break
            if m.get("game"):
                shoot(session, out)
            session.go_on()
        print(json.dumps(done, ensure_ascii=False, indent=1))
        failures = [what for what, ok in (
            ("signed in with the demo account", done.get("logged_in")),
            ("the game started", done.get("started")),
            ("the install showed its progress", len(done.get("stages", [])) >= 3),
            ("the launcher offers Играть again after the game's exit",
             (done.get("after_exit") or {}).get("button") == "▶ Играть"),
        ) if not ok]
        if done.get("failure") or failures:
            log = os.path.join(session.home, "Library", "Application Support", "Veltrin",
                               "launcher.log")
            if os.path.exists(log):
                print(open(log, errors="replace").read()[-3000:])
            sys.exit("failed: " + "; ".join(failures + [done.get("failure") or ""]))
        session.close()
    finally:
        if session:
            session.stop()
        os.unlink(script)


if __name__ == "__main__":
    main()
