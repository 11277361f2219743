#!/usr/bin/python3
"""A ping over UDP (the machines have no ping): an echo that returns every datagram to its sender, and a
pinger that sends a small datagram every interval and reports the round trips it measured.

usage: udp_ping.py echo IP PORT
       udp_ping.py ping IP PORT --duration S [--interval S] [--warmup S]
The pinger prints one line at the end: "rtt_ms median=M p90=P sent=N received=R" (round trips in
milliseconds, after the first --warmup seconds, which are sent but not counted). A datagram not back within
two seconds counts as lost.
"""
import argparse
import socket
import statistics
import struct
import time

ap = argparse.ArgumentParser()
ap.add_argument("mode", choices=["echo", "ping"])
ap.add_argument("ip")
ap.add_argument("port", type=int)
ap.add_argument("--duration", type=float, default=10)
ap.add_argument("--interval", type=float, default=0.05)
ap.add_argument("--warmup", type=float, default=0)
a = ap.parse_args()

sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
if a.mode == "echo":
    sock.bind((a.ip, a.port))
    while True:
        data, sender = sock.recvfrom(2048)
        sock.sendto(data, sender)

sock.connect((a.ip, a.port))
sock.settimeout(0.005)
start = time.monotonic()
sent = {}  # sequence number -> send time, of the datagrams that count
rtts = []
seq = 0
next_send = start
end = start + a.warmup + a.duration
while True:
    now = time.monotonic()
    if now >= end + 2 or (now >= end and len(rtts) == len(sent)):
        break
    if now >= next_send and now < end:
        if now - start >= a.warmup:
            sent[seq] = now
        sock.send(struct.pack("!Q", seq) + b"\0" * 24)
        seq += 1
        next_send += a.interval
    try:
        data = sock.recv(2048)
    except (socket.timeout, ConnectionRefusedError):
        continue
    (number,) = struct.unpack("!Q", data[:8])
    if number in sent:
        rtts.append((time.monotonic() - sent[number]) * 1000)

if rtts:
    rtts.sort()
    p90 = rtts[min(len(rtts) - 1, int(len(rtts) * 0.9))]
    print(f"rtt_ms median={statistics.median(rtts):.1f} p90={p90:.1f} sent={len(sent)} received={len(rtts)}", flush=True)
else:
    print(f"rtt_ms none sent={len(sent)} received=0", flush=True)
