#!/usr/bin/env bash
# Rewrites tests/selfcheck/test_pins.cpp from a built vexonet-selfcheck. Run it only after a
# deliberate change to the generator's or fuzzer's draw order or to the fold's rules.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
prog=${1:-"$root/build/vexonet-selfcheck"}
out="$root/tests/selfcheck/test_pins.cpp"
runs=()
for s in 1 7; do
  runs+=("fuzz $s 3000 --cov" "bfuzz $s 3000 --cov" "properties $s 3000" "reorg $s 3000"
         "reorgfuzz $s 1500" "meta $s 3000" "coverage $s 15000")
done
runs+=("ecmh" "coverage 5 15000")
{
  cat <<'HEAD'
// Pinned outputs of every command for two seeds with small budgets: any change to the
// generator's or fuzzer's draw order, or to the fold, shows up here. Regression values of
// this implementation only; after a deliberate change, regenerate with
// scripts/selfcheck_pins.sh.
#include <string>

#include "common/test_util.h"

namespace {

struct Pin {
    std::vector<std::string> args;
    int status;
    const char *out;
};

const Pin PINS[] = {
HEAD
  for c in "${runs[@]}"; do
    rc=0
    text=$("$prog" $c) || rc=$?
    args=$(printf '"%s", ' $c)
    printf '    {{%s},\n     %d,\n     R"(%s\n)"},\n' "${args%, }" "$rc" "$text"
  done
  cat <<'TAIL'
};

}  // namespace

TEST(SelfcheckPins, OutputsHold) {
    for (const auto &p : PINS) {
        std::vector<std::string> argv{vt::program("vexonet-selfcheck")};
        argv.insert(argv.end(), p.args.begin(), p.args.end());
        auto r = vt::run_cmd(argv, 120);
        std::string what;
        for (const auto &a : p.args) what += a + " ";
        EXPECT_EQ(r.status, p.status) << what;
        EXPECT_EQ(r.out, p.out) << what;
        EXPECT_EQ(r.err, "") << what;
    }
}
TAIL
} > "$out"
echo "rewrote $out" >&2
