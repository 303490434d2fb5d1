#!/usr/bin/python3
"""Scripted P2P peer for the node's tests, built on python-bitcoinlib's own message
framing and codecs (independent of the node's wire code).

Reads one command per line on stdin, answers one line per command on stdout:
  <id> listen HOST PORT            -> "listening PORT"
  <id> accept LISTENER TIMEOUT     -> "accepted PEER" | "timeout"
  <id> connect HOST PORT [SRC]     -> "connected" | "error TEXT"
  <id> version AGENT HEIGHT RECVIP NONCE SERVICES
        AGENT '-' for none; RECVIP '-' for all zero; NONCE a number or 'echo' (the nonce of
        the version received last on this connection)  -> "sent"
  <id> send CMD HEX                -> "sent"    (framed here, HEX '-' for empty)
  <id> badsum CMD HEX              -> "sent"    (frame with a wrong checksum)
  <id> raw HEX                     -> "sent"    (bytes as they are)
  <id> addr N IP PORT              -> "sent"    (addr message of N copies of one entry)
  <id> addrs IP:PORT,...           -> "sent"    (addr message of these entries)
  <id> addrflood M N SEED          -> "started"  (in the background: M addr messages of N
        fresh addresses each, distinct for each SEED below 100)
  <id> floodwait TIMEOUT           -> "sent K" | "closed K" (K messages sent in full) | "timeout"
  <id> tx                          -> "sent TXID" (a standard one-input P2PKH payment)
  <id> expect CMD TIMEOUT          -> "got CMD INFO" | "timeout" | "closed"
        (pings are answered while waiting; INFO is a short decoding of the payload)
  <id> silent TIMEOUT              -> "quiet" | "closed" | "got CMD"
  <id> close                       -> "closed"
"""
import hashlib
import socket
import struct
import sys
import threading
import time
from io import BytesIO

import bitcoin
from bitcoin.core import CMutableTransaction, CMutableTxIn, CMutableTxOut, COutPoint, b2lx
from bitcoin.core import Hash160
from bitcoin.core.script import (CScript, OP_DUP, OP_HASH160, OP_EQUALVERIFY, OP_CHECKSIG,
                                 SignatureHash, SIGHASH_ALL)
from bitcoin.wallet import CBitcoinSecret
from bitcoin.messages import MsgSerializable, msg_version, msg_addr, msg_tx
from bitcoin.net import CAddress

bitcoin.SelectParams('regtest')  # magic FA BF B5 DA, the node's "regtest" row

conns = {}
last_nonce = {}
floods = {}  # id -> [thread, result]


def frame(cmd, payload):
    h = hashlib.sha256(hashlib.sha256(payload).digest()).digest()
    return (bitcoin.params.MESSAGE_START + cmd.encode() + b'\0' * (12 - len(cmd)) +
            struct.pack('<I', len(payload)) + h[:4] + payload)


def read_exact(s, n, deadline):
    buf = b''
    while len(buf) < n:
        left = deadline - time.time()
        if left <= 0:
            raise TimeoutError()
        s.settimeout(left)
        chunk = s.recv(n - len(buf))
        if not chunk:
            raise ConnectionError()
        buf += chunk
    return buf


def read_frame(s, deadline):
    hdr = read_exact(s, 24, deadline)
    n = struct.unpack('<I', hdr[16:20])[0]
    body = read_exact(s, n, deadline) if n else b''
    cmd = hdr[4:16].split(b'\0', 1)[0]
    # The library's headers reader lacks the per-header transaction count byte.
    known = cmd in bitcoin.messages.messagemap and cmd != b'headers'
    # Known messages go through the library's own deserialiser, which checks the magic and
    # the checksum; the rest are checked here.
    if known:
        msg = MsgSerializable.stream_deserialize(BytesIO(hdr + body))
    else:
        h = hashlib.sha256(hashlib.sha256(body).digest()).digest()
        if hdr[:4] != bitcoin.params.MESSAGE_START or h[:4] != hdr[20:24]:
            raise ValueError('bad frame')
        msg = None
    return cmd.decode('ascii', 'replace'), body, msg


def info(cid, cmd, body, msg):
    if cmd == 'version':
        last_nonce[cid] = msg.nNonce
        return 'agent=%s height=%d services=%d nonce=%d relay=%d len=%d' % (
            msg.strSubVer.decode('ascii', 'replace') or '-', msg.nStartingHeight,
            msg.nServices, msg.nNonce, msg.fRelay, len(body))
    if cmd in ('addr',) and msg is not None:
        return 'n=%d %s' % (len(msg.addrs), ','.join('%s:%d/%d' % (a.ip, a.port, a.nServices)
                                                    for a in msg.addrs[:8]))
    if cmd in ('inv', 'getdata') and msg is not None:
        return 'n=%d %s' % (len(msg.inv), ','.join('%d:%s' % (i.type, b2lx(i.hash))
                                                   for i in msg.inv[:4]))
    if cmd == 'headers':
        n, at = body[0], 1
        if n == 0xFD:
            n, at = struct.unpack('<H', body[1:3])[0], 3
        ok = len(body) == at + 81 * n and all(body[at + 81 * k + 80] == 0 for k in range(n))
        return 'n=%d%s' % (n, '' if ok else ' malformed')
    if cmd == 'dnaddr':
        n = body[0] if body else 0
        ents = []
        for k in range(min(n, 8)):
            e = body[1 + 30 * k: 31 + 30 * k]
            if len(e) == 30:
                ents.append('%s:%d/%d' % (socket.inet_ntoa(e[24:28]),
                                          struct.unpack('>H', e[28:30])[0],
                                          struct.unpack('<Q', e[4:12])[0]))
        return 'n=%d %s' % (n, ','.join(ents))
    return 'len=%d hex=%s' % (len(body), body[:64].hex())


def flood_messages(m, n, seed):
    # Entry k of message j: 20+seed . j . k>>8 . k&255, port 8333 (routable and fresh).
    now = int(time.time())
    for j in range(m):
        body = bytearray(b'\xfd' + struct.pack('<H', n)) if n >= 253 else bytearray([n])
        for k in range(n):
            ip = bytes([20 + seed, j & 255, (k >> 8) & 255, k & 255])
            body += struct.pack('<IQ', now, 1) + b'\0' * 10 + b'\xff\xff' + ip + struct.pack('>H', 8333)
        yield frame('addr', bytes(body))


def flood(s, m, n, seed, out):
    sent = 0
    try:
        for f in flood_messages(m, n, seed):
            s.sendall(f)
            sent += 1
        out.append('sent %d' % sent)
    except OSError:
        out.append('closed %d' % sent)


def build_tx():
    # One P2PKH input signed for real (legacy signature hash, SIGHASH_ALL), one P2PKH output.
    key = CBitcoinSecret.from_secret_bytes(hashlib.sha256(b'p2p-test-key').digest())
    prev = hashlib.sha256(str(time.time()).encode()).digest()
    tx = CMutableTransaction()
    tx.vin.append(CMutableTxIn(COutPoint(prev, 0)))
    spk = CScript([OP_DUP, OP_HASH160, b'\x11' * 20, OP_EQUALVERIFY, OP_CHECKSIG])
    tx.vout.append(CMutableTxOut(5000000, spk))
    code = CScript([OP_DUP, OP_HASH160, Hash160(key.pub), OP_EQUALVERIFY, OP_CHECKSIG])
    sighash = SignatureHash(code, tx, 0, SIGHASH_ALL)
    sig = key.sign(sighash) + bytes([SIGHASH_ALL])
    tx.vin[0].scriptSig = CScript([sig, key.pub])
    return tx


def handle(line):
    parts = line.split()
    if len(parts) < 2:
        return 'error usage'
    cid, op, args = parts[0], parts[1], parts[2:]
    if op == 'listen':
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((args[0], int(args[1])))
        s.listen(16)
        conns[cid] = s
        return 'listening %d' % s.getsockname()[1]
    if op == 'accept':
        ls = conns[args[0]]
        ls.settimeout(float(args[1]))
        try:
            s, a = ls.accept()
        except socket.timeout:
            return 'timeout'
        conns[cid] = s
        return 'accepted %s:%d' % a
    if op == 'connect':
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if len(args) > 2:
            s.bind((args[2], 0))
        s.settimeout(5)
        try:
            s.connect((args[0], int(args[1])))
        except OSError as e:
            return 'error %s' % e
        conns[cid] = s
        return 'connected'
    s = conns.get(cid)
    if s is None:
        return 'error no connection %s' % cid
    try:
        if op == 'version':
            m = msg_version(70015)
            m.strSubVer = b'' if args[0] == '-' else args[0].encode()
            m.nStartingHeight = int(args[1])
            if args[2] != '-':
                m.addrTo.ip = args[2]
                m.addrTo.port = 1
            else:
                m.addrTo.ip = '0.0.0.0'
            m.nNonce = last_nonce.get(cid, 0) if args[3] == 'echo' else int(args[3])
            m.nServices = int(args[4]) if len(args) > 4 else 0
            if len(args) > 5:  # the port the sender says it takes connections at
                m.addrFrom.port = int(args[5])
            s.sendall(m.to_bytes())
            return 'sent'
        if op == 'send':
            body = b'' if len(args) < 2 or args[1] == '-' else bytes.fromhex(args[1])
            s.sendall(frame(args[0], body))
            return 'sent'
        if op == 'badsum':
            body = b'' if len(args) < 2 or args[1] == '-' else bytes.fromhex(args[1])
            f = bytearray(frame(args[0], body))
            f[20] ^= 0xFF
            s.sendall(bytes(f))
            return 'sent'
        if op == 'raw':
            s.sendall(bytes.fromhex(args[0]))
            return 'sent'
        if op == 'addr':
            m = msg_addr()
            for _ in range(int(args[0])):
                a = CAddress()
                a.nTime = int(time.time())
                a.ip = args[1]
                a.port = int(args[2])
                m.addrs.append(a)
            s.sendall(m.to_bytes())
            return 'sent'
        if op == 'addrs':
            m = msg_addr()
            for item in args[0].split(','):
                ip, port = item.rsplit(':', 1)
                a = CAddress()
                a.nTime = int(time.time())
                a.nServices = 1
                a.ip = ip
                a.port = int(port)
                m.addrs.append(a)
            s.sendall(m.to_bytes())
            return 'sent'
        if op == 'addrflood':
            s.settimeout(60)
            out = []
            t = threading.Thread(target=flood, args=(s, int(args[0]), int(args[1]), int(args[2]), out),
                                 daemon=True)
            floods[cid] = (t, out)
            t.start()
            return 'started'
        if op == 'floodwait':
            t, out = floods[cid]
            t.join(float(args[0]))
            return out[0] if out else 'timeout'
        if op == 'tx':
            tx = build_tx()
            s.sendall(_tx_frame(tx))
            return 'sent %s %s' % (b2lx(tx.GetTxid()), tx.serialize().hex())
        if op == 'expect':
            want, deadline = args[0], time.time() + float(args[1])
            while True:
                try:
                    cmd, body, msg = read_frame(s, deadline)
                except TimeoutError:
                    return 'timeout'
                except (ConnectionError, OSError):
                    return 'closed'
                if cmd == 'ping' and want != 'ping':
                    s.sendall(frame('pong', body))
                if cmd == want:
                    return 'got %s %s' % (cmd, info(cid, cmd, body, msg))
        if op == 'silent':
            deadline = time.time() + float(args[0])
            try:
                cmd, body, msg = read_frame(s, deadline)
                return 'got %s' % cmd
            except TimeoutError:
                return 'quiet'
            except (ConnectionError, OSError):
                return 'closed'
        if op == 'close':
            s.close()
            del conns[cid]
            return 'closed'
    except (ConnectionError, OSError) as e:
        return 'error %s' % e
    return 'error unknown op %s' % op


def _tx_frame(tx):
    m = msg_tx()
    m.tx = tx
    return m.to_bytes()


def main():
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            out = handle(line)
        except Exception as e:  # report, keep serving the test
            out = 'error %s: %s' % (type(e).__name__, e)
        sys.stdout.write(out + '\n')
        sys.stdout.flush()


if __name__ == '__main__':
    main()
