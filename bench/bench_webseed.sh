#!/usr/bin/env bash
# Web seeds: zupget downloads a single-file torrent of SIZE_MB MiB from lighttpd alone (the torrent's
# url-list, no peer), then from a libtorrent seeder alone, and prints both throughputs. Then lighttpd,
# limited to RANGE_KBPS KiB/s for the whole server, serves a player's range of LENGTH bytes at OFFSET
# (zupget --stream, no peer): its time is printed beside the floor the rate sets (LENGTH / rate).
#
#   sudo bench/bench_webseed.sh                 # 256 MiB; 1,000,000 bytes at 5,000,000 at 256 KiB/s
#   SIZE_MB=64 sudo bench/bench_webseed.sh      # a quick run
source "$(dirname "$0")/bench_common.sh"
SIZE_MB=${SIZE_MB:-256}
PIECE_KB=${PIECE_KB:-256}
RANGE_KBPS=${RANGE_KBPS:-256}
OFFSET=${OFFSET:-5000000}
LENGTH=${LENGTH:-1000000}
WEB_IP=127.0.0.4
WEB_PORT=8080
enter_namespace "$@"
command -v lighttpd > /dev/null || { echo "lighttpd is not installed (scripts/setup --tests)" >&2; exit 1; }

make_payload "$SIZE_MB" "$PIECE_KB"
# The same torrent with the web seed: the info dictionary, and so the info hash, stay as they are.
$PY - "$BENCH_DIR/data.torrent" "http://$WEB_IP:$WEB_PORT/data.bin" "$BENCH_DIR/web.torrent" <<'PYEOF'
import sys
import libtorrent as lt
torrent = lt.bdecode(open(sys.argv[1], "rb").read())
torrent[b"url-list"] = sys.argv[2].encode()
open(sys.argv[3], "wb").write(lt.bencode(torrent))
PYEOF

LIGHTTPD_PID=
start_lighttpd() {
  cat > "$BENCH_DIR/lighttpd.conf" <<EOF
server.document-root = "$BENCH_DIR/seed"
server.bind = "$WEB_IP"
server.port = $WEB_PORT
server.errorlog = "$BENCH_DIR/lighttpd.error.log"
mimetype.assign = ("" => "application/octet-stream")
$1
EOF
  lighttpd -D -f "$BENCH_DIR/lighttpd.conf" > "$BENCH_DIR/lighttpd.log" 2>&1 &
  LIGHTTPD_PID=$!
  PIDS+=($LIGHTTPD_PID)
  for _ in $(seq 100); do (exec 3<> "/dev/tcp/$WEB_IP/$WEB_PORT") 2> /dev/null && return 0; sleep 0.1; done
  echo "lighttpd did not start" >&2; cat "$BENCH_DIR/lighttpd.log" >&2; exit 1
}
stop_lighttpd() { kill "$LIGHTTPD_PID" 2> /dev/null || true; wait "$LIGHTTPD_PID" 2> /dev/null || true; }

# Downloads the torrent $1 into $2 with the extra arguments that follow; prints the time and rate.
download() {
  local torrent=$1 dir=$2 start
  shift 2
  start=$(now)
  "$ZUPGET" --dir "$BENCH_DIR/$dir" --bind 127.0.0.3 --port 0 --no-lsd --progress none --timeout 600 "$@" "$torrent" \
    > "$BENCH_DIR/$dir.log" 2>&1 || { echo "zupget failed"; cat "$BENCH_DIR/$dir.log"; }
  local seconds; seconds=$(elapsed "$start")
  echo "  $SIZE_MB MiB in $seconds s: $(echo "scale=1; $SIZE_MB / $seconds" | bc) MiB/s; data intact: $(same_payload "$BENCH_DIR/$dir/data/data.bin")"
}

echo "payload: $SIZE_MB MiB, $PIECE_KB KiB pieces"
echo "from lighttpd alone (web seed, no peer):"
start_lighttpd ""
download "$BENCH_DIR/web.torrent" web
stop_lighttpd
echo "from a libtorrent seeder alone:"
start_seeder
download "$BENCH_DIR/data.torrent" peer --peer $SEED_IP:$SEED_PORT
kill "${PIDS[-1]}" 2> /dev/null || true

RATE=$((RANGE_KBPS * 1024))
echo "range of $LENGTH bytes at $OFFSET from lighttpd alone at $RATE B/s:"
start_lighttpd "server.kbytes-per-second = $RANGE_KBPS"
"$ZUPGET" --dir "$BENCH_DIR/range" --bind 127.0.0.3 --port 0 --no-lsd --progress none --timeout 600 \
  --stream "0:$OFFSET:$LENGTH" --out "$BENCH_DIR/range.bin" "$BENCH_DIR/web.torrent" > "$BENCH_DIR/range.log" 2>&1 ||
  { echo "zupget failed"; cat "$BENCH_DIR/range.log"; }
stop_lighttpd
SECONDS_TAKEN=$(sed -n 's/^range of [0-9]* bytes after \([0-9.]*\) s$/\1/p' "$BENCH_DIR/range.log")
FIRST=$(sed -n 's/^first byte after \([0-9.]*\) s$/\1/p' "$BENCH_DIR/range.log")
FLOOR=$(echo "scale=3; $LENGTH / $RATE" | bc)
INTACT=$(cmp -s <(tail -c +$((OFFSET + 1)) "$BENCH_DIR/seed/data.bin" | head -c "$LENGTH") "$BENCH_DIR/range.bin" && echo yes || echo NO)
echo "  first byte after $FIRST s, whole range after $SECONDS_TAKEN s; floor $FLOOR s ($(ratio "$SECONDS_TAKEN" "$FLOOR") x); range intact: $INTACT"
