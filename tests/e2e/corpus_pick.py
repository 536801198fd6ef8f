#!/usr/bin/env python3
"""Copies chosen records of a corpus to standard output, as corpus records.

  corpus_pick.py CORPUS index N...          the records with these indexes (from 0)
  corpus_pick.py CORPUS largest             the largest record
  corpus_pick.py CORPUS manifest MANIFEST KIND LINE
                                            the first record whose manifest row
                                            has this kind and expected line
  corpus_pick.py CORPUS first-of-class MANIFEST
                                            the first malformed record of each
                                            decode error class but upstream_error,
                                            in corpus order

Each record is a 4-byte little-endian length and the message. Done in one
pass here because a shell loop with od and dd per record takes tens of
seconds on a loaded machine.
"""
import struct
import sys


def records(path):
    data = open(path, "rb").read()
    at = 0
    while at < len(data):
        (length,) = struct.unpack_from("<I", data, at)
        yield data[at:at + 4 + length]
        at += 4 + length


def manifest_rows(path):
    for row in open(path, encoding="utf-8"):
        kind, _, line = row.rstrip("\n").split("\t", 2)
        yield kind, line


def main(argv):
    corpus, mode, args = argv[1], argv[2], argv[3:]
    out = sys.stdout.buffer
    if mode == "index":
        wanted = {int(a) for a in args}
        for i, rec in enumerate(records(corpus)):
            if i in wanted:
                out.write(rec)
    elif mode == "largest":
        out.write(max(records(corpus), key=len))
    elif mode == "manifest":
        manifest, kind, line = args
        for rec, (k, l) in zip(records(corpus), manifest_rows(manifest)):
            if k == kind and l == line:
                out.write(rec)
                return 0
        sys.exit("no record of kind %s with %r" % (kind, line))
    elif mode == "first-of-class":
        seen = set()
        for rec, (k, l) in zip(records(corpus), manifest_rows(args[0])):
            cls = l[len("#error "):] if l.startswith("#error ") else None
            if k == "malformed" and cls and cls != "upstream_error" and cls not in seen:
                seen.add(cls)
                out.write(rec)
    else:
        sys.exit("unknown mode " + mode)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
