// Test-only secp256k1 keys shared by the tests that sign transactions. Never use them
// for anything real: the secrets are public. Their public keys and hash160s were
// computed by bitcoinjs-lib (tests/fixtures/gen/gen_signed_txs.js).
#pragma once

namespace vt {

struct FixtureKey {
    const char *secret;          // 32 bytes, hex
    const char *pubkey;          // compressed, hex
    const char *h160;            // hash160 of the compressed key
    const char *h160_uncompressed;
};

inline constexpr FixtureKey FIXTURE_KEYS[4] = {
    {"a4fd025f8e6f8dade09564a3237c14f3a0862666ab4f05d4d10f81470e0cc18f",
     "02ea3dc1263e96222b9a206c824d190bbf774521953d98569b31b9d49aabfc9c6a",
     "b6a3cf107f3ec7470c393f7d0ec594315b23afe2", "7a05e24687720e8037f4a7f6d15b6203667bfe1f"},
    {"fd365f6d1dcb1ffe3c6f7ec0745256d6a6ef4744d7ec5aca30836358fa43a267",
     "02054e7ee597fd42cac113ed9b3870369513828a11cfea1fbdf5576719ceee0746",
     "8bd0895607cf800f2551513ef418f08e148acada", "79de6c836b99cc5f905183582e084b920d26c4e7"},
    {"358a524f5dad8c6c7c3db7dadf17a83182d04dac73dd3b83658ce9cb26e16df6",
     "029da147318c83ca438b8e41e3691db44f2e2255b68052d33734b66054b7fbbef3",
     "f50c2b60a0a36b3b29c0c84f8b1e80fa4cd88fcb", "0159150fbf0afa28907ee5bf53206639456a2c25"},
    {"f6f2f15c3c60af86e0b56f73dc294b0f9ac907ccc3978f33d60d7dc33af899e4",
     "037033d13972a5c903d2e7ccec7b9b1403018a9172bbb565db9af0701e3914734c",
     "c75f69f814d7b1b4f0b1a749a519038f754f8706", "9bd6d5ea3c1957261f00d70a52d834a3992cc93b"},
};

// 2-of-3 multisig over keys 0, 1, 2 (OP_2 k0 k1 k2 OP_3 OP_CHECKMULTISIG) and its
// script hash.
inline constexpr const char *FIXTURE_REDEEM_2OF3 =
    "522102ea3dc1263e96222b9a206c824d190bbf774521953d98569b31b9d49aabfc9c6a2102054e7ee597fd42"
    "cac113ed9b3870369513828a11cfea1fbdf5576719ceee074621029da147318c83ca438b8e41e3691db44f2e"
    "2255b68052d33734b66054b7fbbef353ae";
inline constexpr const char *FIXTURE_P2SH_2OF3 = "96807e76264460720f55d879d17ad41ac97e8d95";

}  // namespace vt
