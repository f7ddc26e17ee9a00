"""One launcher in its real window under a private Xvfb with openbox, driven step by step.

The page script (VELTRIN_TEST_SCRIPT) and the harness take turns: the page posts a message through
"veltrinTest" and waits; the harness acts on it (clicks, shots) and presses F9 in the window to let
the page go on (`page_steps.js` holds the page side). Test builds also print "VELTRIN-PAINTED" when
the page has shown itself with its first launcher state.
"""
import json
import os
import queue
import re
import shutil
import subprocess
import tempfile
import threading
import time

import launcher_window as lw


class Session:
    def __init__(self, binary, script, home=None, extra_env=None, screen="1366x768"):
        self.own_home = home is None
        self.home = home or tempfile.mkdtemp(prefix="veltrin-gui-")
        os.makedirs(self.home, exist_ok=True)
        self.xvfb, self.wm, self.env = lw.start_display(self.home, screen)
        self.env.update(extra_env or {})
        self.messages = queue.Queue()
        self.lines = []
        self.painted = None
        self.started = time.monotonic()
        self.launcher = subprocess.Popen([binary], env=dict(self.env, VELTRIN_TEST_SCRIPT=script, VELTRIN_DEBUG="1"),
                                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                         text=True)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.launcher.stdout:
            line = line.rstrip("\n")
            self.lines.append(line)
            if line.startswith("VELTRIN-TEST "):
                self.messages.put(json.loads(line[len("VELTRIN-TEST "):]))
            elif line.startswith("VELTRIN-PAINTED ") and self.painted is None:
                self.painted = (time.monotonic() - self.started,
                                json.loads(line[len("VELTRIN-PAINTED "):]))

    def wait_painted(self):
        """The first paint, or None when the launcher hung or ended before it (see
        `lw.wait_while_working`)."""
        return self.wait(lambda: self.painted)

    def wait(self, predicate, patience=lw.PATIENCE):
        """`predicate`'s first true value, or None when the launcher hung or ended before it."""
        return lw.wait_while_working(predicate, [self.launcher, self.xvfb], patience)

    def message(self, patience=lw.PATIENCE):
        """The page's next message, or None when the launcher hung or ended before it."""
        got = []

        def arrived():
            try:
                got.append(self.messages.get(timeout=0.1))
            except queue.Empty:
                pass
            return bool(got)

        lw.wait_while_working(arrived, [self.launcher, self.xvfb], patience, step=0)
        return got[0] if got else None

    def geometry(self):
        """(window id, x, y, width, height) of the launcher window.

        The first lookup is remembered: the page's dialogs are windows "Veltrin" of the same
        program too."""
        if getattr(self, "main", None) is None:
            found = lw.window_info(self.env, [self.launcher, self.xvfb])
            if found is None:
                return None
            self.main = found[0]
        info = self.x("xwininfo", "-id", self.main)
        window = self.main
        grab = [int(re.search(p, info).group(1)) for p in (
            r"Absolute upper-left X:\s+(-?\d+)", r"Absolute upper-left Y:\s+(-?\d+)",
            r"Width: (\d+)", r"Height: (\d+)")]
        return (window, *grab)

    def x(self, *args):
        return subprocess.run(list(args), env=self.env, capture_output=True, text=True).stdout

    def click(self, x, y):
        self.x("xdotool", "mousemove", "--sync", str(x), str(y), "click", "1")

    def key(self, name, window=None):
        """Presses a key in `window` (an X id; the launcher window by default)."""
        window = int(window) if window else int(self.geometry()[0], 16)
        self.x("xdotool", "windowactivate", "--sync", str(window))
        self.x("xdotool", "key", name)

    def go_on(self):
        """Lets the page script continue past its current step."""
        self.key("F9")

    def dialogs(self):
        """Ids of the shown windows titled "Veltrin" other than the launcher window."""
        main = self.geometry()[0]
        ids = self.x("xdotool", "search", "--onlyvisible", "--name", "^Veltrin$").split()
        return [w for w in ids if int(w) != int(main, 16)]

    def visible_windows(self):
        """Ids of every shown top-level window (pop-up menus included)."""
        return set(self.x("xdotool", "search", "--onlyvisible", "--maxdepth", "1", "--name", "").split())

    def shot(self, path, crop=None):
        args = ["import", "-window", "root"]
        if crop:
            args += ["-crop", "{}x{}+{}+{}".format(*crop), "+repage"]
        subprocess.run(args + [path], env=self.env, check=False)
        return os.path.exists(path) and os.path.getsize(path) > 0

    def pixel(self, x, y):
        """The colour of one screen pixel as "#rrggbb"."""
        out = subprocess.run(["import", "-window", "root", "-crop", f"1x1+{x}+{y}", "+repage",
                              "-depth", "8", "txt:-"], env=self.env, capture_output=True,
                             text=True).stdout
        m = re.search(r"#([0-9A-Fa-f]{6})", out)
        return "#" + m.group(1).lower() if m else None

    def close(self):
        """Closes the window with the window manager; the launcher's exit code (None: hung)."""
        geometry = self.geometry()
        if geometry:
            self.x("xdotool", "windowactivate", "--sync", str(int(geometry[0], 16)))
            self.x("xdotool", "key", "alt+F4")
        return lw.wait_exit(self.launcher, [self.xvfb])

    def stop(self):
        lw.stop_processes(self.launcher, self.wm, self.xvfb)
        if self.own_home:
            shutil.rmtree(self.home, ignore_errors=True)
