#!/usr/bin/env bash
# Player start and seek over a download that has nothing yet: an MP4 of DURATION seconds at about 2 Mbit/s
# in 1 MiB pieces, seeded by libtorrent limited to RATE bytes per second. bench_player prints libVLC's own
# cost (the complete file from disk), our engine's times and the floor; the anchor then streams the same
# media to the same libVLC with python3-libtorrent and set_piece_deadline, from a fresh seeder. Our times
# are printed as ratios to the anchor's.
#
#   sudo bench/bench_player.sh                  # three minutes of video at 4 MB/s
#   DURATION=60 sudo bench/bench_player.sh      # a quicker run (as under QUICK=1 scripts/bench, which
#                                               # sets SIZE_MB)
source "$(dirname "$0")/bench_common.sh"
DURATION=${DURATION:-$([ -n "${SIZE_MB:-}" ] && echo 60 || echo 180)}
RATE=${RATE:-4000000}
enter_namespace "$@"
BENCH_PLAYER="$BUILD_DIR/bench/bench_player"
[ -x "$BENCH_PLAYER" ] || { echo "bench_player is not built"; exit 0; }
$PY -c 'import vlc' 2>/dev/null || { echo "python3-vlc is not installed: no anchor"; }

make_media "$DURATION"

start_seeder --upload-limit "$RATE"
"$BENCH_PLAYER" "$BENCH_DIR/data.torrent" "$BENCH_DIR/seed/media.mp4" $SEED_IP $SEED_PORT "$RATE" \
  | tee "$BENCH_DIR/ours.log"

if $PY -c 'import vlc' 2>/dev/null; then
  kill "${PIDS[-1]}"; wait "${PIDS[-1]}" 2>/dev/null || true; unset 'PIDS[-1]'
  start_seeder --upload-limit "$RATE"
  timeout 300 $PY "$ROOT/bench/bench_player_anchor.py" "$BENCH_DIR/data.torrent" "$BENCH_DIR/anchor" $SEED_IP \
    $SEED_PORT | tee "$BENCH_DIR/anchor.log"
  field() { sed -n "s/^RESULT.*$1=\([-0-9.]*\).*/\1/p" "$2"; }
  for what in first seek; do
    printf 'ours / anchor, %-5s %s\n' "$what:" "$(ratio "$(field $what "$BENCH_DIR/ours.log")" \
      "$(field $what "$BENCH_DIR/anchor.log")")"
  done
fi
