#!/usr/bin/python3
# Recomputes a name's zone digest from the zone store's tables alone: SHA-256 over the floor
# (u32 little-endian, 0 without a name row), the CLEAR op id (32 zero bytes without one) and
# the op ids of the name's rows in key (blob) order, at most 512.
import hashlib
import sqlite3
import struct
import sys

db, name = sys.argv[1], sys.argv[2]
con = sqlite3.connect("file:%s?mode=ro" % db, uri=True)
row = con.execute("SELECT floor, clear_id FROM st_names WHERE name=?", (name,)).fetchone()
h = hashlib.sha256()
h.update(struct.pack("<I", row[0] if row else 0))
h.update(row[1] if row and row[1] is not None else bytes(32))
for (op_id,) in con.execute("SELECT op_id FROM st_rows WHERE name=? ORDER BY key LIMIT 512", (name,)):
    h.update(op_id)
print(h.hexdigest())
