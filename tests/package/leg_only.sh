#!/usr/bin/env bash
# Runs a package check (a script and its arguments) only in the package leg,
# which sets MORLUNE_PACKAGE_LEG: the checks install packages on this machine.
# Elsewhere it says so and exits 77, which ctest counts as skipped.
[[ -n ${MORLUNE_PACKAGE_LEG-} ]] || { echo "run by the package leg only: bash scripts/test.sh package"; exit 77; }
exec bash "$@"
