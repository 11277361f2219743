#!/usr/bin/env python3
"""The libtorrent side of the many-files benchmark (bench_many_files.sh), the same steps as bench_many_files:

  make FOLDER FILES     writes FILES small files below FOLDER/data/many and their torrent FOLDER/many.torrent
  run TORRENT FOLDER    load, check, list and quit lines, as the engine's side prints them
"""
import os
import random
import resource
import sys
import time

import libtorrent as lt

FILE_BYTES = 1000
PIECE = 64 * 1024


def make(folder, count):
    root = os.path.join(folder, "data", "many")
    rnd = random.Random(1)
    for i in range(count):
        # A thousand files a folder, as a large archive of small files is laid out.
        sub = os.path.join(root, f"d{i // 1000:04d}")
        if i % 1000 == 0:
            os.makedirs(sub, exist_ok=True)
        with open(os.path.join(sub, f"f{i:06d}.bin"), "wb") as f:
            f.write(rnd.randbytes(FILE_BYTES + i % 97))
    files = lt.file_storage()
    lt.add_files(files, root)
    torrent = lt.create_torrent(files, PIECE, flags=lt.create_torrent.v1_only)
    lt.set_piece_hashes(torrent, os.path.join(folder, "data"))
    with open(os.path.join(folder, "many.torrent"), "wb") as f:
        f.write(lt.bencode(torrent.generate()))


def resident_mib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0


class Watch:
    def __init__(self):
        self.start, self.cpu = time.monotonic(), time.process_time()

    def report(self, phase, what):
        print(f"{phase:<5} {time.monotonic() - self.start:8.2f} s  {time.process_time() - self.cpu:6.2f} CPU-s  "
              f"resident {resident_mib():7.1f} MiB  {what}", flush=True)


def run(path, folder):
    watch = Watch()
    info = lt.torrent_info(path)
    watch.report("load", f"{info.num_files()} files, {info.num_pieces()} pieces")

    watch = Watch()
    ses = lt.session({"listen_interfaces": "127.0.0.1:0", "enable_dht": False, "enable_lsd": False,
                      "enable_upnp": False, "enable_natpmp": False, "alert_mask": 0})
    atp = lt.add_torrent_params()
    atp.ti = info
    atp.save_path = folder
    atp.flags &= ~(lt.torrent_flags.auto_managed | lt.torrent_flags.paused)
    handle = ses.add_torrent(atp)
    while True:
        st = handle.status()
        if st.is_seeding or st.errc.value() != 0:
            break
        time.sleep(0.02)
    watch.report("check", f"{st.num_pieces} pieces present" if st.errc.value() == 0 else f"failed: {st.errc.message()}")

    watch = Watch()
    files = handle.torrent_file().files()
    progress = handle.file_progress()
    priorities = handle.get_file_priorities()
    size = sum(files.file_size(i) for i in range(files.num_files()))
    names = sum(len(files.file_path(i, folder)) for i in range(files.num_files()))
    mean = sum(progress[i] / max(files.file_size(i), 1) for i in range(files.num_files())) / files.num_files()
    normal = sum(1 for p in priorities if p == 4)
    watch.report("list", f"{size} bytes, mean progress {mean * 100:.6f}, {normal} of normal priority, "
                 f"{names} path bytes")

    watch = Watch()
    del handle
    del ses
    watch.report("quit", "")


if __name__ == "__main__":
    if sys.argv[1] == "make":
        make(sys.argv[2], int(sys.argv[3]))
    else:
        run(sys.argv[2], sys.argv[3])
