#!/usr/bin/env bash
# Captures the seeds fuzz/corpus/netlink/namespace_dump and ipv6_states from the running
# kernel: the address and link dumps of fresh network namespaces. namespace_dump holds
# loopback, a veth pair with IPv4 and IPv6 addresses, and a tun device with a point-to-point
# peer (an address message that carries both IFA_ADDRESS and IFA_LOCAL). ipv6_states holds
# IPv6 addresses in every state the IPv6 report tells apart: usable, deprecated (preferred
# lifetime 0), still tentative, DAD-failed (its address held by the far end of the link),
# temporary beside the stable address it was made from (mngtmpaddr), unique-local and
# link-local. Needs root.
#
# Usage: fuzz/capture_netlink_seed.sh NETLINK_CAPTURE_BINARY
set -euo pipefail
capture=$(realpath "$1")
corpus=$(realpath "$(dirname "$0")")/corpus/netlink
mkdir -p "$corpus"

out=$corpus/namespace_dump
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

out=$corpus/ipv6_states
far=ostrel-seed-far-$$
ip netns add "$far"
trap 'ip netns delete "$far"' EXIT
unshare --net bash -euo pipefail -c '
  far=$3
  ip link set lo up
  # A link whose duplicate address detection waits 10 minutes for its answer.
  ip link add slow0 type veth peer name slow1
  sysctl -qw net.ipv6.conf.slow0.dad_transmits=1 net.ipv6.neigh.slow0.retrans_time_ms=600000
  ip link set slow0 up
  ip link set slow1 up
  ip addr add 2001:db8:1::5/64 dev slow0 nodad
  ip addr add 2001:db8:2::5/64 dev slow0 nodad preferred_lft 0
  ip addr add 2001:db8:3::5/64 dev slow0
  ip addr add fd00:1::5/64 dev slow0 nodad
  # Privacy extensions without detection: a temporary address at once.
  ip link add tmp0 type veth peer name tmp1
  sysctl -qw net.ipv6.conf.tmp0.accept_dad=0 net.ipv6.conf.tmp0.use_tempaddr=2
  ip link set tmp0 up
  ip link set tmp1 up
  ip addr add 2001:db8:4::5/64 dev tmp0 mngtmpaddr
  # The far end holds the address first, so detection here fails.
  ip link add dup0 type veth peer name dup1 netns "$far"
  ip -n "$far" link set dup1 up
  ip -n "$far" addr add 2001:db8:5::5/64 dev dup1 nodad
  sysctl -qw net.ipv6.conf.dup0.dad_transmits=1 net.ipv6.neigh.dup0.retrans_time_ms=100
  ip link set dup0 up
  ip addr add 2001:db8:5::5/64 dev dup0
  sleep 1.5
  "$1" "$2"
' capture "$capture" "$out" "$far"
echo "wrote $out ($(stat -c %s "$out") bytes)"
