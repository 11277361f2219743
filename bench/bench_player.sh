#!/usr/bin/env bash
# Player start and seek over a download that has nothing yet: an MP4 of DURATION seconds at about 2 Mbit/s
# in 1 MiB pieces, seeded by libtorrent limited to RATE bytes per second. bench_player prints libVLC's own
# cost (the complete file from disk), our engine's times and the floor; the anchor then streams the same
# media to the same libVLC with python3-libtorrent and set_piece_deadline, from a fresh seeder. Our times
# are printed as ratios to the anchor's. All of it once per kind of seeder of SEEDER_KINDS
# (bench_common.sh), after a probe of one more such seeder for the start latency it imposes on any client.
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

# A fresh seeder of kind $1, in place of the last one.
fresh_seeder() {
  if [ ${#PIDS[@]} -gt 0 ]; then kill "${PIDS[-1]}"; wait "${PIDS[-1]}" 2>/dev/null || true; unset 'PIDS[-1]'; fi
  start_seeder --upload-limit "$RATE" $(seeder_options "$1")
}
field() { sed -n "s/^$1.* $2=\([-0-9.]*\).*/\1/p" "$3"; }
# libVLC's own time from disk for the first frame (1) or the seek (2), as bench_player printed it.
own() { sed -n "s/^libVLC from disk: *\([-0-9.]*\) s to the first frame, *\([-0-9.]*\) s .*/\\$1/p" "$BENCH_DIR/ours.log"; }

for kind in $SEEDER_KINDS; do
  seeder_title "$kind"
  fresh_seeder "$kind"
  probe_seeders $RATE $SEED_IP:$SEED_PORT
  fresh_seeder "$kind"
  "$BENCH_PLAYER" "$BENCH_DIR/data.torrent" "$BENCH_DIR/seed/media.mp4" $SEED_IP $SEED_PORT "$RATE" \
    | tee "$BENCH_DIR/ours.log"
  $PY -c 'import vlc' 2>/dev/null || continue
  fresh_seeder "$kind"
  timeout 300 $PY "$ROOT/bench/bench_player_anchor.py" "$BENCH_DIR/data.torrent" "$BENCH_DIR/anchor-$kind" \
    $SEED_IP $SEED_PORT | tee "$BENCH_DIR/anchor.log"
  for what in first seek; do
    seconds=$(field RESULT $what "$BENCH_DIR/anchor.log")
    floor=$(echo "scale=3; $(field BYTES $what "$BENCH_DIR/anchor.log") / $RATE" | bc)
    own_seconds=$(own "$([ $what = first ] && echo 1 || echo 2)")
    printf 'anchor, %-5s %7s s; floor %6s s; goal (own + 1.5 x floor) %6s s\n' "$what:" "$seconds" "$floor" \
      "$(echo "scale=3; $own_seconds + 1.5 * $floor" | bc)"
    printf 'ours / anchor, %-5s %s\n' "$what:" "$(ratio "$(field RESULT $what "$BENCH_DIR/ours.log")" "$seconds")"
  done
done
