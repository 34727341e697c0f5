#!/usr/bin/env bash
# A fleet on one broker: N hosts, each a network namespace with its own address on one bridge,
# each running the real daemon with its own name, and one namespace with a real mosquitto.
#
#   tests/fleet/run.sh [N]        (as root; N defaults to 200; CI runs 50)
#
# Passes when every host's first report and its report one minute later are held retained by
# the broker with the host's own address, the broker saw N sessions and no take-over (a second
# client with an identifier already connected), and after the broker is killed and started
# again every host's next report reaches it, again without a take-over. Every host runs with one
# environment file of %h templates, as one image flashed to every board: each reports on
# fleet/<name>/ip (nothing on host/<name>), and its status topic fleet/<name>/status holds
# "online" from its first connection, again after the restart, and "offline" (its will) once
# every daemon is killed at the end. Prints: the time from
# the start to the last host's first retained report, the take-overs, the time from the
# broker's restart to the last host's next retained report, the reconnection attempts per host
# and the broker's peak connections. Takes about 2.5 minutes, a little more for a large N.
#
# Needs root. The daemon is built (in build-fleet/ or $OSTREL_FLEET_BUILD; or $OSTREL_FLEET_DAEMON
# names one) with the broker's address 10.250.0.1 as its built-in broker host, so that no name
# has to be served in every namespace. Every address used lies on the bridge, inside the
# namespaces the run makes. Every process is stopped by its id and every namespace deleted on
# exit, also when a check fails or the run is stopped (TERM, INT, HUP); namespaces that earlier
# runs left behind, which no process uses any more, are deleted at the start. Exits 0 when it
# passes, 1 when it fails and 77 when it cannot run here (it says why). When it fails or is
# stopped, its logs stay in the run directory it names.

set -euo pipefail

N=${1:-200}
if ! [[ $N =~ ^[0-9]+$ ]] || [ "$N" -lt 1 ] || [ "$N" -gt 1000 ]; then
  echo "usage: tests/fleet/run.sh [N], 1 <= N <= 1000" >&2
  exit 2
fi

TAG=fleet
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=tests/fleet/common.sh
. "$ROOT/tests/fleet/common.sh"
BUILD=${OSTREL_FLEET_BUILD:-$ROOT/build-fleet}
BROKER=10.250.0.1

# ---- What the run needs -----------------------------------------------------------------------
need_root_and_programs ip mosquitto mosquitto_sub ss cmake
NAMESPACES_NEEDED=$((N + 2))  # the hosts, the broker's and the bridge's
need_namespace_limits

DAEMON_GIVEN=${OSTREL_FLEET_DAEMON:-}  # a daemon built elsewhere, for the broker host $BROKER
build_daemon "$BUILD" -DOSTREL_BROKER_HOST=$BROKER

RUN=$(mktemp -d /tmp/ostrel-fleet.XXXXXX)
PREFIX=ostrel-fleet-$$
BROKER_NS=$PREFIX-broker
arm_cleanup
remove_stale_namespaces ostrel-fleet-

host_ns() { echo "$PREFIX-h$1"; }
host_name() { echo "fleet-$1"; }
host_address() { echo "10.250.$(($1 / 250 + 1)).$(($1 % 250 + 1))"; }

start=$(now)
say "making $N host namespaces on one bridge"
make_bridge
make_ns "$BROKER_NS"
attach "$BROKER_NS" broker "$BROKER"
for i in $(seq 1 "$N"); do
  make_ns "$(host_ns "$i")"
  attach "$(host_ns "$i")" "h$i" "$(host_address "$i")"
done
say "network made in $(seconds "$start" "$(now)") s"

# ---- The broker, a live watcher of every report and a sampler of its connections -----------------
cat >"$RUN/mosquitto.conf" <<EOF
listener 1883 $BROKER
allow_anonymous true
persistence false
log_dest stderr
log_type error
log_type warning
log_type notice
log_type information
EOF
BROKER_PID=
start_broker() {  # LOG
  ip netns exec "$BROKER_NS" mosquitto -c "$RUN/mosquitto.conf" 2>"$1" &
  BROKER_PID=$!
  PIDS+=("$BROKER_PID")
  await_log "$1" ' running' mosquitto
}
WATCHER_PID=
start_watcher() {  # OUTPUT: every report as "<unix time> <topic> <payload>"
  ip netns exec "$BROKER_NS" mosquitto_sub -h "$BROKER" -i fleet-watcher -t 'fleet/#' \
    -F '%U %t %p' >"$1" 2>&1 &
  WATCHER_PID=$!
  PIDS+=("$WATCHER_PID")
  await_log "$2" 'as fleet-watcher' "the watcher"
}
# The broker's established connections from the hosts, sampled twice a second.
ip netns exec "$BROKER_NS" bash -c "while :; do ss -Htn state established '( sport = :1883 )' \
  | grep -vc '$BROKER:[0-9]* *\$' ; sleep 0.5; done" >"$RUN/connections.txt" 2>/dev/null &
PIDS+=("$!")

start_broker "$RUN/broker-1.log"
start_watcher "$RUN/reports-1.txt" "$RUN/broker-1.log"

# The retained reports the broker holds now under FILTER (every host's report topic by default),
# as "<topic> <payload>", sorted.
retained() {  # [FILTER]
  ip netns exec "$BROKER_NS" mosquitto_sub -h "$BROKER" -t "${1:-fleet/+/ip}" -v \
    --retained-only -W 3 2>/dev/null | sort || true
}
# Waits up to 15 s until every host's retained status is PAYLOAD; fails when it is not.
check_statuses() {  # PAYLOAD WHAT
  local deadline=$(($(date +%s) + 15)) got
  while :; do
    got=$(ip netns exec "$BROKER_NS" mosquitto_sub -h "$BROKER" -t 'fleet/+/status' -v \
      --retained-only -W 3 2>/dev/null | awk -v want="$1" '$2 == want' | wc -l || true)
    [ "$got" -lt "$N" ] || return 0
    [ "$(date +%s)" -lt "$deadline" ] || break
    pause 0.5
  done
  fail "$got of $N hosts' status $1 $2"
}
expected_retained() {
  for i in $(seq 1 "$N"); do echo "fleet/$(host_name "$i")/ip $(host_address "$i")"; done | sort
}
expected_retained >"$RUN/expected-retained.txt"
# Waits up to TIMEOUT s until every host has COUNT reports in FILE; sets LAST to the time of the
# last host's COUNT-th report, and fails when they did not all come.
await_reports() {  # FILE COUNT TIMEOUT
  local deadline=$(($(date +%s) + $3))
  while :; do
    LAST=$(awk -v count="$2" -v hosts="$N" '
      $2 ~ /^fleet\/[^\/]*\/ip$/ { n[$2]++; if (n[$2] == count) { done++; at = $1 } }
      END { if (done == hosts) print at }' "$1")
    [ -z "$LAST" ] || return 0
    [ "$(date +%s)" -lt "$deadline" ] || return 1
    pause 0.5
  done
}
check_retained() {  # WHAT
  retained >"$RUN/retained-$1.txt"
  if ! diff -q "$RUN/expected-retained.txt" "$RUN/retained-$1.txt" >/dev/null; then
    fail "retained reports $1: $(diff "$RUN/expected-retained.txt" "$RUN/retained-$1.txt" |
      grep -c '^[<>]') lines differ from every host's own address (see $RUN/retained-$1.txt)"
  fi
}
takeovers() { grep -c 'already connected' "$1" || true; }
# The hosts' connections in a broker's log, and the distinct identifiers among them.
connections() { grep -c ' as ostrel-host-client-fleet-[0-9]* ' "$1" || true; }
sessions() { grep -o ' as ostrel-host-client-fleet-[0-9]* ' "$1" | sort -u | wc -l; }

# ---- The fleet ------------------------------------------------------------------------------------
# One environment file for every host, read as the unit reads /etc/default/ostrel; each host's
# name comes from beside it, as the unit's OSTREL_HOSTNAME=%H.
cat >"$RUN/fleet.env" <<'EOF'
OSTREL_TOPIC=fleet/%h/ip
OSTREL_STATUS_TOPIC=fleet/%h/status
EOF
DAEMONS=()
t_start=$(now)
for i in $(seq 1 "$N"); do
  (
    set -a
    . "$RUN/fleet.env"
    OSTREL_HOSTNAME=$(host_name "$i")
    exec ip netns exec "$(host_ns "$i")" "$DAEMON" 2>"$RUN/host-$i.log"
  ) &
  DAEMONS+=("$!")
  PIDS+=("$!")
done
say "$N daemons started"

if ! await_reports "$RUN/reports-1.txt" 1 60; then
  fail "not every host's first report arrived within 60 s" \
    "($(takeovers "$RUN/broker-1.log") take-overs in the broker's log)"
  exit 1
fi
check_retained first
check_statuses online "after the start"
[ -z "$(retained 'host/#')" ] || fail "reports on host/<name> beside the templates' topics"
FIRST=$(seconds "$t_start" "$LAST")
say "last host's first report $FIRST s after the start"

if ! await_reports "$RUN/reports-1.txt" 2 90; then
  fail "not every host's report one minute later arrived"
  exit 1
fi
check_retained "one-minute-later"
SESSIONS_1=$(sessions "$RUN/broker-1.log")
TAKEOVERS_1=$(takeovers "$RUN/broker-1.log")
[ "$SESSIONS_1" -eq "$N" ] || fail "the broker saw $SESSIONS_1 sessions of hosts, not $N"
CONNECTIONS_1=$(connections "$RUN/broker-1.log")
[ "$CONNECTIONS_1" -eq "$N" ] || fail "the broker saw $CONNECTIONS_1 connections of hosts, not $N"
[ "$TAKEOVERS_1" -eq 0 ] || fail "$TAKEOVERS_1 take-overs before the restart"
# Each host's own address in every report the watcher saw.
wrong=$(awk 'NR == FNR { want[$1] = $2; next } $2 in want && $3 != want[$2]' \
  "$RUN/expected-retained.txt" "$RUN/reports-1.txt" | wc -l)
[ "$wrong" -eq 0 ] || fail "$wrong reports with another host's address"

# ---- The broker killed and started again ----------------------------------------------------------
opens() {  # the TCP connection attempts each host has made so far, one line per host
  for i in $(seq 1 "$N"); do active_opens "$(host_ns "$i")"; done
}
opens >"$RUN/opens-before.txt"
{
  kill -KILL "$BROKER_PID" "$WATCHER_PID"
  t_killed=$(now)
  wait "$BROKER_PID" "$WATCHER_PID" || true
} 2>/dev/null  # without the shell's notice of the killed jobs
pause 2
start_broker "$RUN/broker-2.log"
t_restart=$(now)
start_watcher "$RUN/reports-2.txt" "$RUN/broker-2.log"
say "broker killed, restarted $(seconds "$t_killed" "$t_restart") s later"

if ! await_reports "$RUN/reports-2.txt" 1 90; then
  fail "not every host's next report reached the restarted broker"
  exit 1
fi
check_retained "after-the-restart"
check_statuses online "after the broker's restart"
NEXT=$(seconds "$t_restart" "$LAST")
opens >"$RUN/opens-after.txt"
ATTEMPTS=$(paste "$RUN/opens-before.txt" "$RUN/opens-after.txt" | awk '
  { d = $2 - $1; sum += d; if (NR == 1 || d < min) min = d; if (d > max) max = d }
  END { printf "%.1f (min %d, max %d)", sum / NR, min, max }')
SESSIONS_2=$(sessions "$RUN/broker-2.log")
TAKEOVERS_2=$(takeovers "$RUN/broker-2.log")
[ "$SESSIONS_2" -eq "$N" ] || fail "the restarted broker saw $SESSIONS_2 sessions of hosts, not $N"
CONNECTIONS_2=$(connections "$RUN/broker-2.log")
[ "$CONNECTIONS_2" -eq "$N" ] ||
  fail "the restarted broker saw $CONNECTIONS_2 connections of hosts, not $N"
[ "$TAKEOVERS_2" -eq 0 ] || fail "$TAKEOVERS_2 take-overs in the reconnection storm"
PEAK=$(sort -n "$RUN/connections.txt" | tail -n 1)
# When the last host was back: the restarted broker's line for its session (whole seconds).
RECONNECTED=$(grep ' as ostrel-host-client-fleet-' "$RUN/broker-2.log" | tail -n 1 |
  awk -v t="$t_restart" '{ printf "%.0f", $1 + 0 - t }' FS=:)

check_daemons '10\.250\.'

# Every daemon killed: the broker publishes each host's will.
{
  kill -KILL "${DAEMONS[@]}"
  wait "${DAEMONS[@]}" || true
} 2>/dev/null
check_statuses offline "after every daemon was killed"

echo
echo "fleet of $N hosts on one mosquitto ($(mosquitto -h 2>/dev/null | head -n 1 | awk '{ print $3 }'))"
echo "  last host's first retained report after the start:       $FIRST s"
echo "  take-overs (must be 0):                                   $((TAKEOVERS_1 + TAKEOVERS_2))" \
  "($TAKEOVERS_1 before the restart, $TAKEOVERS_2 after)"
echo "  last host's next retained report after the restart:      $NEXT s (the next 60 s tick)"
echo "  last host reconnected after the restart (broker's log):   ${RECONNECTED} s (+-1 s)"
echo "  reconnection attempts per host (TCP opens):               $ATTEMPTS"
echo "  broker's peak connections from hosts:                     $PEAK"
echo "  connections of hosts, before and after the restart:       $CONNECTIONS_1, $CONNECTIONS_2"
echo "  whole run:                                                $(seconds "$start" "$(now)") s"
echo
finish_run
