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


def _thread_times(pid):
    """{thread id: (seconds run, seconds waited for a processor)} of process `pid`'s threads."""
    times = {}
    try:
        threads = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return times
    for tid in threads:
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                ran, waited = f.read().split()[:2]
        except (OSError, ValueError):
            continue
        times[tid] = (int(ran) / 1e9, int(waited) / 1e9)
    return times


def process_state(pid):
    """The state letter of process `pid` with its meaning ("T (stopped)"), or "gone"."""
    names = {"R": "running", "S": "sleeping", "D": "waiting for the disk", "T": "stopped",
             "t": "stopped by a tracer", "Z": "ended, not yet reaped"}
    try:
        with open(f"/proc/{pid}/stat") as f:
            letter = f.read().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return "gone"
    return f"{letter} ({names.get(letter, 'other')})"


def _named(process, state=False):
    """"veltrin (pid 123)", with `state` "veltrin (pid 123, state T (stopped))": a Popen's
    program, process id and state, for the guard's lines."""
    args = process.args if isinstance(process.args, (list, tuple)) else [process.args]
    more = f", state {process_state(process.pid)}" if state else ""
    return f"{os.path.basename(str(args[0]))} (pid {process.pid}{more})"


PATIENCE = 120  # seconds of the launcher's own time a step may take: a net for a hang only
IDLE = 60       # seconds of it in which the launcher must run at all


def wait_while_working(predicate, processes, patience=PATIENCE, idle=IDLE, step=0.1):
    """Waits for `predicate`'s first true value as long as the launcher (`processes[0]`, a Popen;
    the others, the X server for one, are its stage) makes progress: a guard against a hang.

    It judges the launcher by its own process, not by its helpers (WebKit's processes and the X
    server spend a little all the time, hung launcher or not), and counts time as the launcher
    had it: the wall time less the time its threads waited for a processor, so a loaded machine
    only stretches the count. None, after a line saying why, when the launcher or its stage
    ended; when the launcher's own CPU time did not grow for `idle` counted seconds (stopped or
    blocked); or when `predicate` did not hold within `patience` counted seconds (a step that
    never comes; a launcher busy for nothing, whose count is about its CPU time)."""
    launcher = processes[0]
    threads = _thread_times(launcher.pid)
    counted = quiet = ran = 0.0
    looked = time.monotonic()
    while True:
        value = predicate()
        if value:
            return value
        ended = [p for p in processes if p.poll() is not None]
        if ended:
            print(f"HANG GUARD: {_named(ended[0])} ended (exit code {ended[0].returncode}) "
                  "before the step waited for", flush=True)
            return None
        time.sleep(step)
        now = time.monotonic()
        if now - looked < 1:
            continue
        seen = _thread_times(launcher.pid)
        was = lambda tid: threads.get(tid, (0.0, 0.0))  # noqa: E731
        own = sum(max(0.0, r - was(tid)[0]) for tid, (r, _) in seen.items())
        starved = sum(max(0.0, w - was(tid)[1]) for tid, (_, w) in seen.items())
        span = max(0.0, now - looked - starved)
        threads, looked = seen, now
        counted += span
        ran += own
        quiet = 0.0 if own > 0 else quiet + span
        if quiet >= idle:
            print(f"HANG: {_named(launcher, state=True)} has not run for {idle} s; the step "
                  "waited for did not come", flush=True)
            return None
        if counted >= patience:
            print(f"HANG: the step waited for did not come in {patience} s while "
                  f"{_named(launcher, state=True)} ran for {ran:.1f} CPU seconds", flush=True)
            return None


def wait_exit(process, stage=()):
    """`process`'s exit code once it ended, None when it hung (see `wait_while_working`)."""
    if wait_while_working(lambda: process.poll() is not None, [process, *stage]) is None:
        return None
    return process.returncode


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
    number = bytearray()

    def read_number():
        ready, _, _ = select.select([read_fd], [], [], 0.1)
        chunk = os.read(read_fd, 32) if ready else b""
        number.extend(chunk)
        return number.endswith(b"\n") or (ready and not chunk)
    try:
        wait_while_working(read_number, [xvfb], step=0)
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
    (Xvfb or openbox gone, or hung: `wait_while_working`) is torn down and set up afresh, three
    times at most; what both printed is kept in HOME and shown if the last try fails too."""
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
        if wait_while_working(lambda: _wm_is_up(env), [wm, xvfb]):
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


def window_info(env, processes):
    """(window id, xwininfo text) of the launcher window, looked up afresh; None when the
    launcher (`processes`: it and its X server) hung or ended before it could be read.

    A lookup made while the machine is busy can come back empty, so it is retried."""
    def geometry():
        w = find_window(env)
        text = x(env, "xwininfo", "-id", w) if w else ""
        return (w, text) if "Width:" in text and "Absolute upper-left" in text else None
    return wait_while_working(geometry, processes, step=0.5)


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

        window = wait_while_working(lambda: find_window(env), [launcher, xvfb])
        check(window is not None, "window \"Veltrin\" appears")
        if window is None:
            return
        check(wait_while_working(lambda: report, [launcher, xvfb]) is not None,
              "page checks report back")
        print(json.dumps(report, ensure_ascii=False, indent=1), flush=True)

        found = window_info(env, [launcher, xvfb])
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
                                 [launcher, xvfb]),
              "policy violation reported by the page")

        os.makedirs(artifacts, exist_ok=True)
        shot = os.path.join(artifacts, "launcher-window.png")
        subprocess.run(["import", "-window", "root", shot], env=env, check=False)
        check(os.path.getsize(shot) > 0 if os.path.exists(shot) else False, "screenshot " + shot)

        subprocess.run(["xdotool", "windowactivate", "--sync", str(int(window, 16))], env=env)
        subprocess.run(["xdotool", "key", "alt+F4"], env=env)
        code = wait_exit(launcher, [xvfb])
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
    var root = document.documentElement;
    if (!root.classList.contains('loading') && typeof STATE === 'object' && STATE &&
        STATE.ok === true) {
      window.webkit.messageHandlers.veltrinTest.postMessage({
        quiet: true,
        paint_reporter: typeof window.webkit.messageHandlers.veltrinPainted !== 'undefined',
      });
      return;
    }
    setTimeout(wait, 50);
  })();
})();
"""


def run_quiet(binary):
    """Without the debug switch the window writes neither its paint line nor the page's console.

    The page says whether the paint reporter is there once it has shown itself with a state (when
    the reporter would speak), and everything the launcher and its web processes wrote is read
    to its end (they closed their output) before it is looked at, so nothing comes too late."""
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
        reader = threading.Thread(
            target=lambda: lines.extend(l.rstrip("\n") for l in launcher.stdout), daemon=True)
        reader.start()
        shown = wait_while_working(lambda: [l for l in lines if l.startswith("VELTRIN-TEST ")],
                                   [launcher, xvfb])
        check(shown is not None, "the page shows its state")
        if shown is None:
            return
        said = json.loads(shown[0][len("VELTRIN-TEST "):])
        check(said.get("paint_reporter") is False, f"no paint reporter in the page ({said})")
        window = find_window(env)
        if window:
            subprocess.run(["xdotool", "windowactivate", "--sync", str(int(window, 16))], env=env)
            subprocess.run(["xdotool", "key", "alt+F4"], env=env)
        code = wait_exit(launcher, [xvfb])
        check(code == 0, f"closing the window exits with 0 (got {code})")
        read = wait_while_working(lambda: not reader.is_alive(), [xvfb]) if code == 0 else None
        check(read is not None, "the launcher's output read to its end")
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
