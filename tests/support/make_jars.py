#!/usr/bin/env python3
"""Writes mod-jar fixtures with Python's zipfile.

Usage: make_jars.py SPEC_JSON
SPEC_JSON is a file holding a list of jars:
  {"path": "/abs/x.jar",
   "entries": [{"name": "META-INF/mods.toml", "text": "...", "hex": "...",
                "method": "deflated|stored|bzip2|lzma", "flip_crc": false}],
   "filler": 0}
"text" is written as UTF-8, "hex" as raw bytes (one of the two). "flip_crc" stores a wrong
CRC-32 for that entry in both its local header and the central directory. "filler" adds a
class-file-like entry of that many incompressible bytes (deflated, as real jars store them).
"""
import json
import os
import struct
import sys
import zipfile

METHODS = {"stored": zipfile.ZIP_STORED, "deflated": zipfile.ZIP_DEFLATED,
           "bzip2": zipfile.ZIP_BZIP2, "lzma": zipfile.ZIP_LZMA}


def flip_crc(path, name):
    """Inverts the stored CRC-32 of entry `name` wherever a header records it."""
    with zipfile.ZipFile(path) as z:
        info = z.getinfo(name)
    with open(path, "r+b") as f:
        data = bytearray(f.read())
        wrong = struct.pack("<I", info.CRC ^ 0xFFFFFFFF)
        data[info.header_offset + 14:info.header_offset + 18] = wrong
        encoded = name.encode("utf-8")
        pos = data.find(b"PK\x01\x02")
        while pos >= 0:
            n = struct.unpack_from("<H", data, pos + 28)[0]
            if bytes(data[pos + 46:pos + 46 + n]) == encoded:
                data[pos + 16:pos + 20] = wrong
            pos = data.find(b"PK\x01\x02", pos + 4)
        f.seek(0)
        f.write(data)


def write_jar(spec):
    path = spec["path"]
    os.makedirs(os.path.dirname(path), exist_ok=True)
    flips = []
    with zipfile.ZipFile(path, "w") as z:
        z.writestr(zipfile.ZipInfo("META-INF/MANIFEST.MF"), b"Manifest-Version: 1.0\r\n\r\n")
        for e in spec.get("entries", []):
            data = bytes.fromhex(e["hex"]) if "hex" in e else e["text"].encode("utf-8")
            info = zipfile.ZipInfo(e["name"], date_time=(2024, 1, 1, 0, 0, 0))
            info.compress_type = METHODS[e.get("method", "deflated")]
            z.writestr(info, data)
            if e.get("flip_crc"):
                flips.append(e["name"])
        filler = spec.get("filler", 0)
        if filler:
            info = zipfile.ZipInfo("com/example/Filler.class", date_time=(2024, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, os.urandom(filler))
    for name in flips:
        flip_crc(path, name)


def main():
    with open(sys.argv[1]) as f:
        for spec in json.load(f):
            write_jar(spec)


if __name__ == "__main__":
    main()
