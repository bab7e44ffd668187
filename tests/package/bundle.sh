#!/usr/bin/env bash
# A Windows bundle as a host developer gets it: unpacked into an empty
# folder, the example host that links with an import library is built with
# each Windows toolchain from the bundle's files alone, and each build runs
# under Wine against the bundle's emulator with its default scenario, and the
# emulator serves its control API and monitor page.
#   bundle.sh ZIP AGAINST_SIM ADDRESS_TOOL WORK
# ZIP is morlune-<version>-win32.zip (or -win64.zip), AGAINST_SIM the Linux
# program that runs a host against an emulator on a loopback address of its
# own, ADDRESS_TOOL the suite's loopback probe, WORK an empty or missing
# directory for the run.
# The builds are tests/windows/link_host.sh's: clang for the MSVC target and
# lld-link against lib/Morlune.lib, mingw against lib/libmorlune.dll.a.
set -euo pipefail
zip=$(realpath "$1") against_sim=$(realpath "$2") address_tool=$(realpath "$3") work=$4
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

rm -rf "$work"
mkdir -p "$work/bundle"
work=$(realpath "$work")
unzip -q "$zip" -d "$work/bundle"
bundle=$work/bundle
echo "unpacked $(basename "$zip") into an empty folder"

case $zip in
  *-win32.zip)
    arch=i386 shape=(--arch i386 --objdump i686-w64-mingw32-objdump) ;;
  *-win64.zip)
    arch=x86_64 shape=(--arch x86_64) ;;
  *) echo "bundle.sh: not a win32 or win64 bundle: $zip" >&2; exit 2 ;;
esac

# The shipped DLL is the one the Windows legs checked: its shape, read from
# the file.
/usr/bin/python3 "$root/tests/windows/pe_check.py" "${shape[@]}" \
  --exports "$root/src/module/exports.txt" "$bundle/bin/Morlune.dll"

bash "$root/tests/windows/link_host.sh" "$arch" "$bundle/examples/linked_host.c" "$bundle" "$work/hosts"
# The hosts beside the DLL, where Windows looks for it first.
cp "$bundle/bin/Morlune.dll" "$work/hosts/"

# Wine in a prefix of the run's own. against_sim stops the emulator as
# Ctrl-C would, which Wine hands to the Windows program.
prefix=$work/wineprefix
"$root/cmake/wine-run.sh" "$prefix" --boot
cd "$bundle"
status=0
for toolchain in msvc mingw; do
  echo "--- $toolchain host against bin/morlune-sim.exe (bin/default.json)"
  "$against_sim" "$root/cmake/wine-run.sh" "$prefix" bin/morlune-sim.exe --scenario bin/default.json \
    -- "$root/cmake/wine-run.sh" "$prefix" "$work/hosts/${toolchain}_host.exe" || status=1
done
((status == 0)) && echo "bundle: both hosts passed against the bundle's emulator"
echo "--- bin/morlune-sim.exe serves its control API and monitor page"
/usr/bin/python3 "$here/serves_control.py" "$address_tool" "$root/cmake/wine-run.sh" "$prefix" bin/morlune-sim.exe || status=1
exit $status
