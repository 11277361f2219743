#!/bin/sh
# Runs miniupnpd as a UPnP internet gateway, in the foreground, inside the caller's private network:
# it serves on 10.9.0.1 (a veth interface) so that the address facing the gateway differs from the first
# local address (127.0.0.1), and answers SSDP searches that the multicast route sends there.
# With NATPMP "yes" it also answers PCP and NAT-PMP on port 5351, granting lifetimes from 2 s up.
# usage: upnp_gateway.sh FOLDER [NATPMP]   (writes its configuration and leases into FOLDER)
set -eu
D=$1
NATPMP=${2:-no}
ip link set lo up
ip link add gw0 type veth peer name gw1
ip addr add 10.9.0.1/24 dev gw0
ip link set gw0 up
ip link set gw1 up
ip link set gw0 multicast on
ip route add 224.0.0.0/4 dev gw0
nft -f "$(dirname "$0")/miniupnpd.nft"
cat > "$D/miniupnpd.conf" <<CONF
ext_ifname=lo
listening_ip=gw0
port=5000
enable_natpmp=$NATPMP
min_lifetime=2
enable_upnp=yes
secure_mode=no
system_uptime=yes
lease_file=$D/leases
uuid=3efb0f3f-0d29-4d99-984b-bd27874d57a4
friendly_name=vimu-test-gateway
allow 1024-65535 10.9.0.0/24 1024-65535
deny 0-65535 0.0.0.0/0 0-65535
ext_ip=1.2.3.4
CONF
exec miniupnpd -f "$D/miniupnpd.conf" -d -P "$D/miniupnpd.pid"
