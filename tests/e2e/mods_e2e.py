#!/usr/bin/env python3
"""The `mods` command through veltrin-invoke, under a temporary HOME.

The selected pack's instance holds jars written here with Python's zipfile, one for each
metadata file the launcher reads, plus broken and non-jar entries. The answer lists them sorted
by name with their metadata, and "mods-index.json" holds every jar; a second call reads the
index, and a query narrows the answer but not the index.
Usage: mods_e2e.py PATH_TO_VELTRIN_INVOKE
"""
import json
import os
import subprocess
import sys
import tempfile
import unittest
import zipfile

INVOKE = None

MODS_TOML = """modLoader="javafml"
loaderVersion="[47,)"
[[mods]]
modId="create"
version="0.5.1.f"
displayName="Create"
authors="simibubi"
description='''
Building tools.
'''
[[dependencies.create]]
    modId="forge"
    versionRange="[47,)"
"""


def jar(path, entries, compress=zipfile.ZIP_DEFLATED):
    with zipfile.ZipFile(path, "w", compression=compress) as z:
        z.writestr("META-INF/MANIFEST.MF", "Manifest-Version: 1.0\r\n\r\n")
        for name, data in entries:
            z.writestr(name, data)


class ModsCommand(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.home = os.path.join(tmp.name, "home")
        os.makedirs(self.home)
        self.builtin = os.path.join(tmp.name, "builtin.json")
        with open(self.builtin, "w") as f:
            json.dump({"web_base_url": "https://veltrin.test"}, f)

    def invoke(self, name, args=None):
        env = {k: v for k, v in os.environ.items() if k != "JAVA_HOME"}
        env["HOME"] = self.home
        cmd = [INVOKE, "--builtin", self.builtin, name]
        if args is not None:
            cmd.append(json.dumps(args))
        out = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=60, check=True)
        return json.loads(out.stdout)

    def test_lists_fixture_jars_and_indexes_every_one(self):
        state = self.invoke("state")["value"]
        data = os.path.join(self.home, "Library", "Application Support", "Veltrin")
        instance = os.path.join(data, "instances", state["pack_id"])
        mods = os.path.join(instance, "mods")
        os.makedirs(mods)
        jar(os.path.join(mods, "create-0.5.1.jar"), [("META-INF/mods.toml", MODS_TOML)])
        jar(os.path.join(mods, "sodium.jar"), [("fabric.mod.json", json.dumps({
            "name": "Sodium", "version": "0.5.8", "description": "Rendering.",
            "authors": ["JellySquid", {"name": "IMS"}, 3]}))], zipfile.ZIP_STORED)
        jar(os.path.join(mods, "neo.jar"), [("META-INF/neoforge.mods.toml",
                                             'displayName="Neo Thing"\nversion="1"\n')],
            zipfile.ZIP_BZIP2)
        jar(os.path.join(mods, "both.jar"), [("fabric.mod.json", '{"name": "Fabric side"}'),
                                             ("META-INF/mods.toml", 'displayName="Forge side"')])
        jar(os.path.join(mods, "bare.jar.jar"), [("a/B.class", b"\xca\xfe\xba\xbe")])
        with open(os.path.join(mods, "broken.jar"), "wb") as f:
            f.write(b"PK\x03\x04 this is no archive")
        with open(os.path.join(mods, "README.JAR"), "w") as f:
            f.write("wrong case, not listed")
        with open(os.path.join(instance, "mods-index.json"), "w") as f:
            f.write("not json")

        answer = self.invoke("mods", {"q": ""})
        self.assertTrue(answer["ok"], answer)
        value = answer["value"]
        sizes = {n: os.lstat(os.path.join(mods, n)).st_size for n in os.listdir(mods)}
        times = {n: int(os.lstat(os.path.join(mods, n)).st_mtime) for n in os.listdir(mods)}

        def entry(name, file, version="", description="", author=""):
            return {"author": author, "bytes": sizes[file], "description": description,
                    "file": file, "mtime": times[file], "name": name, "version": version}

        expected = [
            entry("Create", "create-0.5.1.jar", "0.5.1.f", "", "simibubi"),
            entry("Forge side", "both.jar"),
            entry("Neo Thing", "neo.jar", "1"),
            entry("Sodium", "sodium.jar", "0.5.8", "Rendering.", "JellySquid, IMS"),
            entry("bare", "bare.jar.jar"),
            entry("broken", "broken.jar"),
        ]
        self.assertEqual(value, {"ok": True, "mods": expected, "total": 6,
                                 "bytes": sum(e["bytes"] for e in expected)})

        index_path = os.path.join(instance, "mods-index.json")
        with open(index_path) as f:
            text = f.read()
        index = json.loads(text)
        self.assertEqual(index, {e["file"]: e for e in expected})
        self.assertEqual(text, json.dumps(index, separators=(",", ":"), sort_keys=True,
                                          ensure_ascii=False))
        self.assertFalse(os.path.exists(index_path + ".tmp"))

        # The second call answers from the index: a jar whose size and time are unchanged is
        # not read again, so damaging it in place changes nothing.
        st = os.stat(os.path.join(mods, "sodium.jar"))
        with open(os.path.join(mods, "sodium.jar"), "r+b") as f:
            f.write(b"XXXX")
        os.utime(os.path.join(mods, "sodium.jar"), ns=(st.st_atime_ns, st.st_mtime_ns))
        self.assertEqual(self.invoke("mods", {"q": ""})["value"], value)

        # A query narrows the answer and its sums; the index keeps every jar.
        narrowed = self.invoke("mods", {"q": "SIMI"})["value"]
        self.assertEqual(narrowed, {"ok": True, "mods": expected[:1], "total": 1,
                                    "bytes": expected[0]["bytes"]})
        with open(index_path) as f:
            self.assertEqual(len(json.load(f)), 6)

        # Without its text argument the call is refused before the body runs.
        self.assertFalse(self.invoke("mods", {})["ok"])
        self.assertFalse(self.invoke("mods", {"q": 1})["ok"])


if __name__ == "__main__":
    INVOKE = sys.argv.pop(1)
    unittest.main(verbosity=1)
