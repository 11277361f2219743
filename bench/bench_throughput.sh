#!/usr/bin/env bash
# Throughput: one libtorrent seeder on loopback serves a single-file torrent; zupget, the download manager of
# the desktop program, a libtorrent client and aria2c each download it in turn into a fresh folder. Prints each time and its ratio to zupget's.
# Then zupget seeds it to the libtorrent client (the seeding line).
#
#   sudo bench/bench_throughput.sh                    # 1 GiB, 1 MiB pieces
#   SIZE_MB=64 sudo bench/bench_throughput.sh         # a quick run
#   PIECE_SIZES="16 32 256 1024" sudo bench/bench_throughput.sh
#                      # zupget and the libtorrent client only, for each piece size in KiB, with their ratio
#   ONLY_SEEDING=1 SEEDING_ROUNDS=3 sudo bench/bench_throughput.sh
#                      # the seeding line only: the libtorrent client from the libtorrent seeder, then from
#                      # zupget --seed, three times in turn
#   SEEDER_WRAP="perf record -g -o /tmp/seeder.data" ...   # runs zupget --seed under a profiler
#   ZUPGET_B=/tmp/other/zupget DOWNLOAD_ROUNDS=5 PIECE_SIZES="32 1024" ...   # a second zupget build downloads
#                      # beside the first, first in every other round; each round after the first runs the
#                      # libtorrent client again and prints both builds' ratios to its time
#   SEEDER_B=/tmp/other/zupget ...   # a second zupget build seeds beside the first, and each round fetches from
#                      # it too (seeding_b, first in every other round), so that two builds compare under the
#                      # same load
#   SEEDING_ENCRYPTION=disabled ...    # the libtorrent client's encryption policy in the seeding line (forced,
#                      # enabled or disabled; its own default otherwise). By default it offers both RC4 and
#                      # plaintext, and both seeders take plaintext after the obfuscated handshake; forced
#                      # compares the two with RC4.
# Needs root (a private network namespace), python3-libtorrent, aria2, opentracker and mktorrent.
source "$(dirname "$0")/bench_common.sh"
SIZE_MB=${SIZE_MB:-1024}
PIECE_KB=${PIECE_KB:-1024}
enter_namespace "$@"

if [ -n "${PIECE_SIZES:-}" ]; then
  # One fresh payload, tracker and seeder per piece size: the script runs itself once for each.
  for kb in $PIECE_SIZES; do
    PIECE_SIZES= PIECE_KB=$kb ONLY_LIBTORRENT=1 BENCH_DIR= bash "$0" "$@" | sed "s/^/[$kb KiB] /"
  done
  exit 0
fi

TRACKER=127.0.0.1:6969
make_payload "$SIZE_MB" "$PIECE_KB" "http://$TRACKER/announce"
INFOHASH=$($PY -c "import libtorrent as lt; print(lt.torrent_info('$BENCH_DIR/data.torrent').info_hash())")
mkdir -p "$BENCH_DIR/ot"; chmod 755 "$BENCH_DIR/ot"; echo "$INFOHASH" > "$BENCH_DIR/ot/whitelist"
opentracker -i 127.0.0.1 -p 6969 -P 6969 -d "$BENCH_DIR/ot" -w /whitelist > "$BENCH_DIR/ot.log" 2>&1 &
PIDS+=($!)
start_seeder
echo "payload: $SIZE_MB MiB, $PIECE_KB KiB pieces, one libtorrent seeder at $SEED_IP:$SEED_PORT"

run_zupget() {  # NAME BINARY ADDRESS PORT
  run_client "$1" "$2" --dir "$BENCH_DIR/dl" --bind "$3" --port "$4" --peer $SEED_IP:$SEED_PORT \
    --progress none --timeout 3600 "$BENCH_DIR/data.torrent"
}
if [ -z "${ONLY_SEEDING:-}" ]; then
  # With a second build, every other round fetches with it first: neither always has the first turn.
  for round in $(seq "${DOWNLOAD_ROUNDS:-1}"); do
    if [ "$round" -gt 1 ]; then
      run_client libtorrent $PY "$LTPEER" get "$BENCH_DIR/data.torrent" "$BENCH_DIR/dl" --ip 127.0.0.4 --port 7004 \
        --no-tracker --peer $SEED_IP:$SEED_PORT --timeout 3600
    fi
    [ -z "${ZUPGET_B:-}" ] || [ $((round % 2)) = 1 ] || run_zupget zupget_b "$ZUPGET_B" 127.0.0.9 7009
    run_zupget zupget "$ZUPGET" 127.0.0.3 7003
    [ -z "${ZUPGET_B:-}" ] || [ $((round % 2)) = 0 ] || run_zupget zupget_b "$ZUPGET_B" 127.0.0.9 7009
    if [ "$round" -gt 1 ] && [ "$TIME_libtorrent" != 0 ]; then
      printf 'round %s: zupget %s%s of the libtorrent client'"'"'s time\n' "$round" "$(ratio "$TIME_zupget" "$TIME_libtorrent")" \
        "${ZUPGET_B:+, zupget_b $(ratio "$TIME_zupget_b" "$TIME_libtorrent")}"
    fi
  done
fi
# The same download through the desktop program's path: the download manager with its saved files.
[ -n "${ONLY_LIBTORRENT:-}${ONLY_SEEDING:-}" ] || run_client core "$BUILD_DIR/bench/bench_core_download" "$BENCH_DIR/data.torrent" "$BENCH_DIR/dl" 127.0.0.6 7006 \
  $SEED_IP:$SEED_PORT
run_client libtorrent $PY "$LTPEER" get "$BENCH_DIR/data.torrent" "$BENCH_DIR/dl" --ip 127.0.0.4 --port 7004 \
  --no-tracker --peer $SEED_IP:$SEED_PORT --timeout 3600
[ -n "${ONLY_LIBTORRENT:-}${ONLY_SEEDING:-}" ] || run_client aria2c aria2c --interface=127.0.0.5 --listen-port=7005 --dir="$BENCH_DIR/dl" --enable-dht=false \
  --enable-dht6=false --bt-enable-lpd=false --enable-peer-exchange=false --disable-ipv6=true \
  --file-allocation=none --seed-time=0 --summary-interval=0 --console-log-level=warn "$BENCH_DIR/data.torrent"

[ -n "${ONLY_SEEDING:-}" ] || echo "ratios to zupget (above 1: zupget is faster)"
[ -n "${ONLY_SEEDING:-}" ] || for other in $([ -n "${ONLY_LIBTORRENT:-}" ] && echo libtorrent || echo core libtorrent aria2c); do
  t=$(eval echo "\$TIME_$other")
  if [ "$TIME_zupget" != 0 ] && [ "$t" != 0 ]; then printf '  %-12s %s\n' "$other" "$(ratio "$t" "$TIME_zupget")"; fi
done
[ -n "${ONLY_SEEDING:-}" ] || [ -z "${ZUPGET_B:-}" ] || [ "$TIME_zupget_b" = 0 ] ||
  printf '  %-12s %s\n' zupget_b "$(ratio "$TIME_zupget_b" "$TIME_zupget")"

if [ -z "${ONLY_LIBTORRENT:-}" ]; then
  # Seeding: zupget serves the payload (after its start-up check) to the libtorrent client, beside that
  # client's time from the libtorrent seeder above. A one-file torrent's folder is the file's name without
  # its extension.
  start_zupget_seeder() {  # NAME ADDRESS PORT COMMAND...
    local name=$1 address=$2 port=$3; shift 3
    mkdir -p "$BENCH_DIR/up_$name/data"; ln -f "$BENCH_DIR/seed/data.bin" "$BENCH_DIR/up_$name/data/data.bin"
    "$@" --dir "$BENCH_DIR/up_$name" --bind "$address" --port "$port" --no-lsd --seed --progress json \
      "$BENCH_DIR/data.torrent" > "$BENCH_DIR/$name.log" 2>&1 &
    PIDS+=($!)
    for _ in $(seq 36000); do grep -q '"done":true' "$BENCH_DIR/$name.log" && break; sleep 0.1; done
  }
  start_zupget_seeder seeder 127.0.0.7 7007 ${SEEDER_WRAP:-} "$ZUPGET"
  [ -z "${SEEDER_B:-}" ] || start_zupget_seeder seeder_b 127.0.0.8 7008 "$SEEDER_B"
  # SEEDING_ROUNDS pairs, the anchor again before each later round, so that a drift of the machine's load
  # moves both halves of a ratio.
  encryption=(${SEEDING_ENCRYPTION:+--encryption "$SEEDING_ENCRYPTION"})
  for round in $(seq "${SEEDING_ROUNDS:-1}"); do
    [ "$round" = 1 ] && [ -z "${SEEDING_ENCRYPTION:-}" ] || run_client libtorrent $PY "$LTPEER" get \
      "$BENCH_DIR/data.torrent" "$BENCH_DIR/dl" --ip 127.0.0.4 --port 7004 --no-tracker --peer $SEED_IP:$SEED_PORT \
      --timeout 3600 "${encryption[@]}"
    # With two seeders, every other round fetches from the second first: neither always comes first.
    seeders="seeding ${SEEDER_B:+seeding_b}"
    [ $((round % 2)) = 1 ] || seeders="${SEEDER_B:+seeding_b} seeding"
    for seeder in $seeders; do
      run_client $seeder $PY "$LTPEER" get "$BENCH_DIR/data.torrent" "$BENCH_DIR/dl" --ip 127.0.0.4 --port 7004 \
        --no-tracker --peer "$([ $seeder = seeding ] && echo 127.0.0.7:7007 || echo 127.0.0.8:7008)" \
        --timeout 3600 "${encryption[@]}"
      t=$(eval echo "\$TIME_$seeder")
      if [ "$t" != 0 ] && [ "$TIME_libtorrent" != 0 ]; then
        printf '%s: the libtorrent client from zupget in %s times its time from the libtorrent seeder\n' \
          "$seeder" "$(ratio "$t" "$TIME_libtorrent")"
      fi
    done
  done
fi
