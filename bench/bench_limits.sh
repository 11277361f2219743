#!/usr/bin/env bash
# Speed limits: zupget under each limit, downloading from a libtorrent seeder and seeding to a libtorrent
# client, with the limit set for the whole engine (--download-limit, --upload-limit) and for the download
# alone (--torrent-download-limit, --torrent-upload-limit). The rate is taken from zupget's JSON progress
# over the 10 seconds from the 4th second of the transfer; prints it and its deviation from the limit.
#
#   sudo bench/bench_limits.sh                         # 16K 256K 4M 20M 50M, every direction and scope
#   LIMITS="16K 4M" DIRECTIONS=upload SCOPES=torrent sudo bench/bench_limits.sh
# Needs root (a private network namespace), python3-libtorrent and mktorrent; about 1.6 GiB in /tmp.
source "$(dirname "$0")/bench_common.sh"
LIMITS=${LIMITS:-16K 256K 4M 20M 50M}
DIRECTIONS=${DIRECTIONS:-download upload}
SCOPES=${SCOPES:-engine torrent}
enter_namespace "$@"
ZUPGET_IP=127.0.0.3
ZUPGET_PORT=7003

bytes_of() {  # 4M -> 4194304
  local n=${1%[KkMm]} unit=1
  case $1 in *[Kk]) unit=1024 ;; *[Mm]) unit=1048576 ;; esac
  echo $((n * unit))
}

# The time and the field FIELD of the first JSON progress line in LOG at or after second T, counted from the
# first line where FIELD is above 0.
field_at() {  # LOG T FIELD
  grep '^{"t"' "$1" | awk -v t="$2" -v f="\"$3\":" -F, '{
    split($1, a, ":"); v = -1
    for (i = 1; i <= NF; i++) if (index($i, f) == 1) { v = substr($i, length(f) + 1) + 0 }
    if (v > 0 && start == "") start = a[2]
    if (start != "" && a[2] - start >= t) { print a[2], v; exit } }'
}

report() {  # LABEL LIMIT LOG FIELD
  local limit; limit=$(bytes_of "$2")
  read -r t0 b0 < <(field_at "$3" 4 "$4")
  read -r t1 b1 < <(field_at "$3" 14 "$4")
  if [ -z "${b1:-}" ]; then printf '%-16s %6s  no measurement (see %s)\n' "$1" "$2" "$3"; return; fi
  local rate; rate=$(echo "($b1 - $b0) / ($t1 - $t0)" | bc -l)
  printf '%-16s %6s  %12.0f B/s  deviation %+6.2f%%\n' "$1" "$2" "$rate" "$(echo "($rate / $limit - 1) * 100" | bc -l)"
}

stop_last() { kill "${PIDS[-1]}" 2>/dev/null || true; wait "${PIDS[-1]}" 2>/dev/null || true; unset 'PIDS[-1]'; }

# zupget downloads from a libtorrent seeder.
measure_download() {  # LIMIT_OPTION LIMIT LOG
  start_seeder
  "$ZUPGET" --dir "$BENCH_DIR/dl" --bind $ZUPGET_IP --port $ZUPGET_PORT --peer $SEED_IP:$SEED_PORT "$1" "$2" \
    --progress json --timeout 18 "$BENCH_DIR/data.torrent" > "$3" 2>&1 || true
  stop_last
}

# zupget seeds the payload (its start-up check first) to a libtorrent client that dials it.
measure_upload() {  # LIMIT_OPTION LIMIT LOG
  # The data folder of a single-file torrent is named after the file without its extension.
  mkdir -p "$BENCH_DIR/up/data"; ln -f "$BENCH_DIR/seed/data.bin" "$BENCH_DIR/up/data/data.bin"
  "$ZUPGET" --dir "$BENCH_DIR/up" --bind $ZUPGET_IP --port $ZUPGET_PORT --seed "$1" "$2" --progress json \
    "$BENCH_DIR/data.torrent" > "$3" 2>&1 &
  PIDS+=($!)
  for _ in $(seq 6000); do grep -q '"done":true' "$3" && break; sleep 0.1; done
  $PY "$LTPEER" get "$BENCH_DIR/data.torrent" "$BENCH_DIR/dl" --ip $SEED_IP --port $SEED_PORT --no-tracker \
    --peer $ZUPGET_IP:$ZUPGET_PORT --timeout 18 > "$BENCH_DIR/client.log" 2>&1 || true
  stop_last
}

for limit in $LIMITS; do
  bytes=$(bytes_of "$limit")
  # Enough data for 18 s at the limit; small pieces where the limit is small, so that whole pieces count often.
  size_mb=$(( (bytes * 18 + 1048575) / 1048576 )); [ "$size_mb" -lt 2 ] && size_mb=2
  piece_kb=1024; [ "$bytes" -le 262144 ] && piece_kb=32
  rm -rf "$BENCH_DIR/seed" "$BENCH_DIR/data.torrent"
  make_payload "$size_mb" "$piece_kb"
  for direction in $DIRECTIONS; do
    for scope in $SCOPES; do
      option=--$direction-limit; [ "$scope" = torrent ] && option=--torrent-$direction-limit
      rm -rf "$BENCH_DIR/dl" "$BENCH_DIR/up"
      log="$BENCH_DIR/$direction-$scope-$limit.log"
      "measure_$direction" "$option" "$limit" "$log"
      field=downloaded; [ "$direction" = upload ] && field=uploaded
      report "$direction/$scope" "$limit" "$log" "$field"
    done
  done
done
