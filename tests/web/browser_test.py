#!/usr/bin/python3
"""The web remote in a real browser (headless Chromium through Selenium) against the
built program with a simulated CM11A:

- sign in with the field "Password" and the button "Sign in"; a wrong one reads "Wrong password";
- tapping a tile, "More" > "Dim" and the level slider (moved by finger or by five arrow
  presses: one command, the focus kept) reach the simulator as the right commands; tiles are grouped by room, sensors show "Motion", never "On";
- a DEVICE request over the TCP protocol, and a wall switch heard by the interface,
  show on the page without a reload;
- the status view names the interface; a slot edited in its sheet shows on the tiles, and
  leaving unsaved changes asks first; a web port that would lock the user out is refused;
- a command the interface refuses names the failure on its tile;
- a command shows as sending until the CM11A confirms it; one it never confirms (the
  simulator silent) goes back to the state before and names the failure on its tile, and
  one for an address without a tile names it in the alert;
- while the program is stopped a banner says so; once it is back the banner goes, the
  session still holds and the tiles are read afresh;
- scenes, schedules and triggers added in the Automation view's sheet (a fault named in
  it, a stale save refused with a reload offered), a schedule switched off from its switch,
  and a scene run from its button above the devices reaching the simulator, then stopped;
- at 320 and 390 px and 1280 px, light and dark, every view: no sideways scrolling,
  touch targets of 44 px, no serious or critical axe-core finding, and a picture;
- light and dark, a tile's on/off mark and the focus ring of every control Tab reaches
  stand out 3:1 from what lies behind them;
- the settings take the device's location from the browser and refuse a latitude that is
  no number beside the button.
- a CM15A simulated at the USB level hears a door sensor open and close (with a low
  battery) and a sensor in no entry, which the page lists with "Add" and adds.

Usage: browser_test.py --program build/x10halvorine --simulator build/cm11-simulator
                       --cm15sim build/libcm15sim.so [--preload-first <sanitizer runtime>]
                       --screenshots build/screenshots
"""
import argparse
import json
import os
import shutil
import socket
import tempfile
import sys
import time
import unittest
import urllib.error
import urllib.request

from selenium.common.exceptions import StaleElementReferenceException
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

from web_harness import TIMEOUT, Program, TcpClient, accessibility_violations, axe_core, chromium

ARGS = None

# Contrast from the computed styles: the colour of a cue against the first opaque
# background from an element outwards (translucent ones laid over it), as WCAG counts it.
CONTRAST_JS = """
const rgba = (c) => { const m = c.match(/[\\d.]+/g).map(Number); return [m[0], m[1], m[2], m.length > 3 ? m[3] : 1]; };
const lum = (c) => { const f = (v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
  return 0.2126 * f(c[0]) + 0.7152 * f(c[1]) + 0.0722 * f(c[2]); };
const ratio = (a, b) => { const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p); return (x + 0.05) / (y + 0.05); };
const behind = (e) => {
  const layers = [];
  for (; e; e = e.parentElement) {
    const c = rgba(getComputedStyle(e).backgroundColor);
    if (c[3] > 0) layers.push(c);
    if (c[3] >= 1) break;
  }
  let base = layers.pop() || [255, 255, 255, 1];
  for (const c of layers.reverse()) base = base.map((v, i) => (i < 3 ? c[3] * c[i] + (1 - c[3]) * v : 1));
  return base;
};
"""


class PageTest(unittest.TestCase):
    """One program with its simulator and one browser for the tests of a class."""

    SETTINGS = ""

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

    def click(self, find):
        """Clicks what `find` finds, found afresh if the lists were drawn again meanwhile."""
        self.wait(lambda: find().click() or True)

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

    def name_of(self, element):
        """The accessible name Chromium gives the element."""
        return element.accessible_name

    def toggle(self, address):
        return self.device(address).find_element(By.CLASS_NAME, "toggle")

    SIZES = {"phone320": (320, 640, True), "phone": (390, 844, True), "desktop": (1280, 800, False)}

    def size(self, name, dark):
        width, height, mobile = self.SIZES[name]
        self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                    {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": mobile})
        self.scheme(dark)

    def check_view(self, view):
        """Every size and scheme: nothing sideways, 44 px targets, axe-core clean, a picture."""
        for name in self.SIZES:
            for dark in (False, True):
                what = f"{view} at {name}, {'dark' if dark else 'light'}"
                self.size(name, dark)
                width = self.SIZES[name][0]
                self.wait(lambda: self.driver.execute_script("return document.documentElement.scrollWidth") <= width,
                          f"sideways scrolling: {what}")
                small = self.driver.execute_script("""
                    return [...document.querySelectorAll('button, a, input:not([type=checkbox]), select')]
                      .filter((e) => e.offsetParent !== null && !e.closest('.warning') && !e.closest('h1'))
                      .map((e) => [e.outerHTML.slice(0, 80), e.getBoundingClientRect()])
                      .filter(([, r]) => r.width < 44 || r.height < 44).map(([h]) => h)""")
                self.assertEqual(small, [], f"touch targets under 44 px: {what}")
                if self.axe is not None:
                    found = [v for v in accessibility_violations(self.driver, self.axe)
                             if v[1] in ("serious", "critical")]
                    self.assertEqual(found, [], f"accessibility: {what}")
                self.picture(f"{name}-{view}-{'dark' if dark else 'light'}")
        self.phone(dark=False)

    # The cues of a tile's state: (what, the cue, its colour, the element it lies on).
    STATE_CUES = [
        ("on mark", ".tile:not(.every).is-on .icon", "backgroundColor", ".toggle"),
        # Unknown is the off ring dashed: the same colour.
        ("off ring", ".tile:not(.every).is-off .icon", "borderTopColor", ".toggle"),
        ("on border", ".tile:not(.every).is-on .toggle", "borderTopColor", ".tile"),
    ]

    def check_contrast(self, tabs=14):
        """Light and dark: each state cue on the tiles, and the focus ring of the first `tabs`
        controls Tab reaches, 3:1 at least against what lies behind them."""
        for dark in (False, True):
            scheme = "dark" if dark else "light"
            self.scheme(dark)
            found = self.driver.execute_script(CONTRAST_JS + """
                return arguments[0].map(([what, cue, colour, on]) => [what,
                  [...document.querySelectorAll(cue)].map((e) => {
                    const back = on === '.tile' ? e.closest('.tile') : e.closest('.tile').querySelector(on);
                    return [e.closest('.tile').dataset.address, ratio(rgba(getComputedStyle(e)[colour]), behind(back))];
                  })]);""", self.STATE_CUES)
            for what, ratios in found:
                self.assertTrue(ratios, f"no tile shows the {what} ({scheme})")
                for address, ratio in ratios:
                    self.assertGreaterEqual(ratio, 3, f"{what} of {address}, {scheme}: {ratio:.2f}:1")
            # From the first link in the bar on, by keyboard, as :focus-visible needs.
            self.driver.execute_script("document.getElementById('nav-devices').focus()")
            rings = []
            for _ in range(tabs):
                ActionChains(self.driver).send_keys(Keys.TAB).perform()
                rings.append(self.driver.execute_script(CONTRAST_JS + """
                    const e = document.activeElement, style = getComputedStyle(e);
                    return [e.outerHTML.slice(0, 60), style.outlineStyle, parseFloat(style.outlineWidth),
                            ratio(rgba(style.outlineColor), behind(e.parentElement))];"""))
            weak = [r for r in rings if r[1] == "none" or r[2] < 2 or r[3] < 3]
            self.assertEqual(weak, [], f"focus rings under 3:1 or missing ({scheme})")
        self.scheme(False)

    @classmethod
    def make_program(cls):
        return Program(ARGS.program, ARGS.simulator, cls.SETTINGS)

    @classmethod
    def setUpClass(cls):
        cls.axe = axe_core()
        if cls.axe is None:
            print("axe-core is not installed (make axe-core): accessibility not checked", file=sys.stderr)
        cls.program = cls.make_program()
        cls.simulator = cls.program.simulator
        cls.tcp_port = cls.program.tcp_port
        cls.base = cls.program.base
        try:
            cls.driver = chromium()
        except Exception:
            cls.program.stop()
            cls.program.remove()
            raise


class BrowserTest(PageTest):
    SETTINGS = ("ComDevice2=/nonexistent/ttyX10\n"
                "DeviceName1=Living room\nDeviceID1=A1\nDeviceModule1=0\nDeviceRoom1=Downstairs\n"
                "DeviceName2=Kitchen\nDeviceID2=B1\nDeviceRoom2=Downstairs\n"
                "DeviceName3=Coffee maker\nDeviceID3=C1\nDeviceModule3=1\nDeviceRoom3=Kitchen\n"
                "DeviceName4=Hall motion\nDeviceID4=D1\nDeviceModule4=2\n"
                "DeviceName5=Everything\nDeviceID5=Z99\n")

    # --- the test, in order: one browser, one program ---

    def test_the_page_end_to_end(self):
        self.phone(dark=False)
        self.driver.get(self.base + "/")
        self.wait(lambda: self.driver.find_element(By.ID, "password").is_displayed())
        self.check_view("signin")

        # A wrong password is refused in words for people, under the field.
        self.driver.find_element(By.ID, "password").send_keys("not-the-password")
        self.button(self.driver, "Sign in").click()
        self.wait(lambda: self.driver.find_element(By.ID, "signin-error").text == "Wrong password")
        self.assertEqual(self.driver.find_element(By.ID, "signin-error").get_attribute("role"), "alert")
        self.driver.find_element(By.ID, "password").clear()

        self.sign_in()
        self.assertTrue(self.driver.find_element(By.ID, "default-warning").is_displayed())
        # Grouped by room, rooms in slot order, the rest last under "Other".
        rooms = self.driver.execute_script(
            "return [...document.querySelectorAll('.room-group')].map((g) => [g.querySelector('h2').textContent,"
            " [...g.querySelectorAll('.tile')].map((t) => t.dataset.address)])")
        self.assertEqual(rooms, [["Downstairs", ["A1", "B1"]], ["Kitchen", ["C1"]], ["Other", ["D1", "Z99"]]])
        # Two tiles a row on a phone.
        tops = self.driver.execute_script(
            "return ['A1', 'B1'].map((a) => document.querySelector(`[data-address=${a}]`).getBoundingClientRect())"
            ".map((r) => [r.top, r.left])")
        self.assertEqual(tops[0][0], tops[1][0])
        self.assertLess(tops[0][1], tops[1][1])

        lamp = self.toggle("A1")
        self.assertEqual(self.name_of(lamp), "Living room: Unknown")
        self.assertEqual(lamp.get_attribute("aria-pressed"), "false")
        self.assertEqual(self.state_of("A1"), "Unknown")
        slider = self.device("A1").find_element(By.CSS_SELECTOR, 'input[type="range"]')
        self.assertFalse(slider.is_enabled(), "an unknown level is not a level")
        self.assertEqual(slider.get_attribute("aria-label"), "Living room: level")
        self.assertFalse(self.device("C1").find_element(By.CLASS_NAME, "lamp-row").is_displayed())
        self.assertFalse([b for b in self.device("D1").find_elements(By.TAG_NAME, "button") if b.is_displayed()],
                         "a sensor has no buttons")
        # Every device at once only switches on and off.
        self.assertEqual([b.accessible_name for b in self.device("Z99").find_elements(By.TAG_NAME, "button")
                          if b.is_displayed()], ["Everything: on", "Everything: off"])

        # A marker that a reload would lose: every change below must arrive live.
        self.driver.execute_script("window.notReloaded = true")

        lamp.click()
        self.assertTrue(self.simulator.wait_for("A1 ON"), "the simulator never got A1 ON")
        self.wait(lambda: self.state_of("A1") == "On · 100%")
        self.wait(lambda: self.toggle("A1").get_attribute("aria-pressed") == "true")
        self.assertEqual(self.name_of(self.toggle("A1")), "Living room: On · 100%")
        self.assertEqual(self.toggle("A1").get_attribute("aria-busy"), None, "busy after the answer")
        more = self.device("A1").find_element(By.CLASS_NAME, "more")
        more.click()
        self.assertEqual(more.get_attribute("aria-expanded"), "true")
        self.button(self.device("A1"), "Dim").click()
        self.assertTrue(self.simulator.wait_for("A1 DIM 2"), "Dim by 10% is 2 of the CM11A's 22 steps")
        self.wait(lambda: self.state_of("A1") == "On · 90%")
        # The slider: from 90% to 40% is a dim by 50, sent once it stops moving; it keeps the focus.
        slider = self.device("A1").find_element(By.CSS_SELECTOR, 'input[type="range"]')
        self.driver.execute_script(
            "const s = arguments[0]; s.focus();"
            "for (const v of [80, 60, 40]) { s.value = v; s.dispatchEvent(new Event('input')); }", slider)
        self.assertTrue(self.simulator.wait_for("A1 DIM 11"), "level 40 from 90: dim by 50% (11 steps)")
        self.wait(lambda: self.state_of("A1") == "On · 40%")
        self.assertTrue(self.driver.execute_script(
            "return document.activeElement === document.querySelector('[data-address=A1] input[type=range]')"),
            "the slider lost the focus")
        # Five Right-arrow presses: one command once they stop (up 5%, one of the 22 steps), focus kept.
        ActionChains(self.driver).send_keys(Keys.ARROW_RIGHT * 5).perform()
        self.assertTrue(self.simulator.wait_for("A1 BRIGHT 1"), "45 from 40: bright by 5% (1 step)")
        self.wait(lambda: self.state_of("A1") == "On · 45%")
        self.assertTrue(self.driver.execute_script(
            "return document.activeElement === document.querySelector('[data-address=A1] input[type=range]')"),
            "the slider lost the focus to the keys")

        # A change over the TCP protocol shows without a reload.
        tcp = TcpClient(self.tcp_port)
        self.assertEqual(tcp.request("PASS~lanterns5086").split("~")[0], "VER")
        self.assertEqual(tcp.request('DEVICE~sendplc~"B1 ON"'), "MSG~SENDPLC B1 ON")
        # The simulator counts a command once its exchange has ended with the interface's
        # "ready", so the poll below cannot fall into it.
        self.assertTrue(self.simulator.wait_for("B1 ON"))
        history = self.simulator.history
        self.assertEqual([c for c in history[history.index("A1 DIM 11"):] if c.startswith("A1 ")],
                         ["A1 DIM 11", "A1 BRIGHT 1"], "the slider sent more than once")
        self.wait(lambda: self.state_of("B1") == "On · 100%", "TCP change not shown")
        self.assertEqual(tcp.request('DEVICE~sendplc~"C1 OFF"'), "MSG~SENDPLC C1 OFF")
        self.wait(lambda: self.state_of("C1") == "Off", "TCP change not shown")
        tcp.close()

        # A motion sensor heard by the interface: the CM11A uploads "D1 ON".
        self.simulator.send("poll 03 02 A6 A2")
        self.wait(lambda: self.state_of("D1").startswith("Motion · "), "heard change not shown")
        self.assertTrue(self.driver.execute_script("return window.notReloaded === true"))
        self.check_contrast()
        self.check_view("devices")

        # The status view.
        self.driver.find_element(By.LINK_TEXT, "Status").click()
        self.wait(lambda: "CM11A: open" in self.driver.find_element(By.ID, "status-list").text)
        # The addresses a phone opens the page at: this machine's, on the web port.
        self.assertRegex(self.driver.find_element(By.ID, "status-list").text,
                         rf"Open on a phone at\nhttps?://[0-9.]+:{self.program.http_port}/")
        self.check_view("status")

        # Settings: slot 1 edited in its sheet; leaving unsaved asks first.
        self.driver.find_element(By.LINK_TEXT, "Settings").click()
        slot = self.wait(lambda: self.driver.find_element(By.CSS_SELECTOR, '#slot-list [data-slot="1"]'))
        self.check_view("settings")
        slot.click()
        name = self.wait(lambda: self.driver.find_element(By.ID, "sheet-name"))
        self.wait(lambda: name.is_displayed())
        self.check_view("sheet")
        name.clear()
        name.send_keys("Reading lamp")
        room = self.driver.find_element(By.ID, "sheet-room")
        room.clear()
        room.send_keys("Upstairs")
        self.button(self.driver, "Done").click()
        self.wait(lambda: "Reading lamp" in self.driver.find_element(By.CSS_SELECTOR, '#slot-list [data-slot="1"]').text)
        self.driver.find_element(By.LINK_TEXT, "Devices").click()
        self.wait(lambda: self.driver.switch_to.alert, "no warning about unsaved changes")
        self.driver.switch_to.alert.dismiss()
        self.assertFalse(self.driver.find_element(By.ID, "view-settings").get_attribute("hidden"))
        self.button(self.driver, "Save settings").click()
        toast = self.driver.find_element(By.CSS_SELECTOR, '[role="status"]')
        self.wait(lambda: toast.text.startswith("Saved."))
        self.assertEqual(toast.get_attribute("id"), "toast")
        self.driver.find_element(By.LINK_TEXT, "Devices").click()
        self.wait(lambda: "Reading lamp" in self.device("A1").text, "edited slot not on the tiles")
        self.assertEqual(self.driver.execute_script(
            "return document.querySelector('[data-address=A1]').closest('.room-group').querySelector('h2').textContent"),
            "Upstairs")

        # A favourite comes first, above the rooms.
        self.driver.find_element(By.LINK_TEXT, "Settings").click()
        self.click(lambda: self.driver.find_element(By.CSS_SELECTOR, '#slot-list [data-slot="3"]'))
        favourite = self.wait(lambda: self.driver.find_element(By.ID, "sheet-favourite"))
        self.wait(lambda: favourite.is_displayed())
        favourite.clear()
        favourite.send_keys("1")
        self.button(self.driver, "Done").click()
        self.wait(lambda: "favourite 1" in self.driver.find_element(By.CSS_SELECTOR, '#slot-list [data-slot="3"]').text)
        self.button(self.driver, "Save settings").click()
        self.wait(lambda: toast.text.startswith("Saved."))
        self.driver.find_element(By.LINK_TEXT, "Devices").click()
        self.wait(lambda: self.driver.execute_script(
            "return [...document.querySelectorAll('.room-group')].map((g) => [g.querySelector('h2').textContent,"
            " [...g.querySelectorAll('[data-address]')].map((t) => t.dataset.address)])")[0] == ["Favourites", ["C1"]],
            "the favourite is not first")

        # A web port that would lock the page's user out is refused beside the button.
        self.driver.find_element(By.LINK_TEXT, "Settings").click()
        port = self.wait(lambda: self.driver.find_element(By.ID, "set-http-port"))
        self.wait(lambda: port.get_attribute("value") == str(self.program.http_port))
        port.clear()
        port.send_keys(str(self.tcp_port))
        self.button(self.driver, "Save settings").click()
        self.wait(lambda: self.driver.find_element(By.ID, "settings-error").text ==
                  "httpPort: must differ from tcpPort", "the lock-out was not refused")
        port.clear()
        port.send_keys(str(self.program.http_port))

        # The location from the device (the browser's, set here by the test), saved; a
        # latitude that is no number is refused beside the button.
        self.driver.execute_cdp_cmd("Browser.grantPermissions", {"origin": self.base, "permissions": ["geolocation"]})
        self.driver.execute_cdp_cmd("Emulation.setGeolocationOverride",
                                    {"latitude": 52.37022, "longitude": 4.89517, "accuracy": 10})
        latitude = self.driver.find_element(By.ID, "set-latitude")
        longitude = self.driver.find_element(By.ID, "set-longitude")
        self.assertEqual(latitude.get_attribute("value"), "")
        self.button(self.driver, "Use this device's location").click()
        self.wait(lambda: latitude.get_attribute("value") == "52.3702", "the device's location not filled in")
        self.assertEqual(longitude.get_attribute("value"), "4.8952")
        # An earlier "Saved." may still show: this save must bring its own.
        self.driver.execute_script("document.getElementById('toast').textContent = ''")
        self.button(self.driver, "Save settings").click()
        self.wait(lambda: self.driver.find_element(By.ID, "toast").text == "Saved.", "location not saved")
        latitude.clear()
        latitude.send_keys("north")
        self.button(self.driver, "Save settings").click()
        self.wait(lambda: self.driver.find_element(By.ID, "settings-error").text ==
                  "latitude: must be a number from -90 to 90, or null", "a bad latitude was not refused")
        latitude.clear()
        latitude.send_keys("52.3702")
        self.driver.execute_script("document.getElementById('toast').textContent = ''")  # as above

        # An interface that fails answers 502; the tile says why.
        self.driver.execute_script(
            "const s = document.getElementById('set-interface'); s.value = 'firecracker';"
            "const c = document.getElementById('set-com-port'); c.value = '2';")
        self.button(self.driver, "Save settings").click()
        self.wait(lambda: self.driver.find_element(By.ID, "toast").text.startswith("Saved."))
        self.driver.find_element(By.LINK_TEXT, "Devices").click()
        self.wait(lambda: self.driver.find_elements(By.CSS_SELECTOR, '[data-address="A1"]'))
        self.toggle("A1").click()
        self.wait(lambda: "com port" in (self.device("A1").find_elements(By.CLASS_NAME, "failure-text") or [None])[0]
                  .text.lower(), "interface failure not on the tile")
        self.picture("phone-error-light")


class OfflineTest(PageTest):
    """The program stops and comes back: the page says so, and its session holds."""

    SETTINGS = "DeviceName1=Living room\nDeviceID1=A1\nDeviceModule1=0\n"

    def test_the_banner_while_the_program_is_away(self):
        self.phone(dark=False)
        self.sign_in()
        banner = self.driver.find_element(By.ID, "offline")
        self.assertFalse(banner.is_displayed())
        self.driver.execute_script("arguments[0].dataset.before = 'yes'", self.device("A1"))
        self.assertEqual(self.program.end(), 0)
        self.wait(lambda: banner.is_displayed(), "no banner while the program is away")
        self.assertEqual(banner.text, "Cannot reach the program. Trying again…")
        self.assertEqual(banner.get_attribute("role"), "alert")
        self.check_view("offline")
        self.program.start()
        self.wait(lambda: not banner.is_displayed(), "the banner stayed", timeout=60)
        self.wait(lambda: self.device("A1").get_attribute("data-before") is None, "the tiles were not read afresh")
        self.assertFalse(self.driver.find_element(By.ID, "view-devices").get_attribute("hidden"),
                         "signed out by the restart")
        self.toggle("A1").click()
        self.assertTrue(self.simulator.wait_for("A1 ON"), "no command after the restart")

        # A password changed elsewhere signs this browser out, and the page says why.
        change = urllib.request.Request(
            self.base + "/api/password", method="POST",
            data=json.dumps({"current": "lanterns5086", "new": "a-new-password-1"}).encode(),
            headers={"Authorization": "Bearer lanterns5086", "Content-Type": "application/json"})
        urllib.request.urlopen(change, timeout=TIMEOUT).read()
        why = self.driver.find_element(By.ID, "signin-why")
        self.wait(lambda: why.is_displayed(), "not told why it was signed out")
        self.assertEqual(why.text, "Signed out: the password was changed. Sign in with the new password.")


class PendingTest(PageTest):
    """What the CM11A confirms and what it gives up on, on the tiles. Two slots share A1."""

    SETTINGS = ("DeviceName1=Living room\nDeviceID1=A1\nDeviceModule1=0\n"
                "DeviceName2=Reading light\nDeviceID2=A1\nDeviceModule2=0\n"
                "DeviceName3=Coffee maker\nDeviceID3=C1\nDeviceModule3=1\n")
    # The program gives up after three unanswered tries of its serial read time-out
    # (5 s each by default); the deadline leaves room for a loaded machine.
    GIVE_UP = 60
    FAILED = "failed: CM11A comms error: the interface did not confirm a command after three tries"

    @property
    def failed_text(self):
        """The failure with what to do about it: the CM11A, at the simulator's terminal, is silent."""
        return f"{self.FAILED}. The CM11A at {self.simulator.tty} does not answer. Is it plugged into a wall socket?"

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
        found = [v for v in accessibility_violations(self.driver, self.axe) if v[1] in ("serious", "critical")]
        self.assertEqual(found, [], f"accessibility: {what}")

    def test_sending_then_confirmed_or_failed(self):
        self.phone(dark=False)
        self.sign_in()

        # Confirmed: the first try goes unanswered, so the tiles show the command on its way
        # however fast the interface is; the second try is answered.
        self.simulator.silent(True)
        self.tile(1).find_element(By.CLASS_NAME, "toggle").click()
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

        # Not confirmed: the tiles of A1 name the failure, and the device is unknown (the
        # CM11A may have carried it all the same).
        # Behind it, a command for an address without a tile, whose failure goes to the alert.
        # The reply to the command is held until its failure is on the tile, as when an
        # interface fails at once and the feed tells it before the reply: the late reply
        # must not clear it.
        self.driver.execute_script("""
            const fetchNow = window.fetch;
            window.fetch = async (url, init) => {
              const reply = await fetchNow(url, init);
              if (init?.method !== 'POST' || !String(url).includes('/api/devices/')) return reply;
              await new Promise((go) => {
                const look = setInterval(() => {
                  if (document.querySelector('[data-slot="1"] .failure-text')) { clearInterval(look); go(); }
                }, 20);
              });
              window.fetch = fetchNow;
              setTimeout(() => { document.body.dataset.replyLate = 'done'; });
              return reply;
            };""")
        self.simulator.silent(True)
        self.tile(1).find_element(By.CLASS_NAME, "toggle").click()
        self.wait(lambda: self.tile_state(1) == "Sending… Off" and self.busy(1), "Off not shown as sending")
        tcp = TcpClient(self.tcp_port)
        self.assertEqual(tcp.request("PASS~lanterns5086").split("~")[0], "VER")
        self.assertEqual(tcp.request('DEVICE~sendplc~"E5 OFF"'), "MSG~SENDPLC E5 OFF")
        tcp.close()
        self.wait(lambda: self.failure(1), "the failure is not on the tile", timeout=self.GIVE_UP)
        self.wait(lambda: self.driver.execute_script("return document.body.dataset.replyLate") == "done",
                  "the held reply was not let go")
        alert = self.driver.find_element(By.ID, "alert")
        # E5's own three tries have only begun: nothing is in the alert yet.
        self.assertEqual(alert.text, "", "the tile's failure went to the alert too")
        for slot in (1, 2):
            self.wait(lambda: self.failure(slot) == "Off " + self.failed_text, "failure not named on the tile")
            self.assertEqual(self.tile_state(slot), "Unknown", "the state was put back to one it may not have")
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

        self.wait(lambda: alert.text == "E5 OFF " + self.failed_text, "tileless failure not in the alert",
                  timeout=self.GIVE_UP)
        self.assertEqual(self.failure(1), "Off " + self.failed_text)

        # The failure stays while the device stays as it was, across a fresh reading of the list.
        self.driver.execute_script("arguments[0].dataset.before = 'yes'", self.tile(1))
        self.driver.find_element(By.LINK_TEXT, "Settings").click()
        self.wait(lambda: self.driver.find_element(By.ID, "view-devices").get_attribute("hidden") is not None)
        self.driver.find_element(By.LINK_TEXT, "Devices").click()
        self.wait(lambda: self.tile(1).get_attribute("data-before") is None, "the list was not read afresh")
        self.assertEqual(self.failure(1), "Off " + self.failed_text)
        self.assertEqual(self.failure(2), "Off " + self.failed_text)

        # Dismissed on one tile, it stays on the other, until that device changes: a wall
        # switch heard turning A1 off.
        self.button(self.tile(2), "Dismiss").click()
        self.wait(lambda: self.failure(2) is None, "dismissed failure still shown")
        self.assertEqual(self.failure(1), "Off " + self.failed_text)
        self.simulator.silent(False)
        self.simulator.send("poll 03 02 66 63")
        self.wait(lambda: self.tile_state(1) == "Off" and self.failure(1) is None, "a change did not end the failure")

        # Settings says which slots share an address, and so one device on the hub.
        self.driver.find_element(By.LINK_TEXT, "Settings").click()
        details = lambda: [e.text for e in self.driver.find_elements(By.CSS_SELECTOR, "#slot-list .slot-details")][:3]
        self.wait(lambda: len(details()) == 3, "no slot list")
        self.assertEqual(details(), ["A1 · Lamp · one hub device with slot 2", "A1 · Lamp · one hub device with slot 1",
                                     "C1 · Appliance"])


class AutomationTest(PageTest):
    """Scenes, schedules and triggers edited in the Automation view, a scene run from its
    button above the devices, and a save that meets another phone's change."""

    SETTINGS = ("DeviceName1=Living room\nDeviceID1=A1\nDeviceModule1=0\n"
                "DeviceName2=Kitchen\nDeviceID2=B1\n")

    def field(self, name, text):
        element = self.driver.find_element(By.ID, f"a-{name}")
        element.clear()
        element.send_keys(text)

    def add(self, kind, fields, enter=False):
        """Adds an item through its sheet, saved by its button or by the Enter key in the
        last field: the sheet closes once it is saved."""
        self.button(self.driver, f"Add {kind}").click()
        sheet = self.driver.find_element(By.ID, "auto-sheet")
        self.wait(lambda: sheet.is_displayed())
        for name, text in fields.items():
            self.field(name, text)
        if enter:
            self.driver.find_element(By.ID, f"a-{name}").send_keys(Keys.ENTER)
        else:
            self.button(sheet, "Save").click()
        self.wait(lambda: not sheet.is_displayed(), f"the {kind} was not saved: "
                  + self.driver.find_element(By.ID, "auto-error").text)

    def item(self, kind, name):
        """The text of the item called `name` in the list of `kind`, or None."""
        return self.driver.execute_script(
            "return [...document.querySelectorAll(`#auto-${arguments[0]} li`)]"
            ".find((li) => li.querySelector('b').textContent === arguments[1])?.textContent ?? null", kind, name)

    def bar_button(self, name):
        return self.driver.find_element(By.XPATH, f'//ul[@id="scene-bar"]//button[normalize-space()="{name}"]')

    def switch(self):
        return self.driver.find_element(By.CSS_SELECTOR, "#auto-schedules [aria-pressed]")

    def test_automation_from_the_page(self):
        self.phone(dark=False)
        self.sign_in()
        self.assertFalse(self.driver.find_element(By.ID, "scene-bar").is_displayed(), "a scene bar without scenes")
        self.driver.find_element(By.LINK_TEXT, "Automation").click()
        self.wait(lambda: self.driver.find_element(By.ID, "add-scenes").is_enabled())

        # A scene whose second step waits, so that it is still running when stopped.
        self.add("scene", {"id": "evening", "name": "Evening", "steps": "A1 on\nwait 600 B1 level 40"})
        self.wait(lambda: self.item("scenes", "Evening"), "the scene is not listed")
        self.assertIn("2 steps", self.item("scenes", "Evening"))

        # A fault is named in the sheet, which stays open; nothing is saved.
        self.button(self.driver, "Add schedule").click()
        self.field("id", "porch-off")
        self.field("name", "Porch off")
        self.field("at", "25:00")
        self.field("do", "A1 off")
        sheet = self.driver.find_element(By.ID, "auto-sheet")
        self.button(sheet, "Save").click()
        error = self.driver.find_element(By.ID, "auto-error")
        self.wait(lambda: error.text.startswith("schedules[0].at"), "the fault is not named in the sheet")
        self.assertEqual(error.get_attribute("role"), "alert")
        self.assertTrue(sheet.is_displayed())
        self.field("at", "23:00")
        self.button(sheet, "Save").click()
        self.wait(lambda: not sheet.is_displayed(), "the schedule was not saved")
        self.wait(lambda: "next " in (self.item("schedules", "Porch off") or ""), "no next run shown")

        # Its switch saves at once, with the revision read.
        self.wait(lambda: self.switch().get_attribute("aria-pressed") == "true")
        self.wait(lambda: self.name_of(self.switch()) == "Porch off: On")
        self.click(self.switch)
        self.wait(lambda: self.switch().get_attribute("aria-pressed") == "false", "the switch did not save")
        self.assertIn("switched off", self.item("schedules", "Porch off"))
        self.assertTrue(self.driver.execute_script(
            "return document.activeElement === document.querySelector('#auto-schedules [aria-pressed]')"),
            "the switch lost the focus")

        self.add("trigger", {"id": "hall", "name": "Hall motion", "when": "A5 on", "do": "scene evening"}, enter=True)
        self.wait(lambda: "A5 on → scene evening" in (self.item("triggers", "Hall motion") or ""))
        self.wait(lambda: [b.accessible_name for b in self.driver.find_elements(By.CSS_SELECTOR, "#auto-triggers button")]
                  == ["Hall motion: On", "Edit Hall motion"], "the trigger's buttons are not named with it")
        self.check_view("automation")
        self.phone(dark=False)
        self.picture("automation")

        # Another phone saves meanwhile: this sheet's save is refused as stale and offers a reload.
        self.click(lambda: self.driver.find_element(By.CSS_SELECTOR, '#auto-scenes button[aria-label="Edit Evening"]'))
        self.wait(lambda: sheet.is_displayed())
        self.check_view("automation-sheet")
        self.field("name", "Evening lights")
        headers = {"Authorization": "Bearer lanterns5086", "Content-Type": "application/json"}
        document = json.loads(urllib.request.urlopen(urllib.request.Request(
            self.base + "/api/automation", headers=headers), timeout=TIMEOUT).read())
        del document["state"]
        document["triggers"][0]["name"] = "Hall sensor"
        urllib.request.urlopen(urllib.request.Request(
            self.base + "/api/automation", method="PUT", data=json.dumps(document).encode(), headers=headers),
            timeout=TIMEOUT).read()
        self.button(sheet, "Save").click()
        self.wait(lambda: error.text.startswith("The automation changed meanwhile: revision 5, not 4"),
                  "not told it was stale")
        self.button(sheet, "Reload").click()
        self.wait(lambda: not sheet.is_displayed())
        self.wait(lambda: self.item("triggers", "Hall sensor"), "the other phone's change is not shown")
        self.assertTrue(self.item("scenes", "Evening"), "the stale edit was saved")

        # A trigger may wait for a security sensor's event instead of an address.
        self.add("trigger", {"id": "door", "name": "Front door", "when": "sensor 1 open", "do": "A2 on"})
        self.wait(lambda: "sensor 1 open → A2 on" in (self.item("triggers", "Front door") or ""),
                  "the sensor trigger is not shown")

        # The scene from its button above the devices: its steps reach the CM11A; running, it
        # can be stopped.
        self.driver.find_element(By.LINK_TEXT, "Devices").click()
        self.wait(lambda: self.name_of(self.bar_button("Evening")) == "Evening")
        self.click(lambda: self.bar_button("Evening"))
        self.assertTrue(self.simulator.wait_for("A1 ON"), "the scene's first step never reached the CM11A")
        self.wait(lambda: self.name_of(self.bar_button("Evening · running")) == "Evening · running",
                  "not shown as running")
        self.wait(lambda: self.state_of("A1") == "On · 100%")
        self.check_view("devices-scenes")
        self.wait(lambda: self.name_of(self.bar_button("Stop")) == "Stop Evening")
        self.click(lambda: self.bar_button("Stop"))
        self.wait(lambda: self.name_of(self.bar_button("Evening")) == "Evening", "still shown as running")
        self.assertFalse(self.driver.find_elements(By.XPATH, '//ul[@id="scene-bar"]//button[normalize-space()="Stop"]'))
        log = self.program.log()
        self.assertIn("Scene evening run from 127.0.0.1", log)


class SensorsTest(PageTest):
    """A CM15A simulated at the USB level (preloaded in place of libusb) hears a door sensor
    open and close, and a sensor that no entry names yet, which the page adds."""

    SETTINGS = "SensorName1=Front door\nSensorAddress1=C61B\nSensorKind1=door\nSensorEnabled1=1\n"

    @classmethod
    def make_program(cls):
        cls.socket_path = os.path.join(tempfile.mkdtemp(prefix="x10sensors-"), "cm15sim.sock")
        preload = " ".join(os.path.abspath(p) for p in (ARGS.preload_first, ARGS.cm15sim) if p)
        return Program(ARGS.program, ARGS.simulator, cls.SETTINGS, device=1,
                       env={"LD_PRELOAD": preload, "CM15SIM_SOCKET": cls.socket_path, "CM15SIM_MODEL": "CM15A"})

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            shutil.rmtree(os.path.dirname(cls.socket_path), ignore_errors=True)

    def inject(self, frame):
        """The simulated CM15A sends these bytes as one packet."""
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as control:
            control.settimeout(TIMEOUT)
            control.connect(self.socket_path)
            control.sendall(f"inject {frame}\n".encode())
            reply = b""
            while not reply.endswith(b"ok\n") and b"error" not in reply:
                chunk = control.recv(1024)
                if not chunk:
                    break
                reply += chunk
        self.assertTrue(reply.endswith(b"ok\n"), reply)

    def sensor_lines(self):
        return [li.text for li in self.driver.find_elements(By.CSS_SELECTOR, "#sensor-list li")]

    def test_a_door_sensor_and_a_new_one_added_from_the_page(self):
        self.phone(dark=False)
        self.sign_in()
        self.wait(lambda: self.sensor_lines() == ["Front door: Not heard yet"], "the sensor is not listed")
        # The CM15A is opened by a first command, and hears from then on.
        request = urllib.request.Request(self.base + "/api/devices/1", method="POST", data=b'{"command":"on"}',
                                         headers={"Authorization": "Bearer lanterns5086",
                                                  "Content-Type": "application/json"})
        try:
            urllib.request.urlopen(request, timeout=TIMEOUT).read()
        except urllib.error.HTTPError as e:
            self.fail(f"{e}: {e.read()}\n{self.program.log()}")

        # A DS10A opens (a burst, as the sensor sends it), then closes.
        for _ in range(5):
            self.inject("5D 29 C6 C9 04 FB 1B 00")
        self.wait(lambda: self.sensor_lines() and self.sensor_lines()[0].startswith("Front door: Open"), "not open")
        self.inject("5D 29 C6 C9 85 7A 1B 00")
        self.wait(lambda: self.sensor_lines()[0].startswith("Front door: Closed · battery low"),
                  "not closed with a low battery")

        # A motion sensor in no entry: listed with "Add", and added from the page.
        self.inject("5D 29 12 1D 0C F3 34 80")
        add = self.wait(lambda: self.driver.find_element(By.XPATH, '//ul[@id="unlisted"]//button[normalize-space()="Add"]'))
        self.assertEqual(self.name_of(add), "Add 1234")
        self.assertIn("Heard 1234 (motion, alert)", self.driver.find_element(By.ID, "unlisted").text)
        self.check_view("sensors")
        self.click(lambda: self.driver.find_element(By.XPATH, '//ul[@id="unlisted"]//button[normalize-space()="Add"]'))
        toast = self.driver.find_element(By.CSS_SELECTOR, '[role="status"]')
        self.wait(lambda: toast.text.startswith("1234 added as sensor 2"), "not added")
        self.wait(lambda: "1234: Not heard yet" in self.sensor_lines(), "the new sensor is not listed")
        self.assertFalse(self.driver.find_elements(By.CSS_SELECTOR, "#unlisted li"))
        self.inject("5D 29 12 1D 0C F3 34 80")
        self.wait(lambda: any(line.startswith("1234: Motion") for line in self.sensor_lines()), "no motion shown")
        self.picture("sensors")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--simulator", required=True)
    parser.add_argument("--screenshots", required=True)
    parser.add_argument("--cm15sim", required=True)
    parser.add_argument("--preload-first", default="")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
