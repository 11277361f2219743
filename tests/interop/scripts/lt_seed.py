#!/usr/bin/python3
"""A libtorrent seeder for the peer-wire interop tests.

usage: lt_seed.py TORRENT SAVE_DIR LISTEN_IP LISTEN_PORT READY_FILE [--peer HOST:PORT] [--dht HOST:PORT]
                  [--timeout S] [--upload-limit BPS] [--tick-ms MS] [--send-low-watermark BYTES]

Seeds TORRENT from SAVE_DIR on LISTEN_IP:LISTEN_PORT over TCP only, with local discovery, UPnP and NAT-PMP
off, and the DHT off unless --dht names its bootstrap node (the DHT then runs on the same port over UDP and
the torrent is announced to it every two seconds). --upload-limit caps the torrent's upload rate (session
limits do not apply to loopback peers); --tick-ms sets libtorrent's tick_interval (default 500, its own), on
whose ticks a rate-limited torrent sends, and --send-low-watermark its send_buffer_low_watermark (default
10240, its own), about what it sends a new peer per tick until it has measured the peer's rate. Once the
data is checked and seeding it creates
READY_FILE; with --peer it then dials that address. Runs until killed or until the timeout passes.
"""
import argparse
import os
import time

import libtorrent as lt

from lt_loopback_dht import dht_settings

ap = argparse.ArgumentParser()
ap.add_argument("torrent")
ap.add_argument("save")
ap.add_argument("ip")
ap.add_argument("port", type=int)
ap.add_argument("ready")
ap.add_argument("--peer")
ap.add_argument("--dht")
ap.add_argument("--timeout", type=float, default=120)
ap.add_argument("--upload-limit", type=int, default=0)
ap.add_argument("--tick-ms", type=int, default=500)
ap.add_argument("--send-low-watermark", type=int, default=10240)
a = ap.parse_args()

ses = lt.session({
    "listen_interfaces": f"{a.ip}:{a.port}",
    "outgoing_interfaces": a.ip,
    "enable_dht": False, "tick_interval": a.tick_ms, "send_buffer_low_watermark": a.send_low_watermark,
    "enable_lsd": False,
    "enable_upnp": False,
    "enable_natpmp": False,
    "enable_outgoing_utp": False,
    "enable_incoming_utp": False,
    "allow_multiple_connections_per_ip": True,
    "user_agent": "lt-seed/" + lt.__version__,
    "alert_mask": lt.alert.category_t.error_notification | lt.alert.category_t.peer_notification
                  | lt.alert.category_t.status_notification,
    **(dht_settings(a.dht) if a.dht else {}),
})
atp = lt.add_torrent_params()
atp.ti = lt.torrent_info(a.torrent)
atp.save_path = a.save
handle = ses.add_torrent(atp)
if a.upload_limit:
    handle.set_upload_limit(a.upload_limit)

start = time.time()
ready = False
last_announce = 0.0
while time.time() - start < a.timeout:
    if a.dht and time.time() - last_announce > 2:
        handle.force_dht_announce()
        last_announce = time.time()
    for alert in ses.pop_alerts():
        print(f"[{time.time() - start:6.2f}s] {type(alert).__name__}: {alert.message()}", flush=True)
    if not ready and handle.status().is_seeding:
        ready = True
        if a.peer:
            host, port = a.peer.rsplit(":", 1)
            handle.connect_peer((host, int(port)), 0)
        with open(a.ready + ".tmp", "w") as f:
            f.write("seeding\n")
        os.rename(a.ready + ".tmp", a.ready)
        print("seeding", flush=True)
    time.sleep(0.05)
