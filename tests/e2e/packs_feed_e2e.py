#!/usr/bin/env python3
"""`pack_update` and `state` through veltrin-invoke against the demo web service on loopback.

The demo service (veltrin-demo-service, built beside veltrin-invoke) serves the packs feed and
the demo pack archive it names. Checked: the pack-update answer and events, the exact shape of
"packs-cache.json", the feed's version in `state`, the update notice once an older pack is
installed, the archive's advertised size, digest and layout, and `pack_update` with the service
gone.
Usage: packs_feed_e2e.py PATH_TO_VELTRIN_INVOKE
"""
import hashlib
import io
import json
import os
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request
import zipfile

INVOKE = None


class PacksFeed(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="veltrin-packs-e2e-")
        service_bin = os.path.join(os.path.dirname(INVOKE), "veltrin-demo-service")
        service_dir = os.path.join(cls.tmp.name, "service")
        cls.service = subprocess.Popen([service_bin, "--port", "0", "--dir", service_dir],
                                       stdout=subprocess.DEVNULL)
        info_path = os.path.join(service_dir, "service.json")
        for _ in range(600):
            if os.path.exists(info_path) or cls.service.poll() is not None:
                break
            time.sleep(0.1)
        with open(info_path) as f:
            info = json.load(f)
        cls.base, cls.ca = info["base_url"], info["ca_file"]
        assert cls.base.startswith("https://127.0.0.1:"), cls.base
        cls.tls = ssl.create_default_context(cafile=cls.ca)
        cls.builtin = os.path.join(cls.tmp.name, "builtin.json")
        with open(cls.builtin, "w") as f:
            json.dump({"web_base_url": cls.base, "ca_file": cls.ca}, f)
        cls.home = os.path.join(cls.tmp.name, "home")
        os.makedirs(cls.home)
        cls.data = os.path.join(cls.home, "Library", "Application Support", "Veltrin")
        with urllib.request.urlopen(cls.base + "/api/packs.php", context=cls.tls) as r:
            cls.feed = json.load(r)

    @classmethod
    def tearDownClass(cls):
        if cls.service.poll() is None:
            cls.service.terminate()
            cls.service.wait(timeout=10)
        cls.tmp.cleanup()

    def invoke(self, name, builtin=None):
        env = {k: v for k, v in os.environ.items() if k != "JAVA_HOME"}
        env["HOME"] = self.home
        out = subprocess.run([INVOKE, "--builtin", builtin or self.builtin, name], env=env,
                             capture_output=True, text=True, timeout=120)
        self.assertEqual(out.returncode, 0, out.stderr)
        events = [json.loads(line) for line in out.stderr.splitlines() if line.startswith("{")]
        return json.loads(out.stdout.strip().splitlines()[-1]), events

    def test_1_pack_update_fetches_the_feed(self):
        pack = self.feed["packs"][0]
        answer, events = self.invoke("pack_update")
        self.assertTrue(answer["ok"], answer)
        value = answer["value"]
        self.assertEqual(sorted(value), ["available", "build", "installed_version", "pack_id",
                                         "pack_name", "version"])
        self.assertEqual((value["pack_id"], value["version"], value["build"]),
                         ("tfg", pack["version"], pack["build"]))
        self.assertEqual((value["available"], value["installed_version"]), (False, ""))
        names = [e["event"] for e in events]
        self.assertEqual(names, ["launcher-state", "pack-update"])
        self.assertEqual(events[1]["payload"], value)

        # "packs-cache.json": compact, keys sorted, the feed keyed by id and the save time.
        with open(os.path.join(self.data, "packs-cache.json"), "rb") as f:
            raw = f.read()
        doc = json.loads(raw)
        self.assertEqual(raw, json.dumps(doc, separators=(",", ":"), sort_keys=True,
                                         ensure_ascii=False).encode())
        self.assertEqual(sorted(doc), ["packs", "saved_at"])
        self.assertEqual(doc["packs"], {"tfg": pack})
        self.assertLessEqual(abs(doc["saved_at"] - time.time()), 120)

        # A new process starts from the file; `state` shows the feed's version.
        state, _ = self.invoke("state")
        self.assertEqual((state["value"]["pack_version"], state["value"]["pack_build"]),
                         (pack["version"], pack["build"]))
        self.assertTrue(state["value"]["packs_known"])

    def test_2_an_older_installed_pack_gets_the_notice(self):
        instance = os.path.join(self.data, "instances", "tfg")
        os.makedirs(instance, exist_ok=True)
        with open(os.path.join(instance, "pack-meta.json"), "w") as f:
            json.dump({"installed_version": "0.1.0", "build": 1}, f)
        answer, events = self.invoke("pack_update")
        self.assertEqual(answer["value"]["available"], True, answer)
        self.assertEqual(answer["value"]["installed_version"], "0.1.0")
        # The feed is unchanged since the file was written: the notice only.
        self.assertEqual([e["event"] for e in events], ["pack-update"])

    def test_3_the_demo_archive_matches_the_feed(self):
        pack = self.feed["packs"][0]
        self.assertEqual(pack["url"], self.base + "/packs/tfg-demo.zip")
        with urllib.request.urlopen(pack["url"], context=self.tls) as r:
            data = r.read()
        self.assertEqual(len(data), pack["size"])
        self.assertEqual(hashlib.sha256(data).hexdigest(), pack["sha256"])
        archive = zipfile.ZipFile(io.BytesIO(data))
        self.assertIsNone(archive.testzip())
        components = json.loads(archive.read("mmc-pack.json"))["components"]
        self.assertEqual({c["uid"]: c["version"] for c in components},
                         {"net.minecraft": "1.20.1", "net.minecraftforge": "47.4.13"})
        names = archive.namelist()
        jars = [n for n in names if n.startswith("minecraft/mods/") and n.endswith(".jar")]
        self.assertGreaterEqual(len(jars), 5)
        for jar in jars:
            self.assertIn("META-INF/mods.toml", zipfile.ZipFile(io.BytesIO(archive.read(jar))).namelist())
        self.assertTrue(any(n.startswith("minecraft/config/") and not n.endswith("/")
                            for n in names))

    def test_4_pack_update_with_the_service_down(self):
        gone = os.path.join(self.tmp.name, "gone.json")
        with open(gone, "w") as f:
            json.dump({"web_base_url": "https://127.0.0.1:1", "ca_file": self.ca}, f)
        answer, events = self.invoke("pack_update", builtin=gone)
        self.assertEqual(answer, {"ok": True, "value": {"available": False}})
        self.assertEqual(events, [])


if __name__ == "__main__":
    INVOKE = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
