#!/usr/bin/env bash
# LEDBAT on a slow line: zupget seeds to a libtorrent peer across a router whose link toward the peer is
# shaped with tbf (RATE, a queue of QUEUE at that rate), in namespaces of their own. A UDP ping crosses the
# same line with no upload, under an upload over uTP alone and under one over TCP alone; prints the ping's
# added delay (median and 90th percentile, over the idle line's median) for each, and the line's throughput
# under each upload (from the router's queue counters).
#
#   sudo bench/bench_ledbat.sh                            # 4 Mbit/s, a queue of 600 ms
#   RATE=10mbit QUEUE=1000ms sudo bench/bench_ledbat.sh
# The sending side's TCP is Reno, loss-based as the CUBIC of most desktops: this machine's default, BBR,
# keeps its own queue short and is no reference for what an upload does to a line.
# Needs root, python3-libtorrent, tc and nsenter.
source "$(dirname "$0")/bench_common.sh"
RATE=${RATE:-4mbit}
QUEUE=${QUEUE:-600ms}
WARMUP=${WARMUP:-6}
SECONDS_MEASURED=${SECONDS_MEASURED:-15}
PING="$ROOT/tests/interop/scripts/udp_ping.py"
NEAR=10.0.1.1
FAR=10.0.2.3
enter_namespace "$@"

# The router and the far side, each a namespace held by a sleeping process.
unshare -n sleep 100000 & ROUTER_NS=$!
unshare -n sleep 100000 & FAR_NS=$!
PIDS+=("$ROUTER_NS" "$FAR_NS")
for ns in "$ROUTER_NS" "$FAR_NS"; do
  until [ "$(readlink /proc/$ns/ns/net)" != "$(readlink /proc/self/ns/net)" ]; do sleep 0.05; done
done
# Arrays rather than functions, so that a process started in the background is the one $! names.
on_router=(nsenter -t "$ROUTER_NS" -n)
on_far=(nsenter -t "$FAR_NS" -n)
ip link add va type veth peer name ra
ip link set ra netns "$ROUTER_NS"
ip addr add $NEAR/24 dev va && ip link set va up && ip route add 10.0.2.0/24 via 10.0.1.2
"${on_router[@]}" ip link add rb type veth peer name vb
"${on_router[@]}" ip link set vb netns "$FAR_NS"
"${on_router[@]}" sh -c "ip addr add 10.0.1.2/24 dev ra; ip addr add 10.0.2.2/24 dev rb; ip link set ra up;
  ip link set rb up; sysctl -qw net.ipv4.ip_forward=1"
"${on_router[@]}" tc qdisc add dev rb root tbf rate "$RATE" burst 32kbit latency "$QUEUE"
"${on_far[@]}" sh -c "ip link set lo up; ip addr add $FAR/24 dev vb; ip link set vb up; ip route add default via 10.0.2.2"
sysctl -qw net.ipv4.tcp_congestion_control=reno

# Enough data that neither upload ends while measured.
SIZE_MB=$(( ${RATE%mbit} * (WARMUP + SECONDS_MEASURED + 10) / 8 + 8 ))
make_payload "$SIZE_MB" 256
mkdir -p "$BENCH_DIR/zseed/data" && mv "$BENCH_DIR/seed/data.bin" "$BENCH_DIR/zseed/data/"
"${on_far[@]}" $PY "$PING" echo $FAR 9000 & PIDS+=($!)
sleep 0.3

line_bytes() { "${on_router[@]}" tc -s qdisc show dev rb | sed -n 's/.*Sent \([0-9]*\) bytes.*/\1/p'; }
# Pings for $SECONDS_MEASURED seconds after $1 seconds; sets MEDIAN and P90.
ping_line() {
  local out; out=$($PY "$PING" ping $FAR 9000 --warmup "$1" --duration "$SECONDS_MEASURED")
  MEDIAN=$(sed -n 's/.*median=\([0-9.]*\).*/\1/p' <<< "$out")
  P90=$(sed -n 's/.*p90=\([0-9.]*\).*/\1/p' <<< "$out")
}

echo "line: $RATE, a queue of $QUEUE at the router; ping every 50 ms for $SECONDS_MEASURED s (after ${WARMUP} s of upload)"
ping_line 0
IDLE=$MEDIAN
printf '%-6s ping median %7.1f ms  p90 %7.1f ms\n' idle "$MEDIAN" "$P90"
for transport in utp tcp; do
  if [ $transport = utp ]; then ours=--no-tcp theirs=--utp-only; else ours=--no-utp theirs=; fi
  "$ZUPGET" --dir "$BENCH_DIR/zseed" --bind $NEAR --port 7003 $ours --no-lsd --seed --progress none \
    "$BENCH_DIR/data.torrent" > "$BENCH_DIR/zupget-$transport.log" 2>&1 & SEEDER=$!
  rm -rf "$BENCH_DIR/dl"
  "${on_far[@]}" $PY "$LTPEER" get "$BENCH_DIR/data.torrent" "$BENCH_DIR/dl" --ip $FAR --port 7004 --no-tracker $theirs \
    --peer $NEAR:7003 --timeout 3600 > "$BENCH_DIR/lt-$transport.log" 2>&1 & PEER=$!
  sleep "$WARMUP"
  before=$(line_bytes)
  ping_line 0
  after=$(line_bytes)
  kill $PEER $SEEDER 2>/dev/null; wait $PEER $SEEDER 2>/dev/null || true
  printf '%-6s ping median %7.1f ms  p90 %7.1f ms  added: median %7.1f ms  p90 %7.1f ms  line %6.1f KiB/s\n' \
    $transport "$MEDIAN" "$P90" "$(echo "$MEDIAN - $IDLE" | bc)" "$(echo "$P90 - $IDLE" | bc)" \
    "$(echo "($after - $before) / 1024 / $SECONDS_MEASURED" | bc -l)"
done
echo "the line's rate: $(echo "${RATE%mbit} * 1000000 / 8 / 1024" | bc) KiB/s"
