#!/usr/bin/python3
"""HTTP seeds of a test's own, for what a static-file server cannot show.

usage: http_seed.py pieces DATA IP PORT --info-hash HEX --piece-length N [--busy K]
       http_seed.py whole ROOT IP PORT [--fail STATUS]

pieces: a piece script as web seeds of the "httpseeds" kind are: GET ?info_hash=<20 bytes, percent-encoded>
&piece=N&ranges=a-b answers bytes a to b (both included) of piece N of the torrent's byte stream DATA (one
file). Another info hash gets 404. The first K requests get 503 with "1" (seconds to wait) as the body.
whole: serves the files below ROOT whole, with status 200, whatever Range the request asks for: a server
that ignores byte ranges; with --fail, every request gets STATUS instead.
Prints "READY" once listening, and one line per request ("GET target -> status"). Runs until killed.
"""
import argparse
import os
import sys
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ap = argparse.ArgumentParser()
ap.add_argument("mode", choices=["pieces", "whole"])
ap.add_argument("data")
ap.add_argument("ip")
ap.add_argument("port", type=int)
ap.add_argument("--info-hash", default="")
ap.add_argument("--piece-length", type=int, default=0)
ap.add_argument("--busy", type=int, default=0)
ap.add_argument("--fail", type=int, default=0)
args = ap.parse_args()

busy_left = [args.busy]


def query(target):
    result = {}
    for part in urllib.parse.urlsplit(target).query.split("&"):
        key, _, value = part.partition("=")
        result[key] = urllib.parse.unquote_to_bytes(value)
    return result


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def answer(self, status, body):
        print(f"GET {self.path} -> {status}", flush=True)
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Content-Type", "application/octet-stream")
        self.end_headers()
        self.wfile.write(body)

    def pieces(self):
        q = query(self.path)
        if q.get("info_hash") != bytes.fromhex(args.info_hash):
            return self.answer(404, b"unknown torrent")
        if busy_left[0] > 0:
            busy_left[0] -= 1
            return self.answer(503, b"1")
        piece = int(q["piece"])
        first, last = (int(x) for x in q["ranges"].decode().split("-"))
        with open(args.data, "rb") as f:
            f.seek(piece * args.piece_length + first)
            self.answer(200, f.read(last - first + 1))

    def whole(self):
        if args.fail:
            return self.answer(args.fail, b"failure of the test's own")
        path = os.path.join(args.data, urllib.parse.unquote(urllib.parse.urlsplit(self.path).path).lstrip("/"))
        if not os.path.isfile(path):
            return self.answer(404, b"not found")
        with open(path, "rb") as f:
            self.answer(200, f.read())

    def do_GET(self):
        self.pieces() if args.mode == "pieces" else self.whole()

    def log_message(self, *a):
        pass


server = ThreadingHTTPServer((args.ip, args.port), Handler)
print("READY", flush=True)
server.serve_forever()
