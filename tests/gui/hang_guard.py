#!/usr/bin/env python3
"""The window tests' guard against a hang (`launcher_window.wait_while_working`), on stand-ins.

usage: hang_guard.py

The launcher is a small Python program here, its helpers a process that spins beside it (as
WebKit's processes and the X server keep spending a little). A launcher stopped with SIGSTOP
ends the wait by the idle rule although its helper keeps working; a launcher that runs but never
brings the awaited step ends it by the patience rule, whether it wakes now and then or spins;
one that does its work brings its step however loaded the machine; one that ends, ends it at
once. Each case checks which rule ended the
wait (its line), not how long it took; the time is printed.
"""
import contextlib
import io
import os
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import launcher_window as lw  # noqa: E402

SPIN = [sys.executable, "-c", "while True: pass"]


def guarded(predicate, processes, **limits):
    """(value, what the guard printed, seconds taken) of one wait."""
    said = io.StringIO()
    start = time.monotonic()
    with contextlib.redirect_stdout(said):
        value = lw.wait_while_working(predicate, processes, **limits)
    return value, said.getvalue().strip(), time.monotonic() - start


def main():
    started = []

    def start(args):
        started.append(subprocess.Popen(args))
        return started[-1]
    try:
        # Stopped after it started, its helper spinning: the launcher's own time stands still.
        launcher, helper = start(SPIN), start(SPIN)
        os.kill(launcher.pid, signal.SIGSTOP)
        value, said, took = guarded(lambda: False, [launcher, helper], patience=600, idle=3)
        print(f"stopped launcher: {said!r} after {took:.1f} s", flush=True)
        lw.check(value is None and said.startswith("HANG: ") and
                 "has not run for 3 s" in said and "T (stopped)" in said,
                 "a stopped launcher ends the wait by the idle rule, its state named")
        os.kill(launcher.pid, signal.SIGCONT)

        lw.stop_processes(launcher)

        # Running (waking now and then), its helper spinning, its step never coming.
        launcher = start([sys.executable, "-c", "import time\nwhile True: time.sleep(0.05)"])
        value, said, took = guarded(lambda: False, [launcher, helper], patience=5, idle=600)
        print(f"a step that never comes: {said!r} after {took:.1f} s", flush=True)
        lw.check(value is None and "did not come in 5 s" in said,
                 "a step that never comes ends the wait by the patience rule")

        # Spinning for nothing: its count is its CPU time.
        spinner = start(SPIN)
        value, said, took = guarded(lambda: False, [spinner, helper], patience=3, idle=600)
        print(f"a busy launcher: {said!r} after {took:.1f} s", flush=True)
        lw.check(value is None and "did not come in 3 s" in said,
                 "a launcher busy for nothing ends the wait by the patience rule")
        lw.stop_processes(launcher, spinner, helper)

        # Working: the step comes after a fixed amount of CPU work, whatever the load.
        with tempfile.TemporaryDirectory() as tmp:
            done = os.path.join(tmp, "done")
            worker = start([sys.executable, "-c",
                            "import sys, time\n"
                            "while time.process_time() < 1.5: pass\n"
                            "open(sys.argv[1], 'w').close()\n"
                            "time.sleep(600)\n", done])
            value, said, took = guarded(lambda: os.path.exists(done), [worker], patience=30,
                                        idle=30)
            print(f"a working launcher: {value!r} after {took:.1f} s {said!r}", flush=True)
            lw.check(value is True and said == "", "a working launcher brings its step")
            lw.stop_processes(worker)

        # Ended: at once, with its exit code.
        ended = start([sys.executable, "-c", "raise SystemExit(3)"])
        value, said, _ = guarded(lambda: False, [ended], patience=600, idle=600)
        lw.check(value is None and "ended (exit code 3)" in said, f"an ended launcher ({said!r})")
    finally:
        for p in started:
            with contextlib.suppress(OSError):
                os.kill(p.pid, signal.SIGCONT)
        lw.stop_processes(*started)
    lw.exit_with_checks()


if __name__ == "__main__":
    main()
