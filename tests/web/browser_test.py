#!/usr/bin/python3
"""The web remote in a real browser (headless Chromium through Selenium) against the
built program with a simulated CM11A:

- sign in with the field "Password" and the button "Sign in";
- "On", "Dim" and the "Level" slider reach the simulator as the right commands;
- a DEVICE request over the TCP protocol, and a wall switch heard by the interface,
  show on the page without a reload;
- a slot renamed in the settings shows on the device list;
- an interface failure shows in the element with role="alert";
- a command shows as sending until the CM11A confirms it; one it never confirms (the
  simulator silent) goes back to the state before and names the failure on its tile, and
  one for an address without a tile names it in the alert;
- pictures of the page at phone and desktop sizes, light and dark.

Usage: browser_test.py --program build/x10halvorine --simulator build/cm11-simulator
                       --screenshots build/screenshots
"""
import argparse
import os
import sys
import time
import unittest

from selenium.common.exceptions import StaleElementReferenceException
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

from web_harness import TIMEOUT, Program, TcpClient, accessibility_violations, axe_core, chromium

ARGS = None


class PageTest(unittest.TestCase):
    """One program with its simulator and one browser for the tests of a class."""

    SETTINGS = ""

    @classmethod
    def setUpClass(cls):
        cls.program = Program(ARGS.program, ARGS.simulator, cls.SETTINGS)
        cls.simulator = cls.program.simulator
        cls.tcp_port = cls.program.tcp_port
        cls.base = cls.program.base
        try:
            cls.driver = chromium()
        except Exception:
            cls.program.stop()
            cls.program.remove()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        code = cls.program.stop()
        log = cls.program.log()
        cls.program.remove()
        assert code == 0, f"the program ended with {code}"
        assert "lanterns5086" not in log, "the log holds the password"
        assert "x10session=" not in log, "the log holds a cookie"
        assert "]  HTTP>Login from 127.0.0.1: accepted" in log, "no log line for the sign-in"

    # --- helpers ---

    def wait(self, condition, message="", timeout=TIMEOUT):
        # A list read afresh replaces its tiles: one found just before is then gone.
        return WebDriverWait(self.driver, timeout, ignored_exceptions=[StaleElementReferenceException]).until(
            lambda d: condition(), message)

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


class BrowserTest(PageTest):
    SETTINGS = ("ComDevice2=/nonexistent/ttyX10\n"
                "DeviceName1=Living room\nDeviceID1=A1\nDeviceModule1=0\n"
                "DeviceName2=Kitchen\nDeviceID2=B1\n"
                "DeviceName3=Coffee maker\nDeviceID3=C1\nDeviceModule3=1\n"
                "DeviceName4=Hall motion\nDeviceID4=D1\nDeviceModule4=2\n")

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
        # The simulator counts a command once its exchange has ended with the interface's
        # "ready", so the poll below cannot fall into it.
        self.assertTrue(self.simulator.wait_for("B1 ON"))
        self.wait(lambda: self.state_of("B1") == "On · 100%", "TCP change not shown")
        tcp.close()

        # A wall switch heard by the interface: the CM11A uploads "D1 ON" (a motion sensor).
        self.simulator.send("poll 03 02 A6 A2")
        self.wait(lambda: self.state_of("D1").startswith("On · "), "heard change not shown")
        self.assertTrue(self.driver.execute_script("return window.notReloaded === true"))

        self.picture("phone-devices-light")
        # From 320 px wide: nothing sticks out sideways, and every control is a 44 px target.
        self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                    {"width": 320, "height": 640, "deviceScaleFactor": 1, "mobile": True})
        self.assertLessEqual(self.driver.execute_script("return document.documentElement.scrollWidth"), 320)
        small = self.driver.execute_script("""
            return [...document.querySelectorAll('button, nav a')]
              .filter((e) => e.offsetParent !== null)
              .map((e) => e.getBoundingClientRect())
              .filter((r) => r.width < 44 || r.height < 44).length""")
        self.assertEqual(small, 0, "touch targets under 44 px")
        self.phone(dark=False)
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


class PendingTest(PageTest):
    """What the CM11A confirms and what it gives up on, on the tiles. Two slots share A1."""

    SETTINGS = ("DeviceName1=Living room\nDeviceID1=A1\nDeviceModule1=0\n"
                "DeviceName2=Reading light\nDeviceID2=A1\nDeviceModule2=0\n"
                "DeviceName3=Coffee maker\nDeviceID3=C1\nDeviceModule3=1\n")
    # The program gives up after three unanswered tries of its serial read time-out
    # (5 s each by default); the deadline leaves room for a loaded machine.
    GIVE_UP = 60
    NOT_CONFIRMED = ("not confirmed: CM11A comms error: "
                     "the interface did not confirm a command after three tries")

    def tile(self, slot):
        return self.driver.find_element(By.CSS_SELECTOR, f'[data-slot="{slot}"]')

    def tile_state(self, slot):
        return self.tile(slot).find_element(By.CLASS_NAME, "state").text

    def busy(self, slot):
        return self.tile(slot).get_attribute("aria-busy") == "true"

    def failure(self, slot):
        """The failure the tile names, or None."""
        found = self.tile(slot).find_elements(By.CLASS_NAME, "failure-text")
        return found[0].text if found else None

    def accessible(self, what):
        """axe-core finds nothing on the page as it is (where axe-core is installed)."""
        if self.axe is None:
            return
        self.assertEqual(accessibility_violations(self.driver, self.axe), [], f"accessibility: {what}")

    @classmethod
    def setUpClass(cls):
        cls.axe = axe_core()
        if cls.axe is None:
            print("axe-core is not installed (npm install -g axe-core): accessibility not checked",
                  file=sys.stderr)
        super().setUpClass()

    def test_sending_then_confirmed_or_failed(self):
        self.phone(dark=False)
        self.sign_in()

        # Confirmed: the first try goes unanswered, so the tiles show the command on its way
        # however fast the interface is; the second try is answered.
        self.simulator.silent(True)
        self.button(self.tile(1), "On").click()
        self.wait(lambda: self.tile_state(1) == "Sending… On · 100%" and self.busy(1), "not shown as sending")
        self.wait(lambda: self.tile_state(2) == "Sending… On · 100%" and self.busy(2), "same address not sending")
        self.assertEqual(self.tile_state(3), "Unknown")
        self.assertFalse(self.busy(3))
        self.picture("phone-sending-light")
        self.accessible("tiles sending")
        self.simulator.silent(False)
        self.assertTrue(self.simulator.wait_for("A1 ON", timeout=self.GIVE_UP), "the retry never reached A1 ON")
        for slot in (1, 2):
            self.wait(lambda: self.tile_state(slot) == "On · 100%" and not self.busy(slot), "confirmed state not shown")
            self.assertIsNone(self.failure(slot))

        # Not confirmed: the tiles of A1 name the failure and show the state from before.
        # Behind it, a command for an address without a tile, whose failure goes to the alert.
        self.simulator.silent(True)
        self.button(self.tile(1), "Off").click()
        self.wait(lambda: self.tile_state(1) == "Sending… Off" and self.busy(1), "Off not shown as sending")
        tcp = TcpClient(self.tcp_port)
        self.assertEqual(tcp.request("PASS~lanterns5086").split("~")[0], "VER")
        self.assertEqual(tcp.request('DEVICE~sendplc~"E5 OFF"'), "MSG~SENDPLC E5 OFF")
        tcp.close()
        self.wait(lambda: self.failure(1), "the failure is not on the tile", timeout=self.GIVE_UP)
        alert = self.driver.find_element(By.ID, "alert")
        # E5's own three tries have only begun: nothing is in the alert yet.
        self.assertEqual(alert.text, "", "the tile's failure went to the alert too")
        for slot in (1, 2):
            self.wait(lambda: self.failure(slot) == "Off " + self.NOT_CONFIRMED, "failure not named on the tile")
            self.assertEqual(self.tile_state(slot), "On · 100%", "the state did not go back")
            self.assertFalse(self.busy(slot))
            self.assertEqual(self.tile(slot).find_element(By.CLASS_NAME, "failure-text").get_attribute("role"),
                             "alert", "a new failure is not announced")
        self.assertIsNone(self.failure(3))
        self.picture("phone-failure-light")
        self.accessible("failures on tiles, light")
        self.scheme(dark=True)
        self.picture("phone-failure-dark")
        self.accessible("failures on tiles, dark")
        self.scheme(dark=False)

        self.wait(lambda: alert.text == "E5 OFF " + self.NOT_CONFIRMED, "tileless failure not in the alert",
                  timeout=self.GIVE_UP)
        self.assertEqual(self.failure(1), "Off " + self.NOT_CONFIRMED)

        # The failure stays while the device stays as it was, across a fresh reading of the list.
        self.driver.execute_script("arguments[0].dataset.before = 'yes'", self.tile(1))
        self.driver.find_element(By.LINK_TEXT, "Settings").click()
        self.wait(lambda: self.driver.find_element(By.ID, "view-devices").get_attribute("hidden") is not None)
        self.driver.find_element(By.LINK_TEXT, "Devices").click()
        self.wait(lambda: self.tile(1).get_attribute("data-before") is None, "the list was not read afresh")
        self.assertEqual(self.failure(1), "Off " + self.NOT_CONFIRMED)
        self.assertEqual(self.failure(2), "Off " + self.NOT_CONFIRMED)

        # Dismissed on one tile, it stays on the other, until that device changes: a wall
        # switch heard turning A1 off.
        self.button(self.tile(2), "Dismiss").click()
        self.wait(lambda: self.failure(2) is None, "dismissed failure still shown")
        self.assertEqual(self.failure(1), "Off " + self.NOT_CONFIRMED)
        self.simulator.silent(False)
        self.simulator.send("poll 03 02 66 63")
        self.wait(lambda: self.tile_state(1) == "Off" and self.failure(1) is None, "a change did not end the failure")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--simulator", required=True)
    parser.add_argument("--screenshots", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
