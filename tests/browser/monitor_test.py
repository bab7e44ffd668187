#!/usr/bin/env python3
"""The monitor page in a real browser (headless Chromium through Selenium).

Starts morlune-sim with its control server on a loopback address of its own,
opens the page, and checks with the command-line client as a host:
  - a read shows up in the frame log and on a connection's time line;
  - a black-list download in three chunks shows a chunk and the pauses on the
    time line (kept as a screenshot);
  - a device put into silence from the page fails the next read with result
    2, and clearing it from the page brings result 0 back.

usage: monitor_test.py --sim PATH --client PATH --address-tool PATH --screenshot PNG
"""
import argparse
import json
import re
import shutil
import subprocess
import sys
import tempfile
import threading

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select, WebDriverWait

def free_address(tool):
    return subprocess.run([tool, "8000"], check=True, capture_output=True, text=True).stdout.strip()


class Emulator:
    """morlune-sim on an address of its own, with its control server."""

    def __init__(self, sim, tool):
        for _ in range(8):  # another program may take the address after the probe
            self.address = free_address(tool)
            self.url = None
            self.process = subprocess.Popen(
                [sim, "--listen", f"{self.address}:8000", "--http", f"{self.address}:0"],
                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            ready = threading.Event()
            threading.Thread(target=self._echo, args=(ready,), daemon=True).start()
            ready.wait(timeout=20)
            if self.url:
                return
            self.stop()
        raise RuntimeError("morlune-sim did not start on any address")

    def _echo(self, ready):
        # The emulator's output, shown with the test's, and read all along so
        # that a full pipe never holds the emulator up. It names its control
        # server's address once it serves.
        for line in self.process.stdout:
            sys.stdout.write("sim: " + line)
            found = re.search(r"control API on (http://[0-9.]+:[0-9]+)/", line)
            if found:
                self.url = found.group(1) + "/"
                ready.set()
        ready.set()

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)


def client(path, *args):
    run = subprocess.run([path, "--json", *args], capture_output=True, text=True, timeout=60)
    print("client:", " ".join(args), "->", run.stdout.strip(), run.stderr.strip())
    return json.loads(run.stdout)["result"]


def browser():
    options = webdriver.ChromeOptions()
    for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--window-size=1400,1000", f"--user-data-dir={tempfile.mkdtemp(prefix='monitor-test-')}"):
        options.add_argument(flag)
    options.binary_location = shutil.which("chromium")
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


def logged(driver, text):
    """Whether a row of the frame log holds `text`."""
    return any(text in row.text for row in driver.find_elements(By.CSS_SELECTOR, "#log tbody tr"))


def behaviour_of(driver, device):
    """What the page says device `device` has been set to do."""
    return driver.find_element(By.CSS_SELECTOR, f'#devices tr[data-device="{device}"] td[data-role=behaviour]').text


def lane_of(driver, text):
    """The time line of the connection whose frames include one meaning `text`."""
    for row in driver.find_elements(By.CSS_SELECTOR, "#log tbody tr"):
        if text in row.text:
            connection = row.find_elements(By.TAG_NAME, "td")[2].text.lstrip("#")
            lanes = driver.find_elements(By.ID, f"lane-{connection}")
            return lanes[0] if lanes else None
    return None


def main():
    parser = argparse.ArgumentParser()
    for option in ("--sim", "--client", "--address-tool", "--screenshot"):
        parser.add_argument(option, required=True)
    args = parser.parse_args()

    emulator = Emulator(args.sim, args.address_tool)
    driver = browser()
    wait = WebDriverWait(driver, 20)
    try:
        driver.get(emulator.url)
        wait.until(lambda d: "live" in d.find_element(By.ID, "status").text)

        # A read appears in the log and on a time line of its own.
        assert client(args.client, "read", emulator.address, "--cmd", "01 10 00 00", "--reply-len", "16") == 0
        wait.until(lambda d: logged(d, "read command, device 1"))
        lane = wait.until(lambda d: lane_of(d, "read command, device 1"))
        marks = lane.find_elements(By.CSS_SELECTOR, "rect.frame")
        assert len(marks) >= 3, f"a read is a command, a reply and an acknowledgement; the lane shows {len(marks)}"

        # A black list long enough to go in chunks: the time line shows each
        # chunk as it arrived and the host's pauses between them.
        assert client(args.client, "blacklist", emulator.address, "--device", "1", "1-100", "9000", "20000") == 0
        wait.until(lambda d: logged(d, "list block, bitmap"))
        lane = wait.until(lambda d: lane_of(d, "list block, bitmap"))
        # The page redraws a lane's drawing whenever its connection logs more:
        # the labels are read in one go, inside the page.
        labels = driver.execute_script(
            "return [...arguments[0].querySelectorAll('text.pause-label')].map(t => t.textContent)", lane)
        pauses = [int(text.split()[0]) for text in labels]
        assert any(p >= 1000 for p in pauses), f"the pause between chunks is not on the time line: {pauses}"
        assert lane.find_elements(By.CSS_SELECTOR, "rect.part"), "the first chunk is not on the time line"
        wait.until(lambda d: "20000" in d.find_element(By.CSS_SELECTOR, '#devices tr[data-device="1"]').text)
        driver.execute_script("arguments[0].scrollIntoView()", lane)
        lane.screenshot(args.screenshot)

        # Silence from the page: the next read fails; clearing it mends it.
        row = driver.find_element(By.CSS_SELECTOR, '#devices tr[data-device="1"]')
        Select(row.find_element(By.CSS_SELECTOR, "select[data-role=fault]")).select_by_value("silence")
        row.find_element(By.CSS_SELECTOR, "button[data-role=apply]").click()
        wait.until(lambda d: "silence" in behaviour_of(d, 1))
        assert client(args.client, "read", emulator.address, "--cmd", "01 10 00 00", "--reply-len", "16") == 2

        row = driver.find_element(By.CSS_SELECTOR, '#devices tr[data-device="1"]')
        row.find_element(By.CSS_SELECTOR, "button[data-role=clear]").click()
        wait.until(lambda d: "silence" not in behaviour_of(d, 1))
        assert client(args.client, "read", emulator.address, "--cmd", "01 10 00 00", "--reply-len", "16") == 0

        errors = [e for e in driver.get_log("browser") if e["level"] == "SEVERE"]
        assert not errors, f"the page logged errors: {errors}"
    finally:
        driver.quit()
        emulator.stop()
    print("monitor page: all checks passed")


if __name__ == "__main__":
    main()
