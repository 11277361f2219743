#!/usr/bin/env bash
# Scale: one engine holding TORRENTS torrents (half seeding with no peers, half downloading from SEEDERS
# libtorrent sessions that each seed them all, one peer each, the downloads given to the seeders in turn),
# beside a python3-libtorrent session doing the same (bench/scale_anchor.py): the time to add them all, CPU
# per second idle and busy, resident memory per torrent and per peer, and the time to quit. Each side runs
# alone, ours first, against the same seeders.
#
#   sudo bench/bench_scale.sh                  # 1,000 torrents, 4 seeders, 20 s idle
#   TORRENTS=200 SEEDERS=1 IDLE=5 sudo bench/bench_scale.sh
# Needs root (a private network namespace) and python3-libtorrent.
source "$(dirname "$0")/bench_common.sh"
TORRENTS=${TORRENTS:-1000}
IDLE=${IDLE:-20}
SEEDERS=${SEEDERS:-4}
enter_namespace "$@"

# The seeders listen on 127.0.0.10, .11, ...
SEEDER_LIST=$(seq 10 $((9 + SEEDERS)) | sed "s/.*/127.0.0.&:$SEED_PORT/" | paste -sd,)

mkfifo "$BENCH_DIR/engine.in"
"$BUILD_DIR/bench/bench_scale_engine" "$BENCH_DIR" 127.0.0.3 "$SEEDER_LIST" "$TORRENTS" "$IDLE" \
  < "$BENCH_DIR/engine.in" > "$BENCH_DIR/engine.log" 2>&1 &
ENGINE=$!
PIDS+=($ENGINE)
exec 3> "$BENCH_DIR/engine.in"
for _ in $(seq 6000); do grep -q WRITTEN "$BENCH_DIR/engine.log" && break; sleep 0.1; done
grep -q WRITTEN "$BENCH_DIR/engine.log" || { echo "the engine did not start" >&2; cat "$BENCH_DIR/engine.log" >&2; exit 1; }

for seeder in ${SEEDER_LIST//,/ }; do
  $PY "$ROOT/bench/scale_anchor.py" seed "$BENCH_DIR" "$seeder" > "$BENCH_DIR/seeder-$seeder.log" 2>&1 &
  PIDS+=($!)
done
for seeder in ${SEEDER_LIST//,/ }; do
  for _ in $(seq 6000); do grep -q READY "$BENCH_DIR/seeder-$seeder.log" && break; sleep 0.1; done
  grep -q READY "$BENCH_DIR/seeder-$seeder.log" || { echo "seeder $seeder did not start" >&2; cat "$BENCH_DIR/seeder-$seeder.log" >&2; exit 1; }
done
echo "scale: $TORRENTS torrents of 256 KiB (16 KiB pieces), half seeding, half downloading from $SEEDERS libtorrent seeders"

echo go >&3
exec 3>&-
# The engine's lines as they come, so that a phase that takes long shows where it is.
tail -n +1 -f --pid="$ENGINE" "$BENCH_DIR/engine.log" | grep --line-buffered -v WRITTEN | sed -u 's/^/engine      /'
wait "$ENGINE" || true
$PY "$ROOT/bench/scale_anchor.py" client "$BENCH_DIR" 127.0.0.4 "$SEEDER_LIST" "$IDLE" 2>&1 | sed 's/^/libtorrent  /'
