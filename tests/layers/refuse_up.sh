#!/bin/sh
# The layer check on a small tree of two layers: an include that points down through the
# lower layer's face passes; one past the face, one that points up, a face naming a missing
# file and a layer that uses one declared above it fail, with file and line where there is one.
# refuse_up.sh CHECKER WORK_DIR
set -eu
check=$1 work=$2
rm -rf "$work"
mkdir -p "$work/low" "$work/high"
cat > "$work/CMakeLists.txt" <<'CM'
vexonet_layer(low  DIRS low FACE a.h)
vexonet_layer(high DIRS high USES low)
CM
printf '#pragma once\n' > "$work/low/a.h"
printf '#include "low/a.h"\n' > "$work/high/b.cpp"
python3 "$check" "$work" >/dev/null || { echo "a downward include was refused"; exit 1; }

# Only through the face: a header of the layer below that its FACE does not list is its own,
# and a face that names a missing file does not hold.
printf '#pragma once\n#include "low/a.h"\n' > "$work/low/own.h"
printf '#include "low/a.h"\n#include "low/own.h"\n' > "$work/high/b.cpp"
if out=$(python3 "$check" "$work" 2>&1); then echo "an include past the face passed"; exit 1; fi
case $out in
  *"high/b.cpp:2: includes low/own.h, which is not in the face of layer low"*) ;;
  *) echo "unexpected report: $out"; exit 1 ;;
esac
printf '#include "low/a.h"\n' > "$work/high/b.cpp"
sed -i 's/FACE a.h/FACE a.h gone.h/' "$work/CMakeLists.txt"
if out=$(python3 "$check" "$work" 2>&1); then echo "a face naming a missing file passed"; exit 1; fi
case $out in
  *"layer low lists gone.h in its face, which is not a file of its folders"*) ;;
  *) echo "unexpected report: $out"; exit 1 ;;
esac
sed -i 's/FACE a.h gone.h/FACE a.h/' "$work/CMakeLists.txt"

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
