#!/usr/bin/env bash
# uTP throughput on loopback: a libtorrent seeder that speaks uTP alone serves a single-file torrent; zupget
# (uTP alone) and libtorrent's own uTP client each download it in turn into a fresh folder. Prints each time
# and the ratio of libtorrent's to zupget's (above 1: zupget is faster).
#
#   sudo bench/bench_utp.sh                 # 256 MiB, 1 MiB pieces
#   SIZE_MB=64 sudo bench/bench_utp.sh      # a quick run
# Needs root (a private network namespace), python3-libtorrent and mktorrent.
source "$(dirname "$0")/bench_common.sh"
SIZE_MB=${SIZE_MB:-256}
PIECE_KB=${PIECE_KB:-1024}
enter_namespace "$@"

make_payload "$SIZE_MB" "$PIECE_KB"
start_seeder --no-tracker --utp-only
echo "payload: $SIZE_MB MiB, $PIECE_KB KiB pieces, one libtorrent seeder (uTP alone) at $SEED_IP:$SEED_PORT"

run_client zupget "$ZUPGET" --dir "$BENCH_DIR/dl" --bind 127.0.0.3 --port 7003 --no-tcp --no-lsd \
  --peer $SEED_IP:$SEED_PORT --progress none --timeout 3600 "$BENCH_DIR/data.torrent"
run_client libtorrent $PY "$LTPEER" get "$BENCH_DIR/data.torrent" "$BENCH_DIR/dl" --ip 127.0.0.4 --port 7004 \
  --no-tracker --utp-only --peer $SEED_IP:$SEED_PORT --timeout 3600
if [ "$TIME_zupget" != 0 ] && [ "$TIME_libtorrent" != 0 ]; then
  echo "libtorrent's time over zupget's: $(ratio "$TIME_libtorrent" "$TIME_zupget")"
fi
