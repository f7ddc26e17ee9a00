#!/usr/bin/env python3
"""`play` and `reinstall` through veltrin-invoke against the offline world on loopback.

veltrin-world-service (built beside veltrin-invoke) serves every game-provisioning host, a packs
feed and the demo pack archive. From an empty data folder one `play` installs the pack, Java 17
(the world's runtime, a real Java 17), the game's files and Forge (the installer stand-in), and
starts the game stand-in, which stays past the start watch. Checked: the events in order, the
remembered Java, "pack-meta.json", the game's record. A second `play` sends no archive, manifest
or runtime request and reports the game's crash; a `reinstall` with the site down repairs from
the cached feed and the kept extraction; one against an older catalogue is refused as a
downgrade without touching anything. A launcher killed while the Forge installer runs leaves no
installer running. Kill test: `play` is killed at random moments
of an install (VELTRIN_KILL_RUNS times, 3 by default); `state` never calls the pack ready while
its files are incomplete, and a last `play` always ends with the game started. With
VELTRIN_KILL_SPAN=measure (bench/install/kill-stress) a complete install is timed first, the
kills are spread evenly over its whole length, each run starts from an empty data folder and is
followed by a `play` that must start the game, and a ready pack must hold every file of that
install at its size; the kills are tallied by the stage they fell in. VELTRIN_WORLD_ARGS: more
arguments for the world service (a bigger world).
Usage: play_e2e.py PATH_TO_VELTRIN_INVOKE [unittest arguments]
"""
import json
import os
import random
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

INVOKE = None


class Play(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="veltrin-play-e2e-")
        service_bin = os.path.join(os.path.dirname(INVOKE), "veltrin-world-service")
        service_dir = os.path.join(cls.tmp.name, "service")
        cls.service = subprocess.Popen([service_bin, "--dir", service_dir] +
                                       os.environ.get("VELTRIN_WORLD_ARGS", "").split(),
                                       stdout=subprocess.DEVNULL)
        cls.builtin = os.path.join(service_dir, "builtin.json")
        for _ in range(1200):
            if os.path.exists(cls.builtin) or cls.service.poll() is not None:
                break
            time.sleep(0.1)
        with open(cls.builtin) as f:
            values = json.load(f)
        cls.site = values["web_base_url"]
        assert cls.site.startswith("https://127.0.0.1:"), cls.site
        cls.tls = ssl.create_default_context(cafile=values["ca_file"])
        cls.home = os.path.join(cls.tmp.name, "home")
        cls.data = os.path.join(cls.home, "Library", "Application Support", "Veltrin")
        cls.instance = os.path.join(cls.data, "instances", "tfg")
        os.makedirs(cls.data)
        settings = os.path.join(cls.data, "settings.json")
        with open(os.open(settings, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            json.dump({"username": "Steve", "access_token": "token-e2e",
                       "uuid": "0f3c2a9e-1b7d-4c55-9e2a-6d8b7c1f0a42",
                       "jvm_args": " ".join(cls.ALLOWED_JVM_ARGS + cls.REFUSED_JVM_ARGS)}, f)

    # JVM arguments planted in "settings.json" past the settings command: the allowed ones reach
    # the game's command line in their order, the refused ones never do (the Java of the world
    # would write a file named "Stdout" in the instance).
    ALLOWED_JVM_ARGS = ["-XX:+UnlockExperimentalVMOptions", "-XX:G1NewSizePercent=20",
                        "-Dfile.encoding=UTF-8"]
    REFUSED_JVM_ARGS = ["-Djava.util.logging.config.file=victim.txt", "-Xlog:gc:Stdout",
                        "-XX:HeapDumpPath=victim.txt"]

    @classmethod
    def tearDownClass(cls):
        cls.service.terminate()
        cls.service.wait(timeout=30)
        cls.tmp.cleanup()

    def site_get(self, path):
        with urllib.request.urlopen(self.site + path, context=self.tls, timeout=30) as r:
            return json.load(r)

    def script_game(self, **script):
        os.makedirs(self.instance, exist_ok=True)
        game = {"exit_code": 0, "stay_ms": 0, "crash": False}
        game.update(script)
        with open(os.path.join(self.instance, "veltrin-world-game.json"), "w") as f:
            json.dump(game, f)

    # What a complete install leaves, as {path below the data folder: size}: the game root's
    # versions, libraries, assets and runtime, the instance's mods, config and record. Files the
    # game or the stand-ins write when they run are not part of it.
    INSTALLED = (os.path.join("minecraft", "versions"), os.path.join("minecraft", "libraries"),
                 os.path.join("minecraft", "assets"), os.path.join("minecraft", "runtime"),
                 os.path.join("instances", "tfg", "mods"), os.path.join("instances", "tfg", "config"),
                 os.path.join("instances", "tfg", "pack-meta.json"))

    @classmethod
    def installed_files(cls, data):
        out = {}
        for top in cls.INSTALLED:
            start = os.path.join(data, top)
            if os.path.isfile(start):
                out[top] = os.path.getsize(start)
            for folder, _, names in os.walk(start):
                for name in names:
                    path = os.path.join(folder, name)
                    if not os.path.islink(path):
                        out[os.path.relpath(path, data)] = os.path.getsize(path)
        return out

    def killed_home(self, name):
        home = os.path.join(self.tmp.name, name)
        data = os.path.join(home, "Library", "Application Support", "Veltrin")
        instance = os.path.join(data, "instances", "tfg")
        os.makedirs(instance)
        with open(os.open(os.path.join(data, "settings.json"), os.O_WRONLY | os.O_CREAT, 0o600),
                  "w") as f:
            json.dump({"username": "Alex", "access_token": "token-kill"}, f)
        with open(os.path.join(instance, "veltrin-world-game.json"), "w") as f:
            json.dump({"exit_code": 0, "stay_ms": 0, "crash": False}, f)
        return home, data, instance

    def kill_play(self, env, delay):
        """Starts `play`, SIGKILLs it after `delay` s; the stage the kill fell in (the label of
        the last progress event)."""
        with tempfile.TemporaryFile() as err:
            p = subprocess.Popen([INVOKE, "--builtin", self.builtin, "--wait-job", "play"],
                                 env=env, stdout=subprocess.DEVNULL, stderr=err)
            time.sleep(delay)
            p.send_signal(signal.SIGKILL)
            p.wait()
            err.seek(0)
            texts = [json.loads(line)["payload"]["text"] for line in err.read().splitlines()
                     if line.startswith(b'{"event":"launcher-progress"')]
        phase = texts[-1].split(" · ")[0].rstrip("…").strip() if texts else "(start)"
        return "(game ended)" if phase.startswith("Игра закрылась") else phase

    def assert_not_ready_while_incomplete(self, env, data, reference, where):
        state = subprocess.run([INVOKE, "--builtin", self.builtin, "state"], env=env,
                               capture_output=True, text=True, timeout=120)
        if not json.loads(state.stdout)["value"]["ready"]:
            return
        if reference is not None:
            have = self.installed_files(data)
            self.assertEqual({k: v for k, v in reference.items() if have.get(k) != v}, {}, where)
        else:
            instance = os.path.join(data, "instances", "tfg")
            self.assertEqual(len(os.listdir(os.path.join(instance, "mods"))), 10, where)
            self.assertTrue(os.path.isfile(os.path.join(
                data, "minecraft", "versions", "1.20.1-forge-47.4.13",
                "1.20.1-forge-47.4.13.json")), where)

    def assert_play_starts_game(self, home, data, reference, where):
        record = os.path.join(data, "instances", "tfg", "veltrin-world-game-record.json")
        if os.path.exists(record):
            os.remove(record)
        answer, events = self.invoke("play", home=home)
        self.assertIn("Игра закрылась сразу (код 0). Лог: ", self.lines(events)[-1], where)
        self.assertTrue(os.path.isfile(record), where)
        if reference is not None:
            have = self.installed_files(data)
            self.assertEqual({k: v for k, v in reference.items() if have.get(k) != v}, {}, where)

    def test_killed_launcher_leaves_no_installer(self):
        # The Forge installer works for a minute; the launcher is killed while it runs, and the
        # installer must not go on writing into the game root beside the next run.
        home, data, _ = self.killed_home("installer-kill")
        root = os.path.join(data, "minecraft")
        os.makedirs(root)
        with open(os.path.join(root, "veltrin-world-installer.txt"), "w") as f:
            f.write("stay\n")
        run_record = os.path.join(root, "veltrin-world-installer-run.json")
        p = subprocess.Popen([INVOKE, "--builtin", self.builtin, "--wait-job", "play"],
                             env=dict(os.environ, HOME=home), stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        try:
            for _ in range(1200):
                if os.path.exists(run_record) or p.poll() is not None:
                    break
                time.sleep(0.1)
            with open(run_record) as f:
                installer = json.load(f)["pid"]
            self.assertTrue(self.runs(installer))
        finally:
            p.send_signal(signal.SIGKILL)
            p.wait()
        for _ in range(50):
            if not self.runs(installer):
                break
            time.sleep(0.1)
        self.assertFalse(self.runs(installer), "the installer outlived the launcher")

    @staticmethod
    def runs(pid):
        """Whether the process runs (a zombie nobody reaped has ended)."""
        try:
            with open("/proc/%d/stat" % pid) as f:
                return f.read().rsplit(")", 1)[1].split()[0] != "Z"
        except OSError:
            return False

    def test_killed_installs_recover(self):
        seed = int(os.environ.get("VELTRIN_KILL_SEED", str(random.randrange(1 << 30))))
        rng = random.Random(seed)
        runs = int(os.environ.get("VELTRIN_KILL_RUNS", "3"))
        phases = {}
        if os.environ.get("VELTRIN_KILL_SPAN") != "measure":
            # Kills in (0.2 s, 8 s) one after another in one data folder, then a last `play`.
            home, data, _ = self.killed_home("killed")
            env = dict(os.environ, HOME=home)
            for run in range(runs):
                delay = rng.uniform(0.2, 8.0)
                phase = self.kill_play(env, delay)
                where = "seed %d run %d (killed at %.2f s in %s)" % (seed, run, delay, phase)
                self.assert_not_ready_while_incomplete(env, data, None, where)
            self.assert_play_starts_game(home, data, None, "seed %d" % seed)
            return
        # A complete install is timed; every run then starts from an empty data folder, is killed
        # at a moment drawn evenly over that time, and is followed by a `play` that must start
        # the game and leave every file of the complete install.
        ref_home, ref_data, _ = self.killed_home("reference")
        started = time.monotonic()
        answer, events = self.invoke("play", home=ref_home)
        span = time.monotonic() - started
        self.assertIn("Игра закрылась сразу (код 0)", self.lines(events)[-1])
        reference = self.installed_files(ref_data)
        print("\nkill test: one install takes %.2f s (%d files)" % (span, len(reference)),
              file=sys.stderr)
        for run in range(runs):
            home, data, _ = self.killed_home("killed-%d" % run)
            env = dict(os.environ, HOME=home)
            delay = rng.uniform(0.0, span)
            phase = self.kill_play(env, delay)
            phases[phase] = phases.get(phase, 0) + 1
            where = "seed %d run %d (killed at %.2f s in %s)" % (seed, run, delay, phase)
            self.assert_not_ready_while_incomplete(env, data, reference, where)
            self.assert_play_starts_game(home, data, reference, where)
            shutil.rmtree(home)
        print("\nkill test (seed %d, %d runs): kills by stage: %s" % (seed, runs, json.dumps(
            phases, ensure_ascii=False, sort_keys=True)), file=sys.stderr)

    def invoke(self, command, *options, home=None):
        env = dict(os.environ, HOME=home or self.home)
        run = subprocess.run([INVOKE, "--builtin", self.builtin, "--wait-job", *options, command],
                             env=env, capture_output=True, text=True, timeout=900)
        self.assertEqual(run.returncode, 0, run.stderr[-4000:])
        events = [json.loads(line) for line in run.stderr.splitlines()
                  if line.startswith('{"event"')]
        return json.loads(run.stdout), events

    @staticmethod
    def lines(events):
        """Progress as "text|value/max", states as "state(running)" / "state(idle)"."""
        out = []
        for e in events:
            p = e["payload"]
            if e["event"] == "launcher-state":
                out.append("state(running)" if p.get("game_running") else "state(idle)")
            elif e["event"] == "launcher-progress":
                out.append("%s|%d/%d" % (p["text"], p["value"], p["max"]))
        return out

    def assert_in_order(self, lines, wanted):
        at = 0
        for line in lines:
            if at < len(wanted) and line.startswith(wanted[at]):
                at += 1
        self.assertEqual(at, len(wanted),
                         "missing or out of order: %r\nin %r" % (wanted[at:], lines))

    def test_play_from_empty_then_again(self):
        # Refused while a job runs, before any feed request; refused without a login.
        feed_before = self.site_get("/world/requests")["site"]["feed"]
        answer, events = self.invoke("play", "--job-busy")
        self.assertEqual(answer, {"ok": False, "error": "Уже идёт установка или запуск"})
        self.assertEqual(events, [])
        self.assertEqual(self.site_get("/world/requests")["site"]["feed"], feed_before)
        stranger = os.path.join(self.tmp.name, "stranger")
        os.makedirs(stranger)
        answer, events = self.invoke("reinstall", home=stranger)
        self.assertEqual(answer, {"ok": False, "error": "Сначала войди в аккаунт с сайта"})
        self.assertEqual([e for e in events if e["event"] == "launcher-progress"], [])
        self.assertFalse(os.path.exists(os.path.join(stranger, "Library", "Application Support",
                                                     "Veltrin", "instances")))

        # First play: everything is installed, the game runs past the start watch.
        self.script_game(stay_ms=6000)
        answer, events = self.invoke("play")
        self.assertEqual(answer, {"ok": True, "value": {"ok": True}})
        lines = self.lines(events)
        self.assertEqual([l for l in lines if l.endswith("|0/100")], [], lines)
        self.assert_in_order(lines, [
            "Загрузка сборки · 0%|1/100",
            "Распаковка сборки · 0%|33/100",
            "Установка сборки · 0%|45/100",
            "Загрузка Java · 0%|62/100",
            "Загрузка Minecraft · 0%|70/100",
            "Загрузка библиотек · 0%|73/100",
            "Загрузка ресурсов · 0%|78/100",
            "Загрузка Forge · 0%|90/100",
            "Установка Forge…|95/100",
            "Готово. Можно играть.|98/100",
            "state(idle)",
            "Загрузка authlib-injector…|99/100",
            "Запуск игры…|99/100",
            "Игра запущена|99/100",
            "state(running)",
            "state(idle)",
        ])
        self.assertEqual(lines[-1], "|0/1")
        # Java and the game's files are fetched beside the pack, but their progress waits for
        # their turn: nothing of theirs shows before the pack's own files are in place.
        pack_done = next(i for i, l in enumerate(lines) if l.startswith("Установка сборки"))
        early = ("Загрузка Java", "Загрузка Minecraft", "Загрузка библиотек", "Загрузка ресурсов")
        self.assertEqual([l for l in lines[:pack_done] if l.startswith(early)], [])

        with open(os.path.join(self.data, "settings.json")) as f:
            java = json.load(f)["java_path"]
        runtime = os.path.join(self.data, "minecraft", "runtime", "temurin-17-x64")
        self.assertTrue(java.startswith(runtime + os.sep) and java.endswith("/bin/java"), java)
        with open(os.path.join(self.instance, "pack-meta.json")) as f:
            meta = f.read()
        self.assertEqual(json.loads(meta), {
            "build": 1, "forge": "47.4.13", "id": "tfg", "installed_version": "0.13.16",
            "layout": "5", "minecraft": "1.20.1", "name": "TerraFirmaGreg-Modern"})
        with open(os.path.join(self.instance, "veltrin-world-game-record.json")) as f:
            record = json.load(f)
        self.assertIn("Steve", record["args"])
        self.assertEqual(record["working_dir"], self.instance)
        line = record["command_line"]
        self.assertEqual([a for a in line if a in self.ALLOWED_JVM_ARGS], self.ALLOWED_JVM_ARGS)
        self.assertEqual([a for a in line if a in self.REFUSED_JVM_ARGS], [])
        self.assertFalse(os.path.exists(os.path.join(self.instance, "Stdout")))
        first = self.site_get("/world/requests")
        self.assertGreater(first["site"]["archive"], 0)  # a one-byte probe, then the body
        self.assertGreater(first["adoptium_binaries"], 0)

        # Second play: nothing to install; the game crashes at once and says where its report is.
        self.script_game(crash=True)
        answer, events = self.invoke("play")
        self.assertEqual(answer, {"ok": True, "value": {"ok": True}})
        lines = self.lines(events)
        progress = [l for l in lines if not l.startswith("state(")]
        self.assertEqual(progress[0], "Запуск игры…|99/100")
        self.assertRegex(lines[-1], r"^Игра закрылась с ошибкой\. Отчёт: .*/crash-reports/.*\|0/100$")
        self.assertNotIn("Игра запущена|99/100", lines)
        second = self.site_get("/world/requests")
        for host in ("meta", "client", "libraries", "resources", "forge_maven", "adoptium_api",
                     "adoptium_binaries", "agent"):
            self.assertEqual(second[host], first[host], host)
        self.assertEqual(second["site"]["archive"], first["site"]["archive"])
        self.assertEqual(second["site"]["feed"], first["site"]["feed"] + 1)

        # A repair with the site down goes by the cached feed: the pack files are put back from
        # the kept extraction, without a request for the archive.
        self.site_get("/world/feed?down=1")
        self.script_game()
        shutil.rmtree(os.path.join(self.instance, "crash-reports"))  # the last run's, seconds old
        answer, events = self.invoke("reinstall")
        self.assertEqual(answer, {"ok": True, "value": {"ok": True}})
        lines = self.lines(events)
        self.assert_in_order(lines, ["Установка сборки · 0%|45/100", "Готово. Можно играть.|98/100",
                                     "Запуск игры…|99/100"])
        self.assertRegex(lines[-1], r"^Игра закрылась сразу \(код 0\)\. Лог: .*\|0/100$")
        self.assertEqual(self.site_get("/world/requests")["site"]["archive"],
                         first["site"]["archive"])
        self.assertEqual(len(os.listdir(os.path.join(self.instance, "mods"))), 10)

        # The catalogue goes back to an older build: a repair is refused as a downgrade.
        os.remove(os.path.join(self.data, "packs-cache.json"))
        answer, events = self.invoke("reinstall")
        self.assertEqual(answer, {"ok": True, "value": {"ok": True}})
        self.assertEqual([l for l in self.lines(events) if not l.startswith("state(")], [
            "Сейчас указана сборка 0.13.15 (билд 4), а установлена более новая 0.13.16 (билд 1)."
            " Откат не выполняю — напиши администрации.|0/100"])
        self.assertTrue(os.path.exists(os.path.join(self.instance, "pack-meta.json")))
        self.assertEqual(len(os.listdir(os.path.join(self.instance, "mods"))), 10)


if __name__ == "__main__":
    INVOKE = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
