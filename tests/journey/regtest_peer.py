#!/usr/bin/python3
"""A scripted regtest coin node for the journey test, written from the protocol on
python-bitcoinlib (its scripts, signatures, transactions and script interpreter), not from
the application's code.

It builds a chain on the regtest checkpoint that pays a wallet of known entropy several
outputs and registers a name for it (a COMMIT, then a CLAIM, both signed by that wallet's
key), and serves it to any number of connections: handshakes, getblocks, getheaders,
getdata, pings. A transaction announced to it is fetched, checked (every input spends one of
the wallet's outputs with a valid signature, an output pays the expected amount) and kept
for the echo probe and the next block.

    regtest_peer.py ENTROPY_HEX NAME EVENTS_FILE

Commands on stdin, one answer line each on stdout:
    listen HOST PORT      -> "listening PORT"
    info                  -> "wallet ADDRESS HASH160 balance KOINU name NAME expiry T tip H"
    expect PAYEE AMOUNT   -> "ok"      (what a payment must pay to be accepted)
    expect none           -> "ok"      (any transaction of the wallet's is accepted)
    mine                  -> "mined HEIGHT TXCOUNT"   (mempool into a block, announced)
    grow N                -> "grown HEIGHT"  (N empty blocks, the new tip announced)
    drop                  -> "dropped"  (every connection and the listener closed)
    restore               -> "listening PORT"
    quit
Events, one line each, are appended to EVENTS_FILE ("conn ...", "tx-ok ...", "tx-bad ...");
a "tx-ok" line names the op codes of the transaction's name-action carriers ("ops=3" for a
COMMIT, "ops=-" for none).
"""
import hashlib
import hmac
import socket
import struct
import sys
import threading
import time

import bitcoin
from bitcoin.core import (CMutableTransaction, CMutableTxIn, CMutableTxOut, COutPoint, CTransaction,
                          Hash160, b2lx, lx)
from bitcoin.core.script import (CScript, OP_CHECKSIG, OP_DUP, OP_EQUALVERIFY, OP_HASH160, OP_RETURN,
                                 SIGHASH_ALL, SignatureHash)
from bitcoin.core.scripteval import VerifyScript
from bitcoin.wallet import CBitcoinSecret, P2PKHBitcoinAddress
from ecdsa import SECP256k1
from mnemonic import Mnemonic

bitcoin.SelectParams('regtest')  # magic FA BF B5 DA, P2PKH version 111
MAGIC = bytes.fromhex('fabfb5da')
# The regtest checkpoint every chain of this coin starts on (display order).
CHECKPOINT = lx('3d2160a3b5dc4a9d62e7e66a295f70313ac808440ef7400d6c0772171ce973a5')
COIN = 100000000
FEE = 100000

lock = threading.RLock()
events_path = None


def event(line):
    with lock:
        with open(events_path, 'a') as f:
            f.write(line + '\n')


# ---- keys ----

def hd_key(entropy):
    """The secret key at m/44'/3'/0'/0/0 of a BIP39 wallet (no passphrase)."""
    phrase = Mnemonic('english').to_mnemonic(entropy)
    seed = Mnemonic.to_seed(phrase, '')
    i = hmac.new(b'Bitcoin seed', seed, hashlib.sha512).digest()
    k, c = int.from_bytes(i[:32], 'big'), i[32:]
    n = SECP256k1.order
    for idx in (0x8000002C, 0x80000003, 0x80000000, 0, 0):
        if idx & 0x80000000:
            data = b'\0' + k.to_bytes(32, 'big')
        else:
            p = k * SECP256k1.generator
            data = bytes([2 + (p.y() & 1)]) + p.x().to_bytes(32, 'big')
        i = hmac.new(c, data + idx.to_bytes(4, 'big'), hashlib.sha512).digest()
        k, c = (int.from_bytes(i[:32], 'big') + k) % n, i[32:]
    return CBitcoinSecret.from_secret_bytes(k.to_bytes(32, 'big'))


def p2pkh(h160):
    return CScript([OP_DUP, OP_HASH160, h160, OP_EQUALVERIFY, OP_CHECKSIG])


def carrier(payload):
    return CScript([OP_RETURN, payload])


# ---- the chain ----

class Chain:
    def __init__(self, wallet_key, name):
        self.blocks = []        # raw bytes, height i + 1
        self.hashes = []        # internal order
        self.height_of = {}     # hash -> height
        self.utxo = {}          # (txid, n) -> (value, script)
        self.mempool = {}       # txid -> raw
        self.time = int(time.time()) - 3600
        self.miner = CBitcoinSecret.from_secret_bytes(hashlib.sha256(b'journey miner').digest())
        self.wallet = wallet_key
        self.wallet_h = Hash160(wallet_key.pub)
        self.expect = None      # (payee hash160, amount)
        self.name = name
        self.mtp_claim = 0

    def tip_hash(self):
        return self.hashes[-1] if self.hashes else CHECKPOINT

    def height(self):
        return len(self.blocks)

    def coinbase(self):
        h = self.height() + 1
        tx = CMutableTransaction()
        tx.vin.append(CMutableTxIn(COutPoint(b'\0' * 32, 0xFFFFFFFF), CScript([h, b'journey'])))
        tx.vout.append(CMutableTxOut(50 * COIN, p2pkh(Hash160(self.miner.pub))))
        return tx

    def sign(self, tx, key):
        for i, txin in enumerate(tx.vin):
            value, script = self.utxo[(txin.prevout.hash, txin.prevout.n)]
            sighash = SignatureHash(script, tx, i, SIGHASH_ALL)
            txin.scriptSig = CScript([key.sign(sighash) + bytes([SIGHASH_ALL]), key.pub])

    def mtp(self):
        times = [struct.unpack('<I', b[68:72])[0] for b in self.blocks[-11:]]
        return sorted(times)[len(times) // 2] if times else 0

    def add_block(self, txs):
        cb = self.coinbase()
        all_txs = [CTransaction.from_tx(cb)] + [CTransaction.from_tx(t) for t in txs]
        ids = [t.GetTxid() for t in all_txs]
        level = list(ids)
        while len(level) > 1:
            if len(level) % 2:
                level.append(level[-1])
            level = [hashlib.sha256(hashlib.sha256(level[i] + level[i + 1]).digest()).digest()
                     for i in range(0, len(level), 2)]
        self.time = max(self.time + 60, self.mtp() + 1)
        hdr = struct.pack('<i', 1) + self.tip_hash() + level[0] + struct.pack('<III', self.time, 0x207FFFFF, 0)
        raw = hdr + bytes([len(all_txs)]) + b''.join(t.serialize() for t in all_txs)
        self.blocks.append(raw)
        self.hashes.append(hashlib.sha256(hashlib.sha256(hdr).digest()).digest())
        self.height_of[self.hashes[-1]] = len(self.hashes)
        for t in all_txs:
            for txin in t.vin:
                self.utxo.pop((txin.prevout.hash, txin.prevout.n), None)
            for n, o in enumerate(t.vout):
                if o.scriptPubKey and o.scriptPubKey[0] != OP_RETURN:
                    self.utxo[(t.GetTxid(), n)] = (o.nValue, o.scriptPubKey)
            self.mempool.pop(t.GetTxid(), None)
        return ids

    def wallet_balance(self):
        ws = p2pkh(self.wallet_h)
        return sum(v for v, s in self.utxo.values() if s == ws)

    def build(self):
        """Blocks 1-3 pay the miner; block 4 pays the wallet three outputs; block 5 holds the
        wallet's COMMIT, block 6 its CLAIM (one block later, as a claim needs); block 7 is empty."""
        cb1 = self.add_block([])[0]
        for _ in range(2):
            self.add_block([])
        pay = CMutableTransaction()
        pay.vin.append(CMutableTxIn(COutPoint(cb1, 0)))
        ws = p2pkh(self.wallet_h)
        for v in (12 * COIN + 50000000, 7 * COIN + 25000000, 3 * COIN):
            pay.vout.append(CMutableTxOut(v, ws))
        pay.vout.append(CMutableTxOut(50 * COIN - 22 * COIN - 75000000 - FEE, p2pkh(Hash160(self.miner.pub))))
        self.sign(pay, self.miner)
        pay_id = self.add_block([pay])[1]
        # COMMIT: SHA-256(salt || name || owner hash160), signed by the wallet's key.
        salt = hashlib.sha256(b'journey salt').digest()
        commitment = hashlib.sha256(salt + self.name.encode() + self.wallet_h).digest()
        commit = CMutableTransaction()
        commit.vin.append(CMutableTxIn(COutPoint(pay_id, 2)))
        commit.vout.append(CMutableTxOut(0, carrier(b'\xffVN\x03' + commitment)))
        commit.vout.append(CMutableTxOut(3 * COIN - FEE, ws))
        self.sign(commit, self.wallet)
        commit_id = self.add_block([commit])[1]
        # CLAIM: salt and name; the carrier's value is the rent burned.
        claim = CMutableTransaction()
        claim.vin.append(CMutableTxIn(COutPoint(commit_id, 1)))
        burn = 1000000
        claim.vout.append(CMutableTxOut(burn, carrier(b'\xffVN\x04' + salt + self.name.encode())))
        claim.vout.append(CMutableTxOut(3 * COIN - FEE - burn - FEE, ws))
        self.sign(claim, self.wallet)
        self.mtp_claim = self.mtp()
        self.add_block([claim])
        self.add_block([])

    def mempool_out(self, prevout):
        """(value, script) of an output of a transaction still in the mempool: the wallet may
        spend its own change before the block that holds it."""
        raw = self.mempool.get(prevout.hash)
        if raw is None:
            return None
        outs = CTransaction.deserialize(raw).vout
        if prevout.n >= len(outs):
            return None
        return (outs[prevout.n].nValue, outs[prevout.n].scriptPubKey)

    def check_payment(self, raw):
        """None when the transaction spends the wallet's outputs with valid signatures and pays
        what is expected, else the reason."""
        try:
            tx = CTransaction.deserialize(raw)
        except Exception as e:  # noqa: BLE001 - any parse failure is a refusal
            return 'unparseable: %s' % e
        ws = p2pkh(self.wallet_h)
        spent = 0
        for i, txin in enumerate(tx.vin):
            prev = self.utxo.get((txin.prevout.hash, txin.prevout.n)) or self.mempool_out(txin.prevout)
            if prev is None:
                return 'input %d spends an unknown output' % i
            if prev[1] != ws:
                return 'input %d is not the wallet\'s' % i
            try:
                VerifyScript(txin.scriptSig, prev[1], tx, i)
            except Exception as e:  # noqa: BLE001
                return 'input %d signature: %s' % (i, e)
            spent += prev[0]
        if spent < sum(o.nValue for o in tx.vout):
            return 'pays more than it spends'
        if self.expect:
            want_h, want_v = self.expect
            if not any(o.scriptPubKey == p2pkh(want_h) and o.nValue == want_v for o in tx.vout):
                return 'no output pays %d to the expected payee' % want_v
        return None


def name_ops(tx):
    """The op codes of the transaction's name-action carriers, in output order."""
    ops = []
    for o in tx.vout:
        spk = bytes(o.scriptPubKey)
        if len(spk) < 2 or spk[0] != OP_RETURN:
            continue
        try:
            pushes = list(CScript(spk[1:]))
        except Exception:  # noqa: BLE001 - not a carrier
            continue
        if len(pushes) == 1 and isinstance(pushes[0], bytes) and pushes[0][:3] == b'\xffVN' and len(pushes[0]) > 3:
            ops.append(str(pushes[0][3]))
    return ','.join(ops) or '-'


chain = None
conns = []           # live sockets
listener = None


def frame(cmd, payload=b''):
    h = hashlib.sha256(hashlib.sha256(payload).digest()).digest()
    return MAGIC + cmd.encode().ljust(12, b'\0') + struct.pack('<I', len(payload)) + h[:4] + payload


def recv_exact(s, n):
    b = b''
    while len(b) < n:
        k = s.recv(n - len(b))
        if not k:
            raise EOFError
        b += k
    return b


def varint(n):
    return bytes([n]) if n < 0xFD else b'\xfd' + struct.pack('<H', n)


def read_varint(p, at):
    if p[at] < 0xFD:
        return p[at], at + 1
    return struct.unpack('<H', p[at + 1:at + 3])[0], at + 3


def send(s, cmd, payload=b''):
    try:
        s.sendall(frame(cmd, payload))
    except OSError:
        pass


AGENT = b'/scripted-regtest:1/'


def version_payload():
    return (struct.pack('<iQq', 70015, 1, int(time.time())) + bytes(26) + bytes(26) +
            struct.pack('<Q', 0x4A4F55524E4559) + varint(len(AGENT)) + AGENT +
            struct.pack('<i', chain.height()) + b'\x01')


def located(p):
    """Height of the first locator hash we know (0: the checkpoint or none)."""
    n, at = read_varint(p, 4)
    for k in range(n):
        h = p[at + 32 * k: at + 32 * k + 32]
        if h in chain.height_of:
            return chain.height_of[h]
    return 0


def serve(s, peer):
    event('conn %s' % peer)
    try:
        while True:
            hdr = recv_exact(s, 24)
            if hdr[:4] != MAGIC:
                break
            n = struct.unpack('<I', hdr[16:20])[0]
            p = recv_exact(s, n) if n else b''
            cmd = hdr[4:16].rstrip(b'\0').decode('ascii', 'replace')
            with lock:
                handle(s, cmd, p)
    except (EOFError, OSError):
        pass
    with lock:
        if s in conns:
            conns.remove(s)
    try:
        s.close()
    except OSError:
        pass
    event('gone %s' % peer)


def handle(s, cmd, p):
    if cmd == 'version':
        send(s, 'version', version_payload())
        send(s, 'verack')
    elif cmd == 'ping':
        send(s, 'pong', p)
    elif cmd == 'getblocks' and len(p) > 4:
        start = located(p)
        hs = chain.hashes[start:start + 500]
        if hs:
            send(s, 'inv', varint(len(hs)) + b''.join(struct.pack('<I', 2) + h for h in hs))
    elif cmd == 'getheaders' and len(p) > 4:
        start = located(p)
        blocks = chain.blocks[start:start + 2000]
        send(s, 'headers', varint(len(blocks)) + b''.join(b[:80] + b'\0' for b in blocks))
    elif cmd == 'getdata':
        n, at = read_varint(p, 0)
        missing = []
        for k in range(n):
            e = p[at + 36 * k: at + 36 * k + 36]
            t, h = struct.unpack('<I', e[:4])[0], e[4:]
            if t == 2 and h in chain.height_of:
                send(s, 'block', chain.blocks[chain.height_of[h] - 1])
            elif t == 1 and h in chain.mempool:
                send(s, 'tx', chain.mempool[h])
            else:
                missing.append(e)
        if missing:
            send(s, 'notfound', varint(len(missing)) + b''.join(missing))
    elif cmd == 'inv':
        n, at = read_varint(p, 0)
        want = [p[at + 36 * k: at + 36 * k + 36] for k in range(n)]
        want = [e for e in want if struct.unpack('<I', e[:4])[0] == 1 and e[4:] not in chain.mempool]
        if want:
            send(s, 'getdata', varint(len(want)) + b''.join(want))
    elif cmd == 'tx':
        tid = hashlib.sha256(hashlib.sha256(p).digest()).digest()
        if tid in chain.mempool:
            return
        why = chain.check_payment(p)
        if why:
            event('tx-bad %s %s' % (b2lx(tid), why))
            return
        chain.mempool[tid] = p
        tx = CTransaction.deserialize(p)
        event('tx-ok %s inputs=%d outputs=%s ops=%s' % (b2lx(tid), len(tx.vin),
                                                        ','.join(str(o.nValue) for o in tx.vout),
                                                        name_ops(tx)))


def accept_loop(ls):
    while True:
        try:
            s, a = ls.accept()
        except OSError:
            return
        with lock:
            conns.append(s)
        threading.Thread(target=serve, args=(s, '%s:%d' % a), daemon=True).start()


def listen(host, port):
    global listener
    ls = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind((host, port))
    ls.listen(16)
    listener = ls
    threading.Thread(target=accept_loop, args=(ls,), daemon=True).start()
    return ls.getsockname()[1]


def main():
    global chain, events_path
    entropy, name, events_path = bytes.fromhex(sys.argv[1]), sys.argv[2], sys.argv[3]
    chain = Chain(hd_key(entropy), name)
    chain.build()
    where = None
    for line in sys.stdin:
        parts = line.split()
        if not parts:
            continue
        op, out = parts[0], 'error'
        try:
            out = command(op, parts, where)
        except Exception as e:  # noqa: BLE001 - report, keep serving the test
            out = 'error %s: %s' % (type(e).__name__, e)
        if op == 'listen' and out.startswith('listening'):
            where = (parts[1], int(parts[2]))
        if out == 'quit':
            break
        sys.stdout.write(out + '\n')
        sys.stdout.flush()


def command(op, parts, where):
    global listener
    out = 'error unknown command'
    with lock:
        if op == 'listen':
            out = 'listening %d' % listen(parts[1], int(parts[2]))
        elif op == 'info':
            addr = str(P2PKHBitcoinAddress.from_pubkey(chain.wallet.pub))
            out = 'wallet %s %s balance %d name %s expiry %d tip %d' % (
                addr, chain.wallet_h.hex(), chain.wallet_balance(), chain.name,
                chain.mtp_claim + 31536000, chain.height())
        elif op == 'expect' and parts[1:] == ['none']:
            chain.expect = None
            out = 'ok'
        elif op == 'expect':
            chain.expect = (P2PKHBitcoinAddress(parts[1]).to_bytes(), int(parts[2]))
            out = 'ok'
        elif op == 'mine':
            txs = [CTransaction.deserialize(r) for r in chain.mempool.values()]
            chain.add_block(txs)
            h = chain.hashes[-1]
            for s in list(conns):
                send(s, 'inv', varint(1) + struct.pack('<I', 2) + h)
            out = 'mined %d %d' % (chain.height(), len(txs))
        elif op == 'grow':
            for _ in range(int(parts[1])):
                chain.add_block([])
            h = chain.hashes[-1]
            for s in list(conns):
                send(s, 'inv', varint(1) + struct.pack('<I', 2) + h)
            out = 'grown %d' % chain.height()
        elif op in ('drop', 'deaf'):
            # deaf: no new connection is taken; those open stay (blocks still flow on them).
            if listener:
                # shutdown wakes the accepting thread; close alone would leave it bound.
                try:
                    listener.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                listener.close()
                listener = None
            for s in list(conns) if op == 'drop' else []:
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
            out = 'dropped' if op == 'drop' else 'deaf'
        elif op == 'restore' and where:
            out = 'listening %d' % listen(*where)
        elif op == 'quit':
            out = 'quit'
    return out


if __name__ == '__main__':
    main()
