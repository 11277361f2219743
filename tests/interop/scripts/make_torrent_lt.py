#!/usr/bin/python3
"""Makes a torrent of a folder with python3-libtorrent, as libtorrent 2 makes them by default.

usage: make_torrent_lt.py FOLDER OUT.torrent [--piece-size BYTES] [--v2-only]
Without --v2-only the torrent is a hybrid (v1 + v2): every file but the last is followed by a pad file
that aligns the next one to a piece boundary, and the last by one that fills its piece.
"""
import argparse
import os

import libtorrent as lt

ap = argparse.ArgumentParser()
ap.add_argument("folder")
ap.add_argument("out")
ap.add_argument("--piece-size", type=int, default=16384)
ap.add_argument("--v2-only", action="store_true")
a = ap.parse_args()

folder = os.path.abspath(a.folder)
fs = lt.file_storage()
lt.add_files(fs, folder)
ct = lt.create_torrent(fs, a.piece_size, flags=lt.create_torrent.v2_only if a.v2_only else 0)
lt.set_piece_hashes(ct, os.path.dirname(folder))
with open(a.out, "wb") as out:
    out.write(lt.bencode(ct.generate()))
