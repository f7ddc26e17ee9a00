#!/usr/bin/env python3
"""The core's page commands through veltrin-invoke, under a temporary HOME.

`state` answers the full snapshot of a fresh data folder, `settings` stores accepted values and
refuses the others, `open_site` opens only the site's own links and `open_data` opens the pack's
folder; the opener is a recording script, so nothing leaves the machine.
Usage: state_commands_e2e.py PATH_TO_VELTRIN_INVOKE
"""
import json
import os
import subprocess
import sys
import tempfile
import time
import unittest

INVOKE = None
SITE = "https://veltrin.test"

STATE_KEYS = sorted("""
ok brand news news_items news_error pack_id pack_name image packs ready_count username logged_in
auth_unreadable game_running uuid site_url skin_url ram_gb min_ram max_ram total_ram ready update
pack_update pack_checking pack_downgrade packs_known pack_build installed_version installed_build
pack_version minecraft_version jvm_args java_path java_choices fullscreen auto_play
minimize_on_play launcher_version server_ip server_port auto_join auth_notice""".split())


class Launcher:
    def __init__(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.home = os.path.join(self.tmp.name, "home")
        os.makedirs(self.home)
        self.data = os.path.join(self.home, "Library", "Application Support", "Veltrin")
        self.record = os.path.join(self.tmp.name, "opened")
        opener = os.path.join(self.tmp.name, "opener.sh")
        with open(opener, "w") as f:
            f.write('#!/bin/sh\nprintf "%s\\n" "$@" >> "{0}.part"\nmv "{0}.part" "{0}"\n'
                    .format(self.record))
        os.chmod(opener, 0o755)
        self.builtin = os.path.join(self.tmp.name, "builtin.json")
        with open(self.builtin, "w") as f:
            json.dump({"web_base_url": SITE, "opener": opener}, f)

    def invoke(self, name, args=None):
        env = {k: v for k, v in os.environ.items() if k != "JAVA_HOME"}
        env["HOME"] = self.home
        cmd = [INVOKE, "--builtin", self.builtin, name]
        if args is not None:
            cmd.append(json.dumps(args))
        out = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=60, check=True)
        pairs = []
        answer = json.loads(out.stdout, object_pairs_hook=lambda p: pairs.append(p) or dict(p))
        return answer, out.stdout, pairs

    def opened(self, wait=True):
        deadline = time.time() + 60
        while wait and not os.path.exists(self.record) and time.time() < deadline:
            time.sleep(0.02)
        if not os.path.exists(self.record):
            return None
        with open(self.record) as f:
            text = f.read()
        os.remove(self.record)
        return text.splitlines()

    def settings(self):
        path = os.path.join(self.data, "settings.json")
        if not os.path.exists(path):
            return None
        with open(path) as f:
            return json.load(f)


class LauncherTest(unittest.TestCase):
    def launcher(self):
        app = Launcher()
        self.addCleanup(app.tmp.cleanup)
        return app


class StateCommand(LauncherTest):
    def test_fresh_data_folder(self):
        app = self.launcher()
        answer, text, pairs = app.invoke("state")
        self.assertTrue(answer["ok"], text)
        state = answer["value"]
        # The snapshot object is the one whose keys are the state's; they come sorted.
        keys = next(p for p in pairs if "launcher_version" in dict(p))
        self.assertEqual([k for k, _ in keys], STATE_KEYS)
        expected = {
            "ok": True, "news_items": [], "news_error": "", "username": "", "logged_in": False,
            "auth_unreadable": False, "game_running": False, "uuid": "", "site_url": SITE,
            "skin_url": "", "ready": False, "update": True, "pack_update": False,
            "pack_checking": False, "pack_downgrade": False, "packs_known": False,
            "installed_version": "", "installed_build": 0, "java_path": "", "jvm_args": "",
            "fullscreen": False, "auto_play": False, "minimize_on_play": False,
            "launcher_version": "1.0.9", "auto_join": False, "auth_notice": "",
        }
        for key, value in expected.items():
            self.assertEqual(state[key], value, key)
        # Whole GiB, rounded half away from zero.
        total = (os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE") + (1 << 29)) >> 30
        self.assertEqual(state["total_ram"], total)
        self.assertEqual(state["max_ram"], total if total > 0 else 8)
        self.assertEqual(state["ram_gb"], 8 if total == 0 else 1 if total == 1 else min(total // 2, 8))
        self.assertEqual(state["ready_count"], 0)
        self.assertTrue(all(p["ready"] is False and p["installed_version"] == ""
                            for p in state["packs"]))
        paths = [c["path"] for c in state["java_choices"]]
        self.assertIn("/usr/lib/jvm/java-17-openjdk-amd64/bin/java", paths)
        # One entry per runtime: Debian's link java-1.17.0-openjdk-amd64 adds none.
        self.assertNotIn("/usr/lib/jvm/java-1.17.0-openjdk-amd64/bin/java", paths)
        self.assertEqual(len(paths), len(set(os.path.realpath(p) for p in paths)))
        labels = {c["path"]: c["label"] for c in state["java_choices"]}
        self.assertEqual(labels["/usr/lib/jvm/java-17-openjdk-amd64/bin/java"],
                         "Java 17 — …/jvm/java-17-openjdk-amd64")
        # Reading the state writes no settings.
        self.assertIsNone(app.settings())


class SettingsCommand(LauncherTest):
    def test_stores_accepted_and_refuses_the_rest(self):
        app = self.launcher()
        answer, text, _ = app.invoke("settings", {"payload": {
            "ram_gb": 2.5, "fullscreen": True, "jvm_args": "  -Xss2m \t -XX:+UseZGC ",
            "java_path": " /usr/lib/jvm/java-17-openjdk-amd64/bin/java ", "window_w": 5000}})
        self.assertTrue(answer["ok"], text)
        self.assertTrue(answer["value"]["ok"])
        state = answer["value"]["state"]
        self.assertTrue(state["fullscreen"])
        self.assertEqual(state["jvm_args"], "-Xss2m -XX:+UseZGC")
        self.assertEqual(state["java_path"], "/usr/lib/jvm/java-17-openjdk-amd64/bin/java")
        stored = app.settings()
        self.assertEqual(stored["ram_gb"], 3)
        self.assertEqual(stored["jvm_args"], "-Xss2m -XX:+UseZGC")
        self.assertNotIn("window_w", stored)
        before = stored

        refusals = [
            ({"auto_play": True, "zzz": 1}, "Настройку zzz менять нельзя"),
            ({"ram_gb": "8"}, "Неверное значение настройки ram_gb"),
            ({"pack_id": "my pack"}, "Неверное значение настройки pack_id"),
            ({"access_token": "x"}, "Настройку access_token менять нельзя"),
            ({"fullscreen": False, "jvm_args": "x" * 4001}, "Аргументы JVM слишком длинные"),
            ({"jvm_args": "-Xss1m \u0007"}, "В аргументах JVM недопустимые символы"),
            ({"jvm_args": "-Xss1m -javaagent:evil.jar"},
             "Аргумент JVM запрещён из соображений безопасности: -javaagent:evil.jar"),
            ({"java_path": "/bin/sh"},
             "Путь к Java должен вести к существующему java.exe или javaw.exe"),
        ]
        for payload, message in refusals:
            answer, text, _ = app.invoke("settings", {"payload": payload})
            self.assertEqual(answer, {"ok": False, "error": message}, payload)
            self.assertEqual(app.settings(), before, payload)

        # A call without its argument is refused before anything is loaded or saved.
        answer, _, _ = app.invoke("settings", {})
        self.assertFalse(answer["ok"])
        self.assertEqual(app.settings(), before)


class OpenCommands(LauncherTest):
    def test_open_site_accepts_only_the_sites_links(self):
        app = self.launcher()
        accepted = [
            (SITE + "/register.php", SITE + "/register.php"),
            ("https://www.veltrin.test/a?b=1#c", "https://www.veltrin.test/a?b=1#c"),
            ("  https://VELTRIN.test:443/x  ", "https://veltrin.test/x"),
        ]
        for url, opened in accepted:
            answer, text, _ = app.invoke("open_site", {"url": url})
            self.assertEqual(answer, {"ok": True, "value": None}, url)
            self.assertEqual(app.opened(), [opened], url)
        refusal = {"ok": False, "error": "Можно открыть только сайт " + SITE}
        for url in ["http://veltrin.test/", "https://veltrin.test:8443/", "https://u:p@veltrin.test/",
                    "https://evil.test/", "https://a.veltrin.test/", "https://veltrin.test./",
                    "https://veltrin.test.evil.test/", "https://127.0.0.1/", "", "/register.php",
                    "javascript:alert(1)"]:
            answer, _, _ = app.invoke("open_site", {"url": url})
            self.assertEqual(answer, refusal, url)
        self.assertIsNone(app.opened(wait=False))
        answer, _, _ = app.invoke("open_site", {"url": 5})
        self.assertFalse(answer["ok"])

    def test_open_data_creates_and_opens_the_pack_folder(self):
        app = self.launcher()
        for _ in range(2):
            answer, text, _ = app.invoke("open_data")
            self.assertEqual(answer, {"ok": True, "value": {"ok": True}}, text)
            opened = app.opened()
            self.assertEqual(len(opened), 1)
            self.assertTrue(opened[0].startswith(os.path.join(app.data, "instances") + "/"))
            self.assertTrue(os.path.isdir(opened[0]))


if __name__ == "__main__":
    INVOKE = sys.argv.pop(1)
    unittest.main(verbosity=1)
