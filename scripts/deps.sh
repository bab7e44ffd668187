#!/usr/bin/env bash
# Installs the Debian packages a purpose needs, when they are missing, one
# line per install saying what it installs and why; apt's own output shows.
#   bash scripts/deps.sh PURPOSE...            install what is missing
#   bash scripts/deps.sh --dry-run PURPOSE...  only say what would be installed
# Purposes:
#   demo        what scripts/demo.sh builds: the library, the client, the emulator
#   build       the library, the tools and the test suites
#   capture     the capture tier: traffic recorded and read back with the dissector
#   browser     the browser tier: the monitor page in headless Chromium
#   bindings    the bindings tier: the C# and Pascal hosts
#   bench       the benchmarks and their brief runs
#   figures     scripts/bench.sh: the plot and the instruction counts
#   windows     the Windows legs: cross compilers, Wine, the PE reader, the MSVC-style linker
#               (scripts/windows.sh adds Wine's 32-bit half)
#   sanitizers  the fuzz targets: clang and its sanitizer runtimes
#   package     the release packages and their checks
set -euo pipefail

declare -A why packages
why[demo]="what the demo builds (compiler, CMake, CLI11, nlohmann-json, Boost headers)"
packages[demo]="cmake g++ make libcli11-dev nlohmann-json3-dev libboost-dev"
why[build]="the library, tools and test suites (GoogleTest, pkg-config, Python with jsonschema)"
packages[build]="${packages[demo]} pkgconf libgtest-dev libgmock-dev googletest python3 python3-jsonschema"
why[capture]="the capture tier (tshark reads what tcpdump records)"
packages[capture]="tshark tcpdump"
why[browser]="the browser tier (the monitor page in headless Chromium through Selenium)"
packages[browser]="chromium chromium-driver python3-selenium"
why[bindings]="the bindings tier (the C# and Free Pascal hosts)"
packages[bindings]="mono-mcs mono-runtime fp-compiler"
why[bench]="the benchmarks (Google Benchmark)"
packages[bench]="libbenchmark-dev"
why[figures]="the benchmark figures (the plot, instruction counts)"
packages[figures]="${packages[bench]} python3-matplotlib valgrind"
why[windows]="the Windows legs (mingw, Wine, pefile, clang/lld/llvm for the MSVC-style host)"
packages[windows]="g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix binutils-mingw-w64-i686
  binutils-mingw-w64-x86-64 wine wine64 python3-pefile clang-14 lld-14 llvm-14"
why[sanitizers]="the fuzz targets (clang 14 and its sanitizer runtimes)"
packages[sanitizers]="clang-14 libclang-rt-14-dev"
why[package]="the release packages and their checks (Debian tools, help2man, lintian, zip)"
packages[package]="dpkg-dev fakeroot file help2man lintian zip unzip"

dry_run=0
if [[ ${1-} == --dry-run ]]; then
  dry_run=1
  shift
fi
((${#@})) || { echo "usage: deps.sh [--dry-run] PURPOSE... (${!why[*]})" >&2; exit 2; }

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
updated=0
for purpose in "$@"; do
  [[ -n ${why[$purpose]-} ]] || { echo "deps.sh: unknown purpose '$purpose' (${!why[*]})" >&2; exit 2; }
  missing=()
  for p in ${packages[$purpose]}; do
    installed "$p" || missing+=("$p")
  done
  ((${#missing[@]})) || continue
  if ((dry_run)); then
    echo "deps: would install for ${why[$purpose]}: ${missing[*]}"
    continue
  fi
  echo "deps: installing for ${why[$purpose]}: ${missing[*]}"
  if ((!updated)); then
    apt-get update -o DPkg::Lock::Timeout=600
    updated=1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y -o DPkg::Lock::Timeout=600 "${missing[@]}"
done
