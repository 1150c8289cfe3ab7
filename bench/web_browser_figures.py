#!/usr/bin/python3
"""The web remote in headless Chromium against the built program with a simulated CM11A:
the first load's bytes and the time from navigation to the device list shown, the time
from a tap on a tile until its command's first byte reaches the CM11A's line, the time
from a TCP DEVICE request until the page shows it, and the program's resident memory with
one browser connected. With X10_BENCH_SMOKE set (and not "0"): a few runs only, and the
rows are not judged.

Usage: web_browser_figures.py --program build/x10halvorine --simulator build/cm11-simulator
"""
import argparse
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "web"))

from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

from web_harness import Program, TcpClient, chromium  # noqa: E402


SMOKE = os.environ.get("X10_BENCH_SMOKE", "") not in ("", "0")


def row(figure, value, spread, target, met):
    verdict = "(smoke run)" if SMOKE else "ok" if met else "MISSED"
    print("%-44s %14s %14s  %-28s %s" % (figure, value, spread, target, verdict), flush=True)


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(p * len(ordered)))]


def shown(driver):
    return WebDriverWait(driver, 30).until(
        lambda d: d.execute_script("return performance.getEntriesByName('x10-devices-shown').length > 0"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--simulator", required=True)
    args = parser.parse_args()
    runs = 3 if SMOKE else 40

    program = Program(args.program, args.simulator)
    driver = None
    try:
        driver = chromium()
        driver.get(program.base + "/")
        WebDriverWait(driver, 30).until(lambda d: d.find_element(By.ID, "password").is_displayed())
        driver.find_element(By.ID, "password").send_keys("lanterns5086")
        driver.find_element(By.XPATH, '//button[text()="Sign in"]').click()
        shown(driver)

        # 1. First load, signed in: every byte fetched until the list shows, and the time.
        times, sizes = [], []
        for _ in range(runs):
            driver.get(program.base + "/")
            shown(driver)
            figures = driver.execute_script("""
                const navigation = performance.getEntriesByType('navigation')[0];
                const entries = [navigation, ...performance.getEntriesByType('resource')];
                return {
                  shown: performance.getEntriesByName('x10-devices-shown')[0].startTime,
                  bytes: entries.reduce((sum, e) => sum + e.decodedBodySize, 0),
                };""")
            times.append(figures["shown"])
            sizes.append(figures["bytes"])
        page = max(sizes)
        row("web page first load, bytes (uncompressed)", f"{page / 1024:.1f}kB", "", "below 60 kB", page < 60 * 1024)
        median = statistics.median(times)
        row("web page navigation to device list", f"{median:.1f}ms", f"{percentile(times, 0.99):.1f}ms",
            "median below 300 ms", median < 300)

        # 2. Tap to wire: the click on A1's tile (the browser's event time) until the first
        # byte of its command on the CM11A's line (the simulator's), both on the system clock.
        driver.execute_script("""
            document.addEventListener('click', (e) => (window.clickedAt = performance.timeOrigin + e.timeStamp),
                                      true);""")
        toggle = driver.find_element(By.CSS_SELECTOR, '[data-address="A1"] .toggle')
        taps = []
        for i in range(runs):
            word = "ON" if i % 2 == 0 else "OFF"
            program.simulator.first_byte()  # starts afresh
            toggle.click()
            if not program.simulator.wait_for(f"A1 {word}"):
                raise RuntimeError(f"the tap never reached the line as A1 {word}")
            wire = program.simulator.first_byte()
            taps.append(wire - driver.execute_script("return window.clickedAt"))
            # The next tap toggles from the confirmed state.
            WebDriverWait(driver, 10, poll_frequency=0.005).until(
                lambda d: toggle.get_attribute("aria-pressed") == ("true" if word == "ON" else "false")
                and toggle.get_attribute("aria-busy") is None)
        median = statistics.median(taps)
        row("tap on a tile to first byte on the CM11A line", f"{median:.1f}ms", f"{percentile(taps, 0.99):.1f}ms",
            "median below 20 ms", median < 20)

        # 3. Live update: a TCP DEVICE request until the page shows the new state.
        tcp = TcpClient(program.tcp_port)
        tcp.request("PASS~lanterns5086")
        delays = []
        for i in range(runs):
            word = "ON" if i % 2 == 0 else "OFF"
            driver.execute_script("""
                window.changedAt = 0;
                const state = document.querySelector('[data-address="B1"] .state');
                const observer = new MutationObserver(() => {
                  window.changedAt = performance.timeOrigin + performance.now();
                  observer.disconnect();
                });
                observer.observe(state, {childList: true, characterData: true, subtree: true});""")
            sent = time.time() * 1000
            tcp.send(f'DEVICE~sendplc~"B1 {word}"')
            tcp.reply()
            changed = WebDriverWait(driver, 10, poll_frequency=0.005).until(
                lambda d: d.execute_script("return window.changedAt"))
            delays.append(changed - sent)
            program.simulator.wait_for(f"B1 {word}")
        tcp.close()
        median = statistics.median(delays)
        row("live update, TCP DEVICE to the page", f"{median:.1f}ms", f"{percentile(delays, 0.99):.1f}ms",
            "median below 50 ms", median < 50)

        # 4. The program's memory with the web remote on and one browser connected.
        resident = program.resident_kb() / 1024
        row("resident memory, one browser connected", f"{resident:.1f}MB", "", "below 15 MB", resident < 15)
    finally:
        if driver:
            driver.quit()
        program.stop()
        program.remove()
    # A missed target shows in the table; only a failure to measure fails the run.
    return 0


if __name__ == "__main__":
    sys.exit(main())
