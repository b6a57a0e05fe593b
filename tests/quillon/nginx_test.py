"""The sample nginx site of data/admin in front of the real Velserver, over
TLS with a certificate made here: the WebSocket switch works through it
unchanged, a page of the proxy's own https origin is accepted and another
origin refused. Usage: nginx_test.py BUILD_DIR SOURCE_DIR"""

import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import velsocket  # noqa: E402

BUILD, SOURCE = sys.argv[1], sys.argv[2]
for program in ["nginx", "openssl"]:
    if shutil.which(program) is None and not os.path.exists("/usr/sbin/" + program):
        print("skipped: %s is not installed" % program)
        sys.exit(77)
NGINX = shutil.which("nginx") or "/usr/sbin/nginx"


class TlsSocket(velsocket.VelSocket):
    """The same client over TLS."""
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE

    def __init__(self, *args, **kwargs):
        plain = socket.create_connection
        velsocket.socket.create_connection = lambda address, timeout=None: self.context.wrap_socket(
            plain(address, timeout=timeout), server_hostname=address[0])
        try:
            super().__init__(*args, **kwargs)
        finally:
            velsocket.socket.create_connection = plain


class Proxy(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = harness.Server(BUILD)
        cls.dir = tempfile.mkdtemp(prefix="quillon nginx ")
        d = cls.dir
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                        "/CN=127.0.0.1", "-keyout", d + "/key.pem", "-out", d + "/cert.pem"],
                       check=True, capture_output=True)
        cls.port = harness.free_port()
        with open(os.path.join(SOURCE, "data", "admin", "Velserver.nginx")) as f:
            site = f.read()
        for old, new in [("listen 443 ssl;", "listen 127.0.0.1:%d ssl;" % cls.port),
                         ("/etc/ssl/certs/burn.example.org.pem", "\"%s/cert.pem\"" % d),
                         ("/etc/ssl/private/burn.example.org.key", "\"%s/key.pem\"" % d),
                         ("http://127.0.0.1:12411", "http://127.0.0.1:%d" % cls.server.port)]:
            assert old in site, old
            site = site.replace(old, new)
        with open(d + "/nginx.conf", "w") as f:
            f.write('pid "%s/nginx.pid"; error_log "%s/error.log"; daemon off;\nevents {}\n'
                    'http { access_log off; client_body_temp_path "%s/body"; proxy_temp_path "%s/proxy";\n%s\n}\n'
                    % (d, d, d, d, site))
        cls.errors = open(os.path.join(d, "nginx.err"), "w")
        cls.nginx = subprocess.Popen([NGINX, "-c", d + "/nginx.conf", "-p", d], stderr=cls.errors)
        harness.wait_until(cls.listening, 60, "nginx to listen")

    @classmethod
    def listening(cls):
        if cls.nginx.poll() is not None:
            with open(os.path.join(cls.dir, "nginx.err")) as f:
                raise RuntimeError("nginx ended at its start: " + f.read())
        with socket.socket() as s:
            return s.connect_ex(("127.0.0.1", cls.port)) == 0

    @classmethod
    def tearDownClass(cls):
        cls.nginx.terminate()
        cls.nginx.wait(30)
        cls.errors.close()
        cls.server.stop()
        cls.server.remove()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_session_through_the_proxy(self):
        ws = TlsSocket("127.0.0.1", self.port, origin="https://127.0.0.1:%d" % self.port)
        self.assertEqual(ws.greeting()[1], "OK connected")
        self.assertEqual(ws.command("login demo " + self.server.password)[1], "OK LOGIN completed")
        data = os.urandom(3 * 1024 * 1024)
        self.assertTrue(ws.command("newSession")[0])
        ws.send(b"putFile big.bin %d 644 1700000000\n" % len(data) + data)
        self.assertTrue(ws.reply()[0])
        self.assertTrue(ws.command("quit")[0])
        ws.close()

    def test_another_origin_is_refused_through_the_proxy(self):
        with self.assertRaises(velsocket.HandshakeError) as refused:
            TlsSocket("127.0.0.1", self.port, origin="https://evil.example.com")
        self.assertEqual(refused.exception.status, 403)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
