#!/usr/bin/env bash
# Sets up, builds and runs the application; arguments go to vexonet.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/scripts/setup.sh"
build="$root/build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVEXONET_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target vexonet
exec "$build/vexonet" "$@"
