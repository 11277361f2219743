# Shared parts of the transfer benchmarks (sourced, not run): a private network namespace, the tools, a
# payload with its torrent, and a libtorrent seeder. Results are printed, never asserted.
#
# Variables: BUILD_DIR (default build), BENCH_DIR (work folder, default a fresh one under /tmp).

set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-build}
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR="$ROOT/$BUILD_DIR" ;; esac
ZUPGET="$BUILD_DIR/tools/zupget"
PY=/usr/bin/python3
LTPEER="$ROOT/tests/interop/scripts/transfer_lt.py"
SEED_IP=127.0.0.2
SEED_PORT=7002

# Re-runs the calling script inside a private network namespace (only lo, nothing leaves the machine).
enter_namespace() {
  if [ -z "${BENCH_IN_NAMESPACE:-}" ]; then
    [ -x "$ZUPGET" ] || { echo "build zupget first ($ZUPGET)" >&2; exit 1; }
    BENCH_IN_NAMESPACE=1 exec unshare -n bash "$0" "$@"
  fi
  ip link set lo up
  BENCH_DIR=${BENCH_DIR:-$(mktemp -d /tmp/zupget-bench.XXXXXX)}
  mkdir -p "$BENCH_DIR"
  PIDS=()
  trap 'for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null; rm -rf "$BENCH_DIR"' EXIT
}

now() { date +%s.%N; }
elapsed() { echo "$(now) - $1" | bc; }
ratio() { echo "scale=2; $1 / $2" | bc; }

# A single file of SIZE_MB MiB of random bytes and its torrent with PIECE_KB KiB pieces, announcing to
# ANNOUNCE when given.
make_payload() {
  local size_mb=$1 piece_kb=$2 announce=${3:-}
  mkdir -p "$BENCH_DIR/seed"
  head -c "$((size_mb * 1048576))" /dev/urandom > "$BENCH_DIR/seed/data.bin"
  local exponent; exponent=$(echo "l($piece_kb * 1024) / l(2)" | bc -l | xargs printf '%.0f')
  if [ "$piece_kb" -ge 32 ]; then
    mktorrent -l "$exponent" ${announce:+-a "$announce"} -o "$BENCH_DIR/data.torrent" "$BENCH_DIR/seed/data.bin" > /dev/null
  else  # below mktorrent's smallest piece
    $PY - "$BENCH_DIR/seed/data.bin" "$((piece_kb * 1024))" "$announce" "$BENCH_DIR/data.torrent" <<'PYEOF'
import os, sys
import libtorrent as lt
path, piece, announce, out = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
files = lt.file_storage()
lt.add_files(files, path)
torrent = lt.create_torrent(files, piece, flags=lt.create_torrent.v1_only)
if announce:
    torrent.add_tracker(announce)
lt.set_piece_hashes(torrent, os.path.dirname(path))
open(out, "wb").write(lt.bencode(torrent.generate()))
PYEOF
  fi
  PAYLOAD_SHA1=$(sha1sum < "$BENCH_DIR/seed/data.bin" | cut -c1-40)
}

# The libtorrent seeder on $SEED_IP:$SEED_PORT, with extra arguments for transfer_lt.py.
# The players' media: an MP4 of $1 seconds at about 2 Mbit/s with its index at the start, as
# $BENCH_DIR/seed/media.mp4, and its torrent in 1 MiB pieces as $BENCH_DIR/data.torrent.
make_media() {
  mkdir -p "$BENCH_DIR/seed"
  ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "testsrc=size=640x360:rate=25:duration=$1" \
    -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=$1" -c:v libx264 -preset ultrafast \
    -b:v 1900k -minrate 1900k -maxrate 1900k -bufsize 1M -x264-params nal-hrd=cbr -g 50 -c:a aac -b:a 96k \
    -movflags +faststart "$BENCH_DIR/seed/media.mp4"
  mktorrent -l 20 -o "$BENCH_DIR/data.torrent" "$BENCH_DIR/seed/media.mp4" > /dev/null
  echo "media: $(stat -c %s "$BENCH_DIR/seed/media.mp4") bytes, $1 s, 1 MiB pieces; seeder at ${RATE:-?} B/s"
}

start_seeder() {
  $PY "$LTPEER" seed "$BENCH_DIR/data.torrent" "$BENCH_DIR/seed" --ip $SEED_IP --port $SEED_PORT --timeout 100000 \
    "$@" > "$BENCH_DIR/seeder.log" 2>&1 &
  PIDS+=($!)
  for _ in $(seq 6000); do grep -q SEEDING "$BENCH_DIR/seeder.log" && return 0; sleep 0.1; done
  echo "the seeder did not start" >&2; cat "$BENCH_DIR/seeder.log" >&2; exit 1
}

# A rate-limited libtorrent seeder has a start cost of its own, about a second before a new peer gets
# its first piece, whatever the peer asks or how: it sends only on its ticks (tick_interval, 500 ms by
# default: the unchoke one tick after the handshake, the first block a tick later), and until it has
# measured the peer's rate (once a second) it sends it about send_buffer_low_watermark (10 KiB) a tick.
# The transfer benchmarks therefore run against each kind of seeder in SEEDERS_KINDS: "default" (as
# libtorrent comes) and "quick" (a 50 ms tick and a 1 MiB low watermark, which leave about 0.2 s). The
# anchor and our client always face the same kind of seeder, so their ratios stay fair, and against the
# quick one the goal is judged where the seeder's constant no longer hides the client's own cost.
SEEDER_KINDS=${SEEDER_KINDS:-default quick}
seeder_options() { [ "$1" = quick ] && echo --tick-ms 50 --send-low-watermark 1048576 || true; }
seeder_title() {
  echo
  echo "== $1 seeder$([ "$1" = quick ] && echo ": 50 ms tick, 1 MiB low watermark" || echo ": libtorrent's own settings") =="
}

# The start latency of the seeders at the given addresses, each limited to the rate $1, as a trivial client
# meets it: the time from its connect to the first block and to the whole first piece
# (bench/seeder_latency.py), the constant no client can avoid. A probed seeder
# is not handed to a client afterwards: its rate limiter may have saved quota that a client would get as a
# burst.
probe_seeders() { $PY "$ROOT/bench/seeder_latency.py" "$BENCH_DIR/data.torrent" "$@"; }

# Whether AFILE holds the payload.
same_payload() { [ "$(sha1sum < "$1" | cut -c1-40)" = "$PAYLOAD_SHA1" ] && echo yes || echo NO; }

# Runs COMMAND as client NAME into a fresh $BENCH_DIR/dl and prints its time, its rate and whether the payload
# arrived intact; TIME_NAME holds the time (0: failed).
run_client() {  # NAME COMMAND...
  local name=$1; shift
  rm -rf "$BENCH_DIR/dl"; mkdir -p "$BENCH_DIR/dl"
  sync; echo 1 > /proc/sys/vm/drop_caches 2>/dev/null || true
  # The seeder's data is read back into memory, so that the client that happens to go first does not alone
  # wait for the seeder's disk.
  cat "$BENCH_DIR/seed/data.bin" > /dev/null
  local start; start=$(now)
  if "$@" > "$BENCH_DIR/$name.log" 2>&1; then
    local took; took=$(elapsed "$start")
    local file; file=$(find "$BENCH_DIR/dl" -name data.bin | head -1)
    printf '%-12s %8.2f s  %8.1f MiB/s  intact=%s\n' "$name" "$took" "$(echo "$SIZE_MB / $took" | bc -l)" \
      "$(same_payload "$file")"
    eval "TIME_$name=$took"
  else
    printf '%-12s failed (see its log)\n' "$name"; tail -5 "$BENCH_DIR/$name.log"
    eval "TIME_$name=0"
  fi
}
