#!/usr/bin/env bash
# Installs what is missing, builds the library, the client and the device
# emulator, and runs `morlune demo`: an emulated device on 127.0.0.77 and the
# five host jobs against it. Arguments go to the demo (for example --address
# 127.0.0.78). Afterwards build/default/tools/sim/morlune-sim is the emulator
# to try the README's examples against.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh

cmake --preset default >/dev/null
cmake --build --preset default -j2 --target morlune_cli morlune-sim
echo "built: build/default/tools/cli/morlune, build/default/tools/sim/morlune-sim"
exec build/default/tools/cli/morlune demo "$@"
