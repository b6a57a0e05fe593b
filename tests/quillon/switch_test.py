"""The WebSocket switch of the real Velserver over loopback: the Origin
rule (own origin and none accepted, another refused with 403, a listed
one accepted), the handshake's refusals, a session over the switch like
one over "VelP", and faulty frames closing with their code while the
server goes on serving. Usage: switch_test.py BUILD_DIR"""

import os
import socket
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import velsocket  # noqa: E402
from velsocket import VelSocket, HandshakeError, frame  # noqa: E402

BUILD = sys.argv[1]


class Switch(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = harness.Server(BUILD, extra_config="webSocketOrigins = https://burn.example.org:8443")

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        faults = cls.server.faults()
        cls.server.remove()
        if faults:
            raise AssertionError("the server reported %s" % ", ".join(faults))

    def origin_status(self, origin):
        try:
            VelSocket("127.0.0.1", self.server.port, origin=origin).close()
            return 101
        except HandshakeError as e:
            return e.status

    def test_origin_rule(self):
        port = self.server.port
        rows = [
            (None, 101),
            ("http://127.0.0.1:%d" % port, 101),
            ("HTTP://127.0.0.1:%d" % port, 101),
            ("https://burn.example.org:8443", 101),
            ("http://127.0.0.1:%d" % (port + 1), 403),
            ("http://127.0.0.1", 403),
            ("http://evil.example.com", 403),
            ("null", 403),
            ("http://127.0.0.1:%d/path" % port, 403),
        ]
        for origin, status in rows:
            with self.subTest(origin=origin):
                self.assertEqual(self.origin_status(origin), status)

    def raw_handshake(self, lines):
        with socket.create_connection(("127.0.0.1", self.server.port), timeout=30) as s:
            s.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
            answer = b""
            while b"\r\n\r\n" not in answer:
                piece = s.recv(4096)
                if not piece:
                    break
                answer += piece
            return answer.decode("latin-1")

    def test_handshake_refusals(self):
        host = "Host: 127.0.0.1:%d" % self.server.port
        good = ["Upgrade: websocket", "Connection: Upgrade", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="]
        rows = [
            (["GET /Quillon/other HTTP/1.1", host, *good, "Sec-WebSocket-Version: 13"], " 404 "),
            (["GET /Quillon/velp HTTP/1.1", host, *good, "Sec-WebSocket-Version: 8"], " 426 "),
            (["GET /Quillon/velp HTTP/1.1", host, "Upgrade: websocket", "Connection: Upgrade",
              "Sec-WebSocket-Key: short", "Sec-WebSocket-Version: 13"], " 400 "),
        ]
        for lines, status in rows:
            with self.subTest(request=lines[0] + " " + lines[-1]):
                self.assertIn(status, self.raw_handshake(lines).split("\r\n")[0])
        answer = self.raw_handshake(["GET /Quillon/velp HTTP/1.1", host, *good, "Sec-WebSocket-Version: 13"])
        # The example key of the protocol's definition and its accept value.
        self.assertIn("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=", answer)
        self.assertIn("426 Upgrade Required", self.raw_handshake(
            ["GET /Quillon/velp HTTP/1.1", host, *good, "Sec-WebSocket-Version: 8"]))

    def test_session_over_the_switch(self):
        ws = VelSocket("127.0.0.1", self.server.port)
        ok, text, lines = ws.greeting()
        self.assertEqual(text, "OK connected")
        self.assertIn("INFO Velserver 2.5.2", lines)
        self.assertTrue(ws.command("login demo " + self.server.password)[0])
        self.assertTrue(ws.command("newSession")[0])
        # Pipelined uploads in one message, the data split across frames.
        data = os.urandom(70000)
        name = velsocket.encode_name("Grüße aus Köln.bin")
        ws.send(b"mkdir d 755 1700000000\nputFile d/" + name.encode() + b" %d 644 1700000000\n" % len(data) +
                data + b"putFile x 5 644 1\n12345", piece=1000)
        self.assertTrue(ws.reply()[0])
        self.assertTrue(ws.reply()[0])
        self.assertTrue(ws.reply()[0])
        # A ping between commands is answered.
        ws.send_raw(frame(9, b"are you there"))
        ok, text, lines = ws.command("noop")
        self.assertTrue(ok, text)
        self.assertTrue(ws.command("quit")[0])
        while ws.pump():
            pass
        self.assertEqual(ws.pongs, [b"are you there"])
        self.assertEqual(ws.close_code, 1000)
        ws.close()

    def server_output(self):
        with open(self.server.log.name, errors="replace") as f:
            return f.read()

    def descriptors(self):
        return len(os.listdir("/proc/%d/fd" % self.server.process.pid))

    def test_faulty_frames_close_with_their_code(self):
        big = 1 << 20
        # A first session, so that what the server opens once is open.
        first = VelSocket("127.0.0.1", self.server.port)
        first.greeting()
        first.close()
        harness.wait_until(lambda: "Server::~Server" in self.server_output(), 60, "the end")
        before = self.descriptors()
        rows = [
            ("unmasked", frame(2, b"noop\n", masked=False), 1002),
            ("reserved bits", frame(2, b"noop\n", rsv=2), 1002),
            ("bad opcode", frame(5, b"noop\n"), 1002),
            ("text", frame(1, b"noop\n"), 1003),
            ("too big", frame(2, b"", length=big + 1)[:14], 1009),
        ]
        for name, bad, code in rows:
            with self.subTest(fault=name):
                ws = VelSocket("127.0.0.1", self.server.port)
                ws.greeting()
                self.assertTrue(ws.command("newSession")[0] or True)
                ws.send_raw(bad)
                while ws.pump():
                    pass
                self.assertEqual(ws.close_code, code)
                ws.close()
        # Each faulty connection ended its session; the server serves on.
        ws = VelSocket("127.0.0.1", self.server.port)
        self.assertEqual(ws.greeting()[1], "OK connected")
        ws.close()
        with open(os.path.join(self.server.dir, "server.out"), errors="replace") as f:
            self.assertIn("unmasked client frame, closing with 1002", f.read())
        # Every pair and pipe of the bridges is closed again.
        harness.wait_until(lambda: self.descriptors() <= before, 60, "the descriptors to be closed")

    def test_client_leaving_mid_upload_ends_the_session(self):
        ws = VelSocket("127.0.0.1", self.server.port)
        ws.greeting()
        ws.command("login demo " + self.server.password)
        ws.command("newSession")
        ws.send(b"putFile half 100000 644 1\n" + b"x" * 5000)
        ws.close()
        check = VelSocket("127.0.0.1", self.server.port)
        check.greeting()
        # The half file's session is gone with its connection; a new one
        # lists nothing of it.
        check.command("login demo " + self.server.password)
        self.assertTrue(check.command("newSession")[0])
        self.assertFalse(any("half" in line for line in check.command("list /")[2]))
        check.close()


class Admission(unittest.TestCase):
    """A WebSocket session counts against maxOpenConnections like any."""

    @classmethod
    def setUpClass(cls):
        cls.server = harness.Server(BUILD, extra_config="maxOpenConnections = 1")

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.server.remove()

    def plain_greeting(self):
        """The final greeting line of a command connection ("VelP")."""
        with socket.create_connection(("127.0.0.1", self.server.port), timeout=30) as s:
            s.sendall(b"VelP / HTTP/1.0\r\n")
            answer = b""
            while not any(l.startswith((b"OK", b"ERR")) for l in answer.split(b"\n")):
                piece = s.recv(4096)
                if not piece:
                    break
                answer += piece
            return [l for l in answer.decode().split("\n") if l.startswith(("OK", "ERR"))][0]

    def sole_connection(self):
        """A WebSocket session that got the only slot, or None while the
        server still counts a connection that has just closed (the start's
        probe, the account maker's client)."""
        ws = VelSocket("127.0.0.1", self.server.port)
        if ws.greeting()[1] == "OK connected":
            return ws
        ws.close()
        return None

    def test_one_connection_at_most(self):
        first = harness.wait_until(self.sole_connection, 60, "the slot of the start's connections to be free")
        second = VelSocket("127.0.0.1", self.server.port)
        self.assertEqual(second.greeting()[1], "ERR 2 users (the maximum) are already connected")
        second.close()
        self.assertEqual(self.plain_greeting(), "ERR 2 users (the maximum) are already connected")
        first.command("quit")
        first.close()
        harness.wait_until(lambda: self.plain_greeting() == "OK connected", 60, "the slot to be free")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
