#!/usr/bin/env python3
"""The libtorrent side of the scale benchmark (bench_scale.sh), the same steps as bench_scale_engine:

  seed FOLDER ADDRESS                 seeds FOLDER/get/*.torrent from FOLDER/seeder-data until killed
  client FOLDER ADDRESS SEEDERS IDLE  one session holding FOLDER/seed/*.torrent (data in FOLDER/data) and
                                      FOLDER/get/*.torrent (downloaded to FOLDER/lt-get-data, torrent N from
                                      seeder N mod the count of SEEDERS, HOST:PORT,HOST:PORT,...); prints
                                      the add, idle, busy and quit lines as the engine's side does

A session's defaults but for the loopback-only network and a connection limit that holds every peer.
"""
import glob
import os
import resource
import sys
import time

import libtorrent as lt


def session(address):
    return lt.session({"listen_interfaces": f"{address}:0" if ":" not in address else address,
                       "outgoing_interfaces": address.split(":")[0],
                       "enable_dht": False, "enable_lsd": False, "enable_upnp": False, "enable_natpmp": False,
                       "enable_outgoing_utp": False, "enable_incoming_utp": False,
                       "allow_multiple_connections_per_ip": True, "connections_limit": 2000,
                       "unchoke_slots_limit": -1, "active_downloads": -1, "active_seeds": -1,
                       "active_limit": -1, "alert_mask": 0})


def numbered(pattern):
    """The torrents matching pattern by their number N (N.torrent), in order."""
    paths = {int(os.path.basename(p).split(".")[0]): p for p in glob.glob(pattern)}
    return sorted(paths.items())


def add(ses, pattern, save):
    handles = []
    for _, path in numbered(pattern):
        atp = lt.add_torrent_params()
        atp.ti = lt.torrent_info(path)
        atp.save_path = save
        # Not queued one by one for the check as auto-managed torrents are (a second apiece): all at once,
        # as the engine takes them.
        atp.flags &= ~(lt.torrent_flags.auto_managed | lt.torrent_flags.paused)
        handles.append(ses.add_torrent(atp))
    return handles


def seeding_count(ses):
    # One call into the session for every torrent's state, rather than one per torrent.
    return sum(1 for st in ses.get_torrent_status(lambda st: True, 0) if st.is_seeding)


def peer_count(ses):
    return sum(st.num_peers for st in ses.get_torrent_status(lambda st: True, 0))


def resident_mib():
    for line in open("/proc/self/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    return 0


def cpu():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def main():
    mode, folder, address = sys.argv[1], sys.argv[2], sys.argv[3]
    if mode == "seed":
        ses = session(address)
        handles = add(ses, f"{folder}/get/*.torrent", f"{folder}/seeder-data")
        while seeding_count(ses) < len(handles):
            time.sleep(0.1)
        print("READY", flush=True)
        while True:
            time.sleep(1)
    seeders, idle_seconds = sys.argv[4].split(","), float(sys.argv[5])
    start_resident = resident_mib()
    started = time.monotonic()
    ses = session(address)
    seeds = add(ses, f"{folder}/seed/*.torrent", f"{folder}/data")
    gets = add(ses, f"{folder}/get/*.torrent", f"{folder}/lt-get-data")
    count = len(seeds) + len(gets)
    while seeding_count(ses) < len(seeds):
        time.sleep(0.02)
    took = time.monotonic() - started
    print(f"add   {count} torrents in {took:.2f} s; resident {resident_mib():.1f} MiB "
          f"({(resident_mib() - start_resident) * 1024 / count:.1f} KiB a torrent)", flush=True)
    time.sleep(2)
    t0, c0 = time.monotonic(), cpu()
    time.sleep(idle_seconds)
    print(f"idle  {(cpu() - c0) / (time.monotonic() - t0):.4f} CPU-s per s over {idle_seconds:.0f} s; "
          f"resident {resident_mib():.1f} MiB", flush=True)
    before_peers = resident_mib()
    t0, c0 = time.monotonic(), cpu()
    for (number, _), h in zip(numbered(f"{folder}/get/*.torrent"), gets):
        host, port = seeders[number % len(seeders)].rsplit(":", 1)
        h.connect_peer((host, int(port)))
    most_peers, most_resident, last_progress = 0, 0, 0
    while (seeding := seeding_count(ses)) < count and time.monotonic() - t0 < 600:
        peers = peer_count(ses)
        most_peers = max(most_peers, peers)
        most_resident = max(most_resident, resident_mib())
        if time.monotonic() - t0 - last_progress >= 10:
            last_progress = time.monotonic() - t0
            print(f"      {last_progress:.0f} s: {seeding - len(seeds)} of {len(gets)} downloads completed; "
                  f"{peers} peers", flush=True)
        time.sleep(0.1)
    took = time.monotonic() - t0
    print(f"busy  {len(gets)} downloads in {took:.2f} s, {(cpu() - c0) / took:.3f} CPU-s per s; {most_peers} peers "
          f"at most; resident at most {most_resident:.1f} MiB "
          f"({(most_resident - before_peers) * 1024 / max(most_peers, 1):.1f} KiB a peer)", flush=True)
    t0 = time.monotonic()
    del seeds, gets
    del ses
    print(f"quit  {time.monotonic() - t0:.2f} s", flush=True)


if __name__ == "__main__":
    main()
