#!/usr/bin/env python3
"""Writes a copy of a corpus with one record's seq replaced.

  corpus_seq.py IN OUT INDEX SEQ

INDEX counts records from 0; the record's body must hold a "seq" key with an
unsigned integer, which becomes SEQ (written at the widest CBOR width).
"""
import struct
import sys

src, dst, index, seq = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
data = open(src, "rb").read()
out, at, n = bytearray(), 0, 0
while at < len(data):
    (length,) = struct.unpack_from("<I", data, at)
    msg = data[at + 4:at + 4 + length]
    at += 4 + length
    if n == index:
        key = msg.find(b"\x63seq")
        if key < 0:
            sys.exit("record %d has no seq" % index)
        v = key + 4
        head = msg[v]
        if head >> 5 != 0:
            sys.exit("record %d: seq is not an unsigned integer" % index)
        width = {24: 1, 25: 2, 26: 4, 27: 8}.get(head & 31, 0)
        msg = msg[:v] + b"\x1b" + struct.pack(">Q", seq) + msg[v + 1 + width:]
    out += struct.pack("<I", len(msg)) + msg
    n += 1
open(dst, "wb").write(out)
