#!/usr/bin/env python3
"""The front end in the launcher's real window under Xvfb with openbox.

usage: page_smoke.py VELTRIN_BINARY ARTIFACT_DIR

Starts the launcher with a fresh HOME, runs page_smoke.js in the page once it has loaded, and
checks that the page script ran without a script error and rendered the launcher's state (texts,
fonts, pictures, the default figure); saves a screenshot of the window. Nothing here talks to
anything but loopback (the test build's built-in addresses).
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "gui"))
import launcher_window as lw  # noqa: E402  (display, window lookup and checks)

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    binary, artifacts = sys.argv[1], sys.argv[2]
    home = tempfile.mkdtemp(prefix="veltrin-page-")
    xvfb, wm, env = lw.start_display(home)
    launcher = None
    try:
        launcher = subprocess.Popen([binary], env=dict(env, VELTRIN_TEST_SCRIPT=os.path.join(HERE, "page_smoke.js"), VELTRIN_DEBUG="1"),
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        report, lines = {}, []

        def read_output():
            for line in launcher.stdout:
                lines.append(line.rstrip("\n"))
                if line.startswith("VELTRIN-TEST "):
                    report.update(json.loads(line[len("VELTRIN-TEST "):]))
        threading.Thread(target=read_output, daemon=True).start()

        window = lw.wait_while_working(lambda: lw.find_window(env), [launcher, xvfb])
        lw.check(window is not None, "window \"Veltrin\" appears")
        if window is None:
            return
        lw.check(lw.wait_while_working(lambda: report, [launcher, xvfb]) is not None,
                 "page reports back")
        print(json.dumps(report, ensure_ascii=False, indent=1), flush=True)
        r = report
        lw.check(r.get("failure") is None, "report script ran: " + str(r.get("failure")))
        errors = [l for l in lines if "CONSOLE JS ERROR" in l] + r.get("errors", [])
        lw.check(errors == [], "no script error in the page: " + str(errors))
        lw.check(r.get("script_ran") is True, "app.js ran")
        lw.check(r.get("state_applied") is True, "the launcher state was applied")
        lw.check(r.get("launcher_version") == "Версия 1.0.9", "version from the state")
        lw.check(r.get("pack_title") not in (None, ""), "pack title rendered")
        lw.check(r.get("site_badge") in ("net", "net off"), "site badge settled: " + str(r.get("site_badge")))
        lw.check(r.get("nick_mini") == "Игрок", "logged out: account card says Игрок")
        lw.check(r.get("font") is True, "pixel font loaded")
        lw.check(r.get("hero_art") is True, "hero art from the page's assets")
        lw.check(r.get("logo_loaded") == 256, "logo picture loaded")
        lw.check(r.get("steve_drawn") is True, "default figure drawn on the profile stage")

        os.makedirs(artifacts, exist_ok=True)
        shot = os.path.join(artifacts, "page-real-window.png")
        window, info = lw.window_info(env, [launcher, xvfb]) or (window, "")
        geo = [re.search(pattern, info).group(1) for pattern in (
            r"Width: (\d+)", r"Height: (\d+)", r"Absolute upper-left X:\s+(-?\d+)", r"Absolute upper-left Y:\s+(-?\d+)")]
        subprocess.run(["import", "-window", "root", "-crop", "{}x{}+{}+{}".format(*geo), "+repage", shot],
                       env=env, check=False)
        lw.check(os.path.exists(shot) and os.path.getsize(shot) > 0, "screenshot " + shot)

        subprocess.run(["xdotool", "windowactivate", "--sync", str(int(window, 16))], env=env)
        subprocess.run(["xdotool", "key", "alt+F4"], env=env)
        code = lw.wait_exit(launcher, [xvfb])
        lw.check(code == 0, f"closing the window exits with 0 (got {code})")
    finally:
        lw.stop_processes(launcher, wm, xvfb)
        shutil.rmtree(home, ignore_errors=True)
    lw.exit_with_checks()


if __name__ == "__main__":
    main()
