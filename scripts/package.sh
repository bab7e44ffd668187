#!/usr/bin/env bash
# Builds the release packages into dist/, installing what it needs first:
#   morlune-<version>-win32.zip, -win64.zip  the host developer's bundles,
#       from the Windows legs' build trees (build/win32, build/win64): built
#       here only where they are missing or out of date
#   libmorlune1, libmorlune-dev, morlune-tools (.deb)  from build/deb, a
#       Linux build of its own for /usr, without tests and without RPATH
# Works on a fresh clone. The packages' checks are the package leg of
# scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
started=$SECONDS

bash scripts/deps.sh build windows package
bash scripts/windows.sh deps

rm -rf dist
for preset in win32 win64; do
  echo "=== package: $preset zip"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  cpack --preset "$preset"
done

echo "=== package: Debian packages"
cmake --preset deb >/dev/null
cmake --build --preset deb
cpack --preset deb

rm -rf dist/_CPack_Packages
echo "=== package: dist/ ($((SECONDS - started)) s)"
ls -l dist
