#!/usr/bin/env python3
"""The monitor page in a real browser (headless Chromium through Selenium).

Starts the emulator with its control server on a loopback address of its
own, and a fleet of a few hundred devices on a run of addresses beside it,
opens the page, and drives hosts against it: the command-line client, and
for a held connection with several exchanges a few lines of Python on a
socket. It checks that each connection's lane says what the connection was
and how it ended, that the drawing tells the host's pauses from the
emulator's own waits and keeps its labels apart, that a lane opens to its
frames in hex, that the log's filter and the counts after clearing records
say what they should (after a clear from the page or from a test suite),
that a device put into a fault from the page fails the next read, and that
a rollout to the fleet with a share of it offline shows as counts by fault
and result and as pages of addresses, with the page drawing a bounded
number of lanes and never freezing; and, against an emulator started with a
token, that the page asks for the token, refuses a wrong one and keeps the
right one. It keeps screenshots for the documentation.

usage: monitor_test.py (--sim PATH | --sim-command 'LAUNCHER... PROGRAM') --client PATH
                       --address-tool PATH --screenshots DIR

--sim-command (or MORLUNE_SIM_COMMAND in the environment) runs the emulator
through a launcher, such as cmake/wine-run.sh PREFIX morlune-sim.exe.
"""
import argparse
import json
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import urllib.error
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select, WebDriverWait


def free_address(tool, count=None):
    words = [tool, "8000"] + ([str(count)] if count else [])
    return subprocess.run(words, check=True, capture_output=True, text=True).stdout.strip()


FLEET = 300  # devices on a run of addresses


def run_of(first, count):
    parts = [int(p) for p in first.split(".")]
    start = parts[0] << 24 | parts[1] << 16 | parts[2] << 8 | parts[3]
    return [".".join(str((start + i) >> shift & 255) for shift in (24, 16, 8, 0)) for i in range(count)]


class Emulator:
    """The emulator on an address of its own: port 8000 for one-shot calls,
    another port for held connections, and its control server."""

    def __init__(self, command, tool, *options):
        for _ in range(8):  # another program may take the address after the probe
            self.address = free_address(tool)
            self.fleet = run_of(free_address(tool, FLEET), FLEET)
            self.url = None
            self.ports = []
            # A group of its own: a launcher's helpers are stopped with it.
            self.process = subprocess.Popen(
                [*command, "--listen", f"{self.address}:8000", "--listen", f"{self.address}:0",
                 "--listen", f"{self.fleet[0]}-{self.fleet[-1]}:8000", "--http", f"{self.address}:0",
                 *options],
                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, start_new_session=True)
            ready = threading.Event()
            threading.Thread(target=self._echo, args=(ready,), daemon=True).start()
            ready.wait(timeout=60)
            if self.url and len(self.ports) == 2:
                self.held_port = self.ports[1]
                return
            self.stop()
        raise RuntimeError("the emulator did not start on any address")

    def _echo(self, ready):
        # The emulator's output, shown with the test's, and read all along so
        # that a full pipe never holds the emulator up. It names its
        # listeners and its control server's address once it serves.
        for line in self.process.stdout:
            sys.stdout.write("sim: " + line)
            listening = re.search(r"listening on [0-9.]+:([0-9]+)", line)
            if listening:
                self.ports.append(int(listening.group(1)))
            found = re.search(r"control API on (http://[0-9.]+:[0-9]+)/", line)
            if found:
                self.url = found.group(1) + "/"
                ready.set()
        ready.set()

    def stop(self):
        # SIGINT, as Ctrl-C gives: a launcher such as Wine passes it on as a
        # console interrupt.
        try:
            os.killpg(self.process.pid, signal.SIGINT)
            self.process.wait(timeout=15)
        except subprocess.TimeoutExpired:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait(timeout=10)
        except ProcessLookupError:
            pass


def client(path, *args):
    run = subprocess.run([path, "--json", *args], capture_output=True, text=True, timeout=60)
    print("client:", " ".join(args), "->", run.stdout.strip(), run.stderr.strip())
    return json.loads(run.stdout)["result"]


def with_sum(data):
    return bytes(data) + bytes([sum(data) % 256])


def receive(sock, count):
    got = b""
    while len(got) < count:
        more = sock.recv(count - len(got))
        assert more, f"the device closed after {len(got)} of {count} bytes"
        got += more
    return got


def held_host(address, port):
    """A host on a held connection: a read acknowledged with 02 4F, a read
    followed by 00 00, and the two-stage presence query of device 5."""
    with socket.create_connection((address, port), timeout=10) as sock:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        for after in (b"\x02\x4f", b"\x00\x00"):
            sock.sendall(with_sum([1, 0x10, 0, 0]))
            receive(sock, 17)
            sock.sendall(after)
        sock.sendall(with_sum([5, 0xA0, 0, 0]))
        first = receive(sock, 8)
        sock.sendall(with_sum([0, 0xB4, first[0], first[1]]))
        second = receive(sock, 6)
        assert second[1] == 5, f"the presence answer does not echo device 5: {second.hex()}"


def api(emulator, method, path, body=None, token=None):
    """A request to the control API, as a host's test suite makes it."""
    data = None if body is None else json.dumps(body).encode()
    headers = {} if token is None else {"Authorization": f"Bearer {token}"}
    request = urllib.request.Request(emulator.url.rstrip("/") + path, data=data, method=method, headers=headers)
    with urllib.request.urlopen(request, timeout=10) as answer:
        return json.load(answer)


def browser():
    options = webdriver.ChromeOptions()
    for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--window-size=1400,1000", "--force-device-scale-factor=1",
                 f"--user-data-dir={tempfile.mkdtemp(prefix='monitor-test-')}"):
        options.add_argument(flag)
    options.binary_location = shutil.which("chromium")
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


def lanes(driver):
    """Every lane: its connection, where, story, details, end and the element,
    read in one script so that no redraw of the page falls between them."""
    return driver.execute_script("""
        return [...document.querySelectorAll('#timelines .lane')].map(box => ({
            connection: box.dataset.connection,
            where: box.querySelector('.where').innerText.trim(),
            story: box.querySelector('.story').innerText.trim(),
            details: [...box.querySelectorAll('.details li')].map(li => li.innerText.trim()),
            end: box.querySelector('.end').innerText.trim(),
            element: box,
        }));
    """)


def lane_telling(driver, story, ended=True):
    """The newest lane whose story begins with `story` (once it has ended)."""
    for lane in lanes(driver):
        if lane["story"].startswith(story) and (not ended or not lane["end"].startswith("still open")):
            return lane
    return None


def wait_for_lane(wait, story, ended=True):
    return wait.until(lambda d: lane_telling(d, story, ended), f"no lane tells: {story}")


def drawn(driver, lane):
    """What a lane's drawing holds: its labels with their boxes, and its bars."""
    return driver.execute_script("""
        const svg = arguments[0].querySelector('svg');
        const labels = [...svg.querySelectorAll('text.label')].map(t => {
            const b = t.getBBox();
            return {text: t.textContent, kind: t.dataset.kind, x: b.x, y: b.y, width: b.width, height: b.height};
        });
        const bars = [...svg.querySelectorAll('rect.bar')].map(r => ({
            kind: r.classList.contains('wait') ? 'wait' : 'pause',
            from: Number(r.getAttribute('x')), to: Number(r.getAttribute('x')) + Number(r.getAttribute('width')),
            title: r.querySelector('title').textContent}));
        const dropped = arguments[0].querySelector('.dropped');
        return {labels, bars, dropped: dropped ? dropped.textContent : ''};
    """, lane["element"])


def check_labels_apart(picture, name):
    labels = picture["labels"]
    for i, a in enumerate(labels):
        for b in labels[i + 1:]:
            apart = (a["x"] + a["width"] <= b["x"] or b["x"] + b["width"] <= a["x"] or
                     a["y"] + a["height"] <= b["y"] or b["y"] + b["height"] <= a["y"])
            assert apart, f"{name}: labels overlap: {a['text']!r} and {b['text']!r}"


def texts(picture, kind=None):
    return [label["text"] for label in picture["labels"] if kind is None or label["kind"] == kind]


def milliseconds(labels):
    return [int(m.group(1)) for m in (re.match(r"(\d+) ms", t) for t in labels) if m]


def check_waits_not_pauses(picture, name):
    """No host's pause is drawn over a wait of the emulator."""
    waits = [b for b in picture["bars"] if b["kind"] == "wait"]
    pauses = [b for b in picture["bars"] if b["kind"] == "pause"]
    for w in waits:
        for p in pauses:
            assert p["to"] <= w["from"] + 1 or p["from"] >= w["to"] - 1, \
                f"{name}: a host's pause is drawn over the emulator's wait: {p['title']} / {w['title']}"


def shoot(driver, element, path):
    driver.execute_script("arguments[0].scrollIntoView()", element)
    element.screenshot(path)
    print("screenshot:", path)


def visible_rows(driver):
    return driver.execute_script("""
        return [...document.querySelectorAll('#log tbody tr')].filter(r => !r.hidden)
            .map(r => ({connection: r.dataset.connection, device: r.dataset.device}));
    """)


def fleet_cell(driver, fault, result):
    """A count of the summary, read at once: the page redraws it as it polls."""
    return driver.execute_script("""
        const cell = document.querySelector(`#fleet-summary tr[data-fault="${arguments[0]}"] td[data-result="${arguments[1]}"]`);
        return cell ? Number(cell.textContent) : null;""", fault, result)


def fleet_rows(driver):
    return [tuple(row) for row in driver.execute_script("""
        return [...document.querySelectorAll('#fleet-devices tbody tr')]
            .map(r => [r.dataset.address, r.querySelector('td[data-role=fault]').textContent]);""")]


def check_fleet(driver, wait, emulator, client_path, shot):
    """A rollout to the fleet with a seeded tenth of its devices offline, given
    from the page: the counts by fault and result, a page of the offline ones,
    paging through all, a bounded number of lanes, and no long freeze."""
    driver.execute_script("""
        window.longestTask = 0;
        new PerformanceObserver(list => {
            for (const task of list.getEntries()) window.longestTask = Math.max(window.longestTask, task.duration);
        }).observe({entryTypes: ['longtask']});""")
    section = driver.find_element(By.ID, "fleet-section")
    wait.until(lambda d: section.is_displayed())
    devices = FLEET + 1  # and the address of the devices above
    wait.until(lambda d: fleet_cell(d, "none", "devices") == devices)

    driver.find_element(By.ID, "fleet-faults").send_keys("offline:10%:seed=7")
    driver.find_element(By.CSS_SELECTOR, "#fleet-faults-form button[type=submit]").click()
    wait.until(lambda d: fleet_cell(d, "offline", "devices") == 30)
    offline = set(api(emulator, "GET", "/api/faults")["faults"][0]["addresses"])

    with tempfile.NamedTemporaryFile("w", suffix=".csv", delete=False) as fleet_file:
        fleet_file.write("address,device\n" + "".join(f"{a},1\n" for a in emulator.fleet))
    rollout = subprocess.run([client_path, "fleet", "blacklist", "--devices", fleet_file.name, "1-100",
                              "--parallel", "50", "--retries", "0"], capture_output=True, text=True, timeout=120)
    os.unlink(fleet_file.name)
    print("client: fleet blacklist ->", rollout.returncode, rollout.stdout[-300:])
    # The device of the checks above was answered last, unless it is offline now.
    reached = len(set(emulator.fleet) - offline) + (emulator.address not in offline)
    assert rollout.returncode == (1 if offline & set(emulator.fleet) else 0), rollout.stdout
    wait.until(lambda d: fleet_cell(d, "none", "answered") == reached)
    assert fleet_cell(driver, "offline", "none") == 30
    shoot(driver, driver.find_element(By.ID, "fleet-head"), shot("monitor-fleet.png"))

    # A page of the offline devices alone, then pages of them all.
    Select(driver.find_element(By.ID, "fleet-fault")).select_by_value("offline")
    wait.until(lambda d: d.find_element(By.ID, "fleet-page").text == f"1-30 of 30 ({devices} devices)")
    rows = wait.until(lambda d: len(fleet_rows(d)) == 30 and fleet_rows(d))
    assert {address for address, _ in rows} == offline and {fault for _, fault in rows} == {"offline"}, rows
    Select(driver.find_element(By.ID, "fleet-fault")).select_by_value("")
    wait.until(lambda d: d.find_element(By.ID, "fleet-page").text == f"1-50 of {devices} ({devices} devices)")
    first_page = [address for address, _ in fleet_rows(driver)]
    driver.find_element(By.ID, "fleet-next").click()
    wait.until(lambda d: d.find_element(By.ID, "fleet-page").text == f"51-100 of {devices} ({devices} devices)")
    wait.until(lambda d: len(fleet_rows(d)) == 50 and not set(a for a, _ in fleet_rows(d)) & set(first_page))

    # Hundreds of connections, but only the latest are drawn, and the page
    # kept answering: no task held it for seconds.
    assert len(driver.find_elements(By.CSS_SELECTOR, "#timelines .lane")) <= 60
    assert len(driver.find_elements(By.CSS_SELECTOR, "#log tbody tr")) <= 2000
    longest = driver.execute_script("return window.longestTask")
    print(f"longest task on the page: {longest:.0f} ms")
    assert longest < 3000, f"the page froze for {longest:.0f} ms"
    driver.find_element(By.ID, "fleet-faults-clear").click()
    wait.until(lambda d: fleet_cell(d, "offline", "devices") is None)


def check_token(command, tool, client_path):
    """An emulator that asks for a token: the page asks for it once, refuses
    a wrong one and keeps the right one for the browser session."""
    token = "s3cret-" + os.urandom(6).hex()
    emulator = Emulator(command, tool, "--http-token", token)
    driver = browser()
    wait = WebDriverWait(driver, 30)
    try:
        try:
            api(emulator, "GET", "/api/devices")
            raise AssertionError("the API answered without the token")
        except urllib.error.HTTPError as refused:
            assert refused.code == 401, refused.code
        driver.get(emulator.url)
        form = wait.until(lambda d: d.find_element(By.ID, "token-form") if
                          d.find_element(By.ID, "token-form").is_displayed() else None)
        form.find_element(By.ID, "token").send_keys("wrong")
        form.find_element(By.CSS_SELECTOR, "button").click()
        wait.until(lambda d: "refused" in d.find_element(By.ID, "token-problem").text)
        form.find_element(By.ID, "token").send_keys(token)
        form.find_element(By.CSS_SELECTOR, "button").click()
        wait.until(lambda d: d.find_element(By.ID, "status").text.startswith("live"))
        assert not driver.find_element(By.ID, "token-form").is_displayed()
        assert client(client_path, "read", emulator.address, "--cmd", "01 10 00 00", "--reply-len", "16") == 0
        wait_for_lane(wait, "one-shot read of code 10 by device 1: reply 16 bytes, acknowledged")
        # Kept for the session: a reload does not ask again.
        driver.refresh()
        wait.until(lambda d: d.find_element(By.ID, "status").text.startswith("live"))
        assert not driver.find_element(By.ID, "token-form").is_displayed()
        errors = [e for e in driver.get_log("browser")
                  if e["level"] == "SEVERE" and "401" not in e["message"]]
        assert not errors, f"the page logged errors: {errors}"
    finally:
        driver.quit()
        emulator.stop()
    print("monitor page: the token is asked for, checked and kept")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sim", help="the emulator program")
    parser.add_argument("--sim-command", help="a launcher and the emulator, as one shell-quoted string",
                        default=os.environ.get("MORLUNE_SIM_COMMAND"))
    for option in ("--client", "--address-tool", "--screenshots"):
        parser.add_argument(option, required=True)
    args = parser.parse_args()
    command = shlex.split(args.sim_command) if args.sim_command else [args.sim] if args.sim else None
    if not command:
        parser.error("give --sim or --sim-command")
    os.makedirs(args.screenshots, exist_ok=True)
    shot = lambda name: os.path.join(args.screenshots, name)

    emulator = Emulator(command, args.address_tool)
    address = emulator.address
    driver = browser()
    wait = WebDriverWait(driver, 30)
    try:
        driver.get(emulator.url)
        wait.until(lambda d: d.find_element(By.ID, "status").text.startswith("live"))

        # A one-shot read: its lane says what it was and how it ended; the
        # host's 100 ms before closing is its pause, and the labels of the
        # command and the acknowledgement, sent together, stay apart.
        assert client(args.client, "read", address, "--cmd", "01 10 00 00", "--reply-len", "16") == 0
        lane = wait_for_lane(wait, "one-shot read of code 10 by device 1: reply 16 bytes, acknowledged")
        assert lane["end"].startswith("host closed after"), lane["end"]
        assert lane["details"] == [], lane["details"]
        picture = drawn(driver, lane)
        check_labels_apart(picture, "read")
        assert {"read 5 B", "reply 17 B", "ack 2 B"} <= set(texts(picture)), texts(picture)
        assert any(p >= 90 for p in milliseconds(texts(picture, "pause"))), texts(picture, "pause")
        assert not texts(picture, "wait"), f"a read without a delay shows waits: {texts(picture, 'wait')}"

        # A write of any length: the emulator's quiet wait before it takes
        # the block as whole is its own, not the host's.
        assert client(args.client, "write", address, "--cmd", "01 20 00 00", "--data", "DE AD BE EF") == 0
        lane = wait_for_lane(wait, "one-shot write of 4 bytes to code 20 by device 1: acknowledged")
        picture = drawn(driver, lane)
        check_labels_apart(picture, "write")
        quiet = [t for t in texts(picture, "wait") if t.endswith("quiet")]
        assert quiet and milliseconds(quiet)[0] >= 50, texts(picture, "wait")
        check_waits_not_pauses(picture, "write")

        # A paced black list: three chunks, each with its own size, the
        # host's pauses between them, the acknowledgement.
        assert client(args.client, "blacklist", address, "--device", "1", "1-100", "9000", "20000") == 0
        lane = wait_for_lane(wait, "one-shot black list of 102 numbers for device 1 in 3 chunks: acknowledged")
        picture = drawn(driver, lane)
        check_labels_apart(picture, "black list")
        labels = texts(picture)
        assert labels.count("chunk 1000 B") == 2, labels
        assert "last chunk 507 B, list 2507 B" in labels, labels
        pauses = milliseconds(texts(picture, "pause"))
        assert sum(1 for p in pauses if 1250 <= p <= 1450) >= 2, f"the host's pauses between chunks: {pauses}"
        assert not picture["dropped"], picture["dropped"]
        shoot(driver, lane["element"], shot("monitor-blacklist.png"))
        blacklist_connection = lane["connection"]

        # The emulator's delay and the gaps between the pieces of its answer,
        # told apart from the host's time.
        api(emulator, "PUT", "/api/devices/2/behaviour", {"code": "10", "delayMs": 150, "pieces": [6, 6], "gapMs": 40})
        assert client(args.client, "read", address, "--cmd", "02 10 00 00", "--reply-len", "16") == 0
        lane = wait_for_lane(wait, "one-shot read of code 10 by device 2: reply 16 bytes in 3 pieces, acknowledged")
        picture = drawn(driver, lane)
        check_labels_apart(picture, "delayed read")
        waits = texts(picture, "wait")
        assert any(t.endswith("delay") and milliseconds([t])[0] >= 150 for t in waits), waits
        assert sum(1 for t in waits if t.endswith("gap")) == 2, waits
        check_waits_not_pauses(picture, "delayed read")
        shoot(driver, lane["element"], shot("monitor-waits.png"))
        api(emulator, "DELETE", "/api/devices/2/behaviour")

        # Held connections: the client's raw exchange and presence query,
        # each on a connection of its own, and a host that makes several
        # exchanges on one.
        assert client(args.client, "raw", address, str(emulator.held_port), "--op", "get",
                      "--send", "01 10 00 00 11", "--recv-len", "17") == 0
        lane = wait_for_lane(wait, "held connection: a raw exchange")
        assert lane["details"] == ["read of code 10 by device 1: reply 16 bytes, followed by 00 00"], lane["details"]
        assert client(args.client, "presence", address, str(emulator.held_port), "--device", "5") == 0
        lane = wait_for_lane(wait, "held connection: a presence query of device 5")
        assert lane["details"] == ["presence query of device 5: both stages answered"], lane["details"]
        held_host(address, emulator.held_port)
        lane = wait_for_lane(wait, "held connection: 2 raw exchanges and a presence query of device 5")
        assert lane["details"] == ["read of code 10 by device 1: reply 16 bytes, acknowledged",
                                   "read of code 10 by device 1: reply 16 bytes, followed by 00 00",
                                   "presence query of device 5: both stages answered"], lane["details"]
        assert lane["end"].startswith("host closed"), lane["end"]
        picture = drawn(driver, lane)
        check_labels_apart(picture, "held connection")
        assert {"presence 1 5 B", "presence 2 5 B", "00 00"} <= set(texts(picture)), texts(picture)
        assert not picture["dropped"], picture["dropped"]
        shoot(driver, lane["element"], shot("monitor-held.png"))
        driver.execute_script("window.scrollTo(0, 0)")
        driver.save_screenshot(shot("monitor-page.png"))

        # A lane opens to its frames in hex, the whole list block included.
        box = driver.find_element(By.ID, f"lane-{blacklist_connection}")
        box.find_element(By.CSS_SELECTOR, "button[data-role=frames]").click()
        rows = wait.until(lambda d: d.find_element(By.ID, f"lane-{blacklist_connection}")
                          .find_elements(By.CSS_SELECTOR, "table.frames tbody tr"))
        cells = [[td.text for td in row.find_elements(By.TAG_NAME, "td")] for row in rows]
        assert any(c[3] == "01 A5 00 00 A6" for c in cells), cells
        assert any(c[2] == "listBlock" and len(c[3].split()) == 2507 for c in cells), "the list block is not whole"
        box.find_element(By.CSS_SELECTOR, "button[data-role=frames]").click()
        wait.until(lambda d: not d.find_element(By.ID, f"lane-{blacklist_connection}")
                   .find_elements(By.CSS_SELECTOR, "table.frames"))

        # The log's filter: by device, by connection, then all again.
        Select(driver.find_element(By.ID, "filter-device")).select_by_value("5")
        shown = visible_rows(driver)
        assert shown and all(r["device"] == "5" for r in shown), shown
        visible_lanes = [l for l in lanes(driver) if l["element"].is_displayed()]
        assert visible_lanes and all("device 5" in l["story"] for l in visible_lanes), [l["story"] for l in visible_lanes]
        Select(driver.find_element(By.ID, "filter-device")).select_by_value("")
        Select(driver.find_element(By.ID, "filter-connection")).select_by_value(blacklist_connection)
        shown = visible_rows(driver)
        assert shown and all(r["connection"] == blacklist_connection for r in shown), shown
        assert [l["connection"] for l in lanes(driver) if l["element"].is_displayed()] == [blacklist_connection]
        Select(driver.find_element(By.ID, "filter-connection")).select_by_value("")
        assert len(visible_rows(driver)) == len(driver.find_elements(By.CSS_SELECTOR, "#log tbody tr"))

        # The delay box shows its whole placeholder.
        room = driver.execute_script("""
            const input = document.querySelector('#devices input[data-role=delay]');
            const style = getComputedStyle(input);
            const context = document.createElement('canvas').getContext('2d');
            context.font = style.font;
            const inner = input.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
            return inner - context.measureText(input.placeholder).width;""")
        assert room >= 20, f"the delay box's placeholder is cut: {room} px to spare"

        # Clearing the records: the page forgets what it showed, and then
        # counts what comes after, in the singular where it is one.
        driver.find_element(By.ID, "clear-records").click()
        wait.until(lambda d: d.find_element(By.ID, "status").text == "live, 0 events")
        wait.until(lambda d: not d.find_elements(By.CSS_SELECTOR, "#devices tbody tr"))
        assert not lanes(driver)
        assert client(args.client, "write", address, "--cmd", "01 20 00 00", "--data", "DE AD BE EF") == 0
        wait_for_lane(wait, "one-shot write of 4 bytes to code 20 by device 1: acknowledged")
        row = wait.until(lambda d: d.find_element(By.CSS_SELECTOR, '#devices tr[data-device="1"]'))
        assert row.find_element(By.CSS_SELECTOR, "td[data-role=taken]").text == "1 command, 1 write, 0 lists"
        logged = len(driver.find_elements(By.CSS_SELECTOR, "#log tbody tr"))
        wait.until(lambda d: d.find_element(By.ID, "status").text == f"live, {logged} events")
        assert len(lanes(driver)) == 1

        # Silence from the page: the next read fails, and its lane says so;
        # clearing it mends it.
        row = driver.find_element(By.CSS_SELECTOR, '#devices tr[data-device="1"]')
        Select(row.find_element(By.CSS_SELECTOR, "select[data-role=fault]")).select_by_value("silence")
        row.find_element(By.CSS_SELECTOR, "button[data-role=apply]").click()
        wait.until(lambda d: "silence" in d.find_element(
            By.CSS_SELECTOR, '#devices tr[data-device="1"] td[data-role=behaviour]').text)
        assert client(args.client, "read", address, "--cmd", "01 10 00 00", "--reply-len", "16") == 2
        lane = wait_for_lane(wait, "one-shot read of code 10 by device 1: device silent instead of replying")
        assert "faulty" in lane["element"].get_attribute("class")
        row = driver.find_element(By.CSS_SELECTOR, '#devices tr[data-device="1"]')
        row.find_element(By.CSS_SELECTOR, "button[data-role=clear]").click()
        wait.until(lambda d: "silence" not in d.find_element(
            By.CSS_SELECTOR, '#devices tr[data-device="1"] td[data-role=behaviour]').text)
        assert client(args.client, "read", address, "--cmd", "01 10 00 00", "--reply-len", "16") == 0

        check_fleet(driver, wait, emulator, args.client, shot)

        # Records cleared by a host's test suite rather than the page: the
        # page empties itself all the same.
        api(emulator, "DELETE", "/api/records")
        wait.until(lambda d: d.find_element(By.ID, "status").text == "live, 0 events")
        wait.until(lambda d: not lanes(d) and not d.find_elements(By.CSS_SELECTOR, "#devices tbody tr"))

        errors = [e for e in driver.get_log("browser") if e["level"] == "SEVERE"]
        assert not errors, f"the page logged errors: {errors}"
    finally:
        driver.quit()
        emulator.stop()
    check_token(command, args.address_tool, args.client)
    print("monitor page: all checks passed")


if __name__ == "__main__":
    main()
