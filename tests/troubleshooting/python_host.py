#!/usr/bin/env python3
"""A host written in Python over bindings/morlune.py, for the mistakes the
command-line client refuses to make: runs the calls given as CODE and prints
what came of them as JSON, like the client's --json.

    python_host.py CODE

CODE runs with `lib` (the loaded library) and `morlune` (the module) in
scope and sets `result`, and `reply` (bytes) where a reply counts. The module
is found on PYTHONPATH, the library through MORLUNE_LIBRARY."""
import json
import sys

import morlune

scope = {"lib": morlune.Morlune(), "morlune": morlune}
exec(sys.argv[1], scope)
shown = {"result": int(scope["result"])}
if "reply" in scope:
    shown["reply"] = scope["reply"].hex(" ").upper()
print(json.dumps(shown))
