"""The built program with a simulated CM11A and a headless Chromium, for the browser test
and the browser benchmark: everything on loopback, in a temporary folder of its own."""
import os
import queue
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service

TIMEOUT = 20


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Simulator:
    """build/cm11-simulator: prints its terminal's path, then every command it receives."""

    def __init__(self, path):
        self.process = subprocess.Popen([os.path.abspath(path)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        self.tty = self.process.stdout.readline().strip()
        self.lines = queue.Queue()
        self.seen = []
        self.history = []  # every line, for what must have come only once
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.history.append(line.strip())
            self.lines.put(line.strip())

    def send(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()

    def wait_for(self, command, timeout=TIMEOUT):
        """Waits until the simulator has received `command` ("A1 ON") since the last wait."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if command in self.seen:
                self.seen = self.seen[self.seen.index(command) + 1:]
                return True
            try:
                self.seen.append(self.lines.get(timeout=0.2))
            except queue.Empty:
                pass
        return False

    def first_byte(self, timeout=TIMEOUT):
        """When the first byte since the last call reached the line (ms since 1970, the
        clock a browser's performance.timeOrigin follows), or None."""
        self.send("firstbyte")
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                line = self.lines.get(timeout=0.2)
            except queue.Empty:
                continue
            if line.startswith("first byte "):
                word = line.split()[-1]
                return None if word == "none" else int(word) / 1000
            self.seen.append(line)
        return None

    def silent(self, on):
        """Makes the interface answer nothing, as an unplugged one, or answer again; holds
        once it returns."""
        word = "silent" if on else "normal"
        self.send(word)
        if not self.wait_for(word):
            raise RuntimeError(f"the simulator did not take '{word}'")

    def stop(self):
        try:
            self.send("quit")
            self.process.wait(timeout=10)
        except Exception:
            self.process.kill()
            self.process.wait()


class TcpClient:
    """The line protocol on the TCP port."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buffer = b""
        self.read_line()  # the greeting

    def read_line(self):
        while b"\r\n" not in self.buffer:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise ConnectionError("closed")
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\r\n", 1)
        return line.decode()

    def send(self, line):
        self.sock.sendall(line.encode() + b"\r\n")

    def reply(self):
        while True:
            line = self.read_line()
            if line != "KeepAlive":
                return line

    def request(self, line):
        self.send(line)
        return self.reply()

    def close(self):
        self.sock.close()


class Program:
    """The program, headless, with the CM11A simulator on COM1 and the settings given."""

    def __init__(self, program, simulator, settings="", env=None, device=0):
        self.dir = tempfile.mkdtemp(prefix="x10web-")
        self.simulator = Simulator(simulator)
        self.tcp_port = free_port()
        self.http_port = free_port()
        config = os.path.join(self.dir, "config", "Brastovel")
        os.makedirs(config)
        os.makedirs(os.path.join(self.dir, "runtime"), mode=0o700)
        with open(os.path.join(config, "X10Halvorine.conf"), "w") as f:
            f.write("[General]\n"
                    f"TcpPort={self.tcp_port}\nHttpPort={self.http_port}\nTcpMaxConnections=0\n"
                    f"Device={device}\nComPort=1\nComDevice1={self.simulator.tty}\n" + settings)
        self.env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(self.dir, "config"),
                        XDG_RUNTIME_DIR=os.path.join(self.dir, "runtime"))
        self.env.update(env or {})
        self.env.pop("DISPLAY", None)
        self.env.pop("WAYLAND_DISPLAY", None)
        self.program = os.path.abspath(program)
        self.base = f"http://127.0.0.1:{self.http_port}"
        self.start()

    def start(self):
        """Starts the program (again, after end()) and waits until the web remote answers."""
        self.process = subprocess.Popen([self.program, "--headless"], cwd=self.dir, env=self.env,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + 60
        while True:
            try:
                urllib.request.urlopen(self.base + "/api/health", timeout=5).read()
                break
            except OSError:
                if self.process.poll() is not None or time.monotonic() > deadline:
                    self.stop()
                    raise RuntimeError("the program did not start")
                time.sleep(0.05)

    def log(self):
        """The log of every run in this folder, the earlier runs' kept files first."""
        text = ""
        for name in sorted((n for n in os.listdir(self.dir) if n.startswith("x10halvorine.log")),
                           key=lambda n: -int(n.rsplit(".", 1)[1]) if n[-1].isdigit() else 0):
            with open(os.path.join(self.dir, name), encoding="latin-1") as f:
                text += f.read()
        return text

    def resident_kb(self):
        with open(f"/proc/{self.process.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def end(self):
        """Ends the program as a service stop would, leaving the simulator; its exit code
        (0 for a clean end)."""
        if self.process.poll() is not None:
            return self.process.returncode
        self.process.send_signal(signal.SIGTERM)
        try:
            return self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            return None

    def stop(self):
        """Ends the program, then the simulator; the program's exit code."""
        code = self.end()
        self.simulator.stop()
        return code

    def remove(self):
        shutil.rmtree(self.dir, ignore_errors=True)


def axe_core():
    """The script of npm's axe-core (the file X10_AXE_CORE names, else the globally installed
    package), or None where it is not installed."""
    path = os.environ.get("X10_AXE_CORE")
    if not path and shutil.which("npm"):
        root = subprocess.run(["npm", "root", "-g"], capture_output=True, text=True).stdout.strip()
        path = os.path.join(root, "axe-core", "axe.min.js")
    if not path or not os.path.exists(path):
        return None
    with open(path, encoding="utf-8") as f:
        return f.read()


def accessibility_violations(driver, script):
    """axe-core's findings on the page as it is: [(rule, impact, [elements])]."""
    driver.execute_script(script)
    return driver.execute_async_script("""
        const done = arguments[arguments.length - 1];
        axe.run(document).then(
          (r) => done(r.violations.map((v) => [v.id, v.impact, v.nodes.map((n) => n.target.join(' '))])),
          (e) => done([['axe failed', String(e), []]]));""")


def chromium(width=1280, height=800):
    """Headless Chromium from Debian, as root needs it."""
    options = Options()
    for argument in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                     "--no-first-run", "--disable-extensions", f"--window-size={width},{height}"):
        options.add_argument(argument)
    options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    driver = webdriver.Chrome(service=Service(shutil.which("chromedriver") or "/usr/bin/chromedriver"),
                              options=options)
    driver.set_page_load_timeout(60)
    return driver
