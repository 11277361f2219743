#!/usr/bin/python3
"""A minimal HTTP tracker for the core's tests.

usage: tracker.py HOST PORT LOG

Answers /announce with every other peer of the same info hash in compact form and an interval of 5 s, and
writes one line per announce to LOG: "announce <info hash hex> <peer id prefix> <ip>:<port> <event>".
"""
import sys
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

host, port, log_path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
swarms = {}


def bencode(value):
    if isinstance(value, int):
        return b"i%de" % value
    if isinstance(value, bytes):
        return b"%d:%s" % (len(value), value)
    if isinstance(value, dict):
        return b"d" + b"".join(bencode(k) + bencode(v) for k, v in sorted(value.items())) + b"e"
    raise TypeError(value)


class Handler(BaseHTTPRequestHandler):
    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query, encoding="latin-1")
        info_hash = query["info_hash"][0].encode("latin-1")
        peer_id = query.get("peer_id", [""])[0].encode("latin-1")
        peer = (self.client_address[0], int(query["port"][0]))
        event = query.get("event", [""])[0]
        with open(log_path, "a") as log:
            log.write(f"announce {info_hash.hex()} {peer_id[:3].decode('latin-1')} {peer[0]}:{peer[1]} {event}\n")
        swarm = swarms.setdefault(info_hash, set())
        others = [p for p in swarm if p != peer]
        if event != "stopped":
            swarm.add(peer)
        compact = b"".join(bytes(int(x) for x in ip.split(".")) + p.to_bytes(2, "big") for ip, p in others)
        body = bencode({b"interval": 5, b"peers": compact})
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


ThreadingHTTPServer((host, port), Handler).serve_forever()
