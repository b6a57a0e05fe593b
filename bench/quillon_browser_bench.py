"""The browser page's upload in headless Chromium beside Velclient on the
plain protocol, in the same run against the same server (the drive
emulator's demo set-up): one large file, picked through the page's file
input, uploaded without checksums (the receipt box unticked). A figure
only; the transport's own figures, against the same baseline, come from
webSocketUploadBench.

Usage: quillon_browser_bench.py BUILD_DIR [--big-mb N] [--runs N]
Prints the median of the runs of each side."""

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

def velclient_upload(server, path, session):
    start = time.monotonic()
    subprocess.run([server.build + "/tools/client/Velclient", "-q", "-P", str(server.port), "-u", "demo",
                    "-p", server.password, "upload", "--session", session, path],
                   env=server.env, check=True, capture_output=True, timeout=3600)
    return time.monotonic() - start


def browser_upload(server, path, profile):
    from selenium.webdriver.common.by import By
    b = harness.start_browser(profile)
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
    p.add_argument("--runs", type=int, default=3)
    a = p.parse_args()
    work = tempfile.mkdtemp(prefix="quillon bench ")
    # Sessions as large as the file, and a spool that holds every run's.
    server = harness.Server(os.path.abspath(a.build),
                            extra_config="maxMBytesPerSession = %d\nmaxMBytesInSpoolDir = %d" %
                            (a.big_mb + 64, (2 * a.runs + 2) * (a.big_mb + 64)))
    try:
        big = os.path.join(work, "big.bin")
        with open(big, "wb") as f:
            for _ in range(a.big_mb):
                f.write(os.urandom(1 << 20))
        print("load before: %s" % open("/proc/loadavg").read().strip())
        plain, page = [], []
        for run in range(a.runs):
            plain.append(velclient_upload(server, big, "p%d" % run))
            profile = tempfile.mkdtemp(prefix="quillon bench profile ")
            page.append(browser_upload(server, big, profile))
            shutil.rmtree(profile, ignore_errors=True)
        mp, mb = statistics.median(plain), statistics.median(page)
        size = a.big_mb * (1 << 20)
        print("%d MB file: Velclient %.2f s (%.1f MB/s), browser page %.2f s (%.1f MB/s), ratio %.2f" %
              (a.big_mb, mp, size / mp / 1e6, mb, size / mb / 1e6, mp / mb))
        print("median of %d runs; load after: %s" % (a.runs, open("/proc/loadavg").read().strip()))
    finally:
        server.stop()
        server.remove()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
