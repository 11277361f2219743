#!/usr/bin/env bash
# Many files: a torrent of FILES small files (about 1 KB each, 64 KiB pieces), complete on the disk. The
# engine (bench_many_files) and a python3-libtorrent session (bench/many_files_anchor.py) each load the
# torrent, check it against the files, list its files and quit; each prints the time, CPU and resident
# memory of every step, ours first, then the ratios (above 1: ours takes longer). ROUNDS runs of both
# sides in turn; the ratios are of the medians.
#
#   sudo bench/bench_many_files.sh               # 100,000 files, 3 rounds
#   FILES=10000 ROUNDS=1 sudo bench/bench_many_files.sh
# Needs root (a private network namespace: the engines listen on loopback) and python3-libtorrent.
source "$(dirname "$0")/bench_common.sh"
FILES=${FILES:-100000}
ROUNDS=${ROUNDS:-3}
enter_namespace "$@"
[ -x "$BUILD_DIR/bench/bench_many_files" ] || { echo "build bench_many_files first" >&2; exit 1; }

$PY "$ROOT/bench/many_files_anchor.py" make "$BENCH_DIR" "$FILES"
echo "many files: $FILES files of about 1 KB, 64 KiB pieces, $(stat -c %s "$BENCH_DIR/many.torrent") bytes of torrent"
for round in $(seq "$ROUNDS"); do
  "$BUILD_DIR/bench/bench_many_files" "$BENCH_DIR/many.torrent" "$BENCH_DIR/data" | tee "$BENCH_DIR/ours.$round" \
    | sed "s/^/[$round] ours        /"
  $PY "$ROOT/bench/many_files_anchor.py" run "$BENCH_DIR/many.torrent" "$BENCH_DIR/data" | tee "$BENCH_DIR/lt.$round" \
    | sed "s/^/[$round] libtorrent  /"
done
# The median of a column of one step over the rounds.
median() { awk -v step="$2" -v col="$3" '$1 == step { print $col }' "$BENCH_DIR"/"$1".* | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
echo "medians of $ROUNDS rounds (time; resident), ratios ours / libtorrent"
for step in load check list quit; do
  ot=$(median ours "$step" 2); lt_=$(median lt "$step" 2); om=$(median ours "$step" 7); lm=$(median lt "$step" 7)
  printf '  %-5s ours %7.2f s %7.1f MiB   libtorrent %7.2f s %7.1f MiB   time %s  memory %s\n' "$step" "$ot" "$om" \
    "$lt_" "$lm" "$(echo "scale=2; $ot / ($lt_ + 0.005)" | bc)" "$(echo "scale=2; $om / $lm" | bc)"
done
