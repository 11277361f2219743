#!/usr/bin/env bash
# Encryption's cost: the same transfers on loopback in plaintext and with RC4 (message stream encryption on both
# sides): zupget downloading from a libtorrent seeder, then a libtorrent client downloading from zupget seeding.
# Prints each time and the encrypted time's ratio to the plaintext one (above 1: encryption is slower).
#
#   sudo bench/bench_encryption.sh                # 64 MiB, 1 MiB pieces
#   SIZE_MB=512 sudo bench/bench_encryption.sh    # a longer run
# Needs root (a private network namespace), python3-libtorrent and mktorrent.
source "$(dirname "$0")/bench_common.sh"
SIZE_MB=${SIZE_MB:-64}
PIECE_KB=${PIECE_KB:-1024}
enter_namespace "$@"
make_payload "$SIZE_MB" "$PIECE_KB"
echo "payload: $SIZE_MB MiB, $PIECE_KB KiB pieces"

# A one-file torrent's folder is the file's name without its extension.
mkdir -p "$BENCH_DIR/up/data"; ln -f "$BENCH_DIR/seed/data.bin" "$BENCH_DIR/up/data/data.bin"
for mode in plaintext rc4; do
  if [ $mode = rc4 ]; then ours=required theirs=forced; else ours=off theirs=disabled; fi
  start_seeder --no-tracker --encryption $theirs
  run_client "download_$mode" "$ZUPGET" --dir "$BENCH_DIR/dl" --bind 127.0.0.3 --port 7003 --no-lsd \
    --peer $SEED_IP:$SEED_PORT --encryption $ours --progress none --timeout 3600 "$BENCH_DIR/data.torrent"
  kill "${PIDS[-1]}"; wait "${PIDS[-1]}" 2>/dev/null || true

  "$ZUPGET" --dir "$BENCH_DIR/up" --bind 127.0.0.7 --port 7007 --no-lsd --seed --encryption $ours --progress json \
    "$BENCH_DIR/data.torrent" > "$BENCH_DIR/seeding_$mode.log" 2>&1 &
  PIDS+=($!)
  for _ in $(seq 36000); do grep -q '"done":true' "$BENCH_DIR/seeding_$mode.log" && break; sleep 0.1; done
  run_client "upload_$mode" $PY "$LTPEER" get "$BENCH_DIR/data.torrent" "$BENCH_DIR/dl" --ip 127.0.0.4 --port 7004 \
    --no-tracker --peer 127.0.0.7:7007 --encryption $theirs --timeout 3600
  kill "${PIDS[-1]}"; wait "${PIDS[-1]}" 2>/dev/null || true
done

echo "RC4 against plaintext (above 1: encryption is slower)"
for way in download upload; do
  plain=$(eval echo "\$TIME_${way}_plaintext") rc4=$(eval echo "\$TIME_${way}_rc4")
  if [ "$plain" != 0 ] && [ "$rc4" != 0 ]; then printf '  %-10s %s\n' "$way" "$(ratio "$rc4" "$plain")"; fi
done
