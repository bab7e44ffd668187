#!/usr/bin/env bash
# Builds and runs the test tiers a sanitizer watches (tests/tiers.cmake, legs
# asan and tsan) under AddressSanitizer with UndefinedBehaviorSanitizer
# (build/asan) and under ThreadSanitizer (build/tsan), then a short run of
# each libFuzzer target (build/fuzz, clang). Each builds only what its tiers
# need.
#
#   bash scripts/sanitizers.sh              # asan, tsan and fuzz
#   bash scripts/sanitizers.sh asan fuzz    # only those
#
# Every sanitizer finding stops the test that made it (-fno-sanitize-recover,
# halt_on_error), so a green run means none was found.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=("$@")
((${#runs[@]})) || runs=(asan tsan fuzz)
if [[ " ${runs[*]} " == *" fuzz "* ]]; then
  bash scripts/deps.sh build sanitizers
else
  bash scripts/deps.sh build
fi

for preset in "${runs[@]}"; do
  case "$preset" in
    asan|tsan) ;;
    fuzz)
      if ! command -v clang++-14 >/dev/null; then
        echo "sanitizers.sh: clang++-14 not found, fuzz targets skipped (bash scripts/deps.sh sanitizers)" >&2
        continue
      fi ;;
    *) echo "sanitizers.sh: unknown preset '$preset' (asan, tsan, fuzz)" >&2; exit 2 ;;
  esac
  echo "=== $preset"
  started=$SECONDS
  cmake --preset "$preset"
  cmake --build --preset "$preset"
  bash scripts/leg_tests.sh "$preset" "$preset"
  echo "=== $preset done in $((SECONDS - started)) s"
done
