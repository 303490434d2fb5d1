#!/bin/sh
# The layer check on a small tree of two layers: an include that points down passes, one that
# points up fails with its file and line, and so does a layer that uses one declared above it.
# refuse_up.sh CHECKER WORK_DIR
set -eu
check=$1 work=$2
rm -rf "$work"
mkdir -p "$work/low" "$work/high"
cat > "$work/CMakeLists.txt" <<'CM'
vexonet_layer(low  DIRS low)
vexonet_layer(high DIRS high USES low)
CM
printf '#pragma once\n' > "$work/low/a.h"
printf '#include "low/a.h"\n' > "$work/high/b.cpp"
python3 "$check" "$work" >/dev/null || { echo "a downward include was refused"; exit 1; }

printf '#pragma once\n#include "high/b.h"\n' > "$work/low/a.h"
printf '#pragma once\n' > "$work/high/b.h"
if out=$(python3 "$check" "$work" 2>&1); then echo "an upward include passed"; exit 1; fi
case $out in
  *"low/a.h:2: includes high/b.h (layer high), which layer low may not use"*) ;;
  *) echo "unexpected report: $out"; exit 1 ;;
esac

printf '#pragma once\n' > "$work/low/a.h"
cat > "$work/CMakeLists.txt" <<'CM'
vexonet_layer(low  DIRS low USES high)
vexonet_layer(high DIRS high USES low)
CM
if out=$(python3 "$check" "$work" 2>&1); then echo "a ring of layers passed"; exit 1; fi
case $out in
  *"layer low uses high, which is not declared below it"*) ;;
  *) echo "unexpected report: $out"; exit 1 ;;
esac
rm -rf "$work"
echo "layer check refuses what points up"
