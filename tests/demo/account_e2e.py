#!/usr/bin/env python3
"""End-to-end: the account commands of a launcher build, run by veltrin-invoke, against the
stand-alone demo web service on loopback.

usage: account_e2e.py DEMO_SERVICE VELTRIN_INVOKE
"""
import base64
import json
import os
import ssl
import subprocess
import sys
import tempfile
import time
import urllib.request

SERVICE, INVOKE = sys.argv[1], sys.argv[2]
PNG = b"\x89PNG\r\n\x1a\n" + bytes(range(256)) * 4


def fail(msg):
    print("FAIL:", msg)
    sys.exit(1)


def check(cond, msg):
    if not cond:
        fail(msg)


with tempfile.TemporaryDirectory(prefix="veltrin-e2e-") as tmp:
    service_dir = os.path.join(tmp, "service")
    service = subprocess.Popen([SERVICE, "--port", "0", "--dir", service_dir],
                               stdout=subprocess.DEVNULL)
    try:
        info_path = os.path.join(service_dir, "service.json")
        for _ in range(300):
            if os.path.exists(info_path) or service.poll() is not None:
                break
            time.sleep(0.1)
        check(os.path.exists(info_path), "the demo service did not start")
        with open(info_path) as f:
            info = json.load(f)
        base, ca = info["base_url"], info["ca_file"]
        check(base.startswith("https://127.0.0.1:"), "service not on loopback: " + base)
        tls = ssl.create_default_context(cafile=ca)

        builtin = os.path.join(tmp, "builtin.json")
        with open(builtin, "w") as f:
            json.dump({"web_base_url": base, "ca_file": ca}, f)
        home = os.path.join(tmp, "home")
        os.makedirs(home)
        data = os.path.join(home, "Library", "Application Support", "Veltrin")
        env = dict(os.environ, HOME=home)

        def invoke(*args):
            out = subprocess.run([INVOKE, "--builtin", builtin, *args], env=env,
                                 capture_output=True, text=True, timeout=60)
            check(out.returncode == 0, "veltrin-invoke failed: " + out.stderr)
            return json.loads(out.stdout.strip().splitlines()[-1])

        def settings():
            path = os.path.join(data, "settings.json")
            if not os.path.exists(path):
                return {}
            check(os.stat(path).st_mode & 0o077 == 0, "settings.json readable by others")
            with open(path) as f:
                return json.load(f)

        def requests():
            with urllib.request.urlopen(base + "/demo/requests", context=tls) as r:
                return json.load(r)

        # A wrong password is refused with the service's own text; nothing is stored.
        answer = invoke("account_login", json.dumps({"nick": "demo", "password": "nope"}))
        check(answer == {"ok": False, "error": "Неверный ник или пароль"}, repr(answer))
        check("access_token" not in settings(), "a refused login stored a token")

        # The demo account logs in and the session is stored.
        answer = invoke("account_login", json.dumps({"nick": " demo ", "password": "demo"}))
        check(answer.get("ok") and answer["value"].get("ok") is True, repr(answer))
        check("state" in answer["value"], "login answer without state")
        s = settings()
        token = s.get("access_token", "")
        check(len(token) == 32, "no access token stored: %r" % s)
        check(s.get("username") == "demo" and s.get("uuid") and s.get("client_token"), repr(s))
        login = [r for r in requests() if r["path"] == "/api/login.php"][-1]
        check(login["method"] == "POST", repr(login))
        check(login["headers"].get("Content-Type") == "application/json", repr(login))
        check(login["headers"].get("User-Agent") == "VeltrinLauncher/1.5", repr(login))
        check(login["json"] == {"nick": "demo", "password": "***"}, repr(login))

        # A skin upload reaches the service as the three-part form and is served back.
        answer = invoke("account_upload_skin", json.dumps(
            {"filename": "", "dataBase64": base64.b64encode(PNG).decode()}))
        check(answer.get("ok") and answer["value"].get("url") == base + "/skins/demo.png",
              repr(answer))
        upload = [r for r in requests() if r["path"] == "/api/upload.php"][-1]
        check(upload["headers"]["Content-Type"].startswith("multipart/form-data; boundary="),
              repr(upload))
        check([(p["name"], p["filename"], p["content_type"], p["size"]) for p in upload["parts"]]
              == [("accessToken", None, None, 32), ("nick", None, None, 4),
                  ("skin", "skin.png", "image/png", len(PNG))], repr(upload))
        with urllib.request.urlopen(base + "/skins/demo.png", context=tls) as r:
            check(r.read() == PNG, "the uploaded skin differs")

        # Logout forgets the session at once and invalidates it on the service.
        answer = invoke("--wait-job", "account_logout")
        check(answer.get("ok") and answer["value"].get("ok") is True, repr(answer))
        s = settings()
        check("access_token" not in s and s.get("client_token") == "" and s.get("uuid") == ""
              and s.get("username") == "demo", repr(s))
        inval = [r for r in requests() if r["path"] == "/api/yggdrasil/authserver/invalidate"]
        check(len(inval) == 1 and inval[0]["json"]["accessToken"] == token, repr(inval))

        log = os.path.join(data, "launcher.log")
        if os.path.exists(log):
            with open(log, encoding="utf-8", errors="replace") as f:
                check(token not in f.read(), "the access token reached launcher.log")
    finally:
        service.terminate()
        service.wait(timeout=10)
print("ok")
