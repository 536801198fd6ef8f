#!/usr/bin/env python3
"""Writes a signed corpus for benchmarks that send it many times over,
verified. Left out are the frames that a directory serving each DID's
latest document cannot verify: the #commit and #sync frames of a DID whose
key was rotated, signed before the #identity frame that announced the
rotation; what is left verifies with one key per DID, so the directory can
serve the same documents all along. Appended is an #account frame deleting
each repository (seqs after the corpus's): the next pass's commits carry
the same revs again, and a verifier that keeps each repository's last rev
takes them as a fresh history rather than refuse them as replayed.

  signed_corpus.py CORPUS AUDIT_JSON OUT [--no-identity]

AUDIT_JSON holds each DID's PLC operation log (as the corpora's
*.audit.json). --no-identity leaves out the #identity frames too: each of
them makes the service fetch its DID's key again, and this corpus has one
for every 25 frames, far more than a relay sends. Prints how many frames it
kept and dropped.
"""
import json
import struct
import sys


def item(b, i):
    """The CBOR item at b[i]: (value, next index). Tags give their content."""
    major, info = b[i] >> 5, b[i] & 31
    i += 1
    if info < 24:
        n = info
    elif info <= 27:
        size = 1 << (info - 24)
        n = int.from_bytes(b[i:i + size], "big")
        i += size
    else:
        raise ValueError("indefinite lengths are not expected in this corpus")
    if major in (0, 1):
        return (n if major == 0 else -1 - n), i
    if major in (2, 3):
        raw = b[i:i + n]
        return (raw if major == 2 else raw.decode()), i + n
    if major == 4:
        out = []
        for _ in range(n):
            v, i = item(b, i)
            out.append(v)
        return out, i
    if major == 5:
        out = {}
        for _ in range(n):
            k, i = item(b, i)
            out[k], i = item(b, i)
        return out, i
    if major == 6:
        return item(b, i)
    return n, i  # simple values and floats: nothing here needs them


def head(major, n):
    if n < 24:
        return bytes([major << 5 | n])
    for info, size in ((24, 1), (25, 2), (26, 4), (27, 8)):
        if n < 1 << (8 * size):
            return bytes([major << 5 | info]) + n.to_bytes(size, "big")


def encode(v):
    """DAG-CBOR of the few kinds an #account frame holds."""
    if isinstance(v, bool):
        return b"\xf5" if v else b"\xf4"
    if isinstance(v, int):
        return head(0, v)
    if isinstance(v, str):
        return head(3, len(v.encode())) + v.encode()
    keys = sorted(v, key=lambda k: (len(k.encode()), k.encode()))  # the canonical order
    return head(5, len(v)) + b"".join(encode(k) + encode(v[k]) for k in keys)


corpus, audit_path, out_path = sys.argv[1:4]
no_identity = sys.argv[4:] == ["--no-identity"]
audit = json.load(open(audit_path))
# The moment each rotated DID's last key took effect.
rotated = {}
for did, log in audit.items():
    keys = [op["operation"].get("verificationMethods", {}).get("atproto") for op in log]
    for k in range(1, len(log)):
        if keys[k] != keys[k - 1]:
            rotated[did] = log[k]["createdAt"]

data = open(corpus, "rb").read()
frames = []
at = 0
while at + 4 <= len(data):
    (n,) = struct.unpack_from("<I", data, at)
    frames.append(data[at:at + 4 + n])
    at += 4 + n

announced = set()  # rotated DIDs whose rotation has gone by in the stream
kept, dropped = [], 0
repos, last_seq, last_time = [], 0, ""
for frame in frames:
    header, i = item(frame, 4)
    body, _ = item(frame, i) if header.get("op") == 1 else ({}, i)
    t = header.get("t")
    did = body.get("repo") if t == "#commit" else body.get("did")
    last_seq = max(last_seq, body.get("seq", 0))
    last_time = max(last_time, body.get("time", ""))
    if t in ("#commit", "#sync") and did not in repos:
        repos.append(did)
    if t == "#identity" and did in rotated and body.get("time", "") >= rotated[did]:
        announced.add(did)
    if t in ("#commit", "#sync") and did in rotated and did not in announced or t == "#identity" and no_identity:
        dropped += 1
        continue
    kept.append(frame)
for n, did in enumerate(repos, 1):
    message = encode({"t": "#account", "op": 1}) + encode(
        {"seq": last_seq + n, "did": did, "time": last_time, "active": False, "status": "deleted"})
    kept.append(struct.pack("<I", len(message)) + message)
open(out_path, "wb").write(b"".join(kept))
print(f"{len(kept) - len(repos)} frames kept, {dropped} dropped (signed with a key rotated away"
      f"{', or #identity' if no_identity else ''}), {len(repos)} repositories deleted at the end")
