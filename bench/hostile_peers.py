#!/usr/bin/env python3
"""Seven hostile BitTorrent peers for the hostile-slowdown benchmark, one per port from --port up, each
misbehaving in one way once it has answered the dialler's handshake with the same info hash:

  lengths   a message length of almost 4 GiB, then junk
  bitfield  a bitfield message of 64 MiB
  metadata  an extension handshake announcing 2^31-1 bytes of metadata
  haves     a million have messages, then silence
  liar      every piece announced, unchoked, each request answered at once with random bytes
  trickle   its handshake one byte every five seconds
  random    random bytes, without end

Run: hostile_peers.py --ip 127.0.0.20 --port 7100 --pieces 128 [--modes liar,trickle]
"""
import argparse
import asyncio
import os
import struct

PIECES = 0
MODES = ["lengths", "bitfield", "metadata", "haves", "liar", "trickle", "random"]
PROTOCOL = b"\x13BitTorrent protocol"
RESERVED = b"\x00\x00\x00\x00\x00\x10\x00\x05"  # extension protocol and DHT bits


def message(msg_id, payload=b""):
    return struct.pack(">IB", 1 + len(payload), msg_id) + payload


async def read_handshake(reader):
    data = await reader.readexactly(68)
    if not data.startswith(PROTOCOL):
        raise ConnectionError("not a BitTorrent handshake")
    return data[28:48]


def our_handshake(info_hash):
    return PROTOCOL + RESERVED + info_hash + os.urandom(20)


async def drain_forever(reader):
    while await reader.read(65536):
        pass


async def lengths(reader, writer, info_hash):
    writer.write(our_handshake(info_hash) + struct.pack(">I", 0xFFFFFFF0) + os.urandom(65536))
    await writer.drain()
    await drain_forever(reader)


async def bitfield(reader, writer, info_hash):
    writer.write(our_handshake(info_hash))
    size = 64 * 1024 * 1024
    writer.write(struct.pack(">IB", 1 + size, 5))
    chunk = b"\xff" * 65536
    for _ in range(size // len(chunk)):
        writer.write(chunk)
        await writer.drain()
    await drain_forever(reader)


async def metadata(reader, writer, info_hash):
    writer.write(our_handshake(info_hash))
    body = b"d1:md11:ut_metadatai1ee13:metadata_sizei2147483647ee"
    writer.write(message(20, b"\x00" + body))
    await writer.drain()
    await drain_forever(reader)


async def haves(reader, writer, info_hash):
    writer.write(our_handshake(info_hash))
    batch = b"".join(message(4, struct.pack(">I", i % 4096)) for i in range(10000))
    for _ in range(100):
        writer.write(batch)
        await writer.drain()
    await drain_forever(reader)


def full_bitfield(pieces):
    bits = bytearray(b"\xff" * ((pieces + 7) // 8))
    if pieces % 8:
        bits[-1] = (0xff << (8 - pieces % 8)) & 0xff
    return bytes(bits)


async def liar(reader, writer, info_hash):
    writer.write(our_handshake(info_hash) + message(5, full_bitfield(PIECES)) + message(1))
    await writer.drain()
    while True:
        header = await reader.readexactly(4)
        (length,) = struct.unpack(">I", header)
        if length == 0:
            continue
        body = await reader.readexactly(length)
        msg_id = body[0]
        if msg_id == 2:  # interested
            writer.write(message(1))
        elif msg_id == 6:
            index, begin, size = struct.unpack(">III", body[1:13])
            writer.write(message(7, struct.pack(">II", index, begin) + os.urandom(size)))
        await writer.drain()


async def trickle(reader, writer, info_hash):
    for byte in our_handshake(info_hash):
        writer.write(bytes([byte]))
        await writer.drain()
        await asyncio.sleep(5)
    await drain_forever(reader)


async def random_bytes(reader, writer, info_hash):
    while True:
        writer.write(os.urandom(65536))
        await writer.drain()
        await asyncio.sleep(0.01)


HANDLERS = {"lengths": lengths, "bitfield": bitfield, "metadata": metadata, "haves": haves, "liar": liar,
            "trickle": trickle, "random": random_bytes}


def serve(mode):
    async def on_connect(reader, writer):
        try:
            info_hash = await read_handshake(reader)
            await HANDLERS[mode](reader, writer, info_hash)
        except (ConnectionError, asyncio.IncompleteReadError, OSError):
            pass
        finally:
            writer.close()
    return on_connect


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ip", required=True)
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--pieces", type=int, required=True, help="the torrent's piece count")
    ap.add_argument("--modes", default=",".join(MODES))
    a = ap.parse_args()
    global PIECES
    PIECES = a.pieces
    servers = []
    for i, mode in enumerate(a.modes.split(",")):
        servers.append(await asyncio.start_server(serve(mode), a.ip, a.port + i))
        print(f"{mode} {a.ip}:{a.port + i}", flush=True)
    print("READY", flush=True)
    await asyncio.gather(*(s.serve_forever() for s in servers))


if __name__ == "__main__":
    asyncio.run(main())
