#!/usr/bin/env bash
# Makes the small media files the player tests stream: a test picture with a sine tone in the containers
# the player meets, plus a file that is not media. usage: make_media.sh FOLDER
set -euo pipefail
out=$1
mkdir -p "$out"
ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }
picture() { echo "testsrc=size=$1:rate=25:duration=$2"; }
tone() { echo "sine=frequency=440:sample_rate=44100:duration=$1"; }

# Both MP4 files are big enough for more than one 10 MiB chunk (a constant 7 Mbit/s); one has its index
# at the start, the other at the end.
big() {
  ff -f lavfi -i "$(picture 640x360 "$1")" -f lavfi -i "$(tone "$1")" -c:v libx264 -preset ultrafast -b:v 7M \
     -minrate 7M -maxrate 7M -bufsize 1M -x264-params nal-hrd=cbr -g 25 -c:a aac -b:a 64k "${@:2}"
}
big 16 -movflags +faststart "$out/a_start.mp4"
big 12 "$out/b_end.mp4"
printf 'not media\n%.0s' {1..2000} > "$out/c_notes.txt"
ff -f lavfi -i "$(picture 320x240 3)" -f lavfi -i "$(tone 3)" -c:v libx264 -preset ultrafast -g 25 \
   -c:a libvorbis "$out/d_clip.mkv"
ff -f lavfi -i "$(picture 320x240 3)" -f lavfi -i "$(tone 3)" -c:v libvpx -deadline realtime -b:v 300k \
   -c:a libvorbis "$out/e_clip.webm"
ff -f lavfi -i "$(tone 2)" -c:a libmp3lame -b:a 128k "$out/f_tone.mp3"
ff -f lavfi -i "$(tone 2)" -c:a libvorbis "$out/g_tone.ogg"
