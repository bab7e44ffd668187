#!/usr/bin/env bash
# Runs every test: installs what is missing, then builds and tests each leg in
# turn and stops at the first that fails.
#   Linux       library, tools and every suite (Release)
#   windows     both Windows legs: win32, the shipped 32-bit Morlune.dll checked
#               structurally and the i686 build's suites under Wine; win64, the
#               x86_64 build's suites under Wine
#   sanitizers  the Linux suite under ASan+UBSan and under TSan; short fuzz runs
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
  case "$leg" in
    linux)
      bash scripts/deps.sh build capture browser bindings bench
      cmake --preset default -DMORLUNE_BUILD_BENCH=ON
      cmake --build --preset default
      ctest --preset default ;;
    windows) bash scripts/windows.sh win32 win64 ;;
    win32 | win64) bash scripts/windows.sh "$leg" ;;
    sanitizers) bash scripts/sanitizers.sh asan tsan fuzz ;;
    package)
      bash scripts/package.sh
      version=$(sed -n 's/^project(Morlune VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
      cmake --preset default >/dev/null
      cmake --build --preset default --target against_sim
      for arch in win32 win64; do
        echo "=== package: the $arch bundle's example host under Wine"
        bash tests/package/bundle.sh "dist/morlune-$version-$arch.zip" \
          build/default/tests/support/against_sim "build/package-test/$arch"
      done
      echo "=== package: layout, lintian, install"
      bash tests/package/check_packages.sh dist "$version" ;;
    *) echo "test.sh: unknown leg '$leg' (linux, windows, win32, win64, sanitizers, package)" >&2; exit 2 ;;
  esac
done
