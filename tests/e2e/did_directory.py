#!/usr/bin/env python3
"""A PLC directory on loopback: GET /<did> answers the DID's document.

  did_directory.py PORT MODE [--docs FILE]... [--audit FILE --at TIME] [--log FILE]

PORT 0 picks a free port. It prints "listening PORT" once ready. Documents
come from --docs files (a JSON object of DID to document, as
pds-signed.did-docs.json; or to a list of documents, served one per request
in order, the last one for ever: a key rotated without notice), and with --audit from PLC operation logs (a JSON
object of DID to its /log/audit entries, as pds-signed.audit.json): each
DID's document as it stood at TIME, built from its last operation created at
or before TIME, so that a key rotated later is not seen yet. An audit
document takes the place of a --docs one for the same DID. Unknown DIDs get
404. --log appends each request's path, one a line.

Modes, for the directory's failures:
  normal      the documents
  slow:SECS   the documents, each after SECS seconds
  notfound    404 for every DID
  garbage     200 with a body that is not JSON
  huge        200 with a 10 MB JSON object that is no document
"""
import http.server
import json
import sys
import threading
import time

args = sys.argv[1:]
port, mode = int(args[0]), args[1]
docs, audit, at, log_path = {}, {}, None, None
i = 2
while i < len(args):
    opt, val = args[i], args[i + 1]
    if opt == "--docs":
        docs.update(json.load(open(val)))
    elif opt == "--audit":
        audit.update(json.load(open(val)))
    elif opt == "--at":
        at = val
    elif opt == "--log":
        log_path = val
    else:
        sys.exit("unknown option " + opt)
    i += 2
if audit and at is None:
    sys.exit("--audit needs --at")
if mode not in ("normal", "notfound", "garbage", "huge") and not mode.startswith("slow:"):
    sys.exit("unknown mode " + mode)


def doc_from_op(did, op):
    """The document the PLC directory serves for an operation: its keys as
    Multikey, as the directory writes them today."""
    if op.get("type") == "plc_tombstone":
        return None
    methods = [{"id": did + "#" + name, "type": "Multikey", "controller": did,
                "publicKeyMultibase": key[len("did:key:"):]}
               for name, key in op.get("verificationMethods", {}).items()]
    services = [{"id": "#" + name, "type": s["type"], "serviceEndpoint": s["endpoint"]}
                for name, s in op.get("services", {}).items()]
    return {"@context": ["https://www.w3.org/ns/did/v1", "https://w3id.org/security/multikey/v1"],
            "id": did, "alsoKnownAs": op.get("alsoKnownAs", []),
            "verificationMethod": methods, "service": services}


# createdAt is ISO 8601 in UTC with milliseconds: as text it sorts in time order.
logs = {}
for did, entries in audit.items():
    logs[did] = [e for e in entries if e["createdAt"] <= at]
    live = [e for e in logs[did] if not e.get("nullified")]
    docs.pop(did, None)
    if live:
        doc = doc_from_op(did, live[-1]["operation"])
        if doc is not None:
            docs[did] = doc

log_lock = threading.Lock()
asked = {}  # requests so far per DID served from a list
log = open(log_path, "a", buffering=1) if log_path else None


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # The headers and the body go out in two writes: with Nagle's algorithm
    # the second waits for the client's delayed ACK, 40 ms an answer.
    disable_nagle_algorithm = True

    def answer(self, status, body, ctype="application/did+ld+json"):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        try:
            self.wfile.write(body)
        except OSError:
            pass  # the client gave up waiting

    def do_GET(self):
        if log:
            with log_lock:
                log.write(self.path + "\n")
        did = self.path.lstrip("/")
        if did.endswith("/log/audit") and mode == "normal":
            entries = logs.get(did[:-len("/log/audit")])
            if entries is None:
                self.answer(404, b'{"message":"DID not registered"}', "application/json")
            else:
                self.answer(200, json.dumps(entries).encode(), "application/json")
            return
        if mode.startswith("slow:"):
            time.sleep(float(mode[5:]))
        if mode == "garbage":
            self.answer(200, b"\x00\xffnot a document<html>", "text/html")
        elif mode == "huge":
            self.answer(200, b'{"id":"' + did.encode() + b'","pad":"' + b"x" * (10 << 20) + b'"}')
        elif mode == "notfound" or did not in docs:
            self.answer(404, b'{"message":"DID not registered: ' + did.encode() + b'"}', "application/json")
        else:
            doc = docs[did]
            if isinstance(doc, list):
                with log_lock:
                    asked[did] = asked.get(did, 0) + 1
                    doc = doc[min(asked[did], len(doc)) - 1]
            self.answer(200, json.dumps(doc).encode())

    def log_message(self, *a):
        pass


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    # The service opens a connection per lookup, dozens at once after a burst
    # of #identity frames; past the default backlog of 5 a SYN is dropped and
    # that lookup waits a second for its retry.
    request_queue_size = 1024


server = Server(("127.0.0.1", port), Handler)
print("listening", server.server_address[1], flush=True)
server.serve_forever()
