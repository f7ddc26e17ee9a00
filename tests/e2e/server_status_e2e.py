#!/usr/bin/env python3
"""`site_link` and `server_status` through veltrin-invoke, against fakes on loopback only.

A fake DNS server (UDP and TCP) is the only resolver the build knows; a fake game server speaks
the status side of the Server List Ping; a small HTTPS server with a CA made here by openssl plays
the web service. Cases: a server reached directly, one reached through an SRV record, one that is
down, no address, and the web service up, failing and gone.
Usage: server_status_e2e.py PATH_TO_VELTRIN_INVOKE
"""
import http.server
import json
import random
import os
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import unittest

INVOKE = None


def varint(v):
    out = b""
    while True:
        b, v = v & 0x7F, v >> 7
        if v:
            out += bytes([b | 0x80])
        else:
            return out + bytes([b])


def udp_and_tcp_on_one_port():
    """A UDP and a TCP socket bound to one port of 127.0.0.1, as a resolver listens. The free UDP
    port the system picks may be taken for TCP (by another test's connection), so pick again until
    both are free."""
    for _ in range(50):
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        udp.bind(("127.0.0.1", 0))
        port = udp.getsockname()[1]
        tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            tcp.bind(("127.0.0.1", port))
            return udp, tcp, port
        except OSError:
            tcp.close()
            udp.close()
    raise RuntimeError("no port free for both UDP and TCP")


class FakeDns:
    """Answers SRV queries from `records` (query name -> (target, port)); ANCOUNT 0 otherwise."""

    def __init__(self):
        self.records, self.asked = {}, []
        self.udp, self.tcp, self.port = udp_and_tcp_on_one_port()
        self.tcp.listen(8)
        threading.Thread(target=self.serve_udp, daemon=True).start()
        threading.Thread(target=self.serve_tcp, daemon=True).start()

    def reply(self, query):
        i, labels = 12, []
        while query[i]:
            labels.append(query[i + 1:i + 1 + query[i]].decode())
            i += 1 + query[i]
        name = ".".join(labels)
        self.asked.append(name)
        question = query[12:i + 5]
        answers = b""
        if name in self.records:
            target, port = self.records[name]
            tname = b"".join(bytes([len(p)]) + p.encode() for p in target.split(".")) + b"\0"
            answers = (b"\xc0\x0c" + struct.pack(">HHIH", 33, 1, 60, 6 + len(tname)) +
                       struct.pack(">HHH", 0, 0, port) + tname)
        head = query[:2] + struct.pack(">HHHHH", 0x8180, 1, 1 if answers else 0, 0, 0)
        return head + question + answers

    def serve_udp(self):
        while True:
            data, peer = self.udp.recvfrom(2048)
            try:
                self.udp.sendto(self.reply(data), peer)
            except (OSError, IndexError):
                pass

    def serve_tcp(self):
        while True:
            conn, _ = self.tcp.accept()
            threading.Thread(target=self.answer_tcp, args=(conn,), daemon=True).start()

    def answer_tcp(self, conn):
        with conn:
            try:
                conn.settimeout(30)
                n = struct.unpack(">H", conn.recv(2, socket.MSG_WAITALL))[0]
                msg = self.reply(conn.recv(n, socket.MSG_WAITALL))
                conn.sendall(struct.pack(">H", len(msg)) + msg)
            except (OSError, struct.error, IndexError):
                pass  # a client that gave up; the next connection is served as usual


class FakeGameServer:
    def __init__(self, online, maximum, address=("127.0.0.1", 0)):
        self.handshakes = []
        text = json.dumps({"players": {"online": online, "max": maximum}}).encode()
        body = b"\0" + varint(len(text)) + text
        self.reply = varint(len(body)) + body
        self.sock = socket.socket()
        self.sock.bind(address)
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            conn, _ = self.sock.accept()
            threading.Thread(target=self.answer, args=(conn,), daemon=True).start()

    def answer(self, conn):
        with conn:
            try:
                conn.settimeout(30)
                data = b""
                while len(data) < 2 or data[-2:] != b"\x01\x00":
                    chunk = conn.recv(512)
                    if not chunk:
                        return
                    data += chunk
                self.handshakes.append(data)
                conn.sendall(self.reply)
            except OSError:
                pass


class SilentResolver:
    """A resolver on a network that drops DNS traffic: UDP queries are never answered, and the TCP
    port's accept queue is full (one connection nobody accepts), so connects never complete."""

    def __init__(self):
        self.udp, self.tcp, self.port = udp_and_tcp_on_one_port()
        self.tcp.listen(0)
        self.filler = socket.create_connection(("127.0.0.1", self.port))

    def queries(self):
        """How many UDP queries reached it so far (taken from its socket's queue)."""
        count = 0
        while True:
            try:
                self.udp.recv(4096, socket.MSG_DONTWAIT)
            except BlockingIOError:
                return count
            count += 1


def private_loopback_ip():
    """A loopback address of its own, so the fixed game port cannot collide with anything."""
    return "127.%d.%d.%d" % (random.randint(64, 250), random.randint(1, 250),
                             random.randint(1, 250))


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Web:
    """HTTPS on 127.0.0.1 with a CA made here; GET /api/news.php answers `status` and `body`."""

    def __init__(self, folder):
        self.ca = os.path.join(folder, "ca.pem")
        key, cert = os.path.join(folder, "server.key"), os.path.join(folder, "server.pem")
        run = lambda *a: subprocess.run(a, check=True, capture_output=True, cwd=folder)
        run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key",
            "-out", "ca.pem", "-days", "2", "-subj", "/CN=status e2e CA")
        run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", "server.csr",
            "-subj", "/CN=127.0.0.1")
        with open(os.path.join(folder, "san.ext"), "w") as f:
            f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
        run("openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", cert, "-days", "2", "-extfile", "san.ext")
        self.status, self.body = 200, b'{"items": []}'
        web = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(web.status if self.path == "/api/news.php" else 404)
                self.send_header("Content-Length", str(len(web.body)))
                self.end_headers()
                self.wfile.write(web.body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        self.server.socket = ctx.wrap_socket(self.server.socket, server_side=True)
        self.base = "https://127.0.0.1:%d" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()


class StatusCommands(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.web = Web(cls.tmp.name)
        cls.dns = FakeDns()

    def invoke(self, name, server_ip, web_base=None, resolvers=None):
        home = tempfile.mkdtemp(dir=self.tmp.name)
        builtin = os.path.join(home, "builtin.json")
        resolvers = resolvers or ["127.0.0.1:%d" % self.dns.port] * 3
        with open(builtin, "w") as f:
            json.dump({"web_base_url": web_base or self.web.base, "ca_file": self.web.ca,
                       "game_server_ip": server_ip, "dns_resolvers": resolvers}, f)
        env = dict(os.environ, HOME=home)
        out = subprocess.run([INVOKE, "--builtin", builtin, name], env=env, capture_output=True,
                             text=True, timeout=120, check=True)
        answer = json.loads(out.stdout)
        self.assertTrue(answer["ok"], out.stdout)
        return answer["value"]

    def configured_port(self):
        return self.invoke("state", "127.0.0.1")["server_port"]

    def test_server_reached_directly(self):
        ip = private_loopback_ip()
        game = FakeGameServer(3, 20, (ip, self.configured_port()))
        value = self.invoke("server_status", ip)
        self.assertEqual(sorted(value), ["max", "ok", "online", "ping", "players"])
        self.assertEqual((value["ok"], value["online"], value["players"], value["max"]),
                         (True, True, 3, 20))
        self.assertIn("_minecraft._tcp." + ip, self.dns.asked)
        self.assertEqual(len(game.handshakes), 1)
        self.assertIn(b"\xfb\x05" + bytes([len(ip)]) + ip.encode(), game.handshakes[0])

    def test_server_reached_through_srv(self):
        game = FakeGameServer(7, 50)
        self.dns.records["_minecraft._tcp.127.2"] = ("127.0.0.1", game.port)
        try:
            # Nothing listens at the configured address; only the SRV candidate answers.
            value = self.invoke("server_status", "127.2")
        finally:
            del self.dns.records["_minecraft._tcp.127.2"]
        self.assertEqual((value["online"], value["players"], value["max"]), (True, 7, 50))
        self.assertIn(b"\x05127.2", game.handshakes[0])  # the configured name, not the target

    def test_server_behind_resolvers_that_drop_traffic(self):
        # The look-up spends its own budget (4 s, two resolvers' waits) on them and gives up
        # before it reaches the last ones; the server is still asked in time.
        ip = private_loopback_ip()
        game = FakeGameServer(2, 10, (ip, self.configured_port()))
        silent = [SilentResolver() for _ in range(6)]
        value = self.invoke("server_status", ip,
                            resolvers=["127.0.0.1:%d" % r.port for r in silent])
        self.assertEqual((value["online"], value["players"], value["max"]), (True, 2, 10))
        self.assertEqual(len(game.handshakes), 1)
        asked = [r.queries() for r in silent]
        self.assertGreater(asked[0], 0, asked)
        self.assertEqual(asked[-1], 0, asked)

    def test_server_down(self):
        value = self.invoke("server_status", private_loopback_ip())
        self.assertEqual(value, {"ok": False, "online": False, "error": "Сервер выключен"})

    def test_no_address(self):
        before = len(self.dns.asked)
        for ip in ("", "CHANGE_ME"):
            value = self.invoke("server_status", ip)
            self.assertEqual(value, {"ok": False, "online": False, "error": "нет адреса"})
        self.assertEqual(len(self.dns.asked), before)

    def test_site_link(self):
        self.web.status, self.web.body = 200, b'{"items": [{"title": "x"}]}'
        self.assertEqual(self.invoke("site_link", ""), {"ok": True, "online": True})
        self.web.status = 503
        self.assertEqual(self.invoke("site_link", ""), {"ok": True, "online": False})
        self.web.status, self.web.body = 200, b'{"title": "x"}'
        self.assertEqual(self.invoke("site_link", ""), {"ok": True, "online": False})
        gone = "https://127.0.0.1:%d" % free_port()
        self.assertEqual(self.invoke("site_link", "", web_base=gone), {"ok": True, "online": False})


if __name__ == "__main__":
    INVOKE = sys.argv.pop(1)
    unittest.main(verbosity=1)
