"""Starts the real Velserver on the drive emulator for the browser tests
and the benchmark, as the demo sets it up (simulation on, the emulator's
tools first on PATH, autoload on the writer, useUTF8 on, an account made
through newAccount), in a fresh folder, on a free loopback port."""

import fcntl
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time


def start_browser(profile, language="en-US", size=(1280, 1700)):
    """Debian's Chromium, headless, through chromium-driver, with a new
    empty profile folder."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--user-data-dir=" + profile, "--window-size=%d,%d" % size, "--lang=" + language]:
        options.add_argument(flag)
    if os.getuid() == 0:
        options.add_argument("--no-sandbox")
    options.add_experimental_option("prefs", {"intl.accept_languages": language})
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


# Locks that reserve this process's ports (see free_port).
_reserved = []


def free_port():
    """A port free now and handed to no other test program: each is
    reserved for the process's life by a lock on a file named after it in
    the folder the C++ tests' freePort uses, so that two programs side by
    side are not given the same port before their servers bind it."""
    folder = os.path.join(tempfile.gettempdir(), "velserver-test-ports")
    try:
        os.mkdir(folder, 0o1777)
        os.chmod(folder, 0o1777)
    except OSError:
        pass
    for _ in range(100):
        with socket.socket() as s:
            s.bind(("", 0))
            port = s.getsockname()[1]
        try:
            lock = os.open(os.path.join(folder, str(port)), os.O_RDONLY | os.O_CREAT | os.O_CLOEXEC, 0o666)
        except OSError:
            return port
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            os.close(lock)
            continue
        _reserved.append(lock)
        return port
    raise RuntimeError("no free port found")


def wait_until(check, seconds, what):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        result = check()
        if result:
            return result
        time.sleep(0.05)
    raise TimeoutError("gave up waiting for " + what)


class Server:
    def __init__(self, build, extra_config="", grace=2):
        self.build = build
        self.dir = tempfile.mkdtemp(prefix="quillon ü ")
        self.port = free_port()
        d = self.dir
        for sub in ["etc", "spool", "log", "home", "export", "default_files", "emulator", "mail", "bin"]:
            os.makedirs(os.path.join(d, sub))
        open(os.path.join(d, "etc", "accounts"), "w").close()
        import grp
        import pwd
        user = pwd.getpwuid(os.getuid()).pw_name
        group = grp.getgrgid(os.getgid()).gr_name
        with open(os.path.join(d, "etc", "config"), "w") as f:
            f.write(f"""portNo = {self.port}
user = {user}
group = {group}
spoolDir = {d}/spool
logDir = {d}/log
homeDir = {d}/home
exportDir = {d}/export
defaultFilesDir = {d}/default_files
logLevel = 4
useUTF8 = on
simulation = on
mkisofsPath = mkisofs-dummy
ejectOnReservation = off
gracetime = {grace}
setSchedulerPath = {build}/tools/setScheduler/setScheduler
verifyPath = {build}/tools/verify/Velverify
{extra_config}
""")
        mail = os.path.join(d, "bin", "mail")
        with open(mail, "w") as f:
            f.write('#!/bin/sh\n{ echo "To: $3"; echo "Subject: $2"; echo; cat; } >"$(dirname "$0")/../mail/m-$$.txt"\n')
        os.chmod(mail, 0o755)
        self.env = dict(os.environ)
        self.env["VEL_EMULATOR_DIR"] = os.path.join(d, "emulator")
        self.env["VelserverConfig"] = os.path.join(d, "etc", "config")
        self.env["pidFile"] = os.path.join(d, "Velserver.pid")
        self.env["PATH"] = os.pathsep.join([os.path.join(d, "bin"), build + "/tools/emulator",
                                            build + "/tools/verify", self.env.get("PATH", "")])
        self.emulator("autoload", "0", "on")
        self.log = open(os.path.join(d, "server.out"), "w")
        self.process = subprocess.Popen([build + "/src/Velserver", "--fg", "--stdout"], env=self.env,
                                        stdout=self.log, stderr=subprocess.STDOUT)
        wait_until(self.listening, 60, "the server to listen")
        self.password = self.make_account("demo")

    def listening(self):
        if self.process.poll() is not None:
            raise RuntimeError("the server ended at its start: see " + self.log.name)
        try:
            socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
            return True
        except OSError:
            return False

    def emulator(self, *words):
        return subprocess.run([self.build + "/tools/emulator/Velemu", *words], env=self.env,
                              check=True, capture_output=True, text=True).stdout

    def make_account(self, name):
        subprocess.run([self.build + "/tools/client/Velclient", "-q", "-P", str(self.port), "account-new",
                        name, name + "@localhost"], env=self.env, check=True, capture_output=True, timeout=60)
        mails = os.path.join(self.dir, "mail")
        text = ""
        for m in os.listdir(mails):
            with open(os.path.join(mails, m)) as f:
                text += f.read()
        return re.search(r"User: %s, Password: (\S+)" % name, text).group(1)

    def discs(self):
        out = os.path.join(self.dir, "emulator", "output")
        return sorted(os.path.join(out, n) for n in os.listdir(out)) if os.path.isdir(out) else []

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()

    def log_text(self):
        with open(self.log.name, errors="replace") as f:
            return f.read()

    def faults(self):
        """What the server's own output says went wrong inside it: reports
        of the sanitizer builds (ThreadSanitizer's go to its log_path)."""
        with open(self.log.name, errors="replace") as f:
            text = f.read()
        marks = ["ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:", "WARNING: ThreadSanitizer"]
        return [m for m in marks if m in text]

    def remove(self):
        shutil.rmtree(self.dir, ignore_errors=True)
