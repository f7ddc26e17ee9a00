#!/usr/bin/env python3
"""The demo as a player meets it, in the launcher's real window against the demo web service.

usage: demo_window.py VELTRIN_BINARY DEMO_SERVICE ARTIFACT_DIR

Starts the demo web service on loopback (its game-server stand-in too) and the launcher under
Xvfb with openbox, its built-in settings pointed at the service through VELTRIN_TEST_BUILTIN (web
service, its CA file, the demo's opener tests/demo/opener) and the stand-in's port in a
config.json beside it (a link to the executable in a folder of the test's own), as scripts/run
does for the demo build. With demo_window.js in the page: signs
in, uploads a skin and checks the figure on the screen has the skin's colour; checks the server
card says "Онлайн" with the stand-in's players; presses "Открыть папку" and "Регистрация на сайте"
and checks the opener said what it would open. Then the service and the launcher are started
again with the same folders: the player must still be signed in, with the skin. Screenshots go
to ARTIFACT_DIR (demo-profile.png, demo-home.png, demo-signed-in-again.png). Loopback only.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "gui"))
import launcher_window as lw  # noqa: E402
from settings_frame import page_script  # noqa: E402
from window_session import Session  # noqa: E402

SKIN = (0xD0, 0x20, 0x90)
check = lw.check


def start_service(binary, folder, *extra):
    ready = os.path.join(folder, "service.json")
    if os.path.exists(ready):
        os.unlink(ready)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "service.log"), "w") as log:
        service = subprocess.Popen([binary, "--port", "0", "--dir", folder, *extra], stdout=log)
    if not lw.wait_while_working(lambda: os.path.exists(ready), [service]) or \
            not os.path.exists(ready):
        service.kill()
        sys.exit("the demo web service did not start")
    with open(ready) as f:
        return service, json.load(f)


def stop(process):
    """Ends the demo service; one that does not end is a failure (and is killed)."""
    process.terminate()
    if lw.wait_exit(process) is None:
        process.kill()
        check(False, "the demo web service ends when asked")


def near(colour, want, slack=12):
    return colour is not None and all(
        abs(int(colour[1 + 2 * i:3 + 2 * i], 16) - want[i]) <= slack for i in range(3))


def launcher_beside_config(binary, folder, info):
    """The launcher's executable in `folder` (linked, else copied) with the stand-in's port in a
    config.json beside it."""
    os.makedirs(folder, exist_ok=True)
    target = os.path.join(folder, "veltrin")
    if not os.path.exists(target):
        try:
            os.link(binary, target)
        except OSError:
            shutil.copy2(binary, target)
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump({"server_port": info["game_port"]}, f)
    return target


def run_launcher(binary, home, info, artifacts, script, on_message):
    builtin = os.path.join(os.path.dirname(home), "builtin.json")
    binary = launcher_beside_config(binary, os.path.join(os.path.dirname(home), "bin"), info)
    with open(builtin, "w") as f:
        json.dump({"web_base_url": info["base_url"], "ca_file": info["ca_file"],
                   "opener": os.path.join(HERE, "opener")}, f)
    session = Session(binary, script, home=home, extra_env={"VELTRIN_TEST_BUILTIN": builtin})
    try:
        if session.wait_painted() is None:
            check(False, "the page painted")
            return None, session.lines
        while True:
            m = session.message()
            if m is None:
                check(False, "the page script went on; the launcher's last lines:\n  " +
                      "\n  ".join(session.lines[-15:]))
                return None, session.lines
            if "done" in m:
                report = m["done"]
                break
            on_message(session, m)
            session.go_on()
        print(json.dumps(report, ensure_ascii=False), flush=True)
        check(session.close() == 0, "the window closes with exit code 0")
        undefined = [l for l in session.lines if "runtime error:" in l]
        check(not undefined, f"no undefined behaviour reported ({undefined[:3]})")
        return report, session.lines
    finally:
        session.stop()


def main():
    binary, service_binary, artifacts = sys.argv[1], sys.argv[2], sys.argv[3]
    os.makedirs(artifacts, exist_ok=True)
    tmp = tempfile.mkdtemp(prefix="veltrin-demo-window-")
    script = page_script(os.path.join(HERE, "demo_window.js"))
    home = os.path.join(tmp, "home")
    folder = os.path.join(tmp, "service")
    try:
        service, info = start_service(service_binary, folder)

        def first(session, m):
            _, x, y, w, h = session.geometry()
            if "shot" in m:
                session.shot(os.path.join(artifacts, "demo-" + m["shot"] + ".png"), (w, h, x, y))
            if "body" in m:
                colour = m["body"] and session.pixel(x + m["body"][0], y + m["body"][1])
                check(near(colour, SKIN), f"the figure on the screen has the skin's colour ({colour})")
            if "opened" in m:
                said = lambda: [l for l in session.lines if l.startswith("Demo opener: would open ")]
                session.wait(lambda: len(said()) >= 2)
                lines = said()
                check(any(l.endswith("/instances/tfg") for l in lines),
                      f"the opener names the pack's folder ({lines})")
                check(any(l.endswith(info["base_url"] + "/register.php") for l in lines),
                      f"the opener names the site's registration page ({lines})")

        try:
            report, _ = run_launcher(binary, home, info, artifacts, script, first)
        finally:
            stop(service)
        report = report or {}
        check(report.get("failure") is None, "page script ran: " + str(report.get("failure")))
        check(report.get("logged_in") is True, "signed in with the demo account")
        check(report.get("uploaded") is True, "the skin was uploaded")
        check(report.get("skin_drawn") is True,
              f"the page drew the uploaded skin ({report.get('skin_status')})")
        server = report.get("server") or ["", "", ""]
        check(server[:2] == ["Онлайн", "3 / 20 игроков"] and server[2].endswith(" мс"),
              f"the server card shows the stand-in online ({server})")

        # Both started again: the service remembers the session it handed out.
        service, info = start_service(service_binary, folder)

        def service_said():
            with open(os.path.join(folder, "service.log"), errors="replace") as log:
                return [l for l in log if "session check: " in l]

        def again(session, m):
            if "signed_in" in m:
                # The launcher's session check at start-up has had the service's answer.
                said = session.wait(service_said) or []
                check([l.split(": ")[-1].strip() for l in said] == ["valid"],
                      f"the service found the stored session valid ({said})")
                _, x, y, w, h = session.geometry()
                session.shot(os.path.join(artifacts, "demo-signed-in-again.png"), (w, h, x, y))

        try:
            report, _ = run_launcher(binary, home, info, artifacts, script, again)
        finally:
            stop(service)
        report = report or {}
        check(report.get("still_signed_in") is True,
              f"signed in still after both restarted ({report.get('auth')})")
        check(report.get("skin_drawn") is True, "the uploaded skin is drawn after the restart")
    finally:
        os.unlink(script)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
    lw.exit_with_checks()
