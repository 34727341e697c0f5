#!/usr/bin/env bash
# The CPU a daemon that reports on change spends while floods of notifications leave its
# address alone.
#
#   bench/flood.sh NAMESPACE PID [--quick] [FLOOD...]        (as root)
#
# PID is a daemon running in NAMESPACE with OSTREL_REPORT_ON_CHANGE=1, whose chosen address is
# on an interface made before this script runs. The script makes a veth pair of its own there
# (fl0, fl1), runs three floods through `ip -batch`, one after the other, and deletes what it
# made at the end:
#
#   addresses   ADDRESS_EVENTS address notifications: one address added and deleted in turn
#   many        the same flood on another pair (fm0, fm1) whose fm0 holds 1,000 other addresses
#   links       LINK_FLAPS link notifications: fl0 set down and up in turn
#
# FLOOD names the floods to run (addresses, many, links); none: all three. For each flood one
# line on standard output:
#
#   flood=NAME events=N seconds=S daemon_cpu_ms=C share=P
#
# S is the flood's wall time (the `ip -batch` run), C the daemon's time on a CPU over it and the
# half second after it, while what it left queued is read and looked at (every thread,
# /proc/PID/task/*/schedstat), and P = C / S in percent of one core.

set -euo pipefail

if [ $# -lt 2 ]; then
  sed -n '2,21p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
fi
NS=$1 PID=$2
shift 2
QUICK=0
if [ "${1:-}" = --quick ]; then
  QUICK=1
  shift
fi
FLOODS=("$@")
[ ${#FLOODS[@]} -gt 0 ] || FLOODS=(addresses many links)
wanted() { [[ " ${FLOODS[*]} " == *" $1 "* ]]; }
if [ "$QUICK" -eq 1 ]; then
  ADDRESS_EVENTS=40000 LINK_FLAPS=8000
else
  ADDRESS_EVENTS=400000 LINK_FLAPS=40000
fi

IN=(ip netns exec "$NS")
DIR=$(mktemp -d /tmp/ostrel-flood.XXXXXX)
cleanup() {
  ip -n "$NS" link del fl0 2>/dev/null || true
  ip -n "$NS" link del fm0 2>/dev/null || true
  rm -rf "$DIR"
}
trap cleanup EXIT

# The daemon's time on a CPU so far, in nanoseconds, all threads.
cpu_ns() { cat /proc/"$PID"/task/*/schedstat | awk '{ s += $1 } END { printf "%d", s }'; }
now_ns() { date +%s%N; }

# Runs the batch file $2 as flood $1 of $3 events and prints its line.
flood() {
  local name=$1 file=$2 events=$3 c0 c1 t0 t1
  c0=$(cpu_ns)
  t0=$(now_ns)
  ip -n "$NS" -batch "$file" >/dev/null
  t1=$(now_ns)
  # Notifications still queued for the daemon when the batch ends are its cost too.
  sleep 0.5
  c1=$(cpu_ns)
  awk -v n="$name" -v e="$events" -v s="$(((t1 - t0)))" -v c="$((c1 - c0))" 'BEGIN {
    printf "flood=%s events=%d seconds=%.3f daemon_cpu_ms=%.1f share=%.2f\n",
      n, e, s / 1e9, c / 1e6, 100 * c / s }'
}

ip -n "$NS" link add fl0 type veth peer name fl1
ip -n "$NS" link set fl0 up
ip -n "$NS" link set fl1 up

# One address added and deleted in turn: two notifications a pair.
addresses() {
  awk -v n="$((ADDRESS_EVENTS / 2))" -v dev="$1" 'BEGIN {
    for (i = 0; i < n; i++) printf "address add 10.250.0.1/24 dev %s\naddress del 10.250.0.1/24 dev %s\n", dev, dev }'
}
addresses fl0 >"$DIR/addresses"
addresses fm0 >"$DIR/addresses-many"
awk -v n="$((LINK_FLAPS / 2))" 'BEGIN {
  for (i = 0; i < n; i++) print "link set fl0 down\nlink set fl0 up" }' >"$DIR/links"
awk 'BEGIN { for (i = 0; i < 1000; i++) printf "address add 10.251.%d.%d/32 dev fm0\n", i / 250, i % 250 + 1 }' \
  >"$DIR/many"

if wanted addresses; then flood addresses "$DIR/addresses" "$ADDRESS_EVENTS"; fi
if wanted many; then
  ip -n "$NS" link add fm0 type veth peer name fm1
  ip -n "$NS" link set fm0 up
  ip -n "$NS" link set fm1 up
  ip -n "$NS" -batch "$DIR/many" >/dev/null
  sleep 2  # the notifications of the 1,000 additions, before the flood is timed
  flood many "$DIR/addresses-many" "$ADDRESS_EVENTS"
  ip -n "$NS" link del fm0
  sleep 1
fi
if wanted links; then flood links "$DIR/links" "$LINK_FLAPS"; fi
