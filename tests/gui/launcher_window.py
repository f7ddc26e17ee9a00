#!/usr/bin/env python3
"""The launcher's real window under Xvfb with openbox.

usage: launcher_window.py VELTRIN_BINARY ARTIFACT_DIR [window|no-display|helper]

window:     starts the launcher with a fresh HOME, checks title, size, minimum size, centring and
            the missing decorations with xprop/xwininfo, runs page_checks.js in the page (command
            calls, events, permission refusals, the content security policy, navigation),
            saves a screenshot, closes the window with the window manager and expects exit 0.
no-display: without a display the launcher exits with 101 after a fatal message on stderr.
helper:     a refused helper command line exits with 2, writes update.log, opens no window.
Nothing here talks to anything but loopback.
"""
import http.server
import json
import os
import re
import select
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)


def exit_with_checks():
    """Ends the test program: status 1 when any check failed, with their count, else 0."""
    if failures:
        print(f"{len(failures)} check(s) failed")
        sys.exit(1)
    print("all checks passed")


def wait_for(predicate, timeout, step=0.1):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return None


def descendants(pid):
    """`pid` and every process below it."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            children.setdefault(int(fields[1]), []).append(int(entry))
        except OSError:
            continue
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        found.append(p)
        todo.extend(children.get(p, []))
    return found


def _cpu_seconds(pids):
    """CPU seconds used so far by the processes `pids` and all their descendants (the launcher's
    web and network processes), those that ended included as far as their parents waited."""
    total = 0.0
    for pid in {d for p in pids for d in descendants(p)}:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        total += sum(int(v) for v in fields[11:15]) / os.sysconf("SC_CLK_TCK")
    return total


def wait_while_working(predicate, processes, cpu_budget, idle=60, step=0.1):
    """Waits for `predicate` as long as `processes` (Popen objects: the launcher, the X server)
    work at it: a guard against a hang, not a clock, so a loaded or instrumented machine that
    makes the work take longer never fails it. None when the first of them ended, when together
    with their descendants they used the whole machine for `cpu_budget` seconds (CPU seconds
    over all cores: a busy hang), or when they used next to none for `idle` seconds (a blocked
    hang)."""
    pids = [p.pid for p in processes]
    start = last = _cpu_seconds(pids)
    last_change = looked = time.monotonic()
    while True:
        value = predicate()
        if value:
            return value
        if processes[0].poll() is not None:
            return None
        time.sleep(step)
        if time.monotonic() - looked < 1:
            continue
        looked = time.monotonic()
        used = _cpu_seconds(pids)
        if used - start > cpu_budget * (os.cpu_count() or 1):
            print(f"gave up after {used - start:.0f} CPU seconds", flush=True)
            return None
        if used - last > 0.05:
            last, last_change = used, time.monotonic()
        elif time.monotonic() - last_change > idle:
            print(f"gave up after {idle} s without work", flush=True)
            return None


def clean_env(home, **extra):
    env = {k: v for k, v in os.environ.items()
           if k not in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS")}
    runtime = os.path.join(home, "runtime")
    os.makedirs(runtime, mode=0o700, exist_ok=True)
    env.update(HOME=home, XDG_RUNTIME_DIR=runtime, NO_AT_BRIDGE="1")
    env.update(extra)
    return env


class Recorder(http.server.BaseHTTPRequestHandler):
    requests = []

    def do_GET(self):  # noqa: N802
        Recorder.requests.append(self.path)
        self.send_response(200)
        self.end_headers()

    def log_message(self, *args):
        pass


def stop_processes(*processes):
    """Ends each still-running process in turn: SIGTERM first, so that Xvfb takes its lock file
    and socket away with it and the next private display never meets a stale lock, then SIGKILL
    after five seconds."""
    for p in processes:
        if p is None or p.poll() is not None:
            continue
        p.terminate()
        try:
            p.wait(5)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


def _start_xvfb(screen, log):
    read_fd, write_fd = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", screen + "x24",
                             "-nolisten", "tcp"], pass_fds=(write_fd,),
                            stdout=subprocess.DEVNULL, stderr=log)
    os.close(write_fd)
    number = b""
    try:
        end = time.monotonic() + 30
        while not number.endswith(b"\n"):
            ready, _, _ = select.select([read_fd], [], [], max(0, end - time.monotonic()))
            chunk = os.read(read_fd, 32) if ready else b""
            if not chunk:
                break
            number += chunk
    finally:
        os.close(read_fd)
    if not number.endswith(b"\n"):
        stop_processes(xvfb)
        return None, None
    return xvfb, ":" + number.decode().strip()


def _wm_is_up(env):
    try:
        out = subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=env,
                             capture_output=True, text=True, timeout=10).stdout
    except subprocess.TimeoutExpired:
        return False
    return "window id" in out


def start_display(home, screen="1366x768"):
    """A private Xvfb with openbox managing it: (xvfb, openbox, env for programs on it).

    Xvfb and openbox are only the stage the launcher plays on, so a stage that does not come up
    (openbox gone or not managing within 20 s) is torn down and set up afresh, three times at
    most; what both printed is kept in HOME and shown if the last try fails too."""
    os.makedirs(home, exist_ok=True)
    xvfb_log_path = os.path.join(home, "xvfb.log")
    wm_log_path = os.path.join(home, "openbox.log")
    for _ in range(3):
        with open(xvfb_log_path, "w") as xvfb_log:
            xvfb, display = _start_xvfb(screen, xvfb_log)
        if xvfb is None:
            continue
        env = clean_env(home, DISPLAY=display)
        with open(wm_log_path, "w") as wm_log:
            wm = subprocess.Popen(["openbox", "--sm-disable"], env=env,
                                  stdout=subprocess.DEVNULL, stderr=wm_log)
        if wait_for(lambda: wm.poll() is not None or _wm_is_up(env), 20) and wm.poll() is None:
            return xvfb, wm, env
        stop_processes(wm, xvfb)
    logs = []
    for path in (xvfb_log_path, wm_log_path):
        if os.path.exists(path):
            with open(path, errors="replace") as f:
                logs.append(os.path.basename(path) + ":\n" + f.read()[-2000:])
    sys.exit("Xvfb with openbox did not start (three tries)\n" + "\n".join(logs))


def x(env, *args):
    return subprocess.run(list(args), env=env, capture_output=True, text=True).stdout


def find_window(env):
    for line in x(env, "xwininfo", "-root", "-tree").splitlines():
        m = re.match(r'\s*(0x[0-9a-f]+) "Veltrin": \("veltrin" "Veltrin"\)\s+(\d+)x(\d+)', line)
        if m and int(m.group(2)) > 100:
            return m.group(1)
    return None


def window_info(env):
    """(window id, xwininfo text) of the launcher window, looked up afresh; None when unreadable.

    A lookup made while the machine is busy can come back empty, so it is retried."""
    def geometry():
        w = find_window(env)
        text = x(env, "xwininfo", "-id", w) if w else ""
        return (w, text) if "Width:" in text and "Absolute upper-left" in text else None
    return wait_for(geometry, 30, step=0.5)


def run_window(binary, artifacts):
    home = tempfile.mkdtemp(prefix="veltrin-gui-")
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Recorder)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    script = os.path.join(home, "page_checks.js")
    with open(os.path.join(HERE, "page_checks.js")) as src, open(script, "w") as dst:
        dst.write(src.read().replace("__PORT__", str(server.server_address[1])))
    xvfb, wm, env = start_display(home)
    launcher = None
    try:
        launcher = subprocess.Popen([binary], env=dict(env, VELTRIN_TEST_SCRIPT=script, VELTRIN_DEBUG="1"),
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        report = {}
        lines = []

        def read_output():
            for line in launcher.stdout:
                lines.append(line.rstrip("\n"))
                if line.startswith("VELTRIN-TEST "):
                    report.update(json.loads(line[len("VELTRIN-TEST "):]))
        reader = threading.Thread(target=read_output, daemon=True)
        reader.start()

        window = wait_while_working(lambda: find_window(env), [launcher, xvfb], 60)
        check(window is not None, "window \"Veltrin\" appears")
        if window is None:
            return
        check(wait_while_working(lambda: report, [launcher, xvfb], 90) is not None,
              "page checks report back")
        print(json.dumps(report, ensure_ascii=False, indent=1), flush=True)

        found = window_info(env)
        check(found is not None, "window geometry readable")
        if found is None:
            return
        window, info = found
        size = (re.search(r"Width: (\d+)", info).group(1), re.search(r"Height: (\d+)", info).group(1))
        pos = (re.search(r"Absolute upper-left X:\s+(-?\d+)", info).group(1),
               re.search(r"Absolute upper-left Y:\s+(-?\d+)", info).group(1))
        check(size == ("1100", "640"), f"inner size 1100x640 (got {size[0]}x{size[1]})")
        check(pos == ("133", "64"), f"centred on the 1366x768 screen (got {pos})")
        props = x(env, "xprop", "-id", window)
        check('WM_NAME(STRING) = "Veltrin"' in props or 'WM_NAME(UTF8_STRING) = "Veltrin"' in props,
              "title Veltrin")
        check("program specified minimum size: 900 by 560" in props, "minimum size 900x560")
        motif = re.search(r"_MOTIF_WM_HINTS\(_MOTIF_WM_HINTS\) = (.*)", props)
        check(motif is not None and [int(v, 16) for v in motif.group(1).split(", ")][2] == 0,
              "no decorations")
        check("_NET_WM_ICON(CARDINAL)" in props, "window icon set")

        r = report
        check(r.get("failure") is None, "page script ran to its end: " + str(r.get("failure")))
        check(r.get("bridge_frozen") is True and r.get("bridge_kept") is True,
              "bridge global is frozen and cannot be replaced")
        check(r.get("inner_size") == [1100, 640], "page sees 1100x640")
        check(r.get("window_action") == {"ok": True}, "window_action answers {ok: true}")
        check(r.get("pack_update") == {"available": False}, "pack_update answers")
        check(r.get("mods_without_q") == {"type": "string",
                                          "text": "command mods: missing required argument q"},
              "missing argument rejected with a string")
        check(r.get("unknown", {}).get("text") == "command Nope not found", "unknown command")
        check(r.get("acl_maximize", {}).get("text") ==
              "Command plugin:window|maximize not allowed by ACL", "ACL refuses maximize")
        check(r.get("acl_exit", {}).get("text") == "Command plugin:app|exit not allowed by ACL",
              "ACL refuses app exit")
        check(r.get("acl_unknown_area", {}).get("text") ==
              "Command plugin:nosuch|thing not allowed by ACL", "ACL refuses unknown areas")
        check(r.get("app") == ["Veltrin", "1.0.9", "app.veltrin.launcher"], "application queries")
        check(r.get("events") == [["gui-check", i] for i in range(20)] and r.get("event_has_id"),
              "events arrive in emission order, none after unlisten")
        check(r.get("inline_script_ran") is False, "inline script blocked by the policy")
        check(r.get("inline_style") == "rgb(1, 2, 3)", "inline style allowed")
        check(r.get("http_image") == "refused", "http image refused")
        check(r.get("fetch") == "refused", "page cannot fetch from the network")
        check(r.get("still_here") == "app://localhost/index.html", "navigation away refused")
        check(Recorder.requests == [], f"nothing reached the loopback server ({Recorder.requests})")
        check(len([l for l in x(env, "xwininfo", "-root", "-tree").splitlines()
                   if '"Veltrin"' in l and "10x10" not in l]) == 1, "no second window opened")
        check(wait_while_working(lambda: any("Content Security Policy" in l for l in lines),
                                 [launcher, xvfb], 15),
              "policy violation reported by the page")

        os.makedirs(artifacts, exist_ok=True)
        shot = os.path.join(artifacts, "launcher-window.png")
        subprocess.run(["import", "-window", "root", shot], env=env, check=False)
        check(os.path.getsize(shot) > 0 if os.path.exists(shot) else False, "screenshot " + shot)

        subprocess.run(["xdotool", "windowactivate", "--sync", str(int(window, 16))], env=env)
        subprocess.run(["xdotool", "key", "alt+F4"], env=env)
        try:
            code = launcher.wait(20)
        except subprocess.TimeoutExpired:
            code = None
        check(code == 0, f"closing the window exits with 0 (got {code})")
        check(os.path.isdir(os.path.join(home, "Library/Application Support/Veltrin/webview")),
              "webview folder in the data folder")
    finally:
        stop_processes(launcher, wm, xvfb)
        server.shutdown()
        shutil.rmtree(home, ignore_errors=True)


QUIET_SCRIPT = """(function () {
  console.warn('veltrin-quiet-check warning');
  console.error('veltrin-quiet-check error');
  (function wait() {
    if (typeof STATE === 'object' && STATE && STATE.ok === true) {
      requestAnimationFrame(function () {
        requestAnimationFrame(function () {
          window.webkit.messageHandlers.veltrinTest.postMessage({ quiet: true });
        });
      });
      return;
    }
    setTimeout(wait, 50);
  })();
})();
"""


def run_quiet(binary):
    """Without the debug switch the window writes neither its paint line nor the page's console."""
    home = tempfile.mkdtemp(prefix="veltrin-gui-")
    script = os.path.join(home, "quiet.js")
    with open(script, "w") as out:
        out.write(QUIET_SCRIPT)
    xvfb, wm, env = start_display(home)
    env.pop("VELTRIN_DEBUG", None)
    launcher = None
    try:
        launcher = subprocess.Popen([binary], env=dict(env, VELTRIN_TEST_SCRIPT=script),
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        lines = []
        threading.Thread(target=lambda: lines.extend(l.rstrip("\n") for l in launcher.stdout),
                         daemon=True).start()
        shown = wait_while_working(lambda: any(l.startswith("VELTRIN-TEST ") for l in lines),
                                   [launcher, xvfb], 90)
        check(shown is not None, "the page shows its state")
        time.sleep(1)  # the paint line would follow two frames later
        window = find_window(env)
        if window:
            subprocess.run(["xdotool", "windowactivate", "--sync", str(int(window, 16))], env=env)
            subprocess.run(["xdotool", "key", "alt+F4"], env=env)
        try:
            launcher.wait(20)
        except subprocess.TimeoutExpired:
            pass
        noisy = [l for l in lines if l.startswith("VELTRIN-PAINTED") or "veltrin-quiet-check" in l
                 or "CONSOLE" in l]
        check(not noisy, f"nothing of the page reaches the terminal: {noisy}")
    finally:
        stop_processes(launcher, wm, xvfb)
        shutil.rmtree(home, ignore_errors=True)


def run_no_display(binary):
    home = tempfile.mkdtemp(prefix="veltrin-gui-")
    try:
        run = subprocess.run([binary], env=clean_env(home), timeout=60, capture_output=True)
        check(run.returncode == 101,
              f"without a display the launcher exits with 101 (got {run.returncode})")
        # The fatal message names the product, then the window system's own error.
        err = run.stderr.decode("utf-8", "replace")
        check(re.match(r"Veltrin: \S", err) is not None and "display" in err,
              "a fatal message on stderr: " + repr(err))
    finally:
        shutil.rmtree(home, ignore_errors=True)


def run_helper(binary):
    home = tempfile.mkdtemp(prefix="veltrin-gui-")
    try:
        data = os.path.join(home, "Library/Application Support/Veltrin")
        code = subprocess.run([binary, "--apply-update", "a", "b"], env=clean_env(home),
                              timeout=60, capture_output=True).returncode
        check(code == 2, f"refused helper arguments exit with 2 (got {code})")
        with open(os.path.join(data, "update.log"), encoding="utf-8") as log:
            text = log.read()
        check(re.fullmatch(r"\[unix-\d+\] helper args: недостаточно аргументов: "
                           r"--apply-update <src> <dst> <pid>\n", text) is not None,
              "update.log line: " + text.strip())
        check(not os.path.exists(os.path.join(data, "webview")), "no webview folder")
    finally:
        shutil.rmtree(home, ignore_errors=True)


def main():
    binary, artifacts = sys.argv[1], sys.argv[2]
    mode = sys.argv[3] if len(sys.argv) > 3 else "window"
    {"window": lambda: run_window(binary, artifacts),
     "quiet": lambda: run_quiet(binary),
     "no-display": lambda: run_no_display(binary),
     "helper": lambda: run_helper(binary)}[mode]()
    exit_with_checks()


if __name__ == "__main__":
    main()
