#!/usr/bin/env python3
"""The bundle's emulator serves its control API and monitor page: started
with --http on a probed loopback address, it answers GET /api/devices with the
devices it plays and GET / with the monitor page, then stops on Ctrl-C.

    serves_control.py ADDRESS_TOOL SIM [SIM ARGS...]

ADDRESS_TOOL is the suite's loopback probe (it prints a loopback address on
which a port was free); SIM may be a launcher and its arguments, such as
wine-run.sh PREFIX bin/morlune-sim.exe."""
import json
import os
import signal
import subprocess
import sys
import urllib.request


def fail(why):
    print(f"serves_control: {why}", file=sys.stderr)
    sys.exit(1)


def main():
    if len(sys.argv) < 3:
        fail("usage: serves_control.py ADDRESS_TOOL SIM [SIM ARGS...]")
    address = subprocess.run([sys.argv[1], "8000"], check=True, capture_output=True, text=True).stdout.strip()
    sim = subprocess.Popen(sys.argv[2:] + ["--listen", f"{address}:8000", "--http", f"{address}:0"],
                           stdout=subprocess.PIPE, text=True, start_new_session=True)
    try:
        root = None
        for line in sim.stdout:
            print(line, end="")
            if line.startswith("control API on "):
                root = line.split("monitor page ", 1)[1].strip()
                break
        if root is None:
            fail(f"the emulator exited ({sim.wait()}) before it said where its control API is")
        with urllib.request.urlopen(root + "api/devices", timeout=30) as reply:
            devices = json.load(reply)
        if not isinstance(devices, (list, dict)) or not devices:
            fail(f"GET /api/devices gave no devices: {devices!r}")
        with urllib.request.urlopen(root, timeout=30) as reply:
            page = reply.read().decode("utf-8", "replace")
            kind = reply.headers.get("Content-Type", "")
        if "text/html" not in kind or "<script" not in page:
            fail(f"GET / is not the monitor page ({kind}, {len(page)} bytes)")
        print(f"serves_control: {root}api/devices and the monitor page answered")
    finally:
        os.killpg(sim.pid, signal.SIGINT)
        try:
            sim.wait(timeout=60)
        except subprocess.TimeoutExpired:
            os.killpg(sim.pid, signal.SIGKILL)
            sim.wait()
            fail("the emulator did not stop on Ctrl-C within 60 s")


if __name__ == "__main__":
    main()
