"""The browser client in headless Chromium against the real Velserver on
the drive emulator: a data disc from a folder with non-ASCII and blank
names read back byte for byte, an audio CD from a WAV and an MP3, and a
cancel while the writer waits for a medium. Screenshots are kept under
ARTIFACTS. Usage: browser_test.py BUILD_DIR ARTIFACTS_DIR"""

import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import wave

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

SKIP = 77
BUILD, ARTIFACTS = sys.argv[1], sys.argv[2]

try:
    import selenium  # noqa: F401
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select
except ImportError:
    print("skipped: python3-selenium is not installed")
    sys.exit(SKIP)
for program in ["/usr/bin/chromium", "/usr/bin/chromedriver", "isoinfo", "xorriso", "genisoimage", "sox"]:
    if shutil.which(program) is None:
        print("skipped: %s is not installed" % program)
        sys.exit(SKIP)


def files_below(root):
    out = {}
    for folder, _, names in os.walk(root):
        for n in names:
            path = os.path.join(folder, n)
            with open(path, "rb") as f:
                out[os.path.relpath(path, root)] = f.read()
    return out


def section(receipt, title):
    """The indented lines under "title:" in a receipt."""
    lines = receipt.split("\n")
    start = lines.index(title + ":") + 1
    end = start
    while end < len(lines) and lines[end].startswith("  "):
        end += 1
    return lines[start:end]


class PageTest(unittest.TestCase):
    """A server on the emulator and a browser for the tests of a class."""
    @classmethod
    def setUpClass(cls):
        os.makedirs(ARTIFACTS, exist_ok=True)
        cls.server = harness.Server(BUILD)
        cls.work = tempfile.mkdtemp(prefix="quillon files ")
        cls.profile = tempfile.mkdtemp(prefix="quillon profile ")
        cls.browser = harness.start_browser(cls.profile)
        cls.browser.set_page_load_timeout(60)

    @classmethod
    def tearDownClass(cls):
        cls.browser.quit()
        cls.server.stop()
        faults = cls.server.faults()
        cls.server.remove()
        if faults:
            raise AssertionError("the server reported %s" % ", ".join(faults))
        shutil.rmtree(cls.work, ignore_errors=True)
        shutil.rmtree(cls.profile, ignore_errors=True)

    # ---- helpers
    def wait(self, check, seconds, what):
        return harness.wait_until(check, seconds, what)

    def text(self, element_id):
        return self.browser.find_element(By.ID, element_id).text

    def open_page(self):
        b = self.browser
        b.get(self.server.url("/Quillon/"))
        self.wait(lambda: b.find_element(By.TAG_NAME, "body").get_attribute("data-ready") == "1", 60, "the page")
        b.find_element(By.ID, "user").send_keys("demo")
        b.find_element(By.ID, "password").send_keys(self.server.password)
        b.find_element(By.ID, "loginButton").click()
        self.wait(lambda: "demo" in self.text("connState"), 60, "the login")

    def count_status_requests(self):
        """From now on the page's requests for the drive tables are noted
        (the time of each, in ms)."""
        self.browser.execute_script("""
            window.statusRequests = [];
            const plain = window.fetch;
            window.fetch = (url, options) => {
              if (String(url).includes("status.html")) window.statusRequests.push(performance.now());
              return plain(url, options);
            };""")

    def status_requests(self):
        return self.browser.execute_script("return window.statusRequests")

    def lines(self):
        """The server's lines the page kept (a folded section)."""
        return self.browser.find_element(By.ID, "serverLines").get_attribute("textContent")

    def choose(self, kind):
        self.browser.find_element(By.CSS_SELECTOR, "input[name=kind][value=%s]" % kind).click()

    def finish(self, name, seconds=60):
        self.wait(lambda: self.text("result"), seconds, "the end of the burn")
        # The Drives panel follows the end: the writer free again.
        self.wait(lambda: "1 0,0,0 free" in self.text("driveTables"), 60, "the free writer in the Drives panel")
        self.browser.save_screenshot(os.path.join(ARTIFACTS, name + "-end.png"))
        return self.text("result")

    def shoot_mid_burn(self, name, seconds=60):
        b = self.browser
        def writing():
            self.drives_seen = self.text("driveTables")
            figures = self.text("figures")
            return self.text("result") or ("%" in figures and "MB" in figures and "writing" in self.drives_seen)
        self.wait(writing, seconds, "the writing")
        b.save_screenshot(os.path.join(ARTIFACTS, name + "-midburn.png"))


class BrowserClient(PageTest):
    """The page's main paths on one server, one after another."""

    def test_data_disc_from_a_folder_reads_back_byte_for_byte(self):
        root = os.path.join(self.work, "Fotos März 2027")
        os.makedirs(os.path.join(root, "Ünter Ordner"))
        os.makedirs(os.path.join(root, "plain"))
        contents = {
            "a file with blanks.txt": b"hello, disc\n" * 100,
            "Ünter Ordner/Grüße aus Köln.bin": os.urandom(300 * 1024 + 7),
            "plain/€uro – dash.dat": os.urandom(1536 * 1024),
            "plain/empty": b"",
        }
        for rel, data in contents.items():
            with open(os.path.join(root, rel), "wb") as f:
                f.write(data)
        self.server.emulator("speed", "0", "4")
        self.open_page()
        self.choose("data")
        self.browser.find_element(By.ID, "volume").send_keys("Fotos")
        self.browser.find_element(By.ID, "verify").click()
        self.browser.find_element(By.ID, "folderInput").send_keys(root)
        self.wait(lambda: "4" in self.text("summary"), 60, "the folder to be listed")
        before = len(self.server.discs())
        self.count_status_requests()
        self.browser.find_element(By.ID, "burnButton").click()
        self.shoot_mid_burn("data")
        result = self.finish("data")
        # The Drives panel followed the burn without pressing the server:
        # it showed the write, and its requests came one at a time, apart.
        self.assertIn("writing (cdrecord) CD-R", self.drives_seen)
        requests = self.status_requests()
        self.assertTrue(all(b - a >= 250 for a, b in zip(requests, requests[1:])), requests)
        self.server.emulator("speed", "0", "0")
        self.assertIn("Done", result)
        discs = self.server.discs()
        self.assertEqual(len(discs), before + 1)
        image = os.path.join(discs[-1], "disc.iso")
        out = os.path.join(self.work, "read back")
        subprocess.run(["xorriso", "-osirrox", "on", "-indev", image, "-extract", "/", out],
                       check=True, capture_output=True)
        listing = subprocess.run(["isoinfo", "-R", "-l", "-i", image], check=True, capture_output=True).stdout
        self.assertIn("Grüße aus Köln.bin".encode(), listing)
        want = {os.path.join("Fotos März 2027", k): v for k, v in contents.items()}
        self.assertEqual(files_below(out), want)
        # The receipt names each file with its size and SHA-256.
        link = self.browser.find_element(By.ID, "receiptLink")
        self.assertTrue(link.is_displayed())
        receipt = self.browser.execute_async_script(
            "fetch(arguments[0]).then(r => r.text()).then(arguments[1])", link.get_attribute("href"))
        for rel, data in want.items():
            self.assertIn("  %s  %d  %s\n" % (hashlib.sha256(data).hexdigest(), len(data), rel), receipt)
        self.assertTrue(receipt.startswith("Velclient receipt\n"))
        self.assertIn("setVolumeID Fotos", receipt)
        # Velclient's receipt of the same folder and options has the same
        # greeting, options and files.
        path = os.path.join(self.work, "velclient receipt.txt")
        subprocess.run([BUILD + "/tools/client/Velclient", "-q", "-H", "127.0.0.1", "-P", str(self.server.port), "-u", "demo",
                        "-p", self.server.password, "burn", "--joliet", "--rock-ridge", "--volid", "Fotos", "--verify",
                        "--receipt", path, root], env=self.server.env, check=True, capture_output=True, timeout=120)
        with open(path, encoding="utf-8") as f:
            theirs = f.read()
        for title in ["greeting", "options", "files (SHA-256, size in bytes, name on the disc or track)"]:
            self.assertEqual(section(receipt, title), section(theirs, title), title)
        # server, command, result, verify
        self.assertEqual(receipt.split("\n")[2:6], theirs.split("\n")[2:6])
        self.assertNotIn("verify: not run", receipt)

    def test_dvd_plus_rw_from_a_folder_reads_back_byte_for_byte(self):
        root = os.path.join(self.work, "DVD Ordner ä")
        os.makedirs(os.path.join(root, "tief drin"))
        contents = {"eins.txt": b"on a DVD\n" * 50, "tief drin/zwei ö.bin": os.urandom(2 * 1024 * 1024 + 3)}
        for rel, data in contents.items():
            with open(os.path.join(root, rel), "wb") as f:
                f.write(data)
        self.server.emulator("insert", "0", "dvd+rw")
        # At 1x (1385 KB/s) the write takes a second or two.
        self.server.emulator("speed", "0", "1")
        try:
            self.open_page()
            self.choose("data")
            Select(self.browser.find_element(By.ID, "medium")).select_by_value("DVD+RW")
            self.browser.find_element(By.ID, "folderInput").send_keys(root)
            self.wait(lambda: "2" in self.text("summary"), 60, "the folder to be listed")
            before = len(self.server.discs())
            self.browser.find_element(By.ID, "burnButton").click()
            # The Drives panel names the tool that writes a DVD.
            def writing_or_end():
                if "writing (growisofs) DVD+RW" in self.text("driveTables"):
                    return "seen"
                return self.text("result") and "ended first"
            self.assertEqual(self.wait(writing_or_end, 60, "the writing"), "seen", self.text("driveTables"))
            result = self.finish("dvd")
            self.assertIn("Done", result, self.lines())
            discs = self.server.discs()
            self.assertEqual(len(discs), before + 1)
            with open(os.path.join(discs[-1], "info.txt")) as f:
                self.assertTrue(f.read().startswith("medium DVD+RW,"))
            out = os.path.join(self.work, "DVD read back")
            subprocess.run(["xorriso", "-osirrox", "on", "-indev", os.path.join(discs[-1], "disc.iso"),
                            "-extract", "/", out], check=True, capture_output=True)
            want = {os.path.join("DVD Ordner ä", k): v for k, v in contents.items()}
            self.assertEqual(files_below(out), want)
        finally:
            self.server.emulator("speed", "0", "0")
            self.server.emulator("insert", "0", "cd-r")

    def test_a_disc_too_big_for_the_medium_sends_nothing(self):
        # A sparse file: the page checks its size, it reads nothing of it.
        path = os.path.join(self.work, "zu groß.bin")
        with open(path, "wb") as f:
            f.truncate(800 * 1024 * 1024)
        self.open_page()
        for kind in ["data", "image"]:
            self.choose(kind)
            self.browser.find_element(By.ID, "fileInput").send_keys(path)
            self.wait(lambda: "zu groß.bin" in self.text("itemList"), 60, "the file to be listed")
            sessions = self.server.log_text().count("command: <newSession>")
            self.browser.find_element(By.ID, "burnButton").click()
            result = self.wait(lambda: self.text("result"), 60, "the size check")
            self.assertIn("too big for a CD of 80 minutes (703.1 MB): nothing was sent", result)
            self.assertEqual(self.server.log_text().count("command: <newSession>"), sessions, kind)
            self.assertTrue(self.browser.find_element(By.ID, "burnButton").is_enabled())

    def test_audio_cd_from_a_wav_and_an_mp3(self):
        wav = os.path.join(self.work, "eins ä.wav")
        mp3 = os.path.join(self.work, "zwei.mp3")
        subprocess.run(["sox", "-n", "-r", "44100", "-c", "2", "-b", "16", wav, "synth", "2", "sine", "440"], check=True)
        subprocess.run(["sox", "-n", "-r", "44100", "-c", "2", mp3, "synth", "3", "sine", "660"], check=True)
        self.open_page()
        # A DVD chosen for a data disc does not follow the tracks: an audio
        # disc is a CD (the writer holds a CD-R).
        Select(self.browser.find_element(By.ID, "medium")).select_by_value("DVD+RW")
        self.choose("audio")
        # Options that do not apply to an audio CD are not shown.
        for element_id in ["medium", "volume", "joliet", "folderButton"]:
            self.assertFalse(self.browser.find_element(By.ID, element_id).is_displayed(), element_id)
        self.assertTrue(self.browser.find_element(By.ID, "copies").is_displayed())
        chooser = self.browser.find_element(By.ID, "fileInput")
        chooser.send_keys(mp3 + "\n" + wav)
        self.wait(lambda: "2" in self.text("summary"), 60, "the tracks to be listed")
        # The rows are reordered by dragging: the WAV onto the MP3 comes first.
        self.browser.execute_script("""
            const rows = document.querySelectorAll('#itemList li');
            const moving = new DataTransfer();
            rows[1].dispatchEvent(new DragEvent('dragstart', {bubbles: true, dataTransfer: moving}));
            rows[0].dispatchEvent(new DragEvent('dragover', {bubbles: true, cancelable: true, dataTransfer: moving}));
            rows[0].dispatchEvent(new DragEvent('drop', {bubbles: true, cancelable: true, dataTransfer: moving}));
            rows[1].dispatchEvent(new DragEvent('dragend', {bubbles: true, dataTransfer: moving}));""")
        self.assertTrue(self.text("itemList").startswith("eins ä.wav"), self.text("itemList"))
        before = len(self.server.discs())
        self.browser.find_element(By.ID, "burnButton").click()
        result = self.finish("audio", 90)
        self.assertIn("Done", result, self.lines())
        disc = self.server.discs()[-1]
        self.assertEqual(len(self.server.discs()), before + 1)
        tracks = sorted(n for n in os.listdir(disc) if n.startswith("track") and n.endswith(".wav"))
        self.assertEqual(len(tracks), 2, os.listdir(disc))
        with wave.open(wav) as source, wave.open(os.path.join(disc, tracks[0])) as written:
            self.assertEqual(written.readframes(written.getnframes()), source.readframes(source.getnframes()))
        with wave.open(os.path.join(disc, tracks[1])) as written:
            self.assertAlmostEqual(written.getnframes() / 44100, 3, delta=0.2)

    def test_iso_image_as_it_is(self):
        source = os.path.join(self.work, "image source")
        os.makedirs(source, exist_ok=True)
        with open(os.path.join(source, "inside.bin"), "wb") as f:
            f.write(os.urandom(200 * 1024))
        image = os.path.join(self.work, "ein Abbild.iso")
        subprocess.run(["genisoimage", "-quiet", "-R", "-J", "-V", "ABBILD", "-o", image, source],
                       check=True, capture_output=True)
        self.open_page()
        self.choose("image")
        self.browser.find_element(By.ID, "fileInput").send_keys(image)
        self.wait(lambda: "ein Abbild.iso" in self.text("itemList"), 60, "the image to be listed")
        self.browser.find_element(By.ID, "burnButton").click()
        self.assertIn("Done", self.finish("image"))
        with open(image, "rb") as f:
            want = f.read()
        with open(os.path.join(self.server.discs()[-1], "disc.iso"), "rb") as f:
            written = f.read(len(want))
        self.assertTrue(written == want, "the disc does not hold the image")
        # The drive tables come from the status page.
        self.wait(lambda: "0,0,0" in self.text("driveTables"), 60, "the drive tables")

    def test_a_german_browser_gets_the_german_page(self):
        profile = tempfile.mkdtemp(prefix="quillon profile de ")
        browser = harness.start_browser(profile, "de-DE")
        try:
            browser.get(self.server.url("/Quillon/"))
            self.wait(lambda: browser.find_element(By.TAG_NAME, "body").get_attribute("data-ready") == "1",
                      60, "the page")
            self.assertEqual(browser.find_element(By.TAG_NAME, "h1").text, "Eine Disc brennen")
            self.assertEqual(browser.find_element(By.ID, "burnButton").text, "Hochladen und brennen")
            self.assertEqual(browser.execute_script("return document.documentElement.lang"), "de")
            # A phone-sized window: one column, nothing wider than the screen.
            browser.set_window_size(390, 844)
            width = browser.execute_script("return document.documentElement.scrollWidth")
            self.assertLessEqual(width, browser.execute_script("return window.innerWidth"))
            browser.save_screenshot(os.path.join(ARTIFACTS, "phone-de.png"))
        finally:
            browser.quit()
            shutil.rmtree(profile, ignore_errors=True)

    def test_cancel_while_waiting_for_a_medium_frees_the_writer(self):
        self.server.emulator("autoload", "0", "off")
        self.server.emulator("eject", "0")
        try:
            path = os.path.join(self.work, "small.txt")
            with open(path, "w") as f:
                f.write("small\n")
            self.open_page()
            self.choose("data")
            self.browser.find_element(By.ID, "fileInput").send_keys(path)
            self.browser.find_element(By.ID, "burnButton").click()
            cancel = self.browser.find_element(By.ID, "cancelButton")
            self.wait(lambda: cancel.is_enabled() and "medium" in self.text("stage"), 60, "the wait for a medium")
            # The Drives panel follows: the writer reserved by this burn.
            self.wait(lambda: "reserved" in self.text("driveTables"), 60, "the reserved writer in the Drives panel")
            cancel.click()
            result = self.finish("cancel")
            self.assertIn("Cancelled", result)
        finally:
            self.server.emulator("insert", "0", "cd-r")
            self.server.emulator("autoload", "0", "on")
        # The writer is free: the next burn goes through.
        self.browser.find_element(By.ID, "burnButton").click()
        self.wait(lambda: "Done" in self.text("result"), 60, "the next burn")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
