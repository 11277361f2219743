#!/usr/bin/python3
"""The anchor of the player benchmark: python3-libtorrent streams the same media to the same libVLC
(python3-vlc) through libVLC's media callbacks, with set_piece_deadline on the pieces each read needs and
on a read-ahead window after them. Prints the time to the first frame and from a seek to 80 % to the first
frame there, as bench_player does for our engine.

usage: bench_player_anchor.py TORRENT SAVE_DIR SEED_IP SEED_PORT
"""
import ctypes
import os
import sys
import threading
import time

import libtorrent as lt
import vlc

READ_AHEAD = 8 * 1048576  # bytes after a read that get deadlines too

torrent, save, seed_ip, seed_port = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
ses = lt.session({
    "listen_interfaces": "127.0.0.4:7004", "outgoing_interfaces": "127.0.0.4",
    "enable_dht": False, "enable_lsd": False, "enable_upnp": False, "enable_natpmp": False,
    "enable_outgoing_utp": False, "enable_incoming_utp": False,
})
atp = lt.add_torrent_params()
atp.ti = lt.torrent_info(torrent)
atp.save_path = save
h = ses.add_torrent(atp)
h.connect_peer((seed_ip, seed_port), 0)
ti = atp.ti
plen = ti.piece_length()
size = ti.total_size()
path = os.path.join(save, ti.files().file_path(0))

state = {"pos": 0, "furthest": 0, "delivered": 0, "frames": 0}
lock = threading.Lock()


def read_at(buf, pos, length):
    first = pos // plen
    last = min((pos + length + READ_AHEAD - 1) // plen, ti.num_pieces() - 1)
    for i, piece in enumerate(range(first, last + 1)):
        if not h.have_piece(piece):
            h.set_piece_deadline(piece, 20 * i)
    while not h.have_piece(first):
        ses.pop_alerts()
        time.sleep(0.005)
    # The contiguous present bytes from pos on, up to length.
    end = pos + length
    piece = first
    while piece * plen < end and h.have_piece(piece):
        piece += 1
    count = min(end, piece * plen, size) - pos
    with open(path, "rb") as f:
        f.seek(pos)
        data = f.read(count)
    ctypes.memmove(buf, data, len(data))
    return len(data)


@vlc.CallbackDecorators.MediaOpenCb
def media_open(opaque, datap, sizep):
    state["pos"] = 0
    sizep[0] = size
    return 0


@vlc.CallbackDecorators.MediaReadCb
def media_read(opaque, buf, length):
    if state["pos"] >= size:
        return 0
    count = read_at(buf, state["pos"], min(length, size - state["pos"]))
    state["pos"] += count
    state["furthest"] = max(state["furthest"], state["pos"])
    state["delivered"] += count
    return count


@vlc.CallbackDecorators.MediaSeekCb
def media_seek(opaque, offset):
    state["pos"] = offset
    return 0


@vlc.CallbackDecorators.MediaCloseCb
def media_close(opaque):
    pass


WIDTH, HEIGHT = 640, 360
frame = ctypes.create_string_buffer(WIDTH * HEIGHT * 4)


@vlc.CallbackDecorators.VideoLockCb
def video_lock(opaque, planes):
    planes[0] = ctypes.cast(frame, ctypes.c_void_p).value
    return None


@vlc.CallbackDecorators.VideoDisplayCb
def video_display(opaque, picture):
    with lock:
        state["frames"] += 1


def frames():
    with lock:
        return state["frames"]


def wait_for(predicate):
    deadline = time.time() + 120
    while time.time() < deadline:
        if predicate():
            return True
        time.sleep(0.001)
    return False


while not h.status().num_peers:
    time.sleep(0.01)
instance = vlc.Instance(["--intf=dummy", "--ignore-config", "--quiet", "--no-lua", "--no-metadata-network-access",
                         "--aout=dummy"])
player = instance.media_player_new()
player.video_set_callbacks(video_lock, None, video_display, None)
player.video_set_format("RV32", WIDTH, HEIGHT, WIDTH * 4)
media = instance.media_new_callbacks(media_open, media_read, media_seek, media_close, None)
player.set_media(media)

start = time.time()
player.play()
ok = wait_for(lambda: frames() > 0)
first = time.time() - start if ok else -1
first_bytes = state["delivered"]
wait_for(lambda: player.get_length() > 0)
time.sleep(2)
target = player.get_length() * 8 // 10
delivered = state["delivered"]
start = time.time()
player.pause()
player.set_position(0.8)
player.play()
seek_frames = [0]


# The first frame after libVLC has read beyond 70 % of the file, with its clock near the target.
def sought():
    if not seek_frames[0] and state["furthest"] >= size * 7 // 10:
        seek_frames[0] = frames()
    return seek_frames[0] and frames() > seek_frames[0] and player.get_time() >= target - 1000


seek = time.time() - start if wait_for(sought) else -1
print(f"anchor (libtorrent):   first frame {first:.3f} s ({first_bytes} bytes), "
      f"seek to 80% {seek:.3f} s ({state['delivered'] - delivered} bytes)")
print(f"RESULT first={first:.3f} seek={seek:.3f}", flush=True)
print(f"BYTES first={first_bytes} seek={state['delivered'] - delivered}", flush=True)
player.stop()
os._exit(0)
