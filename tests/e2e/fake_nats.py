#!/usr/bin/env python3
"""A small NATS server with a JetStream stream in memory, for what a real
server will not do: answer publishes wrongly, announce a huge cluster, send
an error the client does not know.

  fake_nats.py PORT STORE_OUT MODE [ARG]

Every message it stores is appended to STORE_OUT as "SEQ<TAB>ID<TAB>PAYLOAD".
It prints "listening PORT" once ready. Modes (#N counts publishes from 1):
  normal       a plain server
  wrong_acks   stores sequence 50 and answers with another stream's name;
               stores 100 and answers "{}"; answers 420 as stored without
               storing it (each once; apart from the corpus's 200-event
               frame, so that no resync takes one back unanswered)
  lose_acks    stores sequences 40 to 42 without answering them
  never_ack    stores everything and never answers a publish
  unknown_err  at #100 sends an error no client knows (once)
  huge_info    after the first PONG of the first connection announces ARG
               cluster addresses, in an INFO without max_payload when ARG
               ends in "-nomax"
"""
import base64
import json
import socket
import sys
import threading

port, store_out, mode = int(sys.argv[1]), sys.argv[2], sys.argv[3]
arg = sys.argv[4] if len(sys.argv) > 4 else ""

lock = threading.Lock()
conns = []  # every live connection, for replies across them
stream = {"name": None, "subjects": [], "msgs": {}, "last": 0, "first": 1, "ids": {}}
publishes = 0
err_sent = False
done = set()  # stream sequences already misanswered
announced = []  # the huge INFO went out (once, on the first connection)
out = open(store_out, "a", buffering=1)


def info(max_payload=True, urls=None):
    i = {"server_id": "FAKE", "server_name": "fake", "version": "2.10.0", "proto": 1, "host": "127.0.0.1",
         "port": port, "headers": True, "jetstream": True}
    if max_payload:
        i["max_payload"] = 1048576
    if urls is not None:
        i["connect_urls"] = urls
    return b"INFO " + json.dumps(i).encode() + b"\r\n"


def matches(pattern, subject):
    p, s = pattern.split("."), subject.split(".")
    for i, t in enumerate(p):
        if t == ">":
            return len(s) > i
        if i >= len(s) or (t != "*" and t != s[i]):
            return False
    return len(p) == len(s)


def parse_headers(block):
    h = {}
    for line in block.decode(errors="replace").split("\r\n")[1:]:
        if ":" in line:
            k, v = line.split(":", 1)
            h[k.strip()] = v.strip()
    return h


def api_error(code, err_code, text):
    return {"error": {"code": code, "err_code": err_code, "description": text}}


def stream_info():
    st = stream
    n = len(st["msgs"])
    first = min(st["msgs"]) if st["msgs"] else st["last"] + 1
    return {"type": "io.nats.jetstream.api.v1.stream_info_response", "created": "2026-01-01T00:00:00Z",
            "config": {"name": st["name"], "subjects": st["subjects"], "retention": "limits", "storage": "file",
                       "num_replicas": 1, "duplicate_window": 120000000000},
            "state": {"messages": n, "bytes": 0, "first_seq": first, "last_seq": st["last"], "consumer_count": 0}}


class Conn:
    def __init__(self, sock):
        self.sock = sock
        self.subs = {}  # sid -> subject
        self.wlock = threading.Lock()
        self.pongs = 0

    def send(self, data):
        with self.wlock:
            try:
                self.sock.sendall(data)
            except OSError:
                pass

    def deliver(self, subject, payload):
        for sid, pat in list(self.subs.items()):
            if matches(pat, subject):
                self.send(b"MSG %s %s %d\r\n" % (subject.encode(), sid.encode(), len(payload)) + payload + b"\r\n")
                return

    def reply(self, to, obj):
        if to:
            data = json.dumps(obj).encode() if obj is not None else b"{}"
            with lock:
                targets = list(conns)
            for c in targets:
                c.deliver(to, data)

    def api(self, subject, reply, payload):
        parts = subject.split(".")
        kind, name = ".".join(parts[2:-1]), parts[-1]
        with lock:
            if kind == "STREAM.CREATE":
                cfg = json.loads(payload or b"{}")
                stream["name"], stream["subjects"] = name, cfg.get("subjects", [])
                ans = stream_info()
            elif stream["name"] != name:
                ans = api_error(404, 10059, "stream not found")
            elif kind == "STREAM.INFO":
                ans = stream_info()
            elif kind == "STREAM.MSG.GET":
                seq = json.loads(payload or b"{}").get("seq", 0)
                m = stream["msgs"].get(seq)
                if m is None:
                    ans = api_error(404, 10037, "no message found")
                else:
                    ans = {"message": {"subject": m[0], "seq": seq, "hdrs": base64.b64encode(m[1]).decode(),
                                       "data": base64.b64encode(m[2]).decode(), "time": "2026-01-01T00:00:00Z"}}
            else:
                ans = api_error(400, 10000, "not supported here")
        self.reply(reply, ans)

    def publish(self, subject, reply, hdrs, payload):
        global publishes, err_sent
        if subject.startswith("$JS.API."):
            return self.api(subject, reply, payload)
        if not any(matches(p, subject) for p in stream["subjects"]) or stream["name"] is None:
            return self.deliver(subject, payload)
        h = parse_headers(hdrs) if hdrs else {}
        with lock:
            publishes += 1
            n = publishes
            if mode == "unknown_err" and n == 100 and not err_sent:
                err_sent = True
                self.send(b"-ERR 'Something Nobody Expected'\r\n")
                return
            msg_id = h.get("Nats-Msg-Id")
            if msg_id and msg_id in stream["ids"]:
                ans = {"stream": stream["name"], "seq": stream["ids"][msg_id], "duplicate": True}
            elif "Nats-Expected-Last-Sequence" in h and int(h["Nats-Expected-Last-Sequence"]) != stream["last"]:
                ans = api_error(400, 10071, "wrong last sequence: %d" % stream["last"])
            else:
                seq = stream["last"] + 1
                ans = {"stream": stream["name"], "seq": seq}
                # Each misdeed once, at a stream sequence.
                odd = mode in ("wrong_acks", "lose_acks") and seq not in done and seq in (40, 41, 42, 50, 100, 420)
                if odd:
                    done.add(seq)
                if not (odd and mode == "wrong_acks" and seq == 420):
                    stream["last"] = seq
                    stream["msgs"][seq] = (subject, hdrs, payload)
                    if msg_id:
                        stream["ids"][msg_id] = seq
                    out.write("%d\t%s\t%s\n" % (seq, msg_id, payload.decode(errors="replace")))
                if odd and mode == "wrong_acks" and seq == 50:
                    ans = {"stream": "ANOTHER", "seq": seq}
                elif odd and mode == "wrong_acks" and seq == 100:
                    ans = None
                elif (odd and mode == "lose_acks" and seq <= 42) or mode == "never_ack":
                    return
        self.reply(reply, ans)

    def serve(self):
        buf = b""
        self.send(info())
        f = self.sock
        while True:
            while b"\r\n" not in buf:
                try:
                    data = f.recv(65536)
                except OSError:
                    data = b""
                if not data:
                    return
                buf += data
            line, buf = buf.split(b"\r\n", 1)
            words = line.decode(errors="replace").split()
            if not words:
                continue
            op = words[0].upper()
            if op == "PING":
                self.send(b"PONG\r\n")
                self.pongs += 1
                if mode == "huge_info" and self.pongs == 1 and not announced:
                    announced.append(True)
                    count = int(arg.split("-")[0])
                    urls = ["127.0.0.%d:%d" % (1 + i // 60000, 1024 + i % 60000) for i in range(count)]
                    self.send(info(max_payload=not arg.endswith("-nomax"), urls=urls))
            elif op == "SUB":
                self.subs[words[-1]] = words[1]
            elif op == "UNSUB":
                self.subs.pop(words[1], None)
            elif op in ("PUB", "HPUB"):
                total = int(words[-1])
                hsize = int(words[-2]) if op == "HPUB" else 0
                reply = words[2] if len(words) == (5 if op == "HPUB" else 4) else None
                while len(buf) < total + 2:
                    data = f.recv(65536)
                    if not data:
                        return
                    buf += data
                body, buf = buf[:total], buf[total + 2:]
                self.publish(words[1], reply, body[:hsize], body[hsize:])


def main():
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", port))
    srv.listen(16)
    print("listening %d" % port, flush=True)
    while True:
        s, _ = srv.accept()
        c = Conn(s)
        with lock:
            conns.append(c)

        def run(c=c):
            try:
                c.serve()
            finally:
                with lock:
                    conns.remove(c)
                c.sock.close()

        threading.Thread(target=run, daemon=True).start()


main()
