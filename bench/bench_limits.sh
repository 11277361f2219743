#!/usr/bin/env bash
# Speed limits: zupget downloads from a libtorrent seeder under --download-limit, for several limits. The rate
# is taken from zupget's JSON progress over the 10-second window from second 4 to second 14; prints it and its
# deviation from the limit.
#
#   sudo bench/bench_limits.sh                         # 16K 256K 4M 20M 50M
#   LIMITS="16K 4M" sudo bench/bench_limits.sh
# Needs root (a private network namespace), python3-libtorrent and mktorrent; about 1.6 GiB in /tmp.
source "$(dirname "$0")/bench_common.sh"
LIMITS=${LIMITS:-16K 256K 4M 20M 50M}
enter_namespace "$@"

bytes_of() {  # 4M -> 4194304
  local n=${1%[KkMm]} unit=1
  case $1 in *[Kk]) unit=1024 ;; *[Mm]) unit=1048576 ;; esac
  echo $((n * unit))
}

# The field FIELD of the first JSON progress line at or after second T in LOG.
field_at() {  # LOG T FIELD
  grep '^{"t"' "$1" | awk -v t="$2" -v f="\"$3\":" -F, '{
    split($1, a, ":"); if (a[2] + 0 >= t) { for (i = 1; i <= NF; i++) if (index($i, f) == 1) { sub(f, "", $i); print a[2], $i; exit } } }'
}

report() {  # DIRECTION LIMIT LOG FIELD
  local limit; limit=$(bytes_of "$2")
  read -r t0 b0 < <(field_at "$3" 4 "$4")
  read -r t1 b1 < <(field_at "$3" 14 "$4")
  if [ -z "${b1:-}" ]; then printf '%-8s %6s  no measurement (see %s)\n' "$1" "$2" "$3"; return; fi
  local rate; rate=$(echo "($b1 - $b0) / ($t1 - $t0)" | bc -l)
  printf '%-8s %6s  %12.0f B/s  deviation %+6.2f%%\n' "$1" "$2" "$rate" "$(echo "($rate / $limit - 1) * 100" | bc -l)"
}

for limit in $LIMITS; do
  bytes=$(bytes_of "$limit")
  # Enough data for 16 s at the limit; small pieces where the limit is small, so that whole pieces count often.
  size_mb=$(( (bytes * 16 + 1048575) / 1048576 )); [ "$size_mb" -lt 2 ] && size_mb=2
  piece_kb=1024; [ "$bytes" -le 262144 ] && piece_kb=32
  rm -rf "$BENCH_DIR/seed" "$BENCH_DIR/dl" "$BENCH_DIR/data.torrent"
  make_payload "$size_mb" "$piece_kb"
  start_seeder
  "$ZUPGET" --dir "$BENCH_DIR/dl" --bind 127.0.0.3 --port 7003 --peer $SEED_IP:$SEED_PORT --download-limit "$limit" \
    --progress json --timeout 15 "$BENCH_DIR/data.torrent" > "$BENCH_DIR/down-$limit.log" 2>&1 || true
  kill "${PIDS[-1]}" 2>/dev/null || true; wait "${PIDS[-1]}" 2>/dev/null || true; unset 'PIDS[-1]'
  report download "$limit" "$BENCH_DIR/down-$limit.log" downloaded
done
