#!/bin/sh
# Builds the decoder fuzz target with clang's libFuzzer and ASan, then runs it for a bounded
# number of inputs from the decoder fixtures. New corpus entries go to the build directory.
# run_fuzz.sh CLANGXX SOURCE_DIR WORK_DIR
set -eu
cxx=$1 src=$2 work=$3
mkdir -p "$work/corpus"
# Exit 77 (skipped) when this clang has no libFuzzer runtime.
printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char *, unsigned long) { return 0; }\n' > "$work/probe.cc"
if ! "$cxx" -fsanitize=fuzzer "$work/probe.cc" -o "$work/probe" 2>/dev/null; then
  echo "no libFuzzer runtime for $cxx"
  exit 77
fi
"$cxx" -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -I"$src" -I/usr/include/stb \
  "$src/tests/uisystem/fuzz/fuzz_decode.cc" "$src/ui/favicon_decode.cpp" -o "$work/fuzz_decode"
exec "$work/fuzz_decode" -seed=1 -runs=20000 -max_total_time=40 -max_len=8192 -rss_limit_mb=512 -malloc_limit_mb=64 \
  "$work/corpus" "$src/tests/uisystem/fixtures"
