#!/usr/bin/env python3
"""News items whose fields are not texts, in the launcher's real window against the demo service.

usage: hostile_news.py VELTRIN_BINARY DEMO_SERVICE ARTIFACT_DIR

The demo web service publishes tests/data/news/hostile-items.json as its news: a title that
cannot be turned into text, fields that are objects without a prototype, an item whose
"__proto__" member holds fields of its own, and items that are not objects at all. The launcher
passes them on untouched, and its state events reach the page as script source. With the memory
choice 6 GB already saved, the page (hostile_news.js) waits for the news, signs in with the demo
account and reports what it shows: the player signed in, the catalogue, the server online, the
slider at 6, only the text fields of the news, and no script error. Screenshots of the home and
news views go to ARTIFACT_DIR (hostile-news-home.png, hostile-news-news.png). Loopback only.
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

NEWS = os.path.join(os.path.dirname(HERE), "data", "news", "hostile-items.json")
check = lw.check


def main():
    binary, service_binary, artifacts = sys.argv[1], sys.argv[2], sys.argv[3]
    os.makedirs(artifacts, exist_ok=True)
    tmp = tempfile.mkdtemp(prefix="veltrin-hostile-news-")
    script = page_script(os.path.join(HERE, "hostile_news.js"))
    home = os.path.join(tmp, "home")
    settings = os.path.join(home, "Library", "Application Support", "Veltrin", "settings.json")
    os.makedirs(os.path.dirname(settings))
    with open(settings, "w") as f:
        json.dump({"ram_gb": 6}, f)
    try:
        service, info = dw.start_service(service_binary, os.path.join(tmp, "service"),
                                         "--news", NEWS)

        def shots(session, m):
            if "shot" in m:
                _, x, y, w, h = session.geometry()
                session.shot(os.path.join(artifacts, "hostile-news-" + m["shot"] + ".png"),
                             (w, h, x, y))

        try:
            report, lines = dw.run_launcher(binary, home, info, artifacts, script, shots)
        finally:
            dw.stop(service)
        report = report or {}
        errors = [l for l in lines if "CONSOLE JS ERROR" in l] + report.get("errors", [])
        check(report.get("failure") is None, "page script ran: " + str(report.get("failure")))
        check(errors == [], f"no script error in the page ({errors})")
        check(report.get("logged_in") is True, "signed in with the demo account")
        check(report.get("account") == ["account signed", "demo", "Вход выполнен"],
              f"the account card shows the player signed in ({report.get('account')})")
        check(report.get("cards") == ["TerraFirmaGreg-Modern"],
              f"the catalogue shows the pack ({report.get('cards')})")
        check(report.get("server") == "Онлайн", f"the server card is online ({report.get('server')})")
        check(report.get("ram") == "6", f"the slider shows the saved 6 GB ({report.get('ram')})")
        check(report.get("news") == ["Новые рецепты", "", "2026-12-01", "", "", "", "",
                                     "Обычная новостьТекст"],
              f"only the news fields that are texts are shown ({report.get('news')})")
    finally:
        os.unlink(script)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
    lw.exit_with_checks()
