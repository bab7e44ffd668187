#!/usr/bin/env bash
# Runs a Windows build of the emulator under Wine for against_sim, which stops
# the emulator with SIGTERM and fails on any status but 0. Wine ends a program
# at once on SIGTERM (status 143), but hands SIGINT to it as Ctrl-C, which the
# emulator answers by closing its listeners and leaving with 0. So SIGTERM is
# passed on as SIGINT to the launcher's process group: Wine's launcher and the
# program's own process. Any other end keeps the program's status.
#   sim_under_wine.sh PREFIX PROGRAM [ARGS...]
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
set -m  # the launcher in a process group of its own
"$here/../../cmake/wine-run.sh" "$@" &
launcher=$!
set +m
trap 'kill -INT -- "-$launcher" 2>/dev/null || true' TERM
while :; do
  wait "$launcher"
  status=$?
  # A wait cut short by the trap returns while the program still runs.
  kill -0 "$launcher" 2>/dev/null || break
done
exit "$status"
