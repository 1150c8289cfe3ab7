#!/usr/bin/python3
"""The web remote in a real browser (headless Chromium through Selenium) against the
built program with a simulated CM11A:

- sign in with the field "Password" and the button "Sign in";
- "On", "Dim" and the "Level" slider reach the simulator as the right commands;
- a DEVICE request over the TCP protocol, and a wall switch heard by the interface,
  show on the page without a reload;
- a slot renamed in the settings shows on the device list;
- an interface failure shows in the element with role="alert";
- pictures of the page at phone and desktop sizes, light and dark.

Usage: browser_test.py --program build/x10halvorine --simulator build/cm11-simulator
                       --screenshots build/screenshots
"""
import argparse
import os
import queue
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

ARGS = None
TIMEOUT = 20


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Simulator:
    """build/cm11-simulator: prints its terminal's path, then every command it receives."""

    def __init__(self, path):
        self.process = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        self.tty = self.process.stdout.readline().strip()
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        self.seen = []

    def _read(self):
        for line in self.process.stdout:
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

    def stop(self):
        try:
            self.send("quit")
            self.process.wait(timeout=10)
        except Exception:
            self.process.kill()


class TcpClient:
    """The line protocol on the TCP port, as the phone app spoke it."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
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

    def request(self, line):
        self.sock.sendall(line.encode() + b"\r\n")
        while True:
            reply = self.read_line()
            if reply != "KeepAlive":
                return reply

    def close(self):
        self.sock.close()


class BrowserTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="x10web-")
        cls.simulator = Simulator(ARGS.simulator)
        cls.tcp_port = free_port()
        cls.http_port = free_port()
        config = os.path.join(cls.dir, "config", "Brastovel")
        os.makedirs(config)
        os.makedirs(os.path.join(cls.dir, "runtime"), mode=0o700)
        with open(os.path.join(config, "X10Halvorine.conf"), "w") as f:
            f.write(
                "[General]\n"
                f"TcpPort={cls.tcp_port}\nHttpPort={cls.http_port}\n"
                f"Device=0\nComPort=1\nComDevice1={cls.simulator.tty}\nComDevice2=/nonexistent/ttyX10\n"
                "DeviceName1=Living room\nDeviceID1=A1\nDeviceModule1=0\n"
                "DeviceName2=Kitchen\nDeviceID2=B1\n"
                "DeviceName3=Coffee maker\nDeviceID3=C1\nDeviceModule3=1\n"
                "DeviceName4=Hall motion\nDeviceID4=D1\nDeviceModule4=2\n"
            )
        env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(cls.dir, "config"),
                   XDG_RUNTIME_DIR=os.path.join(cls.dir, "runtime"))
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        cls.program = subprocess.Popen([ARGS.program, "--headless"], cwd=cls.dir, env=env,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        cls.base = f"http://127.0.0.1:{cls.http_port}"
        deadline = time.monotonic() + 60
        while True:
            try:
                urllib.request.urlopen(cls.base + "/api/health", timeout=5).read()
                break
            except OSError:
                if cls.program.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError("the program did not start: " + cls.program.stderr.read())
                time.sleep(0.1)

        options = Options()
        for argument in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                         "--no-first-run", "--disable-extensions", "--window-size=1280,800"):
            options.add_argument(argument)
        options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
        cls.driver = webdriver.Chrome(service=Service(shutil.which("chromedriver") or "/usr/bin/chromedriver"),
                                      options=options)
        cls.driver.set_page_load_timeout(60)

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        cls.program.send_signal(signal.SIGTERM)
        try:
            cls.program.wait(timeout=30)
        except subprocess.TimeoutExpired:
            cls.program.kill()
        cls.simulator.stop()
        log = os.path.join(cls.dir, "x10halvorine.log")
        if os.path.exists(log):
            with open(log, encoding="latin-1") as f:
                text = f.read()
            assert "lanterns5086" not in text, "the log holds the password"
            assert "x10session=" not in text, "the log holds a cookie"
        shutil.rmtree(cls.dir, ignore_errors=True)

    # --- helpers ---

    def wait(self, condition, message=""):
        return WebDriverWait(self.driver, TIMEOUT).until(lambda d: condition(), message)

    def device(self, address):
        return self.driver.find_element(By.CSS_SELECTOR, f'[data-address="{address}"]')

    def state_of(self, address):
        return self.device(address).find_element(By.CLASS_NAME, "state").text

    def button(self, container, name):
        return container.find_element(By.XPATH, f'.//button[normalize-space()="{name}"]')

    def phone(self, dark):
        self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                    {"width": 390, "height": 844, "deviceScaleFactor": 1, "mobile": True})
        self.scheme(dark)

    def desktop(self, dark):
        self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                    {"width": 1280, "height": 800, "deviceScaleFactor": 1, "mobile": False})
        self.scheme(dark)

    def scheme(self, dark):
        self.driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {
            "features": [{"name": "prefers-color-scheme", "value": "dark" if dark else "light"}]})

    def picture(self, name):
        os.makedirs(ARGS.screenshots, exist_ok=True)
        time.sleep(0.2)  # the last layout settles before the picture
        self.driver.save_screenshot(os.path.join(ARGS.screenshots, f"web-{name}.png"))

    def sign_in(self):
        self.driver.get(self.base + "/")
        field = self.wait(lambda: self.driver.find_element(By.XPATH, '//label[text()="Password"]/following::input[1]'))
        self.wait(lambda: field.is_displayed())
        field.send_keys("lanterns5086")
        self.button(self.driver, "Sign in").click()
        self.wait(lambda: self.driver.find_elements(By.CSS_SELECTOR, '[data-address="A1"]'), "no device list")

    # --- the test, in order: one browser, one program ---

    def test_the_page_end_to_end(self):
        self.phone(dark=False)
        self.driver.get(self.base + "/")
        self.wait(lambda: self.driver.find_element(By.ID, "password").is_displayed())
        self.picture("phone-signin-light")

        # A wrong password is refused where everyone sees it.
        self.driver.find_element(By.ID, "password").send_keys("not-the-password")
        self.button(self.driver, "Sign in").click()
        alert = self.driver.find_element(By.CSS_SELECTOR, '[role="alert"]')
        self.wait(lambda: alert.text == "Passwords Do Not Match!")
        self.driver.find_element(By.ID, "password").clear()

        self.sign_in()
        self.assertTrue(self.driver.find_element(By.ID, "default-warning").is_displayed())
        lamp = self.device("A1")
        self.assertIn("Living room", lamp.text)
        self.assertEqual(self.state_of("A1"), "Unknown")
        self.assertEqual([b.text for b in lamp.find_elements(By.TAG_NAME, "button")],
                         ["On", "Off", "Dim", "Brighten"])
        slider = lamp.find_element(By.XPATH, './/label[normalize-space(span)="Level"]//input[@type="range"]')
        appliance = self.device("C1")
        self.assertEqual([b.text for b in appliance.find_elements(By.TAG_NAME, "button") if b.is_displayed()],
                         ["On", "Off"])
        self.assertFalse(self.device("D1").find_elements(By.XPATH, ".//button[not(ancestor::*[@hidden])]")
                         and any(b.is_displayed() for b in self.device("D1").find_elements(By.TAG_NAME, "button")))

        # A marker that a reload would lose: every change below must arrive live.
        self.driver.execute_script("window.notReloaded = true")

        self.button(lamp, "On").click()
        self.assertTrue(self.simulator.wait_for("A1 ON"), "the simulator never got A1 ON")
        self.wait(lambda: self.state_of("A1") == "On · 100%")
        self.button(lamp, "Dim").click()
        self.assertTrue(self.simulator.wait_for("A1 DIM 2"), "Dim by 10% is 2 of the CM11A's 22 steps")
        self.wait(lambda: self.state_of("A1") == "On · 90%")
        # The slider: from 90% to 40% is a dim by 50.
        self.driver.execute_script(
            "arguments[0].value = 40; arguments[0].dispatchEvent(new Event('change'))", slider)
        self.assertTrue(self.simulator.wait_for("A1 DIM 11"), "level 40 from 90: dim by 50% (11 steps)")
        self.wait(lambda: self.state_of("A1") == "On · 40%")

        # A change over the TCP protocol shows without a reload.
        tcp = TcpClient(self.tcp_port)
        self.assertEqual(tcp.request("PASS~lanterns5086").split("~")[0], "VER")
        self.assertEqual(tcp.request('DEVICE~sendplc~"B1 ON"'), "MSG~SENDPLC B1 ON")
        self.assertTrue(self.simulator.wait_for("B1 ON"))
        self.wait(lambda: self.state_of("B1") == "On · 100%", "TCP change not shown")
        tcp.close()

        # A wall switch heard by the interface: the CM11A uploads "D1 ON" (a motion sensor).
        self.simulator.send("poll 03 02 7F 72")
        self.wait(lambda: self.state_of("D1").startswith("On · "), "heard change not shown")
        self.assertTrue(self.driver.execute_script("return window.notReloaded === true"))

        self.picture("phone-devices-light")
        self.scheme(dark=True)
        self.picture("phone-devices-dark")
        self.desktop(dark=False)
        self.picture("desktop-devices-light")
        self.desktop(dark=True)
        self.picture("desktop-devices-dark")
        self.phone(dark=False)

        # Settings: rename slot 1, save, and find the new name on the device list.
        self.driver.find_element(By.LINK_TEXT, "Settings").click()
        name = self.wait(lambda: self.driver.find_element(By.CSS_SELECTOR, '[aria-label="Name of slot 1"]'))
        self.picture("phone-settings-light")
        self.desktop(dark=True)
        self.picture("desktop-settings-dark")
        self.phone(dark=False)
        name.clear()
        name.send_keys("Reading lamp")
        self.button(self.driver, "Save settings").click()
        status = self.driver.find_element(By.CSS_SELECTOR, '[role="status"]')
        self.wait(lambda: status.text.startswith("Saved."))
        self.driver.find_element(By.LINK_TEXT, "Devices").click()
        self.wait(lambda: "Reading lamp" in self.device("A1").text, "renamed slot not on the list")

        # A refused setting names its field in the alert.
        self.driver.find_element(By.LINK_TEXT, "Settings").click()
        address = self.wait(lambda: self.driver.find_element(By.CSS_SELECTOR, '[aria-label="Address of slot 2"]'))
        address.clear()
        address.send_keys("Q1")
        self.driver.execute_script("document.getElementById('settings-form').requestSubmit = undefined")
        self.driver.execute_script(
            "document.getElementById('settings-form').dispatchEvent(new Event('submit', {cancelable: true}))")
        alert = self.driver.find_element(By.CSS_SELECTOR, '[role="alert"]')
        self.wait(lambda: alert.text.startswith("slot 2 address"), "refused settings not shown")

        # An interface that fails answers 502; the page shows why.
        self.driver.find_element(By.LINK_TEXT, "Settings").click()
        self.driver.refresh()
        interface = self.wait(lambda: self.driver.find_element(By.ID, "set-interface"))
        self.wait(lambda: interface.get_attribute("value") == "cm11")
        self.driver.execute_script(
            "const s = document.getElementById('set-interface'); s.value = 'firecracker';"
            "const c = document.getElementById('set-com-port'); c.value = '2';")
        self.button(self.driver, "Save settings").click()
        self.wait(lambda: self.driver.find_element(By.CSS_SELECTOR, '[role="status"]').text.startswith("Saved."))
        self.driver.find_element(By.LINK_TEXT, "Devices").click()
        self.wait(lambda: self.driver.find_elements(By.CSS_SELECTOR, '[data-address="A1"]'))
        self.button(self.device("A1"), "Off").click()
        alert = self.driver.find_element(By.CSS_SELECTOR, '[role="alert"]')
        self.wait(lambda: "com port" in alert.text.lower(), "interface failure not shown")
        self.picture("phone-error-light")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--simulator", required=True)
    parser.add_argument("--screenshots", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
