#!/bin/sh
# The face check on a copy of the real tree: as it is, it passes; an include of the chain
# db's private headers from the wallet, the DNS layer or the model fails with its file and
# line, and one of the reader passes. The helpers every layer shares sit below the indexer:
# they reach nothing of it.
# refuse_private.sh CHECKER SOURCE_DIR WORK_DIR
set -eu
check=$1 src=$2 work=$3
# The real layers: the tree as it is passes; one include of a private chain-db header fails.
rm -rf "$work"
mkdir -p "$work"
cp "$src/CMakeLists.txt" "$work/"
for d in $(sed -n 's/^vexonet_layer([a-z]* *DIRS \([a-z]*\).*/\1/p' "$src/CMakeLists.txt"); do
  cp -r "$src/$d" "$work/$d"
done
python3 "$check" "$work" >/dev/null || { echo "the real tree was refused"; exit 1; }
for probe in "wallet/txbuild.cpp indexer/chaindb.h" "dns/dnsnet_conf.cpp indexer/chaindb_sql.h" \
             "model/model.cpp indexer/chaindb.h"; do
  set -- $probe
  printf '#include "%s"\n' "$2" >> "$work/$1"
  line=$(wc -l < "$work/$1")
  if out=$(python3 "$check" "$work" 2>&1); then echo "$1 including $2 passed"; exit 1; fi
  case $out in
    *"$1:$line: includes $2, which is not in the face of layer indexer"*) ;;
    *) echo "unexpected report: $out"; exit 1 ;;
  esac
  cp "$src/$1" "$work/$1"
done
for probe in "dbkit/sql_stmt.cpp indexer/chaindb_read.h" "ground/dbfile.cpp indexer/p2p_wire.h"; do
  set -- $probe
  printf '#include "%s"\n' "$2" >> "$work/$1"
  line=$(wc -l < "$work/$1")
  layer=${1%%/*}
  if out=$(python3 "$check" "$work" 2>&1); then echo "$1 including $2 passed"; exit 1; fi
  case $out in
    *"$1:$line: includes $2 (layer indexer), which layer $layer may not use"*) ;;
    *) echo "unexpected report: $out"; exit 1 ;;
  esac
  cp "$src/$1" "$work/$1"
done
printf '#include "indexer/chaindb_read.h"\n' >> "$work/tls/proxy.cpp"
python3 "$check" "$work" >/dev/null || { echo "an include of the reader was refused"; exit 1; }
rm -rf "$work"
echo "layer check refuses what is past a layer's face"
