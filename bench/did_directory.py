#!/usr/bin/env python3
"""A DID directory on loopback for the benchmarks: GET /<did> answers that
DID's document, 404 any other path. It serves the same documents all along,
as a directory whose accounts do not change.

  did_directory.py DOCS_JSON

DOCS_JSON maps each DID to its document (as the corpora's *.did-docs.json).
Prints "listening PORT" once ready.
"""
import http.server
import json
import sys
import urllib.parse

docs = {did: json.dumps(doc).encode() for did, doc in json.load(open(sys.argv[1])).items()}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # keeps the connection, as the real directory does
    # The headers and the body go out in two writes: with Nagle's algorithm
    # the second waits for the client's delayed ACK, 40 ms an answer.
    disable_nagle_algorithm = True

    def do_GET(self):
        body = docs.get(urllib.parse.unquote(self.path.lstrip("/")))
        self.send_response(200 if body else 404)
        body = body or b'{"message":"DID not registered"}'
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class Server(http.server.ThreadingHTTPServer):
    # The service opens a connection per lookup, dozens at once after a burst
    # of #identity frames; past the default backlog of 5 a SYN is dropped and
    # that lookup waits a second for its retry.
    request_queue_size = 1024


server = Server(("127.0.0.1", 0), Handler)
print(f"listening {server.server_address[1]}", flush=True)
server.serve_forever()
