#!/usr/bin/env python3
"""The page stays live and true in the launcher's real window, against the demo web service.

usage: live_page.py VELTRIN_BINARY DEMO_SERVICE ARTIFACT_DIR

The demo service publishes 10,000 plain news items (about 1.4 MB). With live_page.js in the page:
the news view shows the first 100 of them, and four of the launcher's states applied with the
news view hidden and shown lay the feed out again not once (a count of the feed's renders; the
time each state took is printed). Signed in with the demo account, the server card says
"Онлайн", and a state (a click on the pack's card) leaves it so while the new poll runs. Then the
site gets a skin for the player while the page's look-up waits to retry (the page script holds
the retry's timer until the sign-out, then lets it run), and the player signs out: the profile
shows "Нет входа" with the default figure, not the skin, and the figure on the screen has none of
the skin's colour. Screenshots go to ARTIFACT_DIR (live-news.png,
live-signed-out.png). Loopback only.
"""
import json
import os
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "gui"))
import demo_window as dw  # noqa: E402
import launcher_window as lw  # noqa: E402
from settings_frame import page_script  # noqa: E402

check = lw.check
ITEMS = 10000


def write_news(path):
    items = [{"date": "2026-12-01", "title": "Новость %d" % i,
              "text": "Обычный текст новости номер %d, чтобы лента весила как настоящая." % i}
             for i in range(ITEMS)]
    with open(path, "w") as f:
        json.dump({"items": items}, f, ensure_ascii=False)
    return os.path.getsize(path)


def main():
    binary, service_binary, artifacts = sys.argv[1], sys.argv[2], sys.argv[3]
    os.makedirs(artifacts, exist_ok=True)
    tmp = tempfile.mkdtemp(prefix="veltrin-live-page-")
    script = page_script(os.path.join(HERE, "live_page.js"))
    news = os.path.join(tmp, "news.json")
    print("news document: %d items, %d bytes" % (ITEMS, write_news(news)), flush=True)
    try:
        service, info = dw.start_service(service_binary, os.path.join(tmp, "service"),
                                         "--news", news)

        def on_message(session, m):
            _, x, y, w, h = session.geometry()
            if "shot" in m:
                session.shot(os.path.join(artifacts, "live-" + m["shot"] + ".png"), (w, h, x, y))
            if m.get("body"):
                colour = session.pixel(x + m["body"][0], y + m["body"][1])
                check(colour is not None and not dw.near(colour, dw.SKIN),
                      f"the signed-out figure on the screen is not the skin ({colour})")

        try:
            report, lines = dw.run_launcher(binary, os.path.join(tmp, "home"), info, artifacts,
                                            script, on_message)
        finally:
            dw.stop(service)
        r = report or {}
        errors = [l for l in lines if "CONSOLE JS ERROR" in l] + r.get("errors", [])
        check(r.get("failure") is None, "page script ran: " + str(r.get("failure")))
        check(errors == [], f"no script error in the page ({errors})")
        check(r.get("feed_length") == 100,
              f"the state carries the items the view shows ({r.get('feed_length')})")
        check(r.get("news_shown") == 100 and r.get("news_ends") == ["Новость 0", "Новость 99"],
              f"the news view shows the first 100 items ({r.get('news_shown')}, {r.get('news_ends')})")
        check(r.get("news_renders") == 0,
              f"states with the news hidden and shown render the feed no more ({r.get('news_renders')})")
        print("ms per state (applied and painted), 10,000 items:", r.get("apply_ms"), flush=True)
        check(r.get("logged_in") is True, "signed in with the demo account")
        check(r.get("online_before") == "Онлайн", f"the server card says Онлайн ({r.get('online_before')})")
        print("one status probe took", r.get("probe_ms"), "ms", flush=True)
        check(r.get("state_after_click") is True, "the card click applied a state")
        check(r.get("card_right_after") == "Онлайн" and all(t == "Онлайн" for t in r.get("card_seen", ["?"])),
              f"the card stays Онлайн across the state ({r.get('card_right_after')}, {r.get('card_seen')})")
        check((r.get("card_after") or [""])[0] == "Онлайн", f"and after its poll ({r.get('card_after')})")
        check(r.get("uploaded") is True, "the site got the player's skin")
        check(r.get("retry_pending_at_sign_out") is True, "a skin retry was pending at the sign-out")
        check(r.get("signed_out") == ["Нет входа", "Скин Steve", "Игрок", "", None],
              f"signed out: no one's skin, the default figure ({r.get('signed_out')})")
    finally:
        os.unlink(script)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
    lw.exit_with_checks()
