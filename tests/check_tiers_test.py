#!/usr/bin/env python3
"""The tier check finds each kind of fault, and nothing in a sound build."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_tiers import find_faults  # noqa: E402

LEGS = ["linux", "win64"]
TIERS = {"unit": ["linux", "win64"], "bench": ["linux"]}
TABLE = "| tier |\n"


def test(name, *labels):
    entry = {"name": name}
    if labels:
        entry["properties"] = [{"name": "LABELS", "value": list(labels)}]
    return entry


SOUND = [test("unit.A.b", "unit"), test("bench.smoke", "bench")]


class CheckTiers(unittest.TestCase):
    def faults(self, tests=(), tiers=None, untiered=(), leg="", shown=TABLE, tiered=None):
        found, _ = find_faults({"tests": SOUND + list(tests)}, LEGS, tiers or TIERS,
                               tiered or {"morlune_unit": ["unit"]}, list(untiered), leg, shown, TABLE)
        return found

    def test_a_sound_build_has_no_fault(self):
        self.assertEqual(self.faults(), [])
        # A program of a tier the leg does not run need not be built.
        self.assertEqual(self.faults([test("bench_micro_NOT_BUILT")], leg="win64",
                                     tiered={"bench_micro": ["bench"]}), [])

    def test_each_fault_is_named(self):
        cases = [
            ("no label", dict(tests=[test("unit.C.d")]), "'unit.C.d' has no tier"),
            ("a label that is no tier", dict(tests=[test("x", "fast")]), "'x' has the labels fast"),
            ("two tiers", dict(tests=[test("x", "unit", "bench")]), "'x' has the labels unit, bench"),
            ("a tier without a leg", dict(tiers={**TIERS, "slow": []}), "tier 'slow' is run by no leg"),
            ("a program without a tier", dict(untiered=["kit_test"]), "'kit_test' has no tier"),
            ("the docs' table differs", dict(shown="| old |\n"), "the table in docs/testing.md"),
            ("the docs' table is missing", dict(shown=None), "the table in docs/testing.md"),
            ("a program of the leg not built",
             dict(tests=[test("morlune_unit_NOT_BUILT")], leg="win64"), "'morlune_unit' was not built"),
        ]
        for what, arguments, expected in cases:
            with self.subTest(what):
                found = self.faults(**arguments)
                self.assertEqual(len(found), 1, found)
                self.assertIn(expected, found[0])


if __name__ == "__main__":
    unittest.main()
