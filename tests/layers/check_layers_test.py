#!/usr/bin/env python3
"""scripts/check-layers against planted copies of the checkout's src/ and architecture page.

Each case copies src/ and docs/architecture.md into a temporary folder, changes them as a
careless edit would (an include that climbs, the window's headers leaking into veltrin_lib, a
prose "may include" cell, a table that points up, a folder without a row), and expects the script
to fail naming the breach; and a new folder with a row of its own, used by an area that lists it,
to pass with no other change.

usage: check_layers_test.py CHECKOUT
"""
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

CHECKOUT = pathlib.Path(sys.argv[1]).resolve()
SCRIPT = CHECKOUT / "scripts" / "check-layers"


def append(path, text):
    with open(path, "a", encoding="utf-8") as f:
        f.write(text)


def edit_page(root, old, new):
    page = root / "docs" / "architecture.md"
    text = page.read_text(encoding="utf-8")
    if old not in text:
        raise SystemExit(f"the page holds no {old!r}: update this test with the table")
    page.write_text(text.replace(old, new, 1), encoding="utf-8")


def new_area(root, area, row, include="core/result.h"):
    (root / "src" / area).mkdir()
    (root / "src" / area / "unit.h").write_text(f'#pragma once\n#include "{include}"\n')
    if row:
        edit_page(root, "| 0 | `core` | nothing |", f"{row}\n| 0 | `core` | nothing |")


def app_uses(root, area, listed):
    append(root / "src" / "app" / "dispatcher.h", f'#include "{area}/unit.h"\n')
    if listed:
        page = root / "docs" / "architecture.md"
        text, n = re.subn(r"^(\| \d+ \| `app` \| )", rf"\1`{area}`, ",
                          page.read_text(encoding="utf-8"), flags=re.M)
        assert n == 1, "the page has no row for app"
        page.write_text(text, encoding="utf-8")


# (name, change, expected exit code, text the output must hold)
CASES = [
    ("the checkout as it is", lambda r: None, 0, "check-layers: ok"),
    ("an include that climbs",
     lambda r: append(r / "src/net/http_client.h", '#include "install/pack_fetch.h"\n'),
     1, "net may not include install/"),
    ("the shell used below app",
     lambda r: append(r / "src/feeds/news.h", '#include "shell/framework.h"\n'),
     1, "feeds may not include shell/"),
    ("GTK reached through a shell header",
     lambda r: append(r / "src/app/dispatcher.h", '#include "shell/extra_trust.h"\n'),
     1, "reaches <gio/gio.h> in shell/extra_trust.h"),
    ("GTK included outside the shell",
     lambda r: append(r / "src/core/text.h", "#include <gtk/gtk.h>\n"),
     1, "src/core/text.h: reaches <gtk/gtk.h>"),
    ("WebKit linked into veltrin_lib",
     lambda r: append(r / "src/archive/deps.cmake", "pkg_check_modules(W webkit2gtk-4.1)\n"),
     1, "src/archive/deps.cmake: links GTK/WebKit"),
    ("a prose 'may include' cell",
     lambda r: edit_page(r, "| 1 | `security`, `platform` | `core` |",
                         "| 1 | `security`, `platform` | `core` and below |"),
     1, "'may include' must list backquoted areas"),
    ("a row that may include a higher layer",
     lambda r: edit_page(r, "| 1 | `security`, `platform` | `core` |",
                         "| 1 | `security`, `platform` | `core`, `config` |"),
     1, "'security' (layer 1) may include 'config' (layer 2), not below it"),
    ("a folder without a row", lambda r: new_area(r, "sample", None), 1,
     "src/sample/: not in the layer table"),
    ("a row without a folder",
     lambda r: edit_page(r, "| 0 | `core` | nothing |", "| 0 | `core`, `ghost` | nothing |"),
     1, "area 'ghost' has no folder src/ghost/"),
    ("a new folder with its row, used by app, which lists it",
     lambda r: (new_area(r, "sample", "| 4 | `sample` | `download`, `core` |",
                         "download/batch.h"),
                app_uses(r, "sample", listed=True)),
     0, "check-layers: ok"),
    ("a new folder used by an area that does not list it",
     lambda r: (new_area(r, "sample", "| 4 | `sample` | `core` |"),
                app_uses(r, "sample", listed=False)),
     1, "app may not include sample/"),
]


def run_case(change):
    with tempfile.TemporaryDirectory() as tmp:
        root = pathlib.Path(tmp)
        shutil.copytree(CHECKOUT / "src", root / "src")
        (root / "docs").mkdir()
        shutil.copy(CHECKOUT / "docs" / "architecture.md", root / "docs")
        change(root)
        done = subprocess.run([sys.executable, str(SCRIPT), str(root)], capture_output=True,
                              text=True)
        return done.returncode, done.stdout + done.stderr


failed = 0
for name, change, code, text in CASES:
    got_code, output = run_case(change)
    if got_code != code or text not in output:
        failed += 1
        print(f"FAIL {name}: exit {got_code} (expected {code}), output lacks {text!r}:\n{output}")
    else:
        print(f"ok   {name}")
sys.exit(1 if failed else 0)
