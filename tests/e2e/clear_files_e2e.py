#!/usr/bin/env python3
"""`clear_files` through veltrin-invoke on a seeded instance of the selected pack ("tfg", whose
embedded rules replace "mods" and keep 40 patterns), under a temporary HOME.

It removes exactly the bookkeeping files and the pack's files under "mods", keeps the player's
data and what `keep` protects, answers the count and the fresh state, and is refused (touching
nothing) while a job holds the job flag.
Usage: clear_files_e2e.py PATH_TO_VELTRIN_INVOKE
"""
import json
import os
import subprocess
import sys
import tempfile
import unittest

INVOKE = None

SEED = {
    "pack-meta.json": json.dumps({"installed_version": "0.13.15", "build": 4, "layout": "5",
                                  "id": "tfg", "name": "TerraFirmaGreg-Modern",
                                  "minecraft": "1.20.1", "forge": "47.4.13"}),
    "pack-files.json": '{"files":{},"version":1}',
    "mods/gregtech.jar": "g",
    "mods/Gregtech.jar": "G",
    "mods/sub/lib.jar": "l",
    "config/gregtech.toml": "c",
    "config/jei/jei-client.ini": "j",
    "saves/World/level.dat": "w",
    "screenshots/s.png": "s",
    "resourcepacks/Faithful.zip": "r",
    "shaderpacks/BSL.zip": "b",
    "options.txt": "o",
    "servers.dat": "d",
    "logs/latest.log": "log",
}
REMOVED = {"pack-meta.json", "pack-files.json", "mods/gregtech.jar", "mods/Gregtech.jar",
           "mods/sub/lib.jar"}


def tree(root):
    out = {}
    for folder, dirs, files in os.walk(root):
        for name in files:
            path = os.path.join(folder, name)
            with open(path) as f:
                out[os.path.relpath(path, root)] = f.read()
        if not files and not dirs and folder != root:
            out[os.path.relpath(folder, root) + "/"] = None
    return out


class ClearFiles(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.home = os.path.join(tmp.name, "home")
        self.inst = os.path.join(self.home, "Library", "Application Support", "Veltrin",
                                 "instances", "tfg")
        for rel, content in SEED.items():
            path = os.path.join(self.inst, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(content)

    def invoke(self, *options):
        env = {k: v for k, v in os.environ.items() if k != "JAVA_HOME"}
        env["HOME"] = self.home
        out = subprocess.run([INVOKE, *options, "clear_files"], env=env, capture_output=True,
                             text=True, timeout=60, check=True)
        return json.loads(out.stdout), out.stdout

    def test_refused_while_a_job_runs(self):
        answer, _ = self.invoke("--job-busy")
        self.assertEqual(answer, {"ok": False, "error":
                                  "Сейчас идёт установка, обновление или игра — дождись окончания"})
        self.assertEqual(tree(self.inst), SEED)

    def test_removes_exactly_the_packs_files(self):
        answer, text = self.invoke()
        self.assertTrue(answer["ok"], text)
        value = answer["value"]
        self.assertEqual(value["ok"], True)
        self.assertEqual(value["removed"], len(REMOVED))
        state = value["state"]
        self.assertEqual(state["pack_id"], "tfg")
        self.assertEqual(state["installed_version"], "")
        self.assertFalse(state["ready"])
        expected = {k: v for k, v in SEED.items() if k not in REMOVED}
        self.assertEqual(tree(self.inst), expected)  # "mods" and its "sub" are pruned

        # Nothing left to clear.
        answer, _ = self.invoke()
        self.assertEqual(answer["value"]["removed"], 0)
        self.assertEqual(tree(self.inst), expected)


if __name__ == "__main__":
    INVOKE = sys.argv.pop(1)
    unittest.main(verbosity=1)
