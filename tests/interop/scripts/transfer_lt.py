#!/usr/bin/python3
"""A python3-libtorrent peer for the transfer tests and benchmarks, on one loopback address.

usage: transfer_lt.py seed|get TORRENT_OR_MAGNET SAVE_DIR --ip 127.0.0.X|::1 --port N [options]
  --peer HOST:PORT       connect to this peer (repeatable; an IPv6 one as [ADDR]:PORT)
  --no-tracker           ignore the torrent's trackers
  --upload-limit BPS     per-torrent upload limit (loopback peers are exempt from session limits)
  --download-limit BPS   per-torrent download limit
  --no-upload            unchoke nobody (unchoke_slots_limit 0): no payload goes out, while the protocol's
                         own messages (peer exchange among them) do not wait behind any
  --tick-ms MS           libtorrent's tick_interval (default 500, its own): a rate-limited torrent
                         sends on these ticks, so a new peer waits about two of them for its first block
  --send-low-watermark B libtorrent's send_buffer_low_watermark (default 10240, its own): until it has
                         measured a new peer's rate, a rate-limited torrent sends it about this much a tick
  --deadline OFF:LEN     get only: fetch the pieces of that byte range of the torrent first, with
                         set_piece_deadline, and report the time they took
  --ready FILE           seed only: write FILE once seeding
  --no-outgoing          seed only: never dial a peer (libtorrent's seeding_outgoing_connections off), so
                         that a peer gets data only by dialling it
  --dht HOST:PORT        run the DHT on the same port over UDP, bootstrapped only from that node, and
                         announce the torrent to it every two seconds
  --timeout S            give up after S seconds (exit 1)
  --lsd                  local service discovery on
  --utp-only             uTP in both directions and no TCP, as a peer that only UDP reaches
  --encryption POLICY    message stream encryption both ways, libtorrent's policy: forced (RC4 alone;
                         plaintext peers refused), enabled or disabled (encrypted peers refused)
  --no-pex               no peer exchange (only ut_metadata among the extension plugins): the peer
                         learns of no peer from others
Each peer it dials is printed as "DIALLED HOST:PORT", and each peer the first time it is seen connected
(handshakes done) as "PEER HOST:PORT", with " holepunched" when that connection came from a holepunch rendezvous.
(A peer dialled with --no-tracker and no --peer is one it found on the local network.)
No UPnP or NAT-PMP, no DHT without --dht and no LSD without --lsd: only TCP on the given address (only uTP
with --utp-only).
"""
import argparse
import sys
import time

import libtorrent as lt

from lt_loopback_dht import dht_settings

ap = argparse.ArgumentParser()
ap.add_argument("mode", choices=["seed", "get"])
ap.add_argument("src")
ap.add_argument("save")
ap.add_argument("--ip", required=True)
ap.add_argument("--port", type=int, required=True)
ap.add_argument("--peer", action="append", default=[])
ap.add_argument("--no-tracker", action="store_true")
ap.add_argument("--upload-limit", type=int, default=0)
ap.add_argument("--download-limit", type=int, default=0)
ap.add_argument("--no-pex", action="store_true")
ap.add_argument("--no-upload", action="store_true")
ap.add_argument("--tick-ms", type=int, default=500)
ap.add_argument("--send-low-watermark", type=int, default=10240)
ap.add_argument("--deadline")
ap.add_argument("--ready")
ap.add_argument("--no-outgoing", action="store_true")
ap.add_argument("--dht")
ap.add_argument("--timeout", type=float, default=300)
ap.add_argument("--lsd", action="store_true")
ap.add_argument("--utp-only", action="store_true")
ap.add_argument("--encryption", choices=["forced", "enabled", "disabled"])
a = ap.parse_args()


def encryption_settings(policy):
    value = int(getattr(lt.enc_policy, policy))
    level = lt.enc_level.rc4 if policy == "forced" else lt.enc_level.both
    return {"out_enc_policy": value, "in_enc_policy": value, "allowed_enc_level": int(level)}


settings = {
    # An IPv6 address is listened on in brackets ("[::1]:PORT").
    "listen_interfaces": f"[{a.ip}]:{a.port}" if ":" in a.ip else f"{a.ip}:{a.port}", "outgoing_interfaces": a.ip,
    "enable_dht": False, "enable_lsd": a.lsd, "enable_upnp": False, "enable_natpmp": False,
    "tick_interval": a.tick_ms, "send_buffer_low_watermark": a.send_low_watermark,
    "enable_outgoing_utp": a.utp_only, "enable_incoming_utp": a.utp_only,
    "enable_outgoing_tcp": not a.utp_only, "enable_incoming_tcp": not a.utp_only,
    "allow_multiple_connections_per_ip": True,
    "seeding_outgoing_connections": not a.no_outgoing,
    **({"unchoke_slots_limit": 0} if a.no_upload else {}),
    "alert_mask": lt.alert.category_t.error_notification | lt.alert.category_t.status_notification
    | lt.alert.category_t.connect_notification,
    **(dht_settings(a.dht) if a.dht else {}),
    **(encryption_settings(a.encryption) if a.encryption else {}),
}
if a.no_pex:
    ses = lt.session(settings, 0)
    ses.add_extension("ut_metadata")
else:
    ses = lt.session(settings)
if a.src.startswith("magnet:"):
    atp = lt.parse_magnet_uri(a.src)
else:
    atp = lt.add_torrent_params()
    atp.ti = lt.torrent_info(a.src)
atp.save_path = a.save
if a.no_tracker:
    atp.trackers = []
h = ses.add_torrent(atp)
if a.no_tracker:
    h.replace_trackers([])
if a.upload_limit:
    h.set_upload_limit(a.upload_limit)
if a.download_limit:
    h.set_download_limit(a.download_limit)

t0 = time.time()
connected = False
deadline_pieces = None
deadline_done = None
first_byte = None
ready_written = False
seen_peers = set()


def connect_peers():
    for p in a.peer:
        host, port = p.rsplit(":", 1)
        h.connect_peer((host.strip("[]"), int(port)), 0)


connect_peers()
last_report = 0
last_dht_announce = 0
while time.time() - t0 < a.timeout:
    if a.dht and time.time() - last_dht_announce > 2:
        h.force_dht_announce()
        last_dht_announce = time.time()
    for al in ses.pop_alerts():
        if isinstance(al, (lt.torrent_error_alert, lt.listen_failed_alert, lt.file_error_alert)):
            print(f"[{time.time() - t0:6.2f}s] {type(al).__name__}: {al.message()}", flush=True)
        elif isinstance(al, lt.peer_connect_alert):
            print(f"[{time.time() - t0:6.2f}s] DIALLED {al.ip[0]}:{al.ip[1]}", flush=True)
    s = h.status()
    for peer in h.get_peer_info():
        if peer.flags & (lt.peer_info.connecting | lt.peer_info.handshake):
            continue
        endpoint = f"{peer.ip[0]}:{peer.ip[1]}"
        if endpoint not in seen_peers:
            seen_peers.add(endpoint)
            holepunched = " holepunched" if peer.flags & lt.peer_info.holepunched else ""
            print(f"[{time.time() - t0:6.2f}s] PEER {endpoint}{holepunched}", flush=True)
    if first_byte is None and s.total_payload_download > 0:
        first_byte = time.time() - t0
        print(f"FIRST BYTE at {first_byte:.3f}s", flush=True)
    if a.mode == "get" and a.deadline and deadline_pieces is None and s.has_metadata:
        ti = h.torrent_file()
        off, length = (int(x) for x in a.deadline.split(":"))
        first, last = off // ti.piece_length(), (off + length - 1) // ti.piece_length()
        deadline_pieces = list(range(first, last + 1))
        for i, piece in enumerate(deadline_pieces):
            h.set_piece_deadline(piece, 10 * i)
    if deadline_pieces is not None and deadline_done is None and all(h.have_piece(p) for p in deadline_pieces):
        deadline_done = time.time() - t0
        print(f"RANGE COMPLETE in {deadline_done:.3f}s", flush=True)
        break
    # Peers given by address are dialled again while none is connected (a seeder may still be starting).
    if a.peer and s.num_peers == 0 and time.time() - last_report > 1:
        connect_peers()
    if a.mode == "seed" and s.is_seeding and not ready_written:
        ready_written = True
        if a.ready:
            open(a.ready, "w").write("seeding\n")
        print(f"[{time.time() - t0:6.2f}s] SEEDING", flush=True)
    if time.time() - last_report > 1:
        last_report = time.time()
        print(f"[{time.time() - t0:6.2f}s] state={s.state} progress={s.progress * 100:5.1f}% "
              f"down={s.download_rate / 1048576:.1f}MiB/s up={s.upload_rate / 1048576:.1f}MiB/s peers={s.num_peers}",
              flush=True)
    if a.mode == "get" and not a.deadline and s.is_seeding:
        elapsed = time.time() - t0
        print(f"DOWNLOAD COMPLETE in {elapsed:.3f}s", flush=True)
        break
    time.sleep(0.05)
else:
    if a.mode == "get":
        print("TIMEOUT", flush=True)
        sys.exit(1)
