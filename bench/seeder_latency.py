#!/usr/bin/python3
"""The start latency of seeders, as any client meets it: a trivial peer connects, handshakes, says it is
interested, asks for every block of piece 0 at once when unchoked, and prints the time from its connect
to the handshake, the unchoke, the first block and the whole piece, and the piece's time beyond its bytes
at the seeder's RATE (a rate-limited libtorrent seeder sends little per tick until it has measured the
peer's rate). Time-outs and wrong answers are printed, never raised.

usage: seeder_latency.py TORRENT RATE HOST:PORT [HOST:PORT ...]
Each seeder is probed on its own thread; the last line gives the largest times to the first block and to
the whole piece:
  SEEDER LATENCY max=1.234 piece=1.567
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


def probe(info_hash, piece_size, host, port):
    """Seconds from connect to the handshake, the unchoke, the first block and the whole piece 0."""
    with socket.create_connection((host, port), timeout=TIMEOUT) as sock:
        start = time.monotonic()
        sock.sendall(b"\x13BitTorrent protocol" + bytes(8) + info_hash + os.urandom(20))
        if receive(sock, 68)[28:48] != info_hash:
            raise ValueError("the seeder answered with another info hash")
        times = {"handshake": time.monotonic() - start}
        received = 0
        sock.sendall(struct.pack(">IB", 1, INTERESTED))
        while True:
            length = struct.unpack(">I", receive(sock, 4))[0]
            if length == 0:
                continue
            message = receive(sock, length)
            if message[0] == UNCHOKE and "unchoke" not in times:
                times["unchoke"] = time.monotonic() - start
                sock.sendall(b"".join(struct.pack(">IBIII", 13, REQUEST, 0, offset, min(BLOCK, piece_size - offset))
                                      for offset in range(0, piece_size, BLOCK)))
            elif message[0] == PIECE:
                times.setdefault("block", time.monotonic() - start)
                received += length - 9
                if received >= piece_size:
                    times["piece"] = time.monotonic() - start
                    return times


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    info = lt.torrent_info(sys.argv[1])
    info_hash, piece_size, rate = info.info_hash().to_bytes(), info.piece_size(0), float(sys.argv[2])
    addresses = sys.argv[3:]
    results = {}

    def run(address):
        host, port = address.rsplit(":", 1)
        try:
            results[address] = probe(info_hash, piece_size, host, int(port))
        except (OSError, ValueError) as error:
            results[address] = error

    threads = [threading.Thread(target=run, args=(address,)) for address in addresses]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    probed = []
    for address in addresses:
        result = results[address]
        if isinstance(result, dict):
            probed.append(result)
            print(f"seeder {address}: handshake {result['handshake']:.3f} s, unchoke {result['unchoke']:.3f} s, "
                  f"first block {result['block']:.3f} s, piece 0 ({piece_size} bytes) {result['piece']:.3f} s after "
                  f"connect: {result['piece'] - piece_size / rate:.3f} s beyond its bytes at {rate:.0f} B/s",
                  flush=True)
        else:
            print(f"seeder {address}: no piece ({result})", flush=True)
    if probed:
        print(f"SEEDER LATENCY max={max(r['block'] for r in probed):.3f} piece={max(r['piece'] for r in probed):.3f}",
              flush=True)
    else:
        print("SEEDER LATENCY none", flush=True)


main()
