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
import sys
import time
import unittest

from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

from web_harness import TIMEOUT, Program, TcpClient, chromium

ARGS = None


class BrowserTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.program = Program(ARGS.program, ARGS.simulator,
                              "ComDevice2=/nonexistent/ttyX10\n"
                              "DeviceName1=Living room\nDeviceID1=A1\nDeviceModule1=0\n"
                              "DeviceName2=Kitchen\nDeviceID2=B1\n"
                              "DeviceName3=Coffee maker\nDeviceID3=C1\nDeviceModule3=1\n"
                              "DeviceName4=Hall motion\nDeviceID4=D1\nDeviceModule4=2\n")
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


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--simulator", required=True)
    parser.add_argument("--screenshots", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
