// BIP32 test vectors 1 to 3, step by step (chain code and secret key of every node).
#include <gtest/gtest.h>

#include "common/test_util.h"
#include "wallet/wallet.h"

namespace {

// Derives chains of keys from fixed seeds and compares every node's chain code and secret key with
// known values. The vector tests hand walk a seed and a list of steps: the first step stands for
// the master node and each later one is derived from the node before it, so one wrong node spoils
// those below it. The last test checks refused input instead. H is the top bit of an index and
// marks a hardened step: H | 2 is hardened child 2, plain 2 the normal child.
const uint32_t H = 0x80000000u;

struct Step {
    uint32_t index;  // the step into this node (unused for the master)
    const char *chain, *key;
};

// Starts from the master node and keeps one running key and chain code, checked after every step.
// An ASSERT that fails here returns from walk only, not from the calling test.
void walk(const char *seed_hex, const std::vector<Step> &steps) {
    auto seed = vt::from_hex(seed_hex);
    uint8_t k[32], c[32];
    ASSERT_EQ(hd_master(seed.data(), seed.size(), k, c), 1);
    for (size_t i = 0; i < steps.size(); i++) {
        if (i > 0) {
            // The same buffers are parent and child, so hd_child must be done reading the parent
            // before it overwrites it.
            ASSERT_EQ(hd_child(k, c, steps[i].index, k, c), 1) << "step " << i;
        }
        EXPECT_EQ(vt::to_hex(c, 32), steps[i].chain) << "chain code at depth " << i;
        EXPECT_EQ(vt::to_hex(k, 32), steps[i].key) << "key at depth " << i;
    }
}

}  // namespace

// 1000000000 is below 2^31, so the last step is still a normal one, though its index is large.
TEST(Bip32, Vector1) {
    walk("000102030405060708090a0b0c0d0e0f",
         {{0, "873dff81c02f525623fd1fe5167eac3a55a049de3d314bb42ee227ffed37d508",
           "e8f32e723decf4051aefac8e2c93c9c5b214313817cdb01a1494b917c8436b35"},
          {H | 0, "47fdacbd0f1097043b78c63c20c34ef4ed9a111d980047ad16282c7ae6236141",
           "edb2e14f9ee77d26dd93b4ecede8d16ed408ce149b6cd80b0715a2d911a0afea"},
          {1, "2a7857631386ba23dacac34180dd1983734e444fdbf774041578e9b6adb37c19",
           "3c6cb8d0f6a264c91ea8b5030fadaa8e538b020f0a387421a12de9319dc93368"},
          {H | 2, "04466b9cc8e161e966409ca52986c584f07e9dc81f735db683c3ff6ec7b1503f",
           "cbce0d719ecf7431d88e6a89fa1483e02e35092af60c042b1df2ff59fa424dca"},
          {2, "cfb71883f01676f587d023cc53a35bc7f88f724b1f8c2892ac1275ac822a3edd",
           "0f479245fb19a38a1954c5c7c0ebab2f9bdfd96a17563ef28a6a4b1a2a764ef4"},
          {1000000000, "c783e67b921d2beb8f6b389cc646d7263b4145701dadd2161548a8b078e65e9e",
           "471b76e389e528d6de6d816857e012c5455051cad6660850e58372a6c3e6e7c8"}});
}

// H | 2147483647 is 0xffffffff, the highest index there is; an index held as a signed or narrower
// number would go wrong here.
TEST(Bip32, Vector2) {
    walk("fffcf9f6f3f0edeae7e4e1dedbd8d5d2cfccc9c6c3c0bdbab7b4b1aeaba8a5a29f9c999693908d8a878481"
         "7e7b7875726f6c696663605d5a5754514e4b484542",
         {{0, "60499f801b896d83179a4374aeb7822aaeaceaa0db1f85ee3e904c4defbd9689",
           "4b03d6fc340455b363f51020ad3ecca4f0850280cf436c70c727923f6db46c3e"},
          {0, "f0909affaa7ee7abe5dd4e100598d4dc53cd709d5a5c2cac40e7412f232f7c9c",
           "abe74a98f6c7eabee0428f53798f0ab8aa1bd37873999041703c742f15ac7e1e"},
          {H | 2147483647, "be17a268474a6bb9c61e1d720cf6215e2a88c5406c4aee7b38547f585c9a37d9",
           "877c779ad9687164e9c2f4f0f4ff0340814392330693ce95a58fe18fd52e6e93"},
          {1, "f366f48f1ea9f2d1d3fe958c95ca84ea18e4c4ddb9366c336c927eb246fb38cb",
           "704addf544a06e5ee4bea37098463c23613da32020d604506da8c0518e1da4b7"},
          {H | 2147483646, "637807030d55d01f9a0cb3a7839515d796bd07706386a6eddf06cc29a65a0e29",
           "f1c7c871a54a804afe328b4c83a1c33b8e5ff48f5087273f04efa83b247d6a2d"},
          {2, "9452b549be8cea3ecb7a84bec10dcfd94afe4d129ebfd3b3cb58eedf394ed271",
           "bb7d39bdb83ecf58f2fd82b6d918341cbef428661ef01ab97c28a4842125ac23"}});
}

// The master key has a leading zero byte: the hardened step must hash all 32 bytes of it.
TEST(Bip32, Vector3LeadingZeroKept) {
    walk("4b381541583be4423346c643850da4b320e46a87ae3d2a4e6da11eba819cd4acba45d239319ac14f863b8d5"
         "ab5a0d0c64d2e8a1e7d1457df2e5a3c51c73235be",
         {{0, "01d28a3e53cffa419ec122c968b3259e16b65076495494d97cae10bbfec3c36f",
           "00ddb80b067e0d4993197fe10f2657a844a384589847602d56f0c629c81aae32"},
          {H | 0, "e5fea12a97b927fc9dc3d2cb0d1ea1cf50aa5a1fdc1f933e8906bb38df3377bd",
           "491f7a2eebc7b57028e0d3faa0acda02e75c33b03c48fb288c41e2ea44e1daef"}});
}

// Only the return values are checked; what a refused call leaves in the output buffers is left
// open.
TEST(Bip32, RefusesKeysOutsideTheCurveOrder) {
    uint8_t k[32], c[32] = {0}, out[32], oc[32];
    memset(k, 0xff, 32);  // above the order: no public key, no normal child
    EXPECT_EQ(hd_child(k, c, 0, out, oc), 0);
    uint8_t seed[8] = {0};
    EXPECT_EQ(hd_master(seed, sizeof seed, out, oc), 0);  // seeds are 16 to 64 bytes
}
