#!/usr/bin/env python3
"""The tier check of a build: every test has exactly one tier of
tests/tiers.cmake, every tier is run by a leg, every GoogleTest program
was given a tier, and the table in docs/testing.md is the table of
tests/tiers.cmake. With MORLUNE_LEG set (the leg scripts set it), every
program of a tier the leg runs must also have been built.

  check_tiers.py CTEST BUILD DOC

BUILD/tiers/ holds what the configure step wrote: table.txt (each tier and
its legs), table.md (the table as DOC shows it) and programs.txt (each
GoogleTest program's tier, or none).
Each fault is named with what to change."""
import json
import os
import subprocess
import sys


def read_table(path):
    legs, tiers = [], {}
    with open(path) as f:
        for line in f:
            words = line.split()
            if not words:
                continue
            if words[0] == "legs":
                legs = words[1:]
            else:
                tiers[words[1]] = words[2:]
    return legs, tiers


def read_programs(path):
    tiered, untiered = {}, []
    with open(path) as f:
        for line in f:
            words = line.split()
            if words and words[0] == "tiered":
                tiered.setdefault(words[1], []).append(words[2])
            elif words and words[0] == "untiered":
                untiered.append(words[1])
    return tiered, untiered


def where(listing, test):
    """The first place outside the helpers that defined the test."""
    graph = listing.get("backtraceGraph", {})
    nodes, files = graph.get("nodes", []), graph.get("files", [])
    node = test.get("backtrace")
    while node is not None:
        entry = nodes[node]
        path = files[entry["file"]]
        if not path.endswith("cmake/testing.cmake") and "line" in entry:
            return f"{path}:{entry['line']}"
        node = entry.get("parent")
    return "its CMakeLists.txt"


def shown_table(doc):
    """The table in DOC: the lines between the markers around it."""
    with open(doc) as f:
        text = f.read()
    begin, end = "<!-- tiers: begin -->\n", "<!-- tiers: end -->"
    if begin not in text or end not in text:
        return None
    return text.split(begin, 1)[1].split(end, 1)[0]


def labels_of(test):
    for prop in test.get("properties", []):
        if prop["name"] == "LABELS":
            return prop["value"]
    return []


def find_faults(listing, legs, tiers, tiered, untiered, leg, shown, table):
    """The faults, each with what to change, and how many tests were looked at.
    listing is ctest's --show-only=json-v1; shown the table as the docs show
    it, table as tests/tiers.cmake prints it."""
    names = ", ".join(tiers)
    faults = []
    for tier, tier_legs in tiers.items():
        if not tier_legs:
            faults.append(f"tier '{tier}' is run by no leg: give it legs in tests/tiers.cmake ({' '.join(legs)})")

    if shown != table:
        faults.append("the table in docs/testing.md is not that of tests/tiers.cmake: put the output of "
                      "`cmake -DPRINT=markdown -P tests/tiers.cmake` between its tiers markers")

    for program in untiered:
        faults.append(f"GoogleTest program '{program}' has no tier: register it with "
                      f"morlune_gtest({program} <tier> ...) instead of gtest_discover_tests() "
                      f"(cmake/testing.cmake); tiers: {names}")

    count = 0
    for test in listing.get("tests", []):
        name = test["name"]
        if name.endswith("_NOT_BUILT"):
            # A GoogleTest program this build did not make lists no cases.
            program = name[: -len("_NOT_BUILT")]
            wanted = [t for t in tiered.get(program, []) if leg and leg in tiers.get(t, [])]
            if wanted:
                faults.append(f"leg {leg} runs tier {wanted[0]}, but '{program}' was not built: "
                              f"build morlune_leg_{leg}")
            continue
        count += 1
        labels = labels_of(test)
        if not labels:
            faults.append(f"test '{name}' has no tier: add morlune_tests(<tier> {name}) after it "
                          f"({where(listing, test)}); tiers: {names}")
        elif len(labels) != 1 or labels[0] not in tiers:
            faults.append(f"test '{name}' has the labels {', '.join(labels)} ({where(listing, test)}): "
                          f"it needs exactly one, a tier of tests/tiers.cmake: {names}")
    return faults, count


def main():
    ctest, build, doc = sys.argv[1], sys.argv[2], sys.argv[3]
    legs, tiers = read_table(os.path.join(build, "tiers", "table.txt"))
    tiered, untiered = read_programs(os.path.join(build, "tiers", "programs.txt"))
    with open(os.path.join(build, "tiers", "table.md")) as f:
        table = f.read()
    listing = json.loads(subprocess.run([ctest, "--show-only=json-v1", "--test-dir", build],
                                        check=True, capture_output=True, text=True).stdout)
    leg = os.environ.get("MORLUNE_LEG", "")
    faults, count = find_faults(listing, legs, tiers, tiered, untiered, leg, shown_table(doc), table)
    for fault in faults:
        print("FAILED:", fault)
    if faults:
        return 1
    print(f"{count} tests, each in one of {len(tiers)} tiers; every tier run by a leg"
          + (f"; every program of leg {leg} built" if leg else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
