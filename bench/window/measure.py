#!/usr/bin/env python3
"""Start-up time, memory and idle CPU of the launcher's real window under Xvfb.

usage: bench/window/measure.py [VELTRIN_BINARY] [--starts N] [--webkit-defaults]

VELTRIN_BINARY must be a test-hook build (VELTRIN_BUILD_TESTS=ON, for example build/demo/veltrin
as scripts/run builds it, the default), which prints "VELTRIN-PAINTED" (with VELTRIN_DEBUG=1, as
the window session sets it) when the page has shown itself with its first launcher state. For each of N starts (default 10), each with a fresh HOME on
its own private Xvfb with openbox:
  - time from starting the executable to that line;
After the last start has settled (35 s after its paint, past the start-up news retries):
  - PSS from /proc/<pid>/smaps_rollup summed over the launcher and all its descendants (WebKit's
    web and network processes), and per process;
  - CPU time used by all of them over 10 s of idling, as a percentage of one core.
--webkit-defaults runs with WebKit's default cache model and compositing (test builds honour
VELTRIN_TEST_WEBKIT_DEFAULTS), for comparison. Talks to nothing but loopback.
"""
import os
import statistics
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "gui"))
from launcher_window import descendants  # noqa: E402
from window_session import Session  # noqa: E402

NOOP = os.path.join(ROOT, "bench", "window", "idle_page.js")
# The launcher's start-up work (the news fetch retries after 3, 8 and 20 s) is over by then.
SETTLE_S = 35


def name_of(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


def pss_kib(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def cpu_ticks(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])  # utime, stime
        except OSError:
            continue
    return total


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    binary = args[0] if args else os.path.join(ROOT, "build", "demo", "veltrin")
    starts = 10
    if "--starts" in sys.argv:
        starts = int(sys.argv[sys.argv.index("--starts") + 1])
        if str(starts) in args:
            args.remove(str(starts))
    extra = {"VELTRIN_TEST_WEBKIT_DEFAULTS": "1"} if "--webkit-defaults" in sys.argv else {}
    times = []
    for i in range(starts):
        session = Session(binary, NOOP, extra_env=extra)
        try:
            painted = session.wait_painted(120)
            if painted is None:
                sys.exit(f"start {i + 1}: the page never painted")
            times.append(painted[0])
            print(f"start {i + 1}: painted after {painted[0]:.3f} s (state: {painted[1]})", flush=True)
            if i < starts - 1:
                continue
            time.sleep(SETTLE_S)
            pids = descendants(session.launcher.pid)
            rows = [(name_of(p), pss_kib(p)) for p in pids]
            hz = os.sysconf("SC_CLK_TCK")
            before = [cpu_ticks([p]) for p in pids]
            time.sleep(10)
            used = [(cpu_ticks([p]) - b) / hz / 10 * 100 for p, b in zip(pids, before)]
            cpu = sum(used)
        finally:
            session.stop()
    print()
    print(f"time to first painted state, {starts} starts: median {statistics.median(times):.3f} s, "
          f"min {min(times):.3f} s, max {max(times):.3f} s")
    total = sum(k for _, k in rows)
    print(f"PSS after settling: {total / 1024:.1f} MiB in total")
    for (name, kib), share in zip(rows, used):
        print(f"  {name:<24} {kib / 1024:7.1f} MiB  {share:5.2f} % CPU")
    print(f"idle CPU over 10 s: {cpu:.2f} % of one core (all processes)")


if __name__ == "__main__":
    main()
