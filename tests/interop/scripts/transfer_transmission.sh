#!/usr/bin/env bash
# A transmission-daemon seeder for the transfer tests: seeds TORRENT from DATA_DIR on IP:PORT, with DHT, LPD,
# PEX and uTP off, and prints SEEDING once it has verified the data. Runs until it is terminated.
# usage: transfer_transmission.sh TORRENT DATA_DIR IP PORT WORK_DIR
set -euo pipefail
TORRENT=$1 DATA=$2 IP=$3 PORT=$4 WORK=$5
RPC="$IP:9091"
mkdir -p "$WORK/config"
cat > "$WORK/config/settings.json" <<JSON
{"dht-enabled": false, "lpd-enabled": false, "pex-enabled": false, "utp-enabled": false,
 "port-forwarding-enabled": false, "bind-address-ipv4": "$IP", "peer-port": $PORT,
 "rpc-bind-address": "$IP", "rpc-port": 9091, "rpc-whitelist-enabled": false,
 "rpc-authentication-required": false, "download-dir": "$DATA", "encryption": 1,
 "ratio-limit-enabled": false, "idle-seeding-limit-enabled": false, "start-added-torrents": true}
JSON
transmission-daemon -f -g "$WORK/config" &
DAEMON=$!
trap 'kill $DAEMON 2>/dev/null; wait $DAEMON 2>/dev/null' EXIT
for _ in $(seq 100); do transmission-remote "$RPC" -l >/dev/null 2>&1 && break; sleep 0.1; done
transmission-remote "$RPC" -a "$TORRENT" -w "$DATA"
for _ in $(seq 600); do
  if transmission-remote "$RPC" -t 1 -i | grep -q "Percent Done: 100%"; then echo SEEDING; break; fi
  sleep 0.1
done
wait $DAEMON
