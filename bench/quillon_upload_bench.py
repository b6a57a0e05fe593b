"""Upload speed through the WebSocket switch beside Velclient on the plain
protocol, in the same run against the same server (the drive emulator's
demo set-up): one large file and many small files. The WebSocket side is
a small client with the browser page's framing (masked binary messages of
256 KB, a window of 256 unanswered commands). Optionally the page itself
in headless Chromium uploads the large file (figure only).

Usage: quillon_upload_bench.py BUILD_DIR [--big-mb N] [--small N]
       [--small-kb N] [--runs N] [--browser]
Prints each figure as the median of the runs, and the ratio WebSocket /
Velclient (goal: at least 0.8)."""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests", "quillon"))
import harness  # noqa: E402
from velsocket import VelSocket, encode_name  # noqa: E402

WINDOW = 256


def velclient_upload(server, path, session):
    start = time.monotonic()
    subprocess.run([server.build + "/tools/client/Velclient", "-q", "-P", str(server.port), "-u", "demo",
                    "-p", server.password, "upload", "--session", session, path],
                   env=server.env, check=True, capture_output=True, timeout=3600)
    return time.monotonic() - start


def websocket_upload(server, path, session):
    start = time.monotonic()
    ws = VelSocket("127.0.0.1", server.port)
    ws.greeting()
    assert ws.command("setProtocol 4")[0]
    assert ws.command("login demo " + server.password)[0]
    assert ws.command("openSession " + encode_name(session))[0]
    items = []
    base = os.path.dirname(path)
    for folder, _, names in os.walk(path):
        items.append(("dir", os.path.relpath(folder, base), None))
        items.extend(("file", os.path.relpath(os.path.join(folder, n), base), os.path.join(folder, n))
                     for n in sorted(names))
    pending = 0
    out = bytearray()
    for kind, name, source in items:
        if kind == "dir":
            out += b"mkdir %s 755 1700000000\n" % encode_name(name).encode()
        else:
            size = os.path.getsize(source)
            out += b"putFile %s %d 644 1700000000\n" % (encode_name(name).encode(), size)
            with open(source, "rb") as f:
                while True:
                    piece = f.read(1 << 20)
                    if not piece:
                        break
                    out += piece
                    if len(out) >= 1 << 20:
                        ws.send(bytes(out))
                        out.clear()
        pending += 1
        while pending >= WINDOW:
            if out:
                ws.send(bytes(out))
                out.clear()
            ok, text, _ = ws.reply()
            assert ok, text
            pending -= 1
    if out:
        ws.send(bytes(out))
    for _ in range(pending):
        ok, text, _ = ws.reply()
        assert ok, text
    ws.command("closeSession")
    ws.close()
    return time.monotonic() - start


def browser_upload(server, path, profile):
    sys.path.insert(0, os.path.join(here, "..", "tests", "quillon"))
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--user-data-dir=" + profile]:
        options.add_argument(flag)
    if os.getuid() == 0:
        options.add_argument("--no-sandbox")
    b = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    try:
        b.get(server.url("/Quillon/"))
        harness.wait_until(lambda: b.find_element(By.TAG_NAME, "body").get_attribute("data-ready") == "1", 30, "page")
        b.find_element(By.ID, "user").send_keys("demo")
        b.find_element(By.ID, "password").send_keys(server.password)
        b.find_element(By.ID, "loginButton").click()
        harness.wait_until(lambda: "demo" in b.find_element(By.ID, "connState").text, 30, "login")
        b.find_element(By.ID, "receiptWanted").click()
        b.find_element(By.ID, "simulation").click()
        b.find_element(By.ID, "fileInput").send_keys(path)
        b.find_element(By.ID, "burnButton").click()
        start = time.monotonic()
        harness.wait_until(lambda: "Upload done" in b.find_element(By.ID, "figures").text or
                           b.find_element(By.ID, "stage").text not in ("Uploading", ""), 3600, "upload")
        return time.monotonic() - start
    finally:
        b.quit()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("build")
    p.add_argument("--big-mb", type=int, default=1024)
    p.add_argument("--small", type=int, default=10000)
    p.add_argument("--small-kb", type=int, default=8)
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--browser", action="store_true")
    a = p.parse_args()
    work = tempfile.mkdtemp(prefix="quillon bench ")
    server = harness.Server(os.path.abspath(a.build))
    try:
        big = os.path.join(work, "big.bin")
        with open(big, "wb") as f:
            for _ in range(a.big_mb):
                f.write(os.urandom(1 << 20))
        small = os.path.join(work, "small")
        os.makedirs(small)
        for i in range(a.small):
            with open(os.path.join(small, "f%05d" % i), "wb") as f:
                f.write(os.urandom(a.small_kb * 1024))
        print("load before: %s" % open("/proc/loadavg").read().strip())
        rows = [("%d MB file" % a.big_mb, big, a.big_mb * (1 << 20)),
                ("%d files of %d KB" % (a.small, a.small_kb), small, a.small * a.small_kb * 1024)]
        for title, path, size in rows:
            plain, socket_ = [], []
            for run in range(a.runs):
                plain.append(velclient_upload(server, path, "p%d" % run))
                socket_.append(websocket_upload(server, path, "w%d" % run))
                for name in ("p%d" % run, "w%d" % run):
                    shutil.rmtree(os.path.join(server.dir, "spool", name), ignore_errors=True)
            mp, mw = statistics.median(plain), statistics.median(socket_)
            print("%-22s Velclient %7.2f s (%6.1f MB/s)  WebSocket %7.2f s (%6.1f MB/s)  ratio %.2f" %
                  (title, mp, size / mp / 1e6, mw, size / mw / 1e6, mp / mw))
        if a.browser:
            profile = tempfile.mkdtemp(prefix="quillon bench profile ")
            seconds = browser_upload(server, big, profile)
            shutil.rmtree(profile, ignore_errors=True)
            plain = velclient_upload(server, big, "pb")
            print("browser page, %d MB: %.2f s (%.1f MB/s); Velclient in the same run %.2f s" %
                  (a.big_mb, seconds, a.big_mb * (1 << 20) / seconds / 1e6, plain))
        print("load after: %s" % open("/proc/loadavg").read().strip())
    finally:
        server.stop()
        server.remove()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
