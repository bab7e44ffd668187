#!/usr/bin/env bash
# Installs what the demo builds when it is missing, builds the library, the
# client and the device emulator, and runs `morlune demo`: an emulated device
# on 127.0.0.77 and the five host jobs against it. Arguments go to the demo
# (for example --address 127.0.0.78). Afterwards
# build/default/tools/sim/morlune-sim is the emulator to try the README's
# examples against.
#   bash scripts/demo.sh --dry-run   only say what would be installed
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ ${1-} == --dry-run ]]; then
  exec bash scripts/deps.sh --dry-run demo
fi
bash scripts/deps.sh demo

# The demo needs no test suite: a build configured by it leaves the tests
# out, one configured with them (by the test legs) keeps them.
tests=OFF
grep -qx 'MORLUNE_BUILD_TESTS:BOOL=ON' build/default/CMakeCache.txt 2>/dev/null && tests=ON
cmake --preset default -DMORLUNE_BUILD_TESTS=$tests >/dev/null
cmake --build --preset default -j2 --target morlune_cli morlune-sim
echo "built: build/default/tools/cli/morlune, build/default/tools/sim/morlune-sim"
exec build/default/tools/cli/morlune demo "$@"
