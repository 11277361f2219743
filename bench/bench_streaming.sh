#!/usr/bin/env bash
# Streaming: SEEDERS libtorrent seeders, together limited to RATE bytes per second of upload (each to its
# part, as a per-torrent limit: libtorrent exempts loopback peers from its session limits), serve a
# single-file torrent that the client has none of. zupget reads LENGTH bytes from OFFSET as a player would
# (--stream); an HTTP client asks zupget --serve for the same range, as another player would (time to the
# first byte of the range and to the whole range); a libtorrent client asks for the same range with set_piece_deadline.
# Prints the times beside
# the physical floor (LENGTH / RATE), also as multiples of it, beside the goal (1.5 x the floor from a
# swarm, 2 x from one seeder). All of it once per kind of seeder of SEEDER_KINDS (bench_common.sh), after a
# probe of one more such swarm for the start latency it imposes on any client.
#
#   sudo bench/bench_streaming.sh                     # 1 GiB torrent, 4 MiB from the middle at 4 MB/s
#   SEEDERS=4 sudo bench/bench_streaming.sh           # the same from a swarm of four seeders at 1 MB/s each
#   SIZE_MB=64 sudo bench/bench_streaming.sh          # a quick run
source "$(dirname "$0")/bench_common.sh"
SIZE_MB=${SIZE_MB:-1024}
PIECE_KB=${PIECE_KB:-1024}
RATE=${RATE:-4000000}
LENGTH=${LENGTH:-4194304}
OFFSET=${OFFSET:-$((SIZE_MB * 1048576 / 2))}
SEEDERS=${SEEDERS:-1}
enter_namespace "$@"

# The swarm: the first seeder on $SEED_IP, the others on 127.0.1.1 and up, each at its part of RATE. Every
# run starts fresh seeders of kind $1, so that each client meets fresh rate limiters.
SWARM=()
start_swarm() {
  start_seeder --upload-limit $((RATE / SEEDERS)) $(seeder_options "$1")
  SWARM=(--peer $SEED_IP:$SEED_PORT)
  for i in $(seq 1 $((SEEDERS - 1))); do
    $PY "$LTPEER" seed "$BENCH_DIR/data.torrent" "$BENCH_DIR/seed" --ip 127.0.1.$i --port $SEED_PORT --timeout 100000 \
      --upload-limit $((RATE / SEEDERS)) $(seeder_options "$1") > "$BENCH_DIR/seeder$i.log" 2>&1 &
    PIDS+=($!)
    SWARM+=(--peer 127.0.1.$i:$SEED_PORT)
  done
  for i in $(seq 1 $((SEEDERS - 1))); do
    for _ in $(seq 6000); do grep -q SEEDING "$BENCH_DIR/seeder$i.log" && break; sleep 0.1; done
  done
}
stop_swarm() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  PIDS=()
}

make_payload "$SIZE_MB" "$PIECE_KB"
FLOOR=$(echo "scale=3; $LENGTH / $RATE" | bc)
echo "payload: $SIZE_MB MiB, $PIECE_KB KiB pieces; range of $LENGTH bytes at $OFFSET; $SEEDERS seeder(s) at $((RATE / SEEDERS)) B/s each"
echo "physical floor: $FLOOR s"
GOAL=$([ "$SEEDERS" -gt 1 ] && echo 1.5 || echo 2)

for kind in $SEEDER_KINDS; do
  seeder_title "$kind"
  start_swarm "$kind"
  probe_seeders $((RATE / SEEDERS)) $SEED_IP:$SEED_PORT $(seq -f "127.0.1.%g:$SEED_PORT" 1 $((SEEDERS - 1)))
  stop_swarm
  start_swarm "$kind"
  "$ZUPGET" --dir "$BENCH_DIR/zupget-$kind" --bind 127.0.0.3 --port 7003 "${SWARM[@]}" --progress none \
    --stream "0:$OFFSET:$LENGTH" --out "$BENCH_DIR/range.bin" --timeout 600 "$BENCH_DIR/data.torrent" \
    > "$BENCH_DIR/zupget.log" 2>&1 || { echo "zupget failed"; cat "$BENCH_DIR/zupget.log"; }
  ZT=$(sed -n 's/^range of [0-9]* bytes after \([0-9.]*\) s$/\1/p' "$BENCH_DIR/zupget.log")
  FIRST=$(sed -n 's/^first byte after \([0-9.]*\) s$/\1/p' "$BENCH_DIR/zupget.log")
  EXPECTED=$(dd if="$BENCH_DIR/seed/data.bin" iflag=skip_bytes,count_bytes skip="$OFFSET" count="$LENGTH" bs=1M \
    2>/dev/null | sha1sum | cut -c1-40)
  INTACT=$([ "$(sha1sum < "$BENCH_DIR/range.bin" | cut -c1-40)" = "$EXPECTED" ] && echo yes || echo NO)
  # The seeder's rate limiter starts slowly (about a second with libtorrent), so the time from the first byte
  # on is printed too.
  ZFROM=$(echo "$ZT - $FIRST" | bc)
  printf '%-12s %7s s to the whole range, %s x the floor; from the first byte (%s s): %s s, %s x the floor (goal %s); intact=%s\n' \
    zupget "$ZT" "$(ratio "$ZT" "$FLOOR")" "$FIRST" "$ZFROM" "$(ratio "$ZFROM" "$FLOOR")" "$GOAL" "$INTACT"

  stop_swarm
  start_swarm "$kind"
  "$ZUPGET" --dir "$BENCH_DIR/serve-$kind" --bind 127.0.0.3 --port 7003 "${SWARM[@]}" --progress none \
    --serve 127.0.0.3:8080 "$BENCH_DIR/data.torrent" > "$BENCH_DIR/serve.log" 2>&1 &
  SERVER=$!
  PIDS+=($SERVER)
  for _ in $(seq 300); do grep -q '^serving' "$BENCH_DIR/serve.log" && break; sleep 0.1; done
  # curl's time to the first byte is the head's, which goes out at once: the time of the first byte of the
  # range itself is taken by a client of a few lines.
  TIMES=$($PY - "$OFFSET" "$LENGTH" "$BENCH_DIR/served.bin" <<'CLIENT'
import socket, sys, time
offset, length, out = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
start = time.monotonic()
s = socket.create_connection(("127.0.0.3", 8080))
s.sendall(b"GET /0 HTTP/1.1\r\nRange: bytes=%d-%d\r\nConnection: close\r\n\r\n" % (offset, offset + length - 1))
data, first = b"", None
while True:
    chunk = s.recv(1 << 20)
    if not chunk:
        break
    data += chunk
    head = data.find(b"\r\n\r\n")
    if first is None and head >= 0 and len(data) > head + 4:
        first = time.monotonic() - start
open(out, "wb").write(data[data.find(b"\r\n\r\n") + 4:])
print("%.3f %.3f" % (first or 0, time.monotonic() - start))
CLIENT
  )
  kill "$SERVER" 2>/dev/null || true
  HFIRST=${TIMES% *}
  HT=${TIMES#* }
  HINTACT=$([ "$(sha1sum < "$BENCH_DIR/served.bin" | cut -c1-40)" = "$EXPECTED" ] && echo yes || echo NO)
  HFROM=$(echo "$HT - $HFIRST" | bc)
  printf '%-12s %7s s to the whole range, %s x the floor; from the first byte (%s s): %s s, %s x the floor (goal %s); intact=%s\n' \
    "HTTP --serve" "$HT" "$(ratio "$HT" "$FLOOR")" "$HFIRST" "$HFROM" "$(ratio "$HFROM" "$FLOOR")" "$GOAL" "$HINTACT"

  stop_swarm
  start_swarm "$kind"
  $PY "$LTPEER" get "$BENCH_DIR/data.torrent" "$BENCH_DIR/lt-$kind" --ip 127.0.0.4 --port 7004 --no-tracker \
    "${SWARM[@]}" --deadline "$OFFSET:$LENGTH" --timeout 600 > "$BENCH_DIR/lt.log" 2>&1 || true
  LT=$(sed -n 's/^RANGE COMPLETE in \([0-9.]*\)s$/\1/p' "$BENCH_DIR/lt.log")
  LTFIRST=$(sed -n 's/^FIRST BYTE at \([0-9.]*\)s$/\1/p' "$BENCH_DIR/lt.log")
  if [ -n "$LT" ]; then
    LTFROM=$(echo "$LT - $LTFIRST" | bc)
    printf '%-12s %7s s to the whole range, %s x the floor; from the first byte (%s s): %s s, %s x the floor (set_piece_deadline; goal %s)\n' \
      libtorrent "$LT" "$(ratio "$LT" "$FLOOR")" "$LTFIRST" "$LTFROM" "$(ratio "$LTFROM" "$FLOOR")" "$GOAL"
    echo "libtorrent / zupget: $(ratio "$LT" "$ZT")"
  else
    echo "libtorrent did not finish the range"; tail -5 "$BENCH_DIR/lt.log"
  fi
  stop_swarm
done
