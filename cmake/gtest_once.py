#!/usr/bin/env python3
"""A GoogleTest program run once for all its cases, each case still a test
of its own in ctest (cmake/testing.cmake, under an emulator such as Wine,
where every start of a program costs):

  gtest_once.py run XML -- COMMAND...   runs the program once, writing XML
  gtest_once.py case XML SUITE.CASE     the case's outcome, read from XML

`run` passes when the program ran to its end and wrote its results, even
with failing cases, so that ctest still runs the case tests that name them;
a program that crashed, hung or wrote nothing fails it. `case` exits 0 when
the case passed, 77 when it was skipped, 1 with the failure's messages when
it failed or has no result."""
import os
import subprocess
import sys
import xml.etree.ElementTree as ET

SKIPPED = 77


def run(xml_path, command):
    if os.path.exists(xml_path):
        os.remove(xml_path)
    os.makedirs(os.path.dirname(xml_path), exist_ok=True)
    # Relative: a Windows program would read an absolute POSIX path as one
    # on its current drive.
    relative = os.path.relpath(xml_path)
    status = subprocess.call(command + [f"--gtest_output=xml:{relative}"])
    try:
        root = ET.parse(xml_path).getroot()
    except (OSError, ET.ParseError) as error:
        print(f"gtest_once: the program ended with status {status} and no readable results ({error})")
        return 1
    failures = int(root.get("failures", "0")) + int(root.get("errors", "0"))
    if status != 0 and failures == 0:
        print(f"gtest_once: the program ended with status {status}, yet no case failed")
        return 1
    print(f"gtest_once: {root.get('tests')} cases ran, {failures} failed; each is a test of its own")
    return 0


def case(xml_path, name):
    suite, _, test = name.partition(".")
    try:
        root = ET.parse(xml_path).getroot()
    except (OSError, ET.ParseError) as error:
        print(f"gtest_once: no results from the program's run ({error}); see its .run test")
        return 1
    for found in root.iter("testcase"):
        if found.get("classname") != suite or found.get("name") != test:
            continue
        problems = found.findall("failure") + found.findall("error")
        for problem in problems:
            print(problem.get("message") or problem.text or "failed")
        if problems:
            return 1
        if found.get("result") == "skipped" or found.find("skipped") is not None:
            return SKIPPED
        if found.get("status") == "notrun":
            print("gtest_once: the case was listed but did not run")
            return 1
        return 0
    print(f"gtest_once: {name} is not in the program's results: it stopped before the case")
    return 1


def main():
    mode, xml_path = sys.argv[1], sys.argv[2]
    if mode == "run" and sys.argv[3] == "--":
        return run(xml_path, sys.argv[4:])
    if mode == "case":
        return case(xml_path, sys.argv[3])
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main())
