#!/usr/bin/env bash
# Runs one leg's tests in a configured and built tree: the tiers the leg runs
# (tests/tiers.cmake), selected by their labels.
#   bash scripts/leg_tests.sh LEG PRESET [ctest arguments...]
# The `tiers` test of the build checks that every test has a tier and, with
# MORLUNE_LEG, that everything the leg runs was built.
set -euo pipefail
cd "$(dirname "$0")/.."
leg=$1 preset=$2
shift 2
labels=$(cmake -DLEG="$leg" -P tests/tiers.cmake)
echo "=== $leg: tiers $labels"
MORLUNE_LEG=$leg exec ctest --preset "$preset" -L "$labels" "$@"
