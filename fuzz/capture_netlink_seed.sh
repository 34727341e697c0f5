#!/usr/bin/env bash
# Captures the seed fuzz/corpus/netlink/namespace_dump from the running kernel: the address
# and link dumps of a fresh network namespace holding loopback, a veth pair with IPv4 and IPv6
# addresses, and a tun device with a point-to-point peer (an address message that carries both
# IFA_ADDRESS and IFA_LOCAL). Needs root.
#
# Usage: fuzz/capture_netlink_seed.sh NETLINK_CAPTURE_BINARY
set -euo pipefail
capture=$(realpath "$1")
out=$(realpath "$(dirname "$0")")/corpus/netlink/namespace_dump
mkdir -p "$(dirname "$out")"
unshare --net bash -euo pipefail -c '
  ip link set lo up
  ip link add veth0 type veth peer name veth1
  ip addr add 192.0.2.10/24 dev veth0
  ip addr add 2001:db8::10/64 dev veth0 nodad
  ip link set veth0 up
  ip link set veth1 up
  ip tuntap add dev tun0 mode tun
  ip addr add 10.8.0.2 peer 10.8.0.1 dev tun0
  ip link set tun0 up
  "$1" "$2"
' capture "$capture" "$out"
echo "wrote $out ($(stat -c %s "$out") bytes)"
