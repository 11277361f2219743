#!/usr/bin/env bash
# The desktop program: start-up time from exec to the main window shown, with 0 and with 200 restored
# downloads, and its idle cost: minimised, 100 completed downloads seeding, no peers, IDLE_SECONDS seconds
# (CPU seconds and resident memory), and the Downloads page with 1,000 downloads (bench_downloads_list). Runs
# vimu under Xvfb in a private network namespace.
#
#   sudo bench/bench_desktop.sh
#   IDLE_SECONDS=10 sudo bench/bench_desktop.sh
source "$(dirname "$0")/bench_common.sh"
IDLE_SECONDS=${IDLE_SECONDS:-60}
VIMU="$BUILD_DIR/dpr/vimu"
[ -x "$VIMU" ] || { echo "build vimu first ($VIMU)" >&2; exit 1; }
for tool in Xvfb xdotool mktorrent; do
  command -v "$tool" >/dev/null || { echo "bench_desktop: $tool is missing; skipped"; exit 0; }
done
enter_namespace "$@"

HOMEDIR="$BENCH_DIR/home"
mkdir -p "$HOMEDIR"/{appdata/Vimu,profile/Downloads,all,state,cache,data}
chmod 700 "$HOMEDIR/cache"
export APPDATA="$HOMEDIR/appdata" USERPROFILE="$HOMEDIR/profile" ALLUSERSPROFILE="$HOMEDIR/all" HOME="$HOMEDIR" \
  XDG_STATE_HOME="$HOMEDIR/state" XDG_CACHE_HOME="$HOMEDIR/cache" XDG_DATA_HOME="$HOMEDIR/data" \
  XDG_RUNTIME_DIR="$HOMEDIR/cache" VIMU_UPDATE_URL="https://127.0.0.1:1/update"
printf '{"EnableUPnP":"False","EnableDHT":"False","ListenPort":"7004"}' > "$APPDATA/Vimu/settings.json"
DISPLAY_NUMBER=$((200 + $$ % 500))
Xvfb ":$DISPLAY_NUMBER" -screen 0 1280x800x24 -nolisten tcp -noreset >/dev/null 2>&1 &
PIDS+=($!)
export DISPLAY=":$DISPLAY_NUMBER"
for _ in $(seq 100); do xdotool getdisplaygeometry >/dev/null 2>&1 && break; sleep 0.1; done

# Torrents of COUNT small files in the download folder (so that they are complete), named PREFIX-N.
make_torrents() {
  local count=$1 prefix=$2
  mkdir -p "$BENCH_DIR/torrents"
  for i in $(seq "$count"); do
    head -c 65536 /dev/urandom > "$USERPROFILE/Downloads/$prefix-$i.bin"
    mktorrent -l 15 -a http://127.0.0.1:1/announce -o "$BENCH_DIR/torrents/$prefix-$i.torrent" \
      "$USERPROFILE/Downloads/$prefix-$i.bin" >/dev/null
  done
}

window_shown() { xdotool search --onlyvisible --name '^Vimu torrent' >/dev/null 2>&1; }

# Starts vimu with the given arguments; STARTUP_MS is the time until its main window shows.
start_vimu() {
  local start
  start=$(date +%s%N)
  "$VIMU" "$@" > "$BENCH_DIR/vimu.log" 2>&1 &
  VIMU_PID=$!
  PIDS+=($VIMU_PID)
  until window_shown; do
    kill -0 "$VIMU_PID" 2>/dev/null || { cat "$BENCH_DIR/vimu.log" >&2; exit 1; }
    sleep 0.002
  done
  STARTUP_MS=$(( ($(date +%s%N) - start) / 1000000 ))
}

stop_vimu() { kill "$VIMU_PID"; wait "$VIMU_PID" 2>/dev/null || true; }

restored() { ls "$APPDATA/Vimu/torrents" 2>/dev/null | grep -c '\.path$' || true; }

start_vimu
echo "start-up with 0 downloads: $STARTUP_MS ms"
stop_vimu

make_torrents 200 start
start_vimu "$BENCH_DIR"/torrents/start-*.torrent
for _ in $(seq 600); do [ "$(restored)" -ge 200 ] && break; sleep 0.1; done
stop_vimu
start_vimu
echo "start-up with $(restored) restored downloads: $STARTUP_MS ms (goal below 1000 ms)"
stop_vimu

rm -rf "$APPDATA/Vimu/torrents" "$USERPROFILE/Downloads"/start-* "$BENCH_DIR/torrents"
make_torrents 100 idle
start_vimu "$BENCH_DIR"/torrents/idle-*.torrent
# The checks of the completed files end within seconds; the window is then minimised.
sleep 15
xdotool search --onlyvisible --name '^Vimu torrent' windowminimize >/dev/null 2>&1 || true
CLK=$(getconf CLK_TCK)
cpu() { awk -v clk="$CLK" '{ printf "%.2f", ($14 + $15) / clk }' "/proc/$VIMU_PID/stat"; }
START_CPU=$(cpu)
sleep "$IDLE_SECONDS"
END_CPU=$(cpu)
RSS=$(awk '/^VmRSS/ { print $2 " " $3 }' "/proc/$VIMU_PID/status")
printf 'idle, minimised, %s downloads: %s CPU s in %s s (goal below 0.3 s per 60 s); resident memory %s\n' \
  "$(restored)" "$(echo "$END_CPU - $START_CPU" | bc)" "$IDLE_SECONDS" "$RSS"
stop_vimu

# The Downloads page with 1,000 downloads: the program's own window, offscreen.
QT_QPA_PLATFORM=offscreen "$BUILD_DIR/bench/bench_downloads_list" 1000
