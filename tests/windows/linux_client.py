#!/usr/bin/env python3
"""The Linux client's jobs against an emulator serving the default scenario.

    linux_client.py CLIENT ADDRESS HELD_PORT

Runs CLIENT --json for a read, a write, a black list, a presence query and a
held exchange, and checks each exit status and JSON object. Started by
against_sim, which serves ADDRESS (port 8000) and HELD_PORT.
"""
import json
import subprocess
import sys

client, address, held = sys.argv[1:4]
# The default scenario answers code 10 with its 8 bytes, padded to 16, and
# takes any write whole.
READ_REPLY = "00 11 22 33 44 55 66 77"

jobs = [
    (["read", address, "--cmd", "01 10 00 00", "--reply-len", "16"],
     lambda doc: doc["reply"].startswith(READ_REPLY) and len(doc["reply"].split()) == 16),
    (["write", address, "--cmd", "01 20 00 00", "--data", "DE AD BE EF"],
     lambda doc: doc["frame"] == "01 20 00 00 21" and doc["data_checksum"] == "38"),
    (["blacklist", address, "--device", "3", "100-200", "4000"],
     lambda doc: doc["numbers"] == 102),
    (["presence", address, held, "--device", "5"],
     lambda doc: doc["echoed"] is True and len(doc["answer"].split()) == 7),
    (["raw", address, held, "--op", "get", "--send", "01 10 00 00 11", "--recv-len", "17"],
     lambda doc: doc["reply"].startswith(READ_REPLY) and len(doc["reply"].split()) == 17),
]

failed = 0
for words, holds in jobs:
    run = subprocess.run([client, "--json", *words], capture_output=True, text=True, timeout=60)
    try:
        doc = json.loads(run.stdout)
        good = run.returncode == 0 and doc["result"] == 0 and doc["exit"] == 0 and holds(doc)
    except (ValueError, KeyError, AttributeError):
        good = False
    print(("ok    " if good else "FAILED ") + words[0] + ": exit " + str(run.returncode) + " " + run.stdout.strip())
    if not good:
        failed += 1
        sys.stderr.write(run.stderr)
sys.exit(1 if failed else 0)
