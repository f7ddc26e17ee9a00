#!/usr/bin/env python3
"""`server_status` through veltrin-invoke when the system's name servers never answer.

Runs inside a user, mount and network namespace of its own (`unshare -rmn`): only loopback exists
there, and /etc/resolv.conf is replaced (bind mount, this namespace only) by one naming three
name servers on loopback that take queries and never answer, each waited for 30 s. The SRV
look-up's resolver refuses at once, so the probe's time goes to the server's name: the system's
look-up of it cannot end before 90 s, and the probe must answer within its candidate's time all
the same. Skipped where no such namespace can be made.
Usage: server_status_netns_e2e.py PATH_TO_VELTRIN_INVOKE
"""
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

INVOKE = None
INSIDE = "VELTRIN_E2E_NETNS"
NAME = "mc.test"


def silent_name_servers(tmp):
    """Three UDP sockets on port 53 of loopback addresses that nobody reads, and a resolv.conf
    naming them, bound over /etc/resolv.conf."""
    servers = []
    for i in range(3):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.0.0.%d" % (53 + i), 53))
        servers.append(s)
    conf = os.path.join(tmp, "resolv.conf")
    with open(conf, "w") as f:
        for s in servers:
            f.write("nameserver %s\n" % s.getsockname()[0])
        f.write("options timeout:30 attempts:1\n")
    subprocess.run(["mount", "--bind", conf, "/etc/resolv.conf"], check=True)
    return servers


class SilentSystemResolvers(unittest.TestCase):
    def test_the_name_look_up_ends_at_the_candidates_deadline(self):
        tmp = tempfile.mkdtemp()
        for server in silent_name_servers(tmp):  # open, never read, until the test ends
            self.addCleanup(server.close)
        # The system's own look-up of the same name, started beside the probe: its end is the
        # slow work's own end.
        ends = {}

        def system_look_up():
            try:
                socket.getaddrinfo(NAME, 25565, type=socket.SOCK_STREAM)
            except OSError:
                pass
            ends["system"] = time.monotonic()
        threading.Thread(target=system_look_up, daemon=True).start()

        builtin = os.path.join(tmp, "builtin.json")
        with open(builtin, "w") as f:
            json.dump({"web_base_url": "https://127.0.0.1:1", "game_server_ip": NAME,
                       "dns_resolvers": ["127.0.0.1:1"]}, f)
        start = time.monotonic()
        out = subprocess.run([INVOKE, "--builtin", builtin, "server_status"],
                             env=dict(os.environ, HOME=tmp), capture_output=True, text=True,
                             timeout=200, check=True)
        ends["probe"] = time.monotonic()
        print("probe answered after %.1f s" % (ends["probe"] - start), flush=True)
        answer = json.loads(out.stdout)
        self.assertEqual(answer["value"],
                         {"ok": False, "online": False, "error": "Сервер выключен"})
        self.assertNotIn("system", ends, "the probe waited for the system's look-up to end")


def enter_namespace():
    """Runs this script again inside a new user, mount and network namespace; its exit code."""
    try:
        return subprocess.run(["unshare", "-rmn", sys.executable, os.path.abspath(__file__),
                               INVOKE] + sys.argv[1:], env=dict(os.environ, **{INSIDE: "1"})).returncode
    except OSError:
        return None


if __name__ == "__main__":
    INVOKE = sys.argv.pop(1)
    if os.environ.get(INSIDE) != "1":
        probe = subprocess.run(["unshare", "-rmn", "true"], capture_output=True)
        if probe.returncode != 0:
            # Under CI a check that cannot run fails, as every missing fixture does.
            if os.environ.get("CI") == "true":
                print("FAILED: no user and network namespace here", flush=True)
                sys.exit(1)
            print("skipped: no user and network namespace here", flush=True)
            sys.exit(0)
        sys.exit(enter_namespace())
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    unittest.main(verbosity=1)
