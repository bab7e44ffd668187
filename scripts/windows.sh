#!/usr/bin/env bash
# The Windows legs, each cross-built with mingw and run under Wine in a prefix
# of its build's own:
#   win32  the shipped 32-bit Morlune.dll: its shape, read from the file, and
#          the i686 build's suites (the tiers tests/tiers.cmake gives the leg:
#          unit, loopback against the emulator built for i686, soak, the
#          Windows hosts, the paced cases...), run through WoW64. Where this
#          machine cannot run 32-bit programs, one line says why and only the
#          checks that read the files run.
#   win64  the x86_64 build of the same library with the same suites, less
#          the paced cases.
# Each GoogleTest program runs once under Wine for all the cases of a tier (a
# start of Wine costs about a second); each case is still a test of its own
# in ctest, reporting from that run (docs/testing.md).
# Both legs also run the Windows client (morlune.exe) and emulator
# (morlune-sim.exe) beside the Linux ones, built first in build/default.
# Pass leg names to run only some of them: bash scripts/windows.sh win32.
# `bash scripts/windows.sh deps` only installs the toolchains and Wine (both
# halves), for scripts that build for Windows without running these legs.
set -euo pipefail
cd "$(dirname "$0")/.."
legs=("$@")
((${#legs[@]})) || legs=(win32 win64)

if [[ " ${legs[*]} " == *" win"* ]]; then
  # The Linux programs the legs test beside the Windows ones, and Chromium
  # for the monitor page that morlune-sim.exe serves.
  bash scripts/deps.sh build windows browser
else
  bash scripts/deps.sh windows
fi

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

# Wine's 32-bit half comes from the i386 architecture (about 730 MB).
install_wine32() {
  installed wine32:i386 && return 0
  echo "deps: installing for the win32 leg's programs under Wine (Wine's 32-bit half, about 730 MB): wine32:i386"
  dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
  apt-get update -o DPkg::Lock::Timeout=600 || true
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
    -o DPkg::Lock::Timeout=600 wine32:i386 || true
}

# Prints why 32-bit Windows programs cannot run here, or nothing when a tiny
# i686 program runs under Wine and finds itself 32-bit.
why_no_32bit() {
  local prefix=$1 dir=build/win32-probe status=0
  if ! installed wine32:i386; then
    echo "wine32:i386 is not installed and could not be installed"
    return
  fi
  if ! /usr/lib/wine/wine --version >/dev/null 2>&1; then
    echo "this kernel does not start 32-bit x86 programs (Wine's i386 loader fails to run)"
    return
  fi
  mkdir -p "$dir"
  printf 'int main(void) { return sizeof(void*) == 4 ? 0 : 3; }\n' >"$dir/probe.c"
  i686-w64-mingw32-gcc-posix -static -o "$dir/probe.exe" "$dir/probe.c"
  cmake/wine-run.sh "$prefix" "$dir/probe.exe" >/dev/null 2>&1 || status=$?
  ((status == 0)) || echo "a 32-bit test program did not run under Wine (exit status $status)"
}

# The Windows client and emulator are tested beside Linux programs of this
# tree (its client's suite, the emulator's control API suite, the example
# host, the test launcher): built once,
# in the default preset's build, for whichever leg runs first.
linux=$PWD/build/default
linux_built=0
build_linux() {
  ((linux_built)) && return 0
  cmake --preset default >/dev/null
  cmake --build --preset default --target morlune_cli cli_run_test sim_control_api_test against_sim host_linux \
    loopback_address
  linux_built=1
}

win32() {
  install_wine32
  # The first start of a Wine prefix takes many seconds: done once, up front,
  # by the probe.
  local reason
  reason=$(why_no_32bit "$PWD/build/win32/wineprefix")
  if [[ -z $reason ]]; then
    build_linux
    cmake --preset win32 -DMORLUNE_LINUX_BUILD="$linux"
    cmake --build --preset win32
    bash scripts/leg_tests.sh win32 win32
    echo "win32: the i686 suites ran under Wine"
  else
    echo "win32: 32-bit programs cannot run here: $reason"
    cmake --preset win32 -DCMAKE_CROSSCOMPILING_EMULATOR= -DMORLUNE_BUILD_TOOLS=OFF
    cmake --build --preset win32
    bash scripts/leg_tests.sh win32 win32
    echo "win32: only the structural checks ran; the i686 suites did NOT run"
  fi
}

win64() {
  build_linux
  cmake --preset win64 -DMORLUNE_LINUX_BUILD="$linux"
  cmake --build --preset win64
  cmake/wine-run.sh "$PWD/build/win64/wineprefix" --boot
  # Wine's server for the prefix leaves by itself 30 s after the last test.
  bash scripts/leg_tests.sh win64 win64
}

for leg in "${legs[@]}"; do
  case "$leg" in
    win32 | win64) "$leg" ;;
    deps) install_wine32 ;;
    *) echo "windows.sh: unknown leg '$leg' (win32, win64, deps)" >&2; exit 2 ;;
  esac
done
