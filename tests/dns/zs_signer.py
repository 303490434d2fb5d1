#!/usr/bin/python3
# Independent signer for the signed name state tests: writes delegation certificates and
# state ops with python3-ecdsa (RFC 6979 nonces, low-S), from the byte layout alone.
#   zs_signer.py cert NAME OWNER_SECRET DELEGATE_PUB SCOPE EXPIRY
#   zs_signer.py cert2 NAME REDEEM DELEGATE_PUB SCOPE EXPIRY SECRET[,SECRET...]
#   zs_signer.py op KIND NAME KEY VALUE ANCHOR ANCHOR_HASH SIGNER_SECRET CERT_KIND CERT
# Byte strings are hex ("-" for none); the result is one hex line.
import hashlib
import struct
import sys

import ecdsa
from ecdsa.util import sigencode_string_canonize


def var(n):
    if n < 0xFD:
        return bytes([n])
    if n <= 0xFFFF:
        return b"\xfd" + struct.pack("<H", n)
    if n <= 0xFFFFFFFF:
        return b"\xfe" + struct.pack("<I", n)
    return b"\xff" + struct.pack("<Q", n)


def hx(s):
    return b"" if s == "-" else bytes.fromhex(s)


def key(secret_hex):
    return ecdsa.SigningKey.from_string(bytes.fromhex(secret_hex), curve=ecdsa.SECP256k1)


def pub(sk):
    return sk.get_verifying_key().to_string("compressed")


def sign(sk, digest):
    return sk.sign_digest_deterministic(digest, hashfunc=hashlib.sha256,
                                        sigencode=sigencode_string_canonize)


def main(a):
    if a[0] == "cert":
        name, sk, dele, scope, expiry = a[1].encode(), key(a[2]), hx(a[3]), int(a[4]), int(a[5])
        body = b"\x01" + var(len(name)) + name + pub(sk) + dele + var(scope) + struct.pack("<I", expiry)
        return body + sign(sk, hashlib.sha256(body).digest())
    if a[0] == "cert2":
        name, script, dele, scope, expiry = a[1].encode(), hx(a[2]), hx(a[3]), int(a[4]), int(a[5])
        body = (b"\x01" + var(len(name)) + name + var(len(script)) + script + dele + var(scope)
                + struct.pack("<I", expiry))
        d = hashlib.sha256(body).digest()
        sigs = [sign(key(s), d) for s in a[6].split(",")]
        return body + var(len(sigs)) + b"".join(sigs)
    if a[0] == "op":
        kind, name, k, v = int(a[1]), a[2].encode(), hx(a[3]), hx(a[4])
        anchor, ahash, sk, ckind, cert = int(a[5]), hx(a[6]), key(a[7]), int(a[8]), hx(a[9])
        body = (b"\xa1" + bytes([kind]) + var(len(name)) + name + var(len(k)) + k
                + struct.pack("<I", anchor) + ahash + var(len(v)) + v + bytes([ckind]) + cert
                + pub(sk))
        return body + sign(sk, hashlib.sha256(body).digest())
    raise SystemExit("unknown command")


if __name__ == "__main__":
    print(main(sys.argv[1:]).hex())
