#!/usr/bin/env bash
# Memory under a flood: PEERS greedy peers (bench/flood_peers.py: each keeps PIPELINE block requests open and
# reads all that comes) spread over TORRENTS seeded torrents, first against our engine
# (bench_flood_seeder), then against a python3-libtorrent session seeding the same torrents. For each seeder
# prints its resident memory before the flood and at most during it (sampled every 0.1 s), the growth per
# peer, the payload rate, and the fairness: each peer's payload against an even share (the smallest share,
# and how many peers got less than half of theirs). Then how long the flood's own handshakes took to leave
# (a loaded machine delays them, and a seeder may let a silent connection go) and why the peers that
# failed did.
#
# ANCHOR=0 leaves out the libtorrent session; FLOOD_LOG=FILE keeps our engine's log (peers at info) there.
#
#   sudo bench/bench_flood.sh                       # 500 peers, 10 torrents of 16 MiB, 20 s
#   PEERS=100 SECONDS_COUNTED=10 sudo bench/bench_flood.sh
# Needs root (a private network namespace) and python3-libtorrent.
source "$(dirname "$0")/bench_common.sh"
PEERS=${PEERS:-500}
TORRENTS=${TORRENTS:-10}
SIZE_MB=${SIZE_MB:-16}
PIPELINE=${PIPELINE:-250}
SECONDS_COUNTED=${SECONDS_COUNTED:-20}
enter_namespace "$@"

# Resident memory of $1 in KiB, sampled every 0.1 s into $2 until the process ends or $3 appears.
sample_rss() {
  while kill -0 "$1" 2>/dev/null && [ ! -e "$3" ]; do
    awk '/^VmRSS/ { print $2 }' "/proc/$1/status" >> "$2" 2>/dev/null || true
    sleep 0.1
  done
}

# CPU time of $1 so far, in clock ticks (user and system).
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

# Runs the flood against the seeder PID at ADDRESS and prints the figures. NAME PID ADDRESS
flood() {
  local name=$1 pid=$2 address=$3
  local torrents=()
  for i in $(seq 0 $((TORRENTS - 1))); do torrents+=(--torrent "$BENCH_DIR/$i.torrent"); done
  local before; before=$(awk '/^VmRSS/ { print $2 }' "/proc/$pid/status")
  local cpu; cpu=$(cpu_ticks "$pid")
  rm -f "$BENCH_DIR/rss.$name" "$BENCH_DIR/stop"
  sample_rss "$pid" "$BENCH_DIR/rss.$name" "$BENCH_DIR/stop" &
  local sampler=$!
  $PY "$ROOT/bench/flood_peers.py" "${torrents[@]}" --seeder "$address" --peers "$PEERS" --pipeline "$PIPELINE" \
    --seconds "$SECONDS_COUNTED" > "$BENCH_DIR/flood.$name" 2>&1
  touch "$BENCH_DIR/stop"; wait "$sampler"
  local most; most=$(sort -n "$BENCH_DIR/rss.$name" | tail -1)
  cpu=$(( $(cpu_ticks "$pid") - cpu ))
  grep '^PEER' "$BENCH_DIR/flood.$name" | awk -v name="$name" -v before="$before" -v most="$most" \
    -v cpu="$cpu" -v hz="$(getconf CLK_TCK)" '
    { bytes[NR] = $3; total += $3; took = $4; if ($3 > 0) served++; if ($5 != "") failed++ }
    END {
      n = NR; share = total / n; low = -1; below = 0
      for (i = 1; i <= n; i++) { r = bytes[i] / share; if (low < 0 || r < low) low = r; if (r < 0.5) below++ }
      printf "%-11s resident %6.1f MiB before, %6.1f MiB at most (+%.0f KiB a peer); %.1f MiB/s to %d peers (%d served, %d failed)\n",
        name, before / 1024, most / 1024, (most - before) / n, total / took / 1048576, n, served, failed
      printf "%-11s fairness: the smallest share %.2f of an even one, %d peers below half of theirs; CPU %.1f s\n",
        name, low, below, cpu / hz
    }'
  sed -n "s/^GREETED/$name our peers' handshakes left the dial in:/p" "$BENCH_DIR/flood.$name"
  # Why the peers that failed did, most common first.
  grep '^PEER' "$BENCH_DIR/flood.$name" | awk '$5 != "" { $1 = $2 = $3 = $4 = ""; print }' | sed 's/^ *//' | sort | uniq -c |
    sort -rn | head -5 | sed "s/^/$name failed: /"
}

echo "flood: $PEERS peers over $TORRENTS torrents of $SIZE_MB MiB, $PIPELINE requests open each, counted for $SECONDS_COUNTED s"

mkfifo "$BENCH_DIR/engine.in"
"$BUILD_DIR/bench/bench_flood_seeder" "$BENCH_DIR" 127.0.0.7 7007 "$TORRENTS" "$SIZE_MB" < "$BENCH_DIR/engine.in" \
  > "$BENCH_DIR/engine.log" 2>&1 &
ENGINE=$!
PIDS+=($ENGINE)
exec 3> "$BENCH_DIR/engine.in"
for _ in $(seq 6000); do grep -q READY "$BENCH_DIR/engine.log" && break; sleep 0.1; done
grep -q READY "$BENCH_DIR/engine.log" || { echo "the engine did not start" >&2; cat "$BENCH_DIR/engine.log" >&2; exit 1; }
flood engine "$ENGINE" 127.0.0.7:7007
[ -n "${FLOOD_LOG:-}" ] && cp "$BENCH_DIR/engine.log" "$FLOOD_LOG"
exec 3>&-
wait "$ENGINE" || true
[ "${ANCHOR:-1}" = 1 ] || exit 0

# The anchor: a libtorrent session seeding the same files, its defaults but for the loopback-only network and
# its connection limit (200 by default), raised to the flood's size so that both seeders admit every peer.
cat > "$BENCH_DIR/lt_seed.py" <<'PYEOF'
import sys, time
import libtorrent as lt
folder, count, peers = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
ses = lt.session({"listen_interfaces": "127.0.0.8:7008", "outgoing_interfaces": "127.0.0.8",
                  "enable_dht": False, "enable_lsd": False, "enable_upnp": False, "enable_natpmp": False,
                  "enable_outgoing_utp": False, "enable_incoming_utp": False,
                  "allow_multiple_connections_per_ip": True, "connections_limit": peers + 100})
handles = []
for i in range(count):
    atp = lt.add_torrent_params()
    atp.ti = lt.torrent_info(f"{folder}/{i}.torrent")
    atp.save_path = f"{folder}/data"
    handles.append(ses.add_torrent(atp))
while not all(h.status().is_seeding for h in handles):
    time.sleep(0.1)
print("READY", flush=True)
while True:
    time.sleep(1)
PYEOF
$PY "$BENCH_DIR/lt_seed.py" "$BENCH_DIR" "$TORRENTS" "$PEERS" > "$BENCH_DIR/lt.log" 2>&1 &
LT=$!
PIDS+=($LT)
for _ in $(seq 6000); do grep -q READY "$BENCH_DIR/lt.log" && break; sleep 0.1; done
grep -q READY "$BENCH_DIR/lt.log" || { echo "libtorrent did not start" >&2; cat "$BENCH_DIR/lt.log" >&2; exit 1; }
flood libtorrent "$LT" 127.0.0.8:7008
kill "$LT" 2>/dev/null || true
