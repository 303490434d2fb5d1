// Pinned outputs of every command for two seeds with small budgets: any change to the
// generator's or fuzzer's draw order, or to the fold, shows up here. Regression values of
// this implementation only; after a deliberate change, regenerate with
// scripts/selfcheck_pins.sh.
#include <string>

#include "common/test_util.h"

namespace {

// One run of the program and all that is expected of it. The strings in args follow the program's
// path in the given order, and the result must match exactly, with no tolerance or pattern.
struct Pin {
    std::vector<std::string> args;
    // The exit status, which is not 0 in every entry: coverage ends with 1 when it lists an
    // uncovered branch, as it does for seeds 7 and 5, and with 0 for seed 1, where none is left.
    int status;
    // The whole of standard output, byte for byte. The text starts right after the opening
    // parenthesis and ends with a newline before the closing one; a line break added at either end
    // of the raw string would become part of the expected output.
    const char *out;
};

// Some values are tied to each other. For one seed, the state_digest of properties, the D_full of
// reorg and the state_digest of meta are the same string (086da208... for seed 1, 0f1ebc53... for
// seed 7), so a change to the state they reach moves three entries together. If new values differ
// among the three, the commands no longer agree on the end state. The fuzz and bfuzz entries have
// digests of their own, and ecmh takes no seed.
const Pin PINS[] = {
    {{"fuzz", "1", "3000", "--cov"},
     0,
     R"(txs=3000
input_digest=62a1b709df40ebe09320d8bd23bba466e0b91c2fbc3c9358ec933ee01e7ad838
state_digest=81faa5dcefbbd74314cc7918d742e8154a9a56a76a9a1cf130fb6ce0c364ab62
decode_cov: ignore=4673 renewname=143 transfername=198 commit=207 claim=214 renew=242 transfer=252 sell=208 reserve=129 settle=130 release=278 releasename=147 sellto=178 pay=125 as=137 trade=142
)"},
    {{"bfuzz", "1", "3000", "--cov"},
     0,
     R"(txs=3000
input_digest=888c3611f05e59c71b170cf9e9067c7aadab4331e0f021e200e7190f145e11b9
state_digest=0967073bc100b3e1e16833c03f3277dcd7d5076c77a98d6b3ce9ce4aae8ec298
decode_cov: ignore=4706 renewname=141 transfername=184 commit=204 claim=185 renew=227 transfer=242 sell=157 reserve=141 settle=142 release=292 releasename=148 sellto=213 pay=144 as=145 trade=142
)"},
    {{"properties", "1", "3000"},
     0,
     R"(violations=0
property_digest=d4afebeb165894ca5f8f6339481518354e3e9a0c3fc42e3a063b7a87611d9c17
state_digest=086da2482596b4dbfd59b247eae57b2c77c64ae679877a934f16e38481f7faa0
)"},
    {{"reorg", "1", "3000"},
     0,
     R"(blocks=675 fork=337 checks=6 failures=0
D_full=086da2482596b4dbfd59b247eae57b2c77c64ae679877a934f16e38481f7faa0
S_fork=fd5497224c16fa3968125479c9636b34fd0ceb3f2615f68e2795689a84979b99
D_alt=cf833c3bee86f0994ae231af16e992e4c596c54790475dfd1cd95ca9c0fc903f
reorg_digest=fa0f360872f3495e1de352e81c6bcb65a36c44da018455afa7805aea2426d05c
)"},
    {{"reorgfuzz", "1", "1500"},
     0,
     R"(blocks=331 trials=64 checks=128 failures=0
reorgfuzz_digest=8605406f717593f1b6800ab5b9be1d4387b4d27e9f8c4974f8c1e7d14fa522c0
)"},
    {{"meta", "1", "3000"},
     0,
     R"(blocks=675 checks=675 failures=0
state_digest=086da2482596b4dbfd59b247eae57b2c77c64ae679877a934f16e38481f7faa0
)"},
    {{"coverage", "1", "15000"},
     0,
     R"(coverage: 0 uncovered branch(es) at seed=1 count=15000
)"},
    {{"fuzz", "7", "3000", "--cov"},
     0,
     R"(txs=3000
input_digest=d6549bfe34591baa294a70c52d8bef6a6b5099728dd3623dd4e3a042c1d0e222
state_digest=237ed8f7871701038f8b579a51d233206625ec95d4e24817f7f2b2169b2616b3
decode_cov: ignore=4804 renewname=147 transfername=179 commit=201 claim=204 renew=244 transfer=241 sell=175 reserve=138 settle=128 release=284 releasename=151 sellto=207 pay=135 as=158 trade=158
)"},
    {{"bfuzz", "7", "3000", "--cov"},
     0,
     R"(txs=3000
input_digest=fae35cf7f2c3d3b530948a3455e02677bd77b7675c4466f4e0468476c219650a
state_digest=31b3b5f78f553e6f86d414f80aeaf6ee6d86c2ff0032a5462cc93e4b43f5d9ad
decode_cov: ignore=4762 renewname=128 transfername=190 commit=215 claim=214 renew=218 transfer=266 sell=188 reserve=152 settle=153 release=282 releasename=139 sellto=194 pay=132 as=138 trade=137
)"},
    {{"properties", "7", "3000"},
     0,
     R"(violations=0
property_digest=b7c990689e01aad2816af5cc77f8d3893906cbca094e0d2b4eb8c169fabe9eb0
state_digest=0f1ebc53e5df49d828111d9f66c20fd98d54c1a67a72200a1af579c7b61fff7d
)"},
    {{"reorg", "7", "3000"},
     0,
     R"(blocks=675 fork=337 checks=6 failures=0
D_full=0f1ebc53e5df49d828111d9f66c20fd98d54c1a67a72200a1af579c7b61fff7d
S_fork=b7b3557ed1a3072c0368382aa1deef32fb1b335db23222e2be0d6b2871491cb3
D_alt=c7d48a8db0a9247ceaba8362557912cf78f2fda91e80447624edbe529ff23478
reorg_digest=8d12931f657afc141ff5292f09d5192a6dbf553346dab580e4933661e999118e
)"},
    {{"reorgfuzz", "7", "1500"},
     0,
     R"(blocks=347 trials=64 checks=128 failures=0
reorgfuzz_digest=d7a974e344dada31faaeb2c97b2f0bc55a841eaf4fe07c711937a67715c10071
)"},
    {{"meta", "7", "3000"},
     0,
     R"(blocks=675 checks=675 failures=0
state_digest=0f1ebc53e5df49d828111d9f66c20fd98d54c1a67a72200a1af579c7b61fff7d
)"},
    {{"coverage", "7", "15000"},
     1,
     R"(UNCOVERED generator branch: claim_displace
coverage: 1 uncovered branch(es) at seed=7 count=15000
)"},
    {{"ecmh"},
     0,
     R"(ecmh ECMHv1
h2c empty ctr=0 pt=021f7370f825d4eed55997b4774738f5455582c64d091b4de9ecb5a10114a2befb
h2c a ctr=0 pt=0297ec31a3b5ba7bd7df9a758e7cf6f2dbba7cac695c8e9598149b1975fe50c6bb
h2c vexo ctr=2 pt=02e4549abb596f42d9e0e1015da3ad27c20df06ce223f5288a6c2059f2c40b6a6b
h2c doge ctr=1 pt=02d2ea7edf1d107d5bd6c33ba2c1b2ddb973d2df31b1665f67e69f732b003f0c8d
h2c ff32 ctr=4 pt=0263f01563af6660bea132b1a097a72adfb095a764516f3aa334d457946c60be9e
h2c z32 ctr=1 pt=026ab08958b62659fc10a1c2ea3fe3bfd4df61988873a14fb6a5c1cbb6f1b9deb3
identity 000000000000000000000000000000000000000000000000000000000000000000
sum 03fea626450740a9e4bc9c5648f6eb2d0229ac208e79f19915f0123e31ad3157b8
commutative 1
inverse_roundtrip 1
combined 5d9dafb774c1cd385b44d1c9e89ce9656a70132cfd88e346d1ccd22be666b90a
)"},
    {{"coverage", "5", "15000"},
     1,
     R"(UNCOVERED generator branch: claim_displace
coverage: 1 uncovered branch(es) at seed=5 count=15000
)"},
};

}  // namespace

// Runs each entry as a separate process, so no state passes from one to the next. The checks are
// EXPECT, not ASSERT: a mismatch does not end the loop, and one run shows every entry that has
// moved, which is what you want to see after a deliberate change.
TEST(SelfcheckPins, OutputsHold) {
    for (const auto &p : PINS) {
        std::vector<std::string> argv{vt::program("vexonet-selfcheck")};
        argv.insert(argv.end(), p.args.begin(), p.args.end());
        auto r = vt::run_cmd(argv, 120);
        // The arguments joined by spaces, such as "fuzz 1 3000 --cov ", label each failure;
        // without them a message from inside the loop would not tell which entry it belongs to.
        std::string what;
        for (const auto &a : p.args) what += a + " ";
        EXPECT_EQ(r.status, p.status) << what;
        EXPECT_EQ(r.out, p.out) << what;
        // Standard error must stay empty even where the status is 1: the UNCOVERED line is
        // expected on standard output.
        EXPECT_EQ(r.err, "") << what;
    }
}
