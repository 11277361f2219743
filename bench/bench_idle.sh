#!/usr/bin/env bash
# Idle cost: zupget --seed with a completed torrent and no peers. After its start-up check has finished,
# prints the CPU seconds it uses in IDLE_SECONDS and its resident memory.
#
#   sudo bench/bench_idle.sh                          # 1 GiB torrent, 60 s
#   SIZE_MB=64 IDLE_SECONDS=10 sudo bench/bench_idle.sh
#   DHT_PORT=7004 sudo bench/bench_idle.sh          # the same with the DHT on (no bootstrap nodes)
source "$(dirname "$0")/bench_common.sh"
SIZE_MB=${SIZE_MB:-1024}
PIECE_KB=${PIECE_KB:-1024}
IDLE_SECONDS=${IDLE_SECONDS:-60}
enter_namespace "$@"

make_payload "$SIZE_MB" "$PIECE_KB"
# The data folder of a single-file torrent is named after the file without its extension.
mkdir -p "$BENCH_DIR/data"; ln -f "$BENCH_DIR/seed/data.bin" "$BENCH_DIR/data/data.bin"
"$ZUPGET" --dir "$BENCH_DIR" --bind 127.0.0.3 --port 7003 --seed --progress json \
  ${DHT_PORT:+--dht-port "$DHT_PORT"} "$BENCH_DIR/data.torrent" \
  > "$BENCH_DIR/zupget.log" 2>&1 &
PID=$!
PIDS+=($PID)
for _ in $(seq 36000); do grep -q '"done":true' "$BENCH_DIR/zupget.log" && break; sleep 0.1; done
CLK=$(getconf CLK_TCK)
cpu() { awk -v clk="$CLK" '{ printf "%.2f", ($14 + $15) / clk }' "/proc/$PID/stat"; }
START_CPU=$(cpu)
echo "payload: $SIZE_MB MiB, $PIECE_KB KiB pieces; DHT ${DHT_PORT:+on, UDP port }${DHT_PORT:-off}; checked in $START_CPU CPU s; idle for $IDLE_SECONDS s"
sleep "$IDLE_SECONDS"
END_CPU=$(cpu)
RSS=$(awk '/^VmRSS/ { print $2 " " $3 }' "/proc/$PID/status")
printf 'idle CPU: %s s in %s s (goal below 0.3 s per 60 s)\nresident memory: %s\n' \
  "$(echo "$END_CPU - $START_CPU" | bc)" "$IDLE_SECONDS" "$RSS"
