#!/usr/bin/env bash
# Scale: one engine holding TORRENTS torrents (half seeding with no peers, half downloading from one
# libtorrent session that seeds them all, one peer each), beside a python3-libtorrent session doing the same
# (bench/scale_anchor.py): the time to add them all, CPU per second idle and busy, resident memory per
# torrent and per peer, and the time to quit. Each side runs alone, ours first.
#
#   sudo bench/bench_scale.sh                  # 1,000 torrents, 20 s idle
#   TORRENTS=200 IDLE=5 sudo bench/bench_scale.sh
# Needs root (a private network namespace) and python3-libtorrent.
source "$(dirname "$0")/bench_common.sh"
TORRENTS=${TORRENTS:-1000}
IDLE=${IDLE:-20}
enter_namespace "$@"

mkfifo "$BENCH_DIR/engine.in"
"$BUILD_DIR/bench/bench_scale_engine" "$BENCH_DIR" 127.0.0.3 $SEED_IP:$SEED_PORT "$TORRENTS" "$IDLE" \
  < "$BENCH_DIR/engine.in" > "$BENCH_DIR/engine.log" 2>&1 &
ENGINE=$!
PIDS+=($ENGINE)
exec 3> "$BENCH_DIR/engine.in"
for _ in $(seq 6000); do grep -q WRITTEN "$BENCH_DIR/engine.log" && break; sleep 0.1; done
grep -q WRITTEN "$BENCH_DIR/engine.log" || { echo "the engine did not start" >&2; cat "$BENCH_DIR/engine.log" >&2; exit 1; }

$PY "$ROOT/bench/scale_anchor.py" seed "$BENCH_DIR" $SEED_IP:$SEED_PORT > "$BENCH_DIR/seeder.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 6000); do grep -q READY "$BENCH_DIR/seeder.log" && break; sleep 0.1; done
grep -q READY "$BENCH_DIR/seeder.log" || { echo "the seeder did not start" >&2; cat "$BENCH_DIR/seeder.log" >&2; exit 1; }
echo "scale: $TORRENTS torrents of 256 KiB (16 KiB pieces), half seeding, half downloading from one libtorrent seeder"

echo go >&3
exec 3>&-
# The engine's lines as they come, so that a phase that takes long shows where it is.
tail -n +1 -f --pid="$ENGINE" "$BENCH_DIR/engine.log" | grep --line-buffered -v WRITTEN | sed -u 's/^/engine      /'
wait "$ENGINE" || true
$PY "$ROOT/bench/scale_anchor.py" client "$BENCH_DIR" 127.0.0.4 $SEED_IP:$SEED_PORT "$IDLE" 2>&1 | sed 's/^/libtorrent  /'
