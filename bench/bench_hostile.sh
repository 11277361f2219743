#!/usr/bin/env bash
# Hostile slowdown: zupget downloads from one honest libtorrent seeder capped at 30 MB/s, alone and then
# with seven hostile peers (bench/hostile_peers.py: absurd lengths, a huge bitfield, a huge metadata size, a
# million haves, wrong block data, a byte-per-5-seconds handshake, random bytes). Prints both times, their
# ratio (goal: at most 1.5); each time runs to the end of the process.
#
#   sudo bench/bench_hostile.sh                               # 128 MiB, 1 MiB pieces
#   MODES=liar,trickle sudo bench/bench_hostile.sh            # some of the modes only
source "$(dirname "$0")/bench_common.sh"
SIZE_MB=${SIZE_MB:-128}
PIECE_KB=${PIECE_KB:-1024}
LIMIT=${LIMIT:-30000000}
MODES=${MODES:-lengths,bitfield,metadata,haves,liar,trickle,random}
HOSTILE_IP=127.0.0.20
HOSTILE_PORT=7100
enter_namespace "$@"

make_payload "$SIZE_MB" "$PIECE_KB"
start_seeder --upload-limit "$LIMIT"
PIECES=$(( (SIZE_MB * 1024 + PIECE_KB - 1) / PIECE_KB ))
$PY "$ROOT/bench/hostile_peers.py" --ip $HOSTILE_IP --port $HOSTILE_PORT --pieces "$PIECES" --modes "$MODES" \
  > "$BENCH_DIR/hostile.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 100); do grep -q READY "$BENCH_DIR/hostile.log" && break; sleep 0.1; done
HOSTILE=()
count=$(echo "$MODES" | tr ',' '\n' | wc -l)
for i in $(seq 0 $((count - 1))); do HOSTILE+=(--peer "$HOSTILE_IP:$((HOSTILE_PORT + i))"); done
echo "payload: $SIZE_MB MiB, $PIECE_KB KiB pieces; honest seeder capped at $LIMIT B/s; hostile modes: $MODES"

run() {  # NAME EXTRA-ARGS...
  local name=$1; shift
  rm -rf "$BENCH_DIR/dl"; mkdir -p "$BENCH_DIR/dl"
  local start; start=$(now)
  "$ZUPGET" --dir "$BENCH_DIR/dl" --bind 127.0.0.3 --port 7003 --peer $SEED_IP:$SEED_PORT "$@" \
    --progress json --timeout 600 "$BENCH_DIR/data.torrent" > "$BENCH_DIR/$name.log" 2>&1 || true
  local took; took=$(elapsed "$start")
  printf '%-8s %8.2f s (to the end of the process)  intact=%s\n' "$name" "$took" \
    "$(same_payload "$BENCH_DIR/dl/data/data.bin" 2>/dev/null || echo NO)"
  eval "TIME_$name=$took"
}

run alone
run hostile "${HOSTILE[@]}"
echo "ratio hostile/alone: $(ratio "$TIME_hostile" "$TIME_alone") (goal at most 1.5)"
