#!/usr/bin/env python3
"""What a launcher state costs with a news feed of one item and of 100,000, in the real window.

usage: news_cost.py VELTRIN_BINARY DEMO_SERVICE ARTIFACT_DIR

Runs the launcher twice against the demo web service: once publishing one news item, once
100,000 (about 2.9 MB, within the 4 MiB cap of a web reply). With news_cost.js in the page it
asks for the state and saves a setting six times each. Each state carries the items the news view
shows and no more (the first 100 in feed order), so a state with the long feed is no longer than
one with the short feed and those items; the ms per state and per save and the longest gap
between two frames are printed for both runs. Screenshots of the news view go to ARTIFACT_DIR
(news-cost-1.png, news-cost-100000.png). Loopback only.
"""
import json
import os
import statistics
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "gui"))
import demo_window as dw  # noqa: E402
import launcher_window as lw  # noqa: E402
from settings_frame import page_script  # noqa: E402

check = lw.check
SHOWN = 100


def item(i):
    return {"title": "Новость %d" % i}


def run(binary, service_binary, artifacts, script, tmp, count):
    news = os.path.join(tmp, "news-%d.json" % count)
    with open(news, "w") as f:
        json.dump({"items": [item(i) for i in range(count)]}, f, ensure_ascii=False)
    print("news document: %d items, %d bytes" % (count, os.path.getsize(news)), flush=True)
    folder = os.path.join(tmp, "run-%d" % count)
    service, info = dw.start_service(service_binary, os.path.join(folder, "service"),
                                     "--news", news)

    def shots(session, m):
        if "shot" in m:
            _, x, y, w, h = session.geometry()
            session.shot(os.path.join(artifacts, "news-cost-%d.png" % count), (w, h, x, y))

    home = os.path.join(folder, "home")
    try:
        report, lines = dw.run_launcher(binary, home, info, artifacts, script, shots)
    finally:
        dw.stop(service)
    r = report or {}
    console = [l for l in lines if "CONSOLE JS ERROR" in l]
    check(r.get("failure") is None and not console and not r.get("errors"),
          f"{count} items: the page script ran without an error ({r.get('failure')}, {console}, "
          f"{r.get('errors')})")
    shown = min(count, SHOWN)
    ends = ["Новость 0", "Новость %d" % (shown - 1)]
    check(r.get("news_shown") == shown and r.get("news_ends") == ends,
          f"{count} items: the news view shows the first {shown} ({r.get('news_shown')}, "
          f"{r.get('news_ends')})")
    check(r.get("carried") == [shown] * 12,
          f"{count} items: every state carries the {shown} items shown ({r.get('carried')})")
    for key in ("state_ms", "save_ms"):
        ms = r.get(key) or [0]
        print("%d items: %s median %d ms, max %d ms (%s)" % (
            count, key, statistics.median(ms), max(ms), ms), flush=True)
    print("%d items: longest gap between frames %s ms; a state is %s characters" % (
        count, r.get("longest_frame_gap_ms"), r.get("state_bytes")), flush=True)
    return r.get("state_bytes") or 0


def main():
    binary, service_binary, artifacts = sys.argv[1], sys.argv[2], sys.argv[3]
    os.makedirs(artifacts, exist_ok=True)
    script = page_script(os.path.join(HERE, "news_cost.js"))
    print("load average before:", os.getloadavg(), flush=True)
    with tempfile.TemporaryDirectory(prefix="veltrin-news-cost-") as tmp:
        try:
            short = run(binary, service_binary, artifacts, script, tmp, 1)
            long = run(binary, service_binary, artifacts, script, tmp, 100000)
        finally:
            os.unlink(script)
    more = sum(len(json.dumps(item(i), ensure_ascii=False, separators=(",", ":"))) + 1
               for i in range(1, SHOWN))
    check(0 < long <= short + more,
          f"a state with 100,000 items is no longer than with one and the 99 more shown "
          f"({long} against {short} + {more} characters)")
    print("load average after:", os.getloadavg(), flush=True)


if __name__ == "__main__":
    main()
    lw.exit_with_checks()
