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

# Two episodes of a two-language release on a plain blue picture (whatever else shows is a subtitle): a
# Russian track at 300 Hz and an English one at 1000 Hz, in opposite orders, and an English subtitle track
# that is not marked default. The second episode has a Russian subtitle file beside it.
# A subtitle each second, so that a track chosen in the middle shows at once.
subs() {
  for i in $(seq 0 39); do
    printf '%d\n00:00:%02d,000 --> 00:00:%02d,000\n%s\n\n' $((i + 1)) "$i" $((i + 1)) "$2"
  done > "$1"
}
episode() {
  local first=$2 second=$3 firsthz=$4 secondhz=$5
  subs "$out/subs.srt" "WWWWWWWW MMMMMMMM"
  ff -f lavfi -i "color=c=blue:size=320x240:rate=25:duration=30" \
     -f lavfi -i "sine=frequency=$firsthz:sample_rate=44100:duration=30" \
     -f lavfi -i "sine=frequency=$secondhz:sample_rate=44100:duration=30" -i "$out/subs.srt" \
     -map 0 -map 1 -map 2 -map 3 -c:v libx264 -preset ultrafast -g 25 -c:a libvorbis -c:s srt \
     -metadata:s:a:0 language="$first" -metadata:s:a:1 language="$second" -metadata:s:s:0 language=eng \
     -disposition:a:0 default -disposition:a:1 0 -disposition:s:0 0 "$1"
  rm "$out/subs.srt"
}
episode "$out/h_ep1.mkv" rus eng 300 1000
episode "$out/i_ep2.mkv" eng rus 1000 300
subs "$out/i_ep2.rus.srt" "ЖЖЖЖЖЖЖЖ ШШШШШШШШ"
