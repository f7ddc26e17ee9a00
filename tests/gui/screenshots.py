#!/usr/bin/env python3
"""Takes the documentation screenshots of the launcher's real window (docs/screenshots/).

usage: tests/gui/screenshots.py [BUILD_DIR] [OUT_DIR]

BUILD_DIR is a test-hook build configured against the demo web service as scripts/run configures
it (default build/demo, built by scripts/run). Starts the demo web service on loopback
(VELTRIN_DEMO_PORT, default 27443), the launcher under Xvfb with openbox and a fresh HOME, and
saves the window logged out, logged in with the demo account, in Settings, and with the clearing
confirmation over it. Not a test.
"""
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
import launcher_window as lw  # noqa: E402
from settings_frame import page_script  # noqa: E402
from window_session import Session  # noqa: E402


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "demo"))
    out = os.path.abspath(sys.argv[2] if len(sys.argv) > 2 else os.path.join(ROOT, "docs", "screenshots"))
    os.makedirs(out, exist_ok=True)
    service_dir = os.path.join(build, "service")
    port = os.environ.get("VELTRIN_DEMO_PORT", "27443")
    ready = os.path.join(service_dir, "service.json")
    if os.path.exists(ready):
        os.unlink(ready)
    # The game-server stand-in where scripts/run puts it (build/demo/config.json names its port).
    service = subprocess.Popen([os.path.join(build, "tests", "veltrin-demo-service"), "--port", port,
                                "--game-port", str(int(port) + 9), "--dir", service_dir],
                               stdout=subprocess.DEVNULL)
    script = page_script("screenshots.js")
    session = None
    try:
        if not lw.wait_while_working(lambda: os.path.exists(ready), [service]):
            sys.exit("the demo web service did not start")
        session = Session(os.path.join(build, "veltrin"), script)
        if session.wait_painted() is None:
            sys.exit("the page never painted")
        while True:
            m = session.message()
            if m is None:
                sys.exit("the page script stopped")
            if "done" in m:
                print(m["done"])
                break
            _, x, y, w, h = session.geometry()
            if "shot" in m:
                path = os.path.join(out, m["shot"] + ".png")
                session.shot(path, (w, h, x, y))
                print("saved", path, flush=True)
            elif "dialog" in m:
                dialogs = session.wait(lambda: session.dialogs())
                if not dialogs:
                    sys.exit("no confirmation dialog")
                time.sleep(0.5)
                path = os.path.join(out, m["dialog"] + ".png")
                session.shot(path, (w, h, x, y))
                print("saved", path, flush=True)
                session.key("Escape", dialogs[0])
                session.wait(lambda: not session.dialogs())
            session.go_on()
        session.close()
    finally:
        if session:
            session.stop()
        service.terminate()
        service.wait()
        os.unlink(script)


if __name__ == "__main__":
    main()
