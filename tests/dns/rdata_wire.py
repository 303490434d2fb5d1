#!/usr/bin/python3
# Reference wire rdata from dnspython: reads "TYPE<TAB>presentation text" lines, prints the
# hex of dns.rdata.from_text(...).to_wire() per line ("ERR" when dnspython refuses).
import sys

import dns.name
import dns.rdata
import dns.rdataclass
import dns.rdatatype

for line in sys.stdin:
    line = line.rstrip("\n")
    if not line:
        continue
    t, text = line.split("\t", 1)
    try:
        rd = dns.rdata.from_text(dns.rdataclass.IN, dns.rdatatype.from_text(t), text,
                                 origin=dns.name.root, relativize=False)
        print(rd.to_wire().hex())
    except Exception:
        print("ERR")
    sys.stdout.flush()
