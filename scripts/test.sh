#!/usr/bin/env bash
# Sets up, builds with AddressSanitizer and UndefinedBehaviorSanitizer, and runs every test.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/scripts/setup.sh" --tests
# Every include points to its own layer or one below (before the build: a wrong one fails fast).
python3 "$root/scripts/check_layers.py" "$root"
# The string table and the names of its entries agree.
python3 "$root/scripts/strings_en.py" check
build="$root/build-asan"
jobs=$(nproc)
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXONET_SANITIZE=ON -DVEXONET_BENCH=OFF \
    -DVEXONET_WERROR=ON >/dev/null
cmake --build "$build" -j "$jobs"
# The Debian package (a Release build of its own) that the package tests install and check.
VEXONET_DEB=$(VEXONET_PKG_JOBS=$jobs bash "$root/scripts/package.sh")
export VEXONET_DEB
# The benchmarks, which the README's build makes too: built in the package's Release tree,
# whose libraries are compiled already, and each started (it loads and lists its cases), so
# none rots unseen. Running them is left to the hand: their fixtures take minutes.
pkg_build=${VEXONET_PKG_BUILD:-$root/build-package}
cmake -S "$root" -B "$pkg_build" -DVEXONET_BENCH=ON >/dev/null
cmake --build "$pkg_build" -j "$jobs"
for bench in "$pkg_build"/bench/bench_*; do
    if [ -f "$bench" ] && [ -x "$bench" ] && ! "$bench" --benchmark_list_tests=true >/dev/null; then
        echo "test.sh: ${bench##*/} does not start" >&2
        exit 1
    fi
done
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
cd "$build"
# Two tests per core: most of them wait on processes, sockets and X servers, not on the CPU.
ctest --output-on-failure -j "$((jobs * 2))" --timeout 900
