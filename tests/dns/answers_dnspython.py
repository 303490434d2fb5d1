#!/usr/bin/python3
# Asks a DNS server on 127.0.0.1 each query of stdin ("name TYPE" lines) over UDP (with EDNS)
# and over TCP, and parses every answer with dnspython, which refuses a malformed message.
# Prints one line per query and transport:
#   <udp|tcp> <name> <TYPE> <RCODE> an=<answer records> ns=<authority records> <answer texts>
# or "<udp|tcp> <name> <TYPE> ERROR <what>" when the answer does not parse or never came.
import sys

import dns.flags
import dns.message
import dns.query
import dns.rcode
import dns.rdatatype

port = int(sys.argv[1])
for line in sys.stdin:
    parts = line.split()
    if len(parts) != 2:
        continue
    name, rtype = parts
    for how in ("udp", "tcp"):
        q = dns.message.make_query(name, dns.rdatatype.from_text(rtype), use_edns=0, payload=1232)
        try:
            if how == "udp":
                r = dns.query.udp(q, "127.0.0.1", port=port, timeout=5, ignore_trailing=False)
            else:
                r = dns.query.tcp(q, "127.0.0.1", port=port, timeout=5)
        except Exception as e:  # a parse error or no answer
            print(how, name, rtype, "ERROR", type(e).__name__, str(e).replace("\n", " "))
            continue
        # Authoritative when answered from a zone, not when refused.
        if bool(r.flags & dns.flags.AA) != (r.rcode() in (dns.rcode.NOERROR, dns.rcode.NXDOMAIN)):
            print(how, name, rtype, "ERROR AA bit is", bool(r.flags & dns.flags.AA))
            continue
        an = sum(len(s) for s in r.answer)
        ns = sum(len(s) for s in r.authority)
        texts = ";".join(rr.to_text(origin=None, relativize=False) for rr in r.answer)
        print(how, name, rtype, dns.rcode.to_text(r.rcode()), "an=%d" % an, "ns=%d" % ns, texts)
    sys.stdout.flush()
