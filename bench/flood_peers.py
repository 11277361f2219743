#!/usr/bin/env python3
"""Many greedy BitTorrent peers for the flood benchmark: each dials the seeder from its own loopback address
for one of the torrents (in turn), says it is interested and, once unchoked, keeps --pipeline block requests open (a new one for each block that
arrives, random pieces), reading everything as fast as it comes. The peers dial over --arrival seconds; after
--warmup seconds it counts each peer's payload for --seconds and prints one line per peer ("PEER n bytes
seconds error"), then "DONE".

Run: flood_peers.py --torrent 0.torrent [--torrent 1.torrent ...] --seeder 127.0.0.7:7007 --peers 500 [--pipeline 250]
"""
import argparse
import asyncio
import hashlib
import os
import random
import struct
import sys
import time

BLOCK = 16384
PROTOCOL = b"\x13BitTorrent protocol"


def bdecode(data, at=0):
    """A minimal bencode reader: (value, end); the info dictionary's span is kept for its hash."""
    c = data[at:at + 1]
    if c == b"i":
        end = data.index(b"e", at)
        return int(data[at + 1:end]), end + 1
    if c == b"l":
        at += 1
        items = []
        while data[at:at + 1] != b"e":
            item, at = bdecode(data, at)
            items.append(item)
        return items, at + 1
    if c == b"d":
        at += 1
        result = {}
        while data[at:at + 1] != b"e":
            key, at = bdecode(data, at)
            start = at
            value, at = bdecode(data, at)
            result[key] = value
            if key == b"info":
                result[b"__info_span"] = (start, at)
        return result, at + 1
    colon = data.index(b":", at)
    size = int(data[at:colon])
    return data[colon + 1:colon + 1 + size], colon + 1 + size


def read_torrent(path):
    raw = open(path, "rb").read()
    meta, _ = bdecode(raw)
    start, end = meta[b"__info_span"]
    info = meta[b"info"]
    length = info.get(b"length") or sum(f[b"length"] for f in info[b"files"])
    return hashlib.sha1(raw[start:end]).digest(), info[b"piece length"], length


class Peer:
    def __init__(self, index):
        self.index = index
        self.counted = 0
        self.counting = False
        self.error = None
        self.greeted = None  # seconds from the dial to our handshake's leaving, or None


async def run_peer(peer, args, info_hash, piece_length, length):
    host, port = args.seeder.rsplit(":", 1)
    local = f"127.0.{10 + peer.index // 250}.{1 + peer.index % 250}"
    # The peers arrive over --arrival seconds, as a swarm does, not all in the same instant.
    await asyncio.sleep(args.arrival * peer.index / args.peers)
    try:
        dialled = time.monotonic()
        reader, writer = await asyncio.open_connection(host, int(port), local_addr=(local, 0))
        writer.write(PROTOCOL + bytes(8) + info_hash + b"-FL0001-" + os.urandom(12))
        writer.write(struct.pack(">IB", 1, 2))  # interested
        await writer.drain()
        peer.greeted = time.monotonic() - dialled
        await reader.readexactly(68)
        pieces = (length + piece_length - 1) // piece_length
        open_requests = 0
        unchoked = False

        def request():
            piece = random.randrange(pieces)
            size = min(piece_length, length - piece * piece_length)
            offset = random.randrange((size + BLOCK - 1) // BLOCK) * BLOCK
            writer.write(struct.pack(">IBIII", 13, 6, piece, offset, min(BLOCK, size - offset)))

        while True:
            size = struct.unpack(">I", await reader.readexactly(4))[0]
            if size == 0:
                continue
            body = await reader.readexactly(size)
            kind = body[0]
            if kind == 1:  # unchoke: fill the pipeline
                unchoked = True
                for _ in range(args.pipeline - open_requests):
                    request()
                open_requests = args.pipeline
            elif kind == 0:  # choke: the open requests are dropped by the seeder
                unchoked = False
                open_requests = 0
            elif kind == 7:
                if peer.counting:
                    peer.counted += size - 9
                open_requests -= 1
                if unchoked:
                    request()
                    open_requests += 1
            await writer.drain()
    except (OSError, asyncio.IncompleteReadError) as error:
        peer.error = str(error) or type(error).__name__


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--torrent", action="append", required=True)
    ap.add_argument("--seeder", required=True)
    ap.add_argument("--peers", type=int, default=500)
    ap.add_argument("--pipeline", type=int, default=250)
    ap.add_argument("--arrival", type=float, default=10)
    ap.add_argument("--warmup", type=float, default=15)
    ap.add_argument("--seconds", type=float, default=20)
    args = ap.parse_args()
    torrents = [read_torrent(path) for path in args.torrent]
    peers = [Peer(i) for i in range(args.peers)]
    tasks = [asyncio.create_task(run_peer(p, args, *torrents[p.index % len(torrents)])) for p in peers]
    print("STARTED", flush=True)
    await asyncio.sleep(args.warmup)
    for p in peers:
        p.counting = True
    print("COUNTING", flush=True)
    started = time.monotonic()
    await asyncio.sleep(args.seconds)
    for p in peers:
        p.counting = False
    took = time.monotonic() - started
    for p in peers:
        print(f"PEER {p.index} {p.counted} {took:.3f} {p.error or ''}", flush=True)
    # How long our own handshakes took to leave: a loaded machine delays them, and a seeder may let a
    # connection go that stays silent too long.
    greeted = sorted(p.greeted for p in peers if p.greeted is not None)
    if greeted:
        print(f"GREETED median {greeted[len(greeted) // 2]:.3f} s, at most {greeted[-1]:.3f} s", flush=True)
    print("DONE", flush=True)
    for t in tasks:
        t.cancel()
    await asyncio.gather(*tasks, return_exceptions=True)


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
