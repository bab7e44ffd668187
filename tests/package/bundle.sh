#!/usr/bin/env bash
# A Windows bundle as a host developer gets it: unpacked into an empty
# folder, the example host that links with an import library is built with
# each Windows toolchain from the bundle's files alone, and each build runs
# under Wine against the bundle's emulator with its default scenario.
#   bundle.sh ZIP AGAINST_SIM WORK
# ZIP is morlune-<version>-win32.zip (or -win64.zip), AGAINST_SIM the Linux
# program that runs a host against an emulator on a loopback address of its
# own, WORK an empty or missing directory for the run.
#   Microsoft's toolchain: clang for the MSVC target and lld-link (/safeseh
#     on x86) against lib/Morlune.lib. The host needs four functions of
#     KERNEL32, whose import library a Windows SDK would give; one made from
#     tests/windows/kernel32.def stands in for it.
#   mingw: the -posix gcc against lib/libmorlune.dll.a.
set -euo pipefail
zip=$(realpath "$1") against_sim=$(realpath "$2") work=$3
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

rm -rf "$work"
mkdir -p "$work/bundle" "$work/msvc" "$work/mingw"
work=$(realpath "$work")
unzip -q "$zip" -d "$work/bundle"
bundle=$work/bundle
echo "unpacked $(basename "$zip") into an empty folder"

case $zip in
  *-win32.zip)
    machine=i386 msvc_target=i686-pc-windows-msvc mingw_cc=i686-w64-mingw32-gcc-posix
    entry=_hostEntry safeseh=/safeseh
    shape=(--arch i386 --objdump i686-w64-mingw32-objdump) ;;
  *-win64.zip)
    machine=i386:x86-64 msvc_target=x86_64-pc-windows-msvc mingw_cc=x86_64-w64-mingw32-gcc-posix
    entry=hostEntry safeseh=
    shape=(--arch x86_64) ;;
  *) echo "bundle.sh: not a win32 or win64 bundle: $zip" >&2; exit 2 ;;
esac

# The shipped DLL is the one the Windows legs checked: its shape, read from
# the file.
/usr/bin/python3 "$root/tests/windows/pe_check.py" "${shape[@]}" \
  --exports "$root/src/frame/exports.txt" "$bundle/bin/Morlune.dll"

warnings=(-O2 -ffreestanding -Wall -Wextra -Werror)
kernel32_def=$root/tests/windows/kernel32.def
if [[ $machine != i386 ]]; then  # x86_64 names carry no decoration
  sed 's/@[0-9]*$//' "$kernel32_def" >"$work/msvc/kernel32.def"
  kernel32_def=$work/msvc/kernel32.def
fi
llvm-dlltool-14 -m "$machine" -k -d "$kernel32_def" -l "$work/msvc/kernel32.lib"
clang-14 --target="$msvc_target" "${warnings[@]}" '-DMORLUNE_API=__declspec(dllimport)' \
  -I"$bundle/include" -c "$bundle/examples/linked_host.c" -o "$work/msvc/linked_host.obj"
lld-link-14 /nologo $safeseh /entry:hostEntry /subsystem:console /nodefaultlib \
  /out:"$work/msvc/linked_host.exe" "$work/msvc/linked_host.obj" "$bundle/lib/Morlune.lib" \
  "$work/msvc/kernel32.lib"
echo "ok: clang ($msvc_target) and lld-link${safeseh:+ $safeseh} built the host against lib/Morlune.lib"
"$mingw_cc" "${warnings[@]}" -I"$bundle/include" "$bundle/examples/linked_host.c" \
  -nostdlib -Wl,-e,"$entry" -L"$bundle/lib" -lmorlune -lkernel32 -o "$work/mingw/linked_host.exe"
echo "ok: mingw built the host against lib/libmorlune.dll.a"

# Each host beside the DLL, where Windows looks for it first.
cp "$bundle/bin/Morlune.dll" "$work/msvc/"
cp "$bundle/bin/Morlune.dll" "$work/mingw/"

# Wine in a prefix of the run's own. against_sim stops the emulator as
# Ctrl-C would, which Wine hands to the Windows program.
prefix=$work/wineprefix
"$root/cmake/wine-run.sh" "$prefix" --boot
cd "$bundle"
status=0
for toolchain in msvc mingw; do
  echo "--- $toolchain host against bin/morlune-sim.exe (bin/default.json)"
  "$against_sim" "$root/cmake/wine-run.sh" "$prefix" bin/morlune-sim.exe --scenario bin/default.json \
    -- "$root/cmake/wine-run.sh" "$prefix" "$work/$toolchain/linked_host.exe" || status=1
done
((status == 0)) && echo "bundle: both hosts passed against the bundle's emulator"
exit $status
