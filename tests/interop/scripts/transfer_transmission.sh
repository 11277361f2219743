#!/usr/bin/env bash
# A transmission-daemon for the transfer tests: serves TORRENT with DATA_DIR as its folder on IP:PORT, with DHT,
# LPD and PEX off, and prints SEEDING once it has all the data (verified, or downloaded when DATA_DIR starts
# empty). Runs until it is terminated. With "utp" as the last argument it speaks uTP alone: uTP on, and
# nftables refuses TCP to its peer port (run it in a private network namespace); it then prefers plaintext,
# so that it opens with the BitTorrent handshake rather than encryption's. Otherwise uTP is off.
# ENCRYPTION, when given, is Transmission's setting: 0 plaintext preferred, 1 encryption preferred (its default),
# 2 encryption required.
# usage: transfer_transmission.sh TORRENT DATA_DIR IP PORT WORK_DIR [tcp|utp [ENCRYPTION]]
set -euo pipefail
TORRENT=$1 DATA=$2 IP=$3 PORT=$4 WORK=$5 MODE=${6:-tcp}
RPC="$IP:9091"
UTP=false ENCRYPTION=1
if [ "$MODE" = utp ]; then
  UTP=true ENCRYPTION=0
  nft add table inet transmission
  nft add chain inet transmission input '{ type filter hook input priority 0; }'
  nft add rule inet transmission input tcp dport "$PORT" reject with tcp reset
fi
ENCRYPTION=${7:-$ENCRYPTION}
mkdir -p "$WORK/config"
cat > "$WORK/config/settings.json" <<JSON
{"dht-enabled": false, "lpd-enabled": false, "pex-enabled": false, "utp-enabled": $UTP,
 "port-forwarding-enabled": false, "bind-address-ipv4": "$IP", "peer-port": $PORT,
 "rpc-bind-address": "$IP", "rpc-port": 9091, "rpc-whitelist-enabled": false,
 "rpc-authentication-required": false, "download-dir": "$DATA", "encryption": $ENCRYPTION,
 "ratio-limit-enabled": false, "idle-seeding-limit-enabled": false, "start-added-torrents": true}
JSON
transmission-daemon -f -g "$WORK/config" &
DAEMON=$!
trap 'kill $DAEMON 2>/dev/null; wait $DAEMON 2>/dev/null' EXIT
for _ in $(seq 100); do transmission-remote "$RPC" -l >/dev/null 2>&1 && break; sleep 0.1; done
transmission-remote "$RPC" -a "$TORRENT" -w "$DATA"
until transmission-remote "$RPC" -t 1 -i | grep -q "Percent Done: 100%"; do sleep 0.1; done
echo SEEDING
wait $DAEMON
