#!/usr/bin/env bash
# Idle cost: zupget --seed with a completed torrent and no peers. After its start-up check has finished,
# prints the CPU seconds it uses in IDLE_SECONDS and its resident memory.
#
#   sudo bench/bench_idle.sh                          # 1 GiB torrent, 60 s
#   SIZE_MB=64 IDLE_SECONDS=10 sudo bench/bench_idle.sh
#   DHT_PORT=7004 sudo bench/bench_idle.sh          # the same with the DHT on (no bootstrap nodes)
#   IDLE_PEERS=100 sudo bench/bench_idle.sh         # with 100 peers that say nothing after their handshake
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
if [ "${IDLE_PEERS:-0}" -gt 0 ]; then
  # Peers that connect from their own addresses, shake hands and then say nothing (the engine's own limit
  # of peers per torrent still applies).
  $PY - "$BENCH_DIR/data.torrent" "$IDLE_PEERS" > "$BENCH_DIR/peers.log" 2>&1 <<'PYEOF' &
import hashlib, os, socket, sys, time
import libtorrent as lt
info_hash = bytes.fromhex(str(lt.torrent_info(sys.argv[1]).info_hash()))
peers = []
for i in range(int(sys.argv[2])):
    s = socket.socket()
    s.bind((f"127.0.1.{1 + i % 250}", 0))
    s.connect(("127.0.0.3", 7003))
    s.sendall(b"\x13BitTorrent protocol" + bytes(8) + info_hash + os.urandom(20))
    s.recv(68)
    peers.append(s)
print("CONNECTED", len(peers), flush=True)
time.sleep(1e6)
PYEOF
  PIDS+=($!)
  for _ in $(seq 600); do grep -q CONNECTED "$BENCH_DIR/peers.log" && break; sleep 0.1; done
  grep CONNECTED "$BENCH_DIR/peers.log" || { cat "$BENCH_DIR/peers.log"; exit 1; }
  sleep 2  # the peers' greetings settle
fi
CLK=$(getconf CLK_TCK)
cpu() { awk -v clk="$CLK" '{ printf "%.2f", ($14 + $15) / clk }' "/proc/$PID/stat"; }
START_CPU=$(cpu)
echo "payload: $SIZE_MB MiB, $PIECE_KB KiB pieces; DHT ${DHT_PORT:+on, UDP port }${DHT_PORT:-off}; ${IDLE_PEERS:-0} silent peers; CPU so far $START_CPU s; idle for $IDLE_SECONDS s"
sleep "$IDLE_SECONDS"
END_CPU=$(cpu)
RSS=$(awk '/^VmRSS/ { print $2 " " $3 }' "/proc/$PID/status")
echo "threads: $(ls "/proc/$PID/task" | wc -l); peers connected: $(grep -o '"peers":[0-9]*' "$BENCH_DIR/zupget.log" | tail -1 | cut -d: -f2)"
printf 'idle CPU: %s s in %s s (goal below 0.3 s per 60 s)\nresident memory: %s\n' \
  "$(echo "$END_CPU - $START_CPU" | bc)" "$IDLE_SECONDS" "$RSS"
