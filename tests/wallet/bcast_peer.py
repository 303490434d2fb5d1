#!/usr/bin/env python3
"""A scripted coin peer for the broadcaster tests, written from the protocol, not from our
code. Listens on 127.0.0.1 (or the address given second; on the port given third, else any), prints the port, serves one session in the given mode and prints
what it saw as lines "t=<seconds since inv> <event>".
Modes: echo, silent, reject, badreject, badchecksum, wrongmagic, noverack, closed."""
import hashlib, socket, struct, sys, time

MAGIC = bytes.fromhex("fabfb5da")  # regtest
mode = sys.argv[1]
host = sys.argv[2] if len(sys.argv) > 2 else "127.0.0.1"
port = int(sys.argv[3]) if len(sys.argv) > 3 else 0
srv = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET)
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind((host, port))
srv.listen(4)
print(srv.getsockname()[1], flush=True)
srv.settimeout(60)


def frame(cmd, payload=b"", magic=MAGIC, bad_sum=False):
    s = hashlib.sha256(hashlib.sha256(payload).digest()).digest()[:4]
    if bad_sum:
        s = bytes(b ^ 0xFF for b in s)
    return magic + cmd.encode().ljust(12, b"\0") + struct.pack("<I", len(payload)) + s + payload


def recv_exact(c, n):
    b = b""
    while len(b) < n:
        k = c.recv(n - len(b))
        if not k:
            raise EOFError
        b += k
    return b


def read(c):
    h = recv_exact(c, 24)
    n = struct.unpack("<I", h[16:20])[0]
    return h[4:16].rstrip(b"\0").decode(), recv_exact(c, n)


def version():
    return (struct.pack("<iQq", 70015, 1, int(time.time())) + bytes(26) + bytes(26) +
            struct.pack("<Q", 0x1234) + b"\x0b/scripted:1/" + struct.pack("<i", 0) + b"\x01")


def say(t0, what):
    print("t=%.1f %s" % ((time.time() - t0) if t0 else 0.0, what), flush=True)


try:
    c, _ = srv.accept()
    c.settimeout(30)
    cmd, pl = read(c)
    say(None, "recv %s len=%d nonce=%s agent_len=%d relay=%d" %
        (cmd, len(pl), pl[72:80].hex(), pl[80], pl[-1]))
    if mode == "wrongmagic":
        try:
            c.sendall(frame("version", version(), magic=b"\x01\x02\x03\x04"))
            c.sendall(frame("verack"))
            while True:
                read(c)
        except (EOFError, OSError):
            say(None, "closed by wallet")
        sys.exit(0)
    if mode == "badchecksum":
        c.sendall(frame("ping", b"12345678", bad_sum=True))
        say(None, "sent bad checksum")
    c.sendall(frame("version", version()))
    if mode != "noverack":
        c.sendall(frame("verack"))
    t0 = None
    raw = None
    while True:
        try:
            cmd, pl = read(c)
        except (EOFError, OSError):
            say(t0, "closed")
            break
        say(t0, "recv %s" % cmd)
        if cmd == "inv":
            t0 = time.time()
            txid = pl[5:37]
            if mode == "closed":
                c.close()
                say(t0, "closing")
                break
            if mode in ("echo", "reject", "badchecksum", "badreject"):
                c.sendall(frame("getdata", pl))
        elif cmd == "tx":
            raw = pl
            if mode == "reject":
                r = b"\x02tx" + b"\x10" + b"\x0dbad-txns-test" + txid
                c.sendall(frame("reject", r))
            if mode == "badreject":  # a reason length past the end of the payload
                c.sendall(frame("reject", b"\x02tx\x42\xfd\xff\x7fab"))
        elif cmd == "getdata":
            if mode in ("echo", "badchecksum") and raw is not None:
                c.sendall(frame("tx", raw))
            else:
                c.sendall(frame("notfound", pl))
except socket.timeout:
    print("t=0 timeout", flush=True)
except OSError as e:
    print("t=0 connection error %s" % e, flush=True)
