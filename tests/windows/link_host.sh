#!/usr/bin/env bash
# Builds one C host against Morlune's import libraries with each Windows
# toolchain, as a host developer would:
#   Microsoft's  clang for the MSVC target and lld-link (/safeseh on x86)
#                against lib/Morlune.lib
#   mingw's      the -posix gcc against lib/libmorlune.dll.a
# The host needs only KERNEL32 (no C runtime), whose import library a Windows
# SDK would give; one made from kernel32.def beside this script stands in.
#   link_host.sh ARCH SOURCE PREFIX OUT [INCLUDE_DIR...]
# ARCH is i386 or x86_64; PREFIX holds include/ and lib/ (an install prefix
# or an unpacked bundle); OUT receives msvc_host.exe and mingw_host.exe.
set -euo pipefail
arch=$1 source=$2 prefix=$3 out=$4
shift 4
here=$(cd "$(dirname "$0")" && pwd)

case $arch in
  i386)
    machine=i386 msvc_target=i686-pc-windows-msvc mingw_cc=i686-w64-mingw32-gcc-posix
    entry=_hostEntry safeseh=/safeseh ;;
  x86_64)
    machine=i386:x86-64 msvc_target=x86_64-pc-windows-msvc mingw_cc=x86_64-w64-mingw32-gcc-posix
    entry=hostEntry safeseh= ;;
  *) echo "link_host.sh: ARCH is i386 or x86_64, not '$arch'" >&2; exit 2 ;;
esac

mkdir -p "$out"
flags=(-O2 -ffreestanding -Wall -Wextra -Werror -I"$prefix/include")
for dir in "$@"; do flags+=(-I"$dir"); done

# Made the way Morlune.lib is, since /safeseh refuses dlltool's archives for
# any DLL; x86_64 names carry no decoration.
kernel32_def=$here/kernel32.def
if [[ $arch != i386 ]]; then
  sed 's/@[0-9]*$//' "$kernel32_def" >"$out/kernel32.def"
  kernel32_def=$out/kernel32.def
fi
llvm-dlltool-14 -m "$machine" -k -d "$kernel32_def" -l "$out/kernel32.lib"
clang-14 --target="$msvc_target" "${flags[@]}" '-DMORLUNE_API=__declspec(dllimport)' \
  -c "$source" -o "$out/msvc_host.obj"
lld-link-14 /nologo $safeseh /entry:hostEntry /subsystem:console /nodefaultlib \
  /out:"$out/msvc_host.exe" "$out/msvc_host.obj" "$prefix/lib/Morlune.lib" "$out/kernel32.lib"
echo "ok: clang ($msvc_target) and lld-link${safeseh:+ $safeseh} built the host against lib/Morlune.lib"
"$mingw_cc" "${flags[@]}" "$source" -nostdlib -Wl,-e,"$entry" \
  -L"$prefix/lib" -lmorlune -lkernel32 -o "$out/mingw_host.exe"
echo "ok: mingw built the host against lib/libmorlune.dll.a"
