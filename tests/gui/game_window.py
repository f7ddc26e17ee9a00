#!/usr/bin/env python3
"""The game stand-in's window, on the Java runtime the offline world serves.

usage: game_window.py WORLD_BUILD_DIR

Unpacks the world's runtime archive (jlink image) and runs the game stand-in in an instance with
"pack-meta.json" and three mod jars, unscripted (as in the demo):
- under Xvfb with openbox it shows one window "Veltrin: стенд игры" naming the player, the pack
  and its mods (the stand-in prints what it shows), and closing that window through the window
  manager ends the game with code 0;
- without a display it writes its record and exits with 0 at once, with no window (the headless
  behaviour the end-to-end tests rely on).
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import launcher_window as lw  # noqa: E402
from launcher_window import check, failures  # noqa: E402

MAIN = "veltrin.world.game.GameStandIn"
TITLE = "^Veltrin: стенд игры$"


def main():
    world = sys.argv[1]
    tmp = tempfile.mkdtemp(prefix="veltrin-game-window-")
    xvfb = wm = game = None
    try:
        subprocess.run(["tar", "-xzf", os.path.join(world, "java17-runtime.tar.gz"), "-C", tmp],
                       check=True)
        java = os.path.join(tmp, "jdk-17-world-jre", "bin", "java")
        instance = os.path.join(tmp, "instance")
        os.makedirs(os.path.join(instance, "mods"))
        for name in ("create-0.5.1.jar", "jei-15.2.jar", "gregtech-1.4.jar"):
            open(os.path.join(instance, "mods", name), "w").close()
        with open(os.path.join(instance, "pack-meta.json"), "w") as f:
            json.dump({"id": "tfg", "installed_version": "0.13.16", "name": "TerraFirmaGreg-Modern",
                       "build": 1, "layout": "5"}, f)
        command = [java, "-cp", os.path.join(world, "game.jar"), MAIN, "--username", "Tester",
                   "--version", "1.20.1-forge-47.4.13", "--gameDir", instance]

        # Headless: no window, the record, exit 0 at once.
        env = lw.clean_env(os.path.join(tmp, "home-headless"))
        run = subprocess.run(command, cwd=instance, env=env, capture_output=True, text=True,
                             timeout=60)
        check(run.returncode == 0, "without a display the stand-in exits with 0 (%d: %s)"
              % (run.returncode, run.stderr[-500:]))
        check("window" not in run.stdout + run.stderr, "without a display it opens no window")
        record = os.path.join(instance, "veltrin-world-game-record.json")
        check(os.path.isfile(record), "without a display it writes its record")
        os.remove(record)

        # With a display: the window, until it is closed.
        xvfb, wm, env = lw.start_display(os.path.join(tmp, "home"))
        out_path = os.path.join(tmp, "game.out")
        with open(out_path, "w") as out:
            game = subprocess.Popen(command, cwd=instance, env=env, stdout=out,
                                    stderr=subprocess.STDOUT)
        window = lw.wait_while_working(lambda: lw.x(env, "xdotool", "search", "--onlyvisible",
                                                    "--name", TITLE).split(), [game, xvfb])
        check(bool(window) and len(window) == 1, "one window of the stand-in shows (%r)" % window)
        shown = open(out_path).read()
        check("shows its window: player Tester, pack TerraFirmaGreg-Modern 0.13.16, 3 mods "
              "(create-0.5.1.jar, gregtech-1.4.jar, jei-15.2.jar)" in shown,
              "the window names the player, the pack and its mods: " + shown.strip()[-400:])
        if window:
            title = lw.x(env, "xdotool", "getwindowname", window[0]).strip()
            check(title == "Veltrin: стенд игры", "the window's title (%r)" % title)
            check(game.poll() is None, "the game runs while its window is open")
            lw.x(env, "xdotool", "windowactivate", "--sync", window[0])
            lw.x(env, "xdotool", "key", "alt+F4")
            code = lw.wait_exit(game, [xvfb])
            check(code == 0, "closing the window ends the game with 0 (%r)" % code)
        check(os.path.isfile(record), "with a display it writes its record too")
    finally:
        lw.stop_processes(game, wm, xvfb)
        shutil.rmtree(tmp, ignore_errors=True)
    if failures:
        sys.exit("%d check(s) failed" % len(failures))


if __name__ == "__main__":
    main()
