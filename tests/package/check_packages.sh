#!/usr/bin/env bash
# The release packages in DIST, checked as their users meet them:
#   zips  every file the bundle promises is there, and nothing else (bindings/
#         and docs/ as the repository has them)
#   debs  lintian finds no error; apt-get installs them, `morlune --version`
#         shows this version and the library under /usr/lib; they are purged
#         again afterwards, so the machine is left as it was found
#   check_packages.sh DIST VERSION
set -euo pipefail
dist=$1 version=$2
root=$(cd "$(dirname "$0")/../.." && pwd)
failed=0
fail() { echo "FAILED: $*"; failed=1; }

expected_files() {
  local arch=$1
  printf '%s\n' README.txt include/morlune.h \
    bin/Morlune.dll bin/morlune.exe bin/morlune-sim.exe bin/default.json \
    lib/Morlune.lib lib/libmorlune.dll.a lib/Morlune.def \
    examples/host.c examples/linked_host.c examples/win32_console.h \
    examples/scenarios/host_c.json
  [[ $arch == win32 ]] && echo lib/Morlune-x86.def
  git -C "$root" ls-files docs bindings
}

for arch in win32 win64; do
  zip=$dist/morlune-$version-$arch.zip
  if [[ ! -f $zip ]]; then
    fail "$zip was not made"
    continue
  fi
  echo "--- unzip -l $(basename "$zip")"
  unzip -l "$zip"
  missing=$(comm -23 <(expected_files "$arch" | sort) \
                     <(unzip -Z1 "$zip" | grep -v '/$' | sort))
  surplus=$(comm -13 <(expected_files "$arch" | sort) \
                     <(unzip -Z1 "$zip" | grep -v '/$' | sort))
  [[ -z $missing ]] || fail "$arch zip lacks: $(echo $missing)"
  [[ -z $surplus ]] || fail "$arch zip has unexpected files: $(echo $surplus)"
  [[ -z $missing && -z $surplus ]] && echo "ok: the $arch zip holds exactly the bundle's files"
done

packages=(libmorlune1 libmorlune-dev morlune-tools)
debs=()
for package in "${packages[@]}"; do
  deb=$(ls "$dist/${package}_${version}_"*.deb 2>/dev/null | head -1 || true)
  if [[ -z $deb ]]; then
    fail "no .deb of $package"
    continue
  fi
  debs+=("$(realpath "$deb")")
  echo "--- lintian $(basename "$deb")"
  status=0
  report=$(lintian --tag-display-limit 0 "$deb" 2>/dev/null) || status=$?
  [[ -n $report ]] && echo "$report"
  if ((status > 1)); then
    fail "lintian could not check $(basename "$deb") (status $status)"
  elif grep -q '^E:' <<<"$report"; then
    fail "lintian reports errors for $(basename "$deb")"
  else
    echo "ok: lintian: no errors ($(grep -c '^W:' <<<"$report" || true) warnings)"
  fi
done

if ((${#debs[@]} == ${#packages[@]})); then
  already=()
  for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' &&
      already+=("$package")
  done
  if ((${#already[@]})); then
    fail "already installed, so not tried: ${already[*]}"
  else
    # Whatever the install adds (dependencies included) is purged afterwards.
    installed_packages() { dpkg-query -W -f='${db:Status-Abbrev} ${binary:Package}\n' | awk '/^ii/ {print $2}' | sort; }
    before=$(installed_packages)
    echo "--- apt-get install ${debs[*]##*/}"
    if DEBIAN_FRONTEND=noninteractive apt-get install -y -qq -o DPkg::Lock::Timeout=600 \
         "${debs[@]}" >/dev/null; then
      shown=$(morlune --version 2>&1 || true)
      echo "$shown"
      grep -q "^morlune $version\$" <<<"$shown" || fail "morlune --version does not show $version"
      grep -q "^library $version (/usr/lib/.*/libmorlune.so.$version)\$" <<<"$shown" ||
        fail "morlune --version does not show the installed library"
      [[ -f /usr/share/morlune/scenarios/default.json ]] || fail "the default scenario is not installed"
      pkg-config --modversion morlune | grep -qx "$version" || fail "pkg-config does not find morlune $version"
    else
      fail "apt-get could not install the packages"
    fi
    added=$(comm -13 <(echo "$before") <(installed_packages))
    if [[ -n $added ]]; then
      DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq -o DPkg::Lock::Timeout=600 \
        $added >/dev/null 2>&1 || fail "apt-get could not remove: $(echo $added)"
      echo "purged again: $(echo $added)"
    fi
  fi
fi

((failed == 0)) && echo "packages: all checks passed"
exit $failed
