#!/usr/bin/env bash
# Playback through the Player page, under Xvfb, in a private network namespace.
#
# Tracks: a complete MKV of two audio tracks played TRACK_RUNS times (default 7) with the interface in
# English and in Russian: the time to the first frame and to a frame with the preferred audio track playing
# (for Russian the second track, switched in place).
#
# Start and seek: an MP4 of DURATION seconds at about 2 Mbit/s in 1 MiB pieces (as bench_player.sh makes
# it), seeded by libtorrent limited to RATE bytes per second. bench_player_page prints the page's times on
# the complete file (its own and libVLC's cost) and on the file streamed with nothing present, beside the
# floor (bytes delivered / seeder rate); once per kind of seeder of SEEDER_KINDS (bench_common.sh), after
# a probe of one more such seeder for the start latency it imposes on any client.
#
# CPU: a 1080p H.264 file of CPU_SECONDS + 6 seconds played through the page (shown at the video's size,
# the controls hidden: decode, RV32 conversion, libVLC's copy into the page's frame, the put to the X
# server) and by cvlc drawing into a window of the same size (--vout=xcb_x11: decode, conversion, the put
# to the X server), both on one Xvfb of their own: the CPU each player and the X server use per second of
# playback, sampled from second 2 to second 2 + CPU_SECONDS; CPU_ROUNDS rounds (default 3) of the page
# then cvlc, as the machine's load drifts, and the median ratio of the two sums.
#
#   sudo bench/bench_player_page.sh
#   DURATION=60 CPU_SECONDS=10 sudo bench/bench_player_page.sh     # quicker (QUICK=1 scripts/bench)
source "$(dirname "$0")/bench_common.sh"
DURATION=${DURATION:-$([ -n "${SIZE_MB:-}" ] && echo 60 || echo 180)}
CPU_SECONDS=${CPU_SECONDS:-$([ -n "${SIZE_MB:-}" ] && echo 10 || echo 30)}
RATE=${RATE:-4000000}
enter_namespace "$@"
BENCH_PAGE="$BUILD_DIR/bench/bench_player_page"
[ -x "$BENCH_PAGE" ] || { echo "bench_player_page is not built"; exit 0; }
ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }

mkdir -p "$BENCH_DIR/hd/hd"
make_media "$DURATION"
display() { xvfb-run -a -s "-screen 0 1920x1080x24" "$@"; }
# The download keeps a single file in a folder named after it: the complete copy lies where it looks.
mkdir -p "$BENCH_DIR/complete/media"
ln "$BENCH_DIR/seed/media.mp4" "$BENCH_DIR/complete/media/media.mp4"
for kind in $SEEDER_KINDS; do
  seeder_title "$kind"
  for use in probe page; do
    start_seeder --upload-limit "$RATE" $(seeder_options "$kind")
    if [ $use = probe ]; then
      probe_seeders $RATE $SEED_IP:$SEED_PORT
    else
      display "$BENCH_PAGE" start "$BENCH_DIR/data.torrent" "$BENCH_DIR/complete" $SEED_IP $SEED_PORT "$RATE"
    fi
    kill "${PIDS[-1]}"; wait "${PIDS[-1]}" 2>/dev/null || true; unset 'PIDS[-1]'
  done
done

# Two audio tracks, English first and the default, Russian second: the first frame with the preferred one.
mkdir -p "$BENCH_DIR/tracks/tracks"
ff -f lavfi -i "testsrc=size=640x360:rate=25:duration=20" -f lavfi -i "sine=frequency=1000:duration=20" \
  -f lavfi -i "sine=frequency=300:duration=20" -map 0 -map 1 -map 2 -c:v libx264 -preset ultrafast -g 25 \
  -c:a libvorbis -metadata:s:a:0 language=eng -metadata:s:a:1 language=rus -disposition:a:0 default \
  -disposition:a:1 0 "$BENCH_DIR/tracks/tracks/tracks.mkv"
mktorrent -l 18 -o "$BENCH_DIR/tracks.torrent" "$BENCH_DIR/tracks/tracks/tracks.mkv" > /dev/null
display "$BENCH_PAGE" tracks "$BENCH_DIR/tracks.torrent" "$BENCH_DIR/tracks" "${TRACK_RUNS:-7}"

hd_seconds=$((CPU_SECONDS + 6))
ff -f lavfi -i "testsrc2=size=1920x1080:rate=25:duration=$hd_seconds" -f lavfi -i "sine=frequency=440:duration=$hd_seconds" \
  -c:v libx264 -preset fast -b:v 8M -pix_fmt yuv420p -c:a aac -b:a 128k "$BENCH_DIR/hd/hd/hd.mp4"
mktorrent -l 20 -o "$BENCH_DIR/hd.torrent" "$BENCH_DIR/hd/hd/hd.mp4" > /dev/null
echo "1080p: $(stat -c %s "$BENCH_DIR/hd/hd/hd.mp4") bytes, $hd_seconds s"

# Both players draw into a 1920x1080 window on one X server of their own; the server's CPU (it copies
# each frame to its screen) is counted beside each player's.
Xvfb :77 -screen 0 1920x1080x24 -nolisten tcp > /dev/null 2>&1 &
server=$!
PIDS+=("$server")
sleep 1
have_cvlc=$(command -v cvlc > /dev/null &&
  compgen -G "/usr/lib/*/vlc/plugins/video_output/libxcb_x11_plugin.so" > /dev/null && echo 1 || true)
[ -n "$have_cvlc" ] ||
  echo "cvlc or its X11 output is not installed (vlc-bin, vlc-plugin-video-output): nothing beside the page's figure"
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
per_second() { echo "scale=3; ($2 - $1) / $(getconf CLK_TCK) / $CPU_SECONDS" | bc; }
# VLC refuses to run as root: as root it runs as nobody, who may read the file.
as_user=()
if [ "$(id -u)" = 0 ]; then
  as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups env HOME="$BENCH_DIR/hd")
  chmod 755 "$BENCH_DIR" "$BENCH_DIR/hd" "$BENCH_DIR/hd/hd"; chmod 644 "$BENCH_DIR/hd/hd/hd.mp4"
fi
ratios=()
for round in $(seq "${CPU_ROUNDS:-3}"); do
  page=$(DISPLAY=:77 SERVER_PID=$server "$BENCH_PAGE" cpu "$BENCH_DIR/hd.torrent" "$BENCH_DIR/hd" "$CPU_SECONDS")
  echo "$page"
  [ -n "$have_cvlc" ] || continue
  "${as_user[@]}" env DISPLAY=:77 cvlc --quiet --no-lua --aout=dummy --vout=xcb_x11 --no-video-title-show \
    --play-and-exit "$BENCH_DIR/hd/hd/hd.mp4" 2> /dev/null &
  pid=$!
  sleep 2; before=$(ticks $pid); server_before=$(ticks $server)
  sleep "$CPU_SECONDS"; after=$(ticks $pid); server_after=$(ticks $server)
  wait $pid || true
  cvlc_player=$(per_second "$before" "$after"); cvlc_server=$(per_second "$server_before" "$server_after")
  echo "cvlc, xcb_x11 1920x1080: $cvlc_player CPU s per second of playback, X server $cvlc_server"
  # The page's line: "page, WxH: P CPU s per second of playback, X server S (...".
  page_sum=$(echo "$page" | sed -n 's/.*: \([0-9.]*\) CPU s per second of playback, X server \([0-9.]*\).*/\1 + \2/p')
  [ -n "$page_sum" ] && ratios+=("$(echo "scale=3; ($page_sum) / ($cvlc_player + $cvlc_server)" | bc)")
done
if [ ${#ratios[@]} -gt 0 ]; then
  median=$(printf '%s\n' "${ratios[@]}" | sort -n | sed -n "$(( (${#ratios[@]} + 1) / 2 ))p")
  echo "page / cvlc, player + X server: ${ratios[*]}; median $median"
fi
kill "$server"; wait "$server" 2>/dev/null || true
