#!/usr/bin/env bash
# Runs every test: installs what is missing, then builds and tests each leg in
# turn and stops at the first that fails. Each leg runs the test tiers that
# tests/tiers.cmake gives it (docs/testing.md) and builds only what they need.
#   linux       library, tools and every Linux tier (Release)
#   windows     both Windows legs: win32, the shipped 32-bit Morlune.dll checked
#               structurally and the i686 build's suites under Wine (the paced
#               cases included); win64, the x86_64 build's suites under Wine
#   sanitizers  the Linux tiers a sanitizer watches under ASan+UBSan and under
#               TSan; short fuzz runs
#   package     the release packages (scripts/package.sh, reusing the Windows
#               legs' builds); each bundle's example host built with both
#               Windows toolchains and run under Wine against the bundle's
#               emulator; the zips' layout, lintian on the .debs, and the
#               .debs installed, tried and purged
# Pass leg names to run only some of them: bash scripts/test.sh linux win32
set -euo pipefail
cd "$(dirname "$0")/.."

legs=("$@")
((${#legs[@]})) || legs=(linux windows sanitizers package)

for leg in "${legs[@]}"; do
  echo "=== leg: $leg"
  started=$SECONDS
  case "$leg" in
    linux)
      bash scripts/deps.sh build capture browser bindings bench
      cmake --preset default -DMORLUNE_BUILD_BENCH=ON
      cmake --build --preset default
      bash scripts/leg_tests.sh linux default ;;
    windows) bash scripts/windows.sh win32 win64 ;;
    win32 | win64) bash scripts/windows.sh "$leg" ;;
    sanitizers) bash scripts/sanitizers.sh asan tsan fuzz ;;
    package)
      bash scripts/package.sh
      cmake --preset default >/dev/null
      cmake --build --preset default --target morlune_leg_package
      bash scripts/leg_tests.sh package package ;;
    *) echo "test.sh: unknown leg '$leg' (linux, windows, win32, win64, sanitizers, package)" >&2; exit 2 ;;
  esac
  echo "=== leg: $leg done in $((SECONDS - started)) s"
done
