#!/usr/bin/env python3
"""Independent reference for the wallet: for each "ENTROPY_HEX VERSION" argument pair prints
one line "phrase|seed|k_m|k_44h|k_3h|k_0h|k_0|k_0_0|pubkey|hash160|address" computed with
python3-mnemonic (phrase, seed), hashlib/hmac (BIP32) and python3-ecdsa (curve)."""
import hashlib, hmac, sys

from ecdsa import SECP256k1
from mnemonic import Mnemonic

N = SECP256k1.order
G = SECP256k1.generator
B58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"


def compressed(k):
    p = k * G
    return bytes([2 + (p.y() & 1)]) + p.x().to_bytes(32, "big")


def child(k, c, i):
    if i & 0x80000000:
        data = b"\x00" + k.to_bytes(32, "big") + i.to_bytes(4, "big")
    else:
        data = compressed(k) + i.to_bytes(4, "big")
    I = hmac.new(c, data, hashlib.sha512).digest()
    t = int.from_bytes(I[:32], "big")
    assert t < N
    return (t + k) % N, I[32:]


def b58check(payload):
    raw = payload + hashlib.sha256(hashlib.sha256(payload).digest()).digest()[:4]
    n = int.from_bytes(raw, "big")
    s = ""
    while n:
        n, r = divmod(n, 58)
        s = B58[r] + s
    return "1" * (len(raw) - len(raw.lstrip(b"\0"))) + s


args = sys.argv[1:]
m = Mnemonic("english")
for i in range(0, len(args), 2):
    ent, ver = bytes.fromhex(args[i]), int(args[i + 1])
    phrase = m.to_mnemonic(ent)
    seed = Mnemonic.to_seed(phrase, "")
    I = hmac.new(b"Bitcoin seed", seed, hashlib.sha512).digest()
    k, c = int.from_bytes(I[:32], "big"), I[32:]
    keys = [k]
    for idx in (0x8000002C, 0x80000003, 0x80000000, 0, 0):
        k, c = child(k, c, idx)
        keys.append(k)
    pub = compressed(k)
    h160 = hashlib.new("ripemd160", hashlib.sha256(pub).digest()).digest()
    print("|".join([phrase, seed.hex()] + [x.to_bytes(32, "big").hex() for x in keys] +
                   [pub.hex(), h160.hex(), b58check(bytes([ver]) + h160)]))
