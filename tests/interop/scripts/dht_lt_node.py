#!/usr/bin/python3
"""A libtorrent DHT node for the DHT interop tests.

usage: dht_lt_node.py IP PORT STATUS_FILE [--bootstrap HOST:PORT[,HOST:PORT]] [--announce INFOHASH_HEX SAVE_DIR]
                      [--timeout S]

Runs a libtorrent session on IP:PORT (TCP and the DHT's UDP) with the settings that let libtorrent use
loopback nodes (IP may be an IPv6 address, e.g. ::1), bootstrapped only from the given nodes. Twice a second it rewrites STATUS_FILE (JSON) with
whether its DHT runs, the size of its routing table, the nodes it would save ("ip:port", "[ip6]:port") and how many DHT announce replies it had. With
--announce it adds a torrent of that info hash (no trackers), which libtorrent announces to the DHT with its
listen port; the announce is forced again every two seconds. The torrent is downloaded from the peers the DHT
names (over TCP), and the status tells its progress. Runs until killed or until the timeout passes.
"""
import argparse
import json
import os
import socket
import struct
import time
import warnings

import libtorrent as lt

from lt_loopback_dht import dht_settings

ap = argparse.ArgumentParser()
ap.add_argument("ip")
ap.add_argument("port", type=int)
ap.add_argument("status")
ap.add_argument("--bootstrap", default="")
ap.add_argument("--announce", nargs=2, metavar=("INFOHASH_HEX", "SAVE_DIR"))
ap.add_argument("--timeout", type=float, default=300)
a = ap.parse_args()
warnings.filterwarnings("ignore", category=DeprecationWarning)  # dht_state() still lists the routing table

ses = lt.session({
    "listen_interfaces": f"[{a.ip}]:{a.port}" if ":" in a.ip else f"{a.ip}:{a.port}",
    "outgoing_interfaces": a.ip,
    "enable_lsd": False,
    "enable_upnp": False,
    "enable_natpmp": False,
    "enable_outgoing_utp": False,
    "enable_incoming_utp": False,
    "alert_mask": lt.alert.category_t.dht_notification | lt.alert.category_t.error_notification,
    **dht_settings(a.bootstrap),
})

torrent = None
if a.announce:
    params = lt.parse_magnet_uri("magnet:?xt=urn:btih:" + a.announce[0])
    params.save_path = a.announce[1]
    torrent = ses.add_torrent(params)

status = {"running": False, "table_size": 0, "nodes": [], "announce_replies": 0, "progress": 0.0, "seeding": False}
started = time.time()
last_announce = 0.0
while time.time() - started < a.timeout:
    for alert in ses.pop_alerts():
        if isinstance(alert, lt.dht_stats_alert):
            status["table_size"] = sum(bucket["num_nodes"] for bucket in alert.routing_table)
        elif isinstance(alert, lt.dht_reply_alert):
            status["announce_replies"] += 1
    status["running"] = ses.is_dht_running()
    ses.post_dht_stats()
    # One list of both families: 6-byte IPv4 and 18-byte IPv6 entries.
    status["nodes"] = sorted(f"{socket.inet_ntoa(n[:4])}:{struct.unpack('>H', n[4:6])[0]}" if len(n) == 6 else
                             f"[{socket.inet_ntop(socket.AF_INET6, n[:16])}]:{struct.unpack('>H', n[16:18])[0]}"
                             for n in (ses.dht_state() or {}).get(b"nodes", []) if len(n) in (6, 18))
    if torrent is not None:
        torrent_status = torrent.status()
        status["progress"] = torrent_status.progress
        status["seeding"] = torrent_status.is_seeding
    if torrent is not None and time.time() - last_announce > 2:
        torrent.force_dht_announce()
        last_announce = time.time()
    with open(a.status + ".tmp", "w") as out:
        json.dump(status, out)
    os.replace(a.status + ".tmp", a.status)
    time.sleep(0.5)
