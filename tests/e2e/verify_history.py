#!/usr/bin/env python3
"""Builds the corpora of the verification history tests from the signed one.

  verify_history.py SIGNED OUT_DIR

Writes to OUT_DIR, leaving out the repository whose key is rotated midway
(so that the directory's final documents hold for every frame):
  clean.bin    every other frame
  history.bin  the same with three faults, and one frame sent again:
                 - a commit of one repository left out: its next one breaks
                   the chain (chain_break, passed)
                 - the last commit of another with its prevData altered
                   (inversion_mismatch)
                 - the first commit of a third sent again at the end under a
                   new seq (rev_not_increasing)
  history.table  seq and expected result of the frames that do not verify
  replays.bin  clean.bin, then what a hostile relay may send again, each
               frame byte for byte genuine but for its seq or DID:
                 - an older commit under seq 1; another under its own seq;
                   one under a huge seq, then another under its own seq
                 - a deletion of a repository nobody signed, then its
                   older commit under a new seq
                 - a repository's first #sync under seq 2, then its
                   older commit under seq 3
                 - an #account deletion of the DID "\0format"
               every one refused (rev_not_increasing, but the #account ones),
               but the forged deletion
  replays.table  the seqs and results of those that are counted
  replays-passed.bin  the forged deletion, whose event is emitted
"""
import struct
import sys

ROTATED = b"did:plc:44g45zhiqcacsvbfkhdiulug"

def records(path):
    data = open(path, "rb").read()
    at = 0
    while at < len(data):
        (n,) = struct.unpack_from("<I", data, at)
        yield data[at + 4:at + 4 + n]
        at += 4 + n

def write(path, msgs):
    with open(path, "wb") as f:
        for m in msgs:
            f.write(struct.pack("<I", len(m)) + m)

def uint_at(msg, key):
    """The unsigned integer after the text key, and where its item starts."""
    k = msg.find(bytes([0x60 + len(key)]) + key)
    if k < 0:
        return None, -1
    v = k + 1 + len(key)
    head = msg[v]
    if head >> 5 != 0:
        return None, -1
    info = head & 31
    if info < 24:
        return info, v
    width = {24: 1, 25: 2, 26: 4, 27: 8}[info]
    return int.from_bytes(msg[v + 1:v + 1 + width], "big"), v

def with_seq(msg, seq):
    old, v = uint_at(msg, b"seq")
    head = msg[v]
    width = {24: 1, 25: 2, 26: 4, 27: 8}.get(head & 31, 0)
    return msg[:v] + b"\x1b" + struct.pack(">Q", seq) + msg[v + 1 + width:]

def frame_type(msg):
    for t in (b"#commit", b"#sync", b"#identity", b"#account", b"#info"):
        if bytes([0x60 + len(t)]) + t in msg[:40]:
            return t.decode()
    return "other"

def repo_of(msg):
    for key in (b"repo", b"did"):
        k = msg.find(bytes([0x60 + len(key)]) + key + b"\x78")
        if k >= 0:
            n = msg[k + 2 + len(key)]
            start = k + 3 + len(key)
            return msg[start:start + n]
    return b""

signed, out = sys.argv[1], sys.argv[2]
msgs = list(records(signed))
# The #info frame and the frames up to seq 363 as they are; the faults go
# into the rest.
head = [m for m in msgs if (uint_at(m, b"seq")[0] or 0) <= 363 and repo_of(m) != ROTATED]
tail = [m for m in msgs if (uint_at(m, b"seq")[0] or 0) > 363 and repo_of(m) != ROTATED]
write(out + "/clean.bin", head + tail)
clean_tail = list(tail)

# Repositories with several commits in the tail, for the faults.
commits = {}
for i, m in enumerate(tail):
    if frame_type(m) == "#commit":
        commits.setdefault(repo_of(m), []).append(i)
busy = sorted((r for r in commits if len(commits[r]) >= 3), key=lambda r: -len(commits[r]))
gap_repo, prev_repo, replay_repo = busy[0], busy[1], busy[2]
left_out = commits[gap_repo][0]
broken = commits[gap_repo][1]
altered = commits[prev_repo][-1]
m = tail[altered]
k = m.find(b"\x68prevData")
assert k >= 0, "no prevData"
# tag 42, bytes of 37: 0x00, then the CID; flip the digest's last byte
end = k + 9 + 2 + 2 + 37
tail[altered] = m[:end - 1] + bytes([m[end - 1] ^ 1]) + m[end:]
replayed = with_seq(tail[commits[replay_repo][0]], 1_000_000)
table = []
kept = []
for i, m in enumerate(tail):
    if i == left_out:
        continue
    kept.append(m)
    seq = uint_at(m, b"seq")[0]
    if i == broken:
        table.append((seq, "chain_break"))
    elif i == altered:
        table.append((seq, "inversion_mismatch"))
kept.append(replayed)
table.append((1_000_000, "rev_not_increasing"))
write(out + "/history.bin", head + kept)
with open(out + "/history.table", "w") as f:
    for seq, result in table:
        f.write("%d\t%s\n" % (seq, result))

# What a hostile relay may send again, after the whole clean stream.
deletion = next(m for m in msgs if frame_type(m) == "#account" and b"deleted" in m)
first_sync = {}
for m in msgs:
    if frame_type(m) == "#sync":
        first_sync.setdefault(repo_of(m), m)
a, b, c, d, e, f = busy[:6]
first = {r: clean_tail[commits[r][0]] for r in busy[:6]}
huge = 1_000_000_000_000
def as_did(msg, old, new):
    """msg with the text item `old` (32 bytes) replaced by `new`."""
    item = b"\x78\x20" + old
    assert item in msg
    return msg.replace(item, bytes([0x60 + len(new)]) + new if len(new) < 24 else b"\x78" + bytes([len(new)]) + new)
replays = [
    (with_seq(first[a], 1), "rev_not_increasing"),
    (first[b], "rev_not_increasing"),
    (with_seq(first[c], huge), "rev_not_increasing"),
    (first[d], "rev_not_increasing"),
    (with_seq(as_did(deletion, repo_of(deletion), e), huge + 1), None),
    (with_seq(first[e], huge + 2), "rev_not_increasing"),
    (with_seq(first_sync[f], 2), "rev_not_increasing"),
    (with_seq(first[f], 3), "rev_not_increasing"),
    (with_seq(as_did(deletion, repo_of(deletion), b"\0format"), huge + 3), None),
]
write(out + "/replays.bin", head + clean_tail + [m for m, _ in replays])
# Of those, what passes: the forged deletion (an #account is not signed).
write(out + "/replays-passed.bin", [replays[4][0]])
with open(out + "/replays.table", "w") as f_out:
    for m, result in replays:
        if result:
            f_out.write("%d\t%s\n" % (uint_at(m, b"seq")[0], result))
