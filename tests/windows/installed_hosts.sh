#!/usr/bin/env bash
# Installs the 32-bit build into a prefix of its own, checks the files a host
# developer gets, and links the same host with each Windows toolchain against
# them: as Microsoft's compiles and links it (clang for the MSVC target,
# lld-link /safeseh, Morlune.lib) and as mingw does (libmorlune.dll.a). Both
# must bind the plain export names; given a way to run Windows programs, both
# run against a device on loopback.
#   installed_hosts.sh BUILD_DIR PYTHON HOST_DEVICE -- [RUNNER...]
set -euo pipefail
build=$1 python=$2 device=$3
shift 3
[[ ${1-} == -- ]] && shift
here=$(cd "$(dirname "$0")" && pwd)
exports=$here/../../src/module/exports.txt
examples=$here/../../examples
prefix=$build/installed
work=$build/installed-hosts
rm -rf "$prefix" "$work"
mkdir -p "$work"

cmake --install "$build" --prefix "$prefix" >/dev/null
for file in bin/Morlune.dll lib/Morlune.lib lib/libmorlune.dll.a lib/Morlune.def \
            lib/Morlune-x86.def include/morlune.h; do
  [[ -f $prefix/$file ]] || { echo "FAILED: $file is not installed"; exit 1; }
done
echo "ok: the DLL, both import libraries, both module-definition files and the header installed"

bash "$here/link_host.sh" i386 "$here/linked_host_check.c" "$prefix" "$work" "$examples"

cp "$prefix/bin/Morlune.dll" "$work/"
"$python" "$here/pe_check.py" --arch i386 --exports "$exports" \
  --host "$work/msvc_host.exe" --host "$work/mingw_host.exe" "$work/Morlune.dll"

# Linked and read, but not run: the test is reported skipped, not passed.
if (($# == 0)); then
  echo "not run: nothing here runs 32-bit Windows programs"
  exit 77
fi
for host in msvc_host mingw_host; do
  echo "--- $host.exe against a device"
  "$python" "$device" "$@" "$work/$host.exe"
done
