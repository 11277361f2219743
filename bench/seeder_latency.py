#!/usr/bin/python3
"""The start latency of seeders, as any client meets it: a trivial peer connects, handshakes, says it is
interested, asks for one block of piece 0 once unchoked, and prints the time from its connect to the
handshake, to the unchoke and to the block. Time-outs and wrong answers are printed, never raised.

usage: seeder_latency.py TORRENT HOST:PORT [HOST:PORT ...]
Each seeder is probed on its own thread; the last line gives the largest time to the first block:
  SEEDER LATENCY max=1.234
"""
import os
import socket
import struct
import sys
import threading
import time

import libtorrent as lt

TIMEOUT = 15.0
BLOCK = 16384
INTERESTED, UNCHOKE, REQUEST, PIECE = 2, 1, 6, 7


def receive(sock, count):
    data = b""
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            raise ConnectionError("the seeder closed the connection")
        data += chunk
    return data


def probe(info_hash, host, port):
    """Seconds from connect to the handshake, the unchoke and the first block."""
    with socket.create_connection((host, port), timeout=TIMEOUT) as sock:
        start = time.monotonic()
        sock.sendall(b"\x13BitTorrent protocol" + bytes(8) + info_hash + os.urandom(20))
        if receive(sock, 68)[28:48] != info_hash:
            raise ValueError("the seeder answered with another info hash")
        times = {"handshake": time.monotonic() - start}
        sock.sendall(struct.pack(">IB", 1, INTERESTED))
        while True:
            length = struct.unpack(">I", receive(sock, 4))[0]
            if length == 0:
                continue
            message = receive(sock, length)
            if message[0] == UNCHOKE and "unchoke" not in times:
                times["unchoke"] = time.monotonic() - start
                sock.sendall(struct.pack(">IBIII", 13, REQUEST, 0, 0, BLOCK))
            elif message[0] == PIECE:
                times["block"] = time.monotonic() - start
                return times


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    info_hash = lt.torrent_info(sys.argv[1]).info_hash().to_bytes()
    results = {}

    def run(address):
        host, port = address.rsplit(":", 1)
        try:
            results[address] = probe(info_hash, host, int(port))
        except (OSError, ValueError) as error:
            results[address] = error

    threads = [threading.Thread(target=run, args=(address,)) for address in sys.argv[2:]]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    blocks = []
    for address in sys.argv[2:]:
        result = results[address]
        if isinstance(result, dict):
            blocks.append(result["block"])
            print(f"seeder {address}: handshake {result['handshake']:.3f} s, unchoke {result['unchoke']:.3f} s, "
                  f"first block {result['block']:.3f} s after connect", flush=True)
        else:
            print(f"seeder {address}: no block ({result})", flush=True)
    print(f"SEEDER LATENCY max={max(blocks):.3f}" if blocks else "SEEDER LATENCY none", flush=True)


main()
