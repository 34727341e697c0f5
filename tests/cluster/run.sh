#!/usr/bin/env bash
# A fleet on a broker cluster: N hosts, each a network namespace on one bridge running the real
# daemon with its own name, and the nodes of one cluster engine, each in a namespace of its own:
#
#   sudo tests/cluster/run.sh aedes [N]      two aedes brokers sharing their state through redis
#   sudo tests/cluster/run.sh rabbitmq [N]   three RabbitMQ 3.10 nodes joined in one cluster, with
#                                            the MQTT plugin and a user with a password
#
# N defaults to 12. Every host's OSTREL_BROKER lists every node, the list rotated from host to
# host so that the fleet spreads over the nodes. The run checks every host's first report, then:
#   1. SIGKILLs the broker of the last node: every host that was on it reports through another
#      node at its next tick; the node is started again;
#   2. drops every packet of the first node's link with nftables, so that its address
#      blackholes: every host that was on it reports through another node at its next tick; the
#      link is restored; once the old node's will can have fired (50 s after a host's loss)
#      the last status message of every host is "online" on every other node, whatever the old
#      node published of the old session;
#   3. (aedes) kills redis and starts it again, and says what the hosts saw;
#   4. kills one host's daemon with SIGKILL and another's with SIGTERM: the cluster publishes
#      each one's will "offline" on its status topic host/<name>/status ("online" since its
#      first connection).
# and fails on a host that stops reporting, a take-over (a session that a node's log says it
# ended because a newer one with the same identifier began, unless the host had lost that
# session already: the node had been cut off since it began, or the host went on with its newer
# session without a break), more reports lost by a host than the sessions it lost and redis's
# outage explain (QoS 0 may lose the one in flight), or a refused CONNECT. A session that a node
# closed, dropped or lost is a failover, however many there are: an engine's own trouble
# (RabbitMQ nodes that lose each other under load, autoheal restarts, an aedes node that loses
# redis) is a figure, not a failure. Prints, per failover: the time from the node's death to
# each of its hosts' next report (median, max); the reports lost per host, the failovers,
# take-overs and refusals, the engine's own trouble, the whole fleet's first-report time, the
# nodes' connections before and after, and what a subscriber on each node sees of the retained
# reports.
# Takes about 4 minutes, RabbitMQ's start a minute more.
#
# Needs root. The daemon is built in build-cluster/ (or $OSTREL_CLUSTER_BUILD; or
# $OSTREL_CLUSTER_DAEMON names one). Every address used lies on the bridge, inside the namespaces
# the run makes; every process is stopped by its id and every namespace deleted on exit, also when
# a check fails or the run is stopped (TERM, INT, HUP); namespaces that earlier runs left behind,
# which no process uses any more, are deleted at the start. Exits 0 when it passes, 1 when it
# fails and 77 when it cannot run here (it says why); when it fails or is stopped, its logs stay
# in the run directory it names.

set -euo pipefail

ENGINE=${1:-}
N=${2:-12}
if [[ ! $ENGINE =~ ^(aedes|rabbitmq)$ ]] || ! [[ $N =~ ^[0-9]+$ ]] || [ "$N" -lt 2 ] ||
  [ "$N" -gt 250 ]; then
  echo "usage: tests/cluster/run.sh aedes|rabbitmq [N], 2 <= N <= 250" >&2
  exit 2
fi

TAG="cluster $ENGINE"
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=tests/fleet/common.sh
. "$ROOT/tests/fleet/common.sh"
NET=10.251
node_address() { echo "$NET.0.$1"; }
host_address() { echo "$NET.1.$1"; }
host_name() { echo "cluster-$1"; }
USERNAME=fleet
PASSWORD=fleet-secret-$$

# ---- What the run needs ---------------------------------------------------------------------
if [ "$ENGINE" = aedes ]; then
  NODES=2
  need_root_and_programs ip nft ss mosquitto_sub node redis-server cmake
  [ -d "$ROOT/tests/cluster/aedes-redis/node_modules/aedes-persistence-redis" ] ||
    skip "aedes with its redis persistence is not installed (cd tests/cluster/aedes-redis && npm ci)"
else
  NODES=3
  need_root_and_programs ip nft ss mosquitto_sub cmake
  [ -x /usr/lib/rabbitmq/bin/rabbitmq-server ] || skip "rabbitmq-server is not installed"
fi
NAMESPACES_NEEDED=$((N + NODES + 4))  # hosts, nodes, the bridge, redis, the probe host
need_namespace_limits
DAEMON_GIVEN=${OSTREL_CLUSTER_DAEMON:-}
build_daemon "${OSTREL_CLUSTER_BUILD:-$ROOT/build-cluster}"

RUN=$(mktemp -d "/tmp/ostrel-cluster-$ENGINE.XXXXXX")
PREFIX=ostrel-cl$$
node_ns() { echo "$PREFIX-n$1"; }
host_ns() { echo "$PREFIX-h$1"; }
arm_cleanup
remove_stale_namespaces ostrel-cl

start=$(now)
say "making $N host namespaces and $NODES node namespaces on one bridge"
make_bridge
for k in $(seq 1 "$NODES"); do
  make_ns "$(node_ns "$k")"
  attach "$(node_ns "$k")" "n$k" "$(node_address "$k")"
done
for i in $(seq 1 "$N"); do
  make_ns "$(host_ns "$i")"
  attach "$(host_ns "$i")" "h$i" "$(host_address "$i")"
done
# One more host, started afresh while a node is down with that node first in its list.
PROBE_NS=$PREFIX-probe
make_ns "$PROBE_NS"
attach "$PROBE_NS" probe "$NET.2.1"

# ---- The engines ------------------------------------------------------------------------------
NODE_PIDS=()
if [ "$ENGINE" = aedes ]; then
  REDIS_NS=$PREFIX-redis
  REDIS=$NET.0.100
  make_ns "$REDIS_NS"
  attach "$REDIS_NS" redis "$REDIS"
  REDIS_PID=
  REDIS_STARTS=0
  start_redis() {  # each start logs to a file of its own
    REDIS_STARTS=$((REDIS_STARTS + 1))
    local log=$RUN/redis-$REDIS_STARTS.log
    ip netns exec "$REDIS_NS" redis-server --port 6379 --bind "$REDIS" --protected-mode no \
      --save '' --appendonly no >"$log" 2>&1 &
    REDIS_PID=$!
    PIDS+=("$REDIS_PID")
    await_log "$log" 'Ready to accept connections' redis
  }
  STARTS=()
  start_node() {  # K: each start of a node logs to a file of its own
    STARTS[$1]=$((${STARTS[$1]:-0} + 1))
    local log=$RUN/node-$1-${STARTS[$1]}.log
    (cd "$ROOT/tests/cluster/aedes-redis" &&
      exec ip netns exec "$(node_ns "$1")" node server.js "$(node_address "$1")" "$REDIS" 6379 \
        2>"$log") &
    NODE_PIDS[$1]=$!
    PIDS+=("$!")
  }
  await_node() {  # K
    await_log "$RUN/node-$1-${STARTS[$1]}.log" ' listening on ' "aedes node $1"
  }
  start_redis
  for k in $(seq 1 "$NODES"); do start_node "$k"; done
  for k in $(seq 1 "$NODES"); do await_node "$k"; done
  ENGINE_VERSION="aedes $(node -p 'require("'"$ROOT"'/tests/cluster/aedes-redis/node_modules/aedes/package.json").version'), redis $(redis-server --version | sed 's/.* v=\([^ ]*\).*/\1/')"
  # Every start's log of every node, each line led by the node's number.
  node_logs() {
    local log k
    for log in "$RUN"/node-*-*.log; do
      k=${log##*/node-}
      awk -v k="${k%%-*}" '{ print k, $0 }' "$log"
    done
  }
  # The CONNACKs the nodes sent: "<unix time> <return code> <client identifier> <node>".
  connacks() { node_logs | awk '$3 == "connack" { print $2, $4, $5, $1 }'; }
  # The sessions the nodes ended for a newer one with the same identifier (server.js logs each
  # take-over): "<unix time> <node> <client identifier>".
  takeover_lines() { node_logs | awk '$3 == "takeover" { print $2, $1, $4 }'; }
  # The nodes' own trouble: each time one lost redis, "<unix time> <node> <node> redis-lost".
  engine_trouble() { node_logs | awk '$3 == "emitter" && $4 == "error:" { print $2, $1, $1, "redis-lost" }'; }
else
  rabbit_env() {  # K: the environment of node K and of the commands that talk to it
    local dir=$RUN/rabbit-$1
    echo HOME="$dir" RABBITMQ_NODENAME=rabbit@n$1 RABBITMQ_MNESIA_BASE="$dir/mnesia" \
      RABBITMQ_LOG_BASE="$dir/log" RABBITMQ_CONFIG_FILE="$dir/rabbitmq.conf" \
      RABBITMQ_ENABLED_PLUGINS_FILE="$dir/enabled_plugins" RABBITMQ_PID_FILE="$dir/pid"
  }
  rabbitmqctl_on() {  # K ARGUMENT...
    local k=$1
    shift
    # In the background, so that a signal to the run is taken at once.
    # shellcheck disable=SC2046
    ip netns exec "$(node_ns "$k")" env $(rabbit_env "$k") /usr/lib/rabbitmq/bin/rabbitmqctl \
      -n "rabbit@n$k" "$@" >>"$RUN/rabbitmqctl-$k.log" 2>&1 &
    PIDS+=("$!")
    wait $!
  }
  cookie=$(head -c 15 /dev/urandom | od -An -tx1 | tr -d ' \n')
  for k in $(seq 1 "$NODES"); do
    dir=$RUN/rabbit-$k
    mkdir -p "$dir/log" "$dir/mnesia" "/etc/netns/$(node_ns "$k")"
    printf '%s' "$cookie" >"$dir/.erlang.cookie"
    chmod 400 "$dir/.erlang.cookie"
    echo '[rabbitmq_mqtt].' >"$dir/enabled_plugins"
    cat >"$dir/rabbitmq.conf" <<EOF
listeners.tcp.default = $(node_address "$k"):5672
mqtt.listeners.tcp.default = $(node_address "$k"):1883
mqtt.allow_anonymous = false
cluster_partition_handling = autoheal
EOF
    {
      echo "127.0.0.1 localhost"
      for j in $(seq 1 "$NODES"); do echo "$(node_address "$j") n$j"; done
    } >"/etc/netns/$(node_ns "$k")/hosts"
  done
  start_node() {  # K
    # shellcheck disable=SC2046
    ip netns exec "$(node_ns "$1")" env $(rabbit_env "$1") /usr/lib/rabbitmq/bin/rabbitmq-server \
      </dev/null >>"$RUN/node-$1.log" 2>&1 &
    NODE_PIDS[$1]=$!
    PIDS+=("$!")
  }
  # The node's Erlang VM, the broker process itself, is a child of the script; its id is in the
  # pid file.
  BEAM_PIDS=()
  await_node() {  # K
    # Generous: three nodes starting at once on a small, busy machine take minutes.
    rabbitmqctl_on "$1" wait --timeout 300 "$RUN/rabbit-$1/pid" ||
      { say "rabbitmq node $1 did not come up (see $RUN/node-$1.log)"; exit 1; }
    BEAM_PIDS[$1]=$(cat "$RUN/rabbit-$1/pid")
    PIDS+=("${BEAM_PIDS[$1]}")
  }
  # The epmd each namespace's first node started, and the VMs' port programs, are stopped with
  # every other process in the run's namespaces at its end (tests/fleet/common.sh).
  t_engine=$(now)
  for k in $(seq 1 "$NODES"); do start_node "$k"; done
  for k in $(seq 1 "$NODES"); do await_node "$k"; done
  for k in $(seq 2 "$NODES"); do
    rabbitmqctl_on "$k" stop_app && rabbitmqctl_on "$k" join_cluster rabbit@n1 &&
      rabbitmqctl_on "$k" start_app || { say "node $k did not join (see $RUN/rabbitmqctl-$k.log)"; exit 1; }
  done
  rabbitmqctl_on 1 add_user "$USERNAME" "$PASSWORD" &&
    rabbitmqctl_on 1 set_permissions -p / "$USERNAME" '.*' '.*' '.*' ||
    { say "cannot add the fleet's user"; exit 1; }
  say "cluster of $NODES nodes up in $(seconds "$t_engine" "$(now)") s"
  ENGINE_VERSION="RabbitMQ $(dpkg-query -W -f '${Version}' rabbitmq-server)"
  # A node's log lines, "<date> <time>..." in UTC, read by awk with the function unix(), which
  # turns the two into a unix time.
  rabbit_awk() {  # K PROGRAM
    # shellcheck disable=SC2016
    cat "$RUN/rabbit-$1"/log/*.log 2>/dev/null | TZ=UTC awk -v k="$1" '
      function unix(day, time) {
        split(day, d, "-")
        split(time, t, ":")
        return mktime(d[1] " " d[2] " " d[3] " " t[1] " " t[2] " " int(t[3])) + t[3] - int(t[3])
      }'"$2"
  }
  # The nodes' log lines of accepted and refused MQTT connections, as
  # "<unix time> <code> <client identifier> <node>".
  connacks() {
    for k in $(seq 1 "$NODES"); do
      rabbit_awk "$k" '
        /accepting MQTT connection/ { id = $NF; sub(/\)$/, "", id); printf "%.3f 0 %s %d\n", unix($1, $2), id, k }
        /MQTT login failed|MQTT connection failed|MQTT cannot accept/ { printf "%.3f 5 - %d\n", unix($1, $2), k }'
    done
  }
  # The sessions the nodes ended for a newer one with the same identifier, which the cluster's
  # registry of client identifiers tells the older one's node: "<unix time> <node> <identifier>".
  takeover_lines() {
    for k in $(seq 1 "$NODES"); do
      rabbit_awk "$k" '
        match($0, /with duplicate id \047[^\047]*\047/) {
          printf "%.3f %d %s\n", unix($1, $2), k, substr($0, RSTART + 19, RLENGTH - 20) }'
    done
  }
  # The nodes' own trouble: each node another one saw go down, with the reason
  # ("<unix time> <node that saw it> <node gone> <reason>"), and each restart that autoheal chose
  # for a node after a partition ("<unix time> <node> <node> autoheal-restart").
  engine_trouble() {
    for k in $(seq 1 "$NODES"); do
      rabbit_awk "$k" '
        match($0, /node \047?rabbit@n[0-9]+\047? down: /) {
          gone = substr($0, RSTART, RLENGTH); gsub(/[^0-9]/, "", gone)
          printf "%.3f %d %d %s\n", unix($1, $2), k, gone, substr($0, RSTART + RLENGTH) }
        /Autoheal: we were selected to restart/ { printf "%.3f %d %d autoheal-restart\n", unix($1, $2), k, k }'
    done
  }
fi
say "$ENGINE_VERSION: $NODES nodes up, network and engines made in $(seconds "$start" "$(now)") s"

# ---- Watchers: one live subscriber of every report on each node -------------------------------
CREDENTIALS=()
[ "$ENGINE" = rabbitmq ] && CREDENTIALS=(-u "$USERNAME" -P "$PASSWORD")
WATCHER_PIDS=()
# The retained reports a node hands a watcher as it subscribes (-R) are not reports: a watcher
# started again after its node's restart would show every host reporting at that moment.
start_watcher() {  # K: every report as "<unix time> <topic> <payload>", appended to watch-K.txt
  ip netns exec "$(node_ns "$1")" mosquitto_sub -h "$(node_address "$1")" "${CREDENTIALS[@]}" \
    -i "cluster-watcher-$1" -t 'host/#' -R -F '%U %t %p' >>"$RUN/watch-$1.txt" 2>>"$RUN/watch-$1.log" &
  WATCHER_PIDS[$1]=$!
  PIDS+=("$!")
}
for k in $(seq 1 "$NODES"); do start_watcher "$k"; done
pause 1

# The retained reports node K serves, "<topic> <payload>" sorted: to the wildcard host/#, or to
# the hosts' exact topics.
retained_wildcard() {
  ip netns exec "$(node_ns "$1")" mosquitto_sub -h "$(node_address "$1")" "${CREDENTIALS[@]}" \
    -t 'host/#' -v --retained-only -W 3 2>/dev/null | sort || true
}
retained_exact() {
  local topics=()
  for i in $(seq 1 "$N"); do topics+=(-t "host/$(host_name "$i")"); done
  ip netns exec "$(node_ns "$1")" mosquitto_sub -h "$(node_address "$1")" "${CREDENTIALS[@]}" \
    "${topics[@]}" -v --retained-only -W 3 2>/dev/null | sort || true
}
for i in $(seq 1 "$N"); do echo "host/$(host_name "$i") $(host_address "$i")"; done | sort \
  >"$RUN/expected-retained.txt"
# "node K: wildcard W/N, exact E/N" for each node: how many hosts' own reports each serves.
retained_view() {  # WHAT
  local line="" k w e
  for k in "${LIVE_NODES[@]}"; do
    retained_wildcard "$k" >"$RUN/retained-$1-n$k-wildcard.txt"
    retained_exact "$k" >"$RUN/retained-$1-n$k-exact.txt"
    w=$(comm -12 "$RUN/expected-retained.txt" "$RUN/retained-$1-n$k-wildcard.txt" | wc -l)
    e=$(comm -12 "$RUN/expected-retained.txt" "$RUN/retained-$1-n$k-exact.txt" | wc -l)
    line+="n$k: host/# $w/$N, exact $e/$N; "
  done
  echo "${line%; }"
}

# The node each host's daemon is connected to now ("-" for none), one line per host.
host_nodes() {
  for i in $(seq 1 "$N"); do
    ip netns exec "$(host_ns "$i")" ss -Htn state established '( dport = :1883 )' |
      awk -v net="$NET.0." '{ split($4, a, ":"); sub(net, "", a[1]); print "n" a[1]; found = 1 }
        END { if (!found) print "-" }' | head -n 1
  done
}
# The hosts' established connections on each node: "n1 A, n2 B, ..."
node_connections() {
  local line="" k
  for k in $(seq 1 "$NODES"); do
    line+="n$k $(ip netns exec "$(node_ns "$k")" ss -Htn state established '( sport = :1883 )' |
      grep -c "$NET\.1\." || true), "
  done
  echo "${line%, }"
}
# Every report any watcher saw, "<time> <host number>", sorted by time, each report once (the
# hosts' status topics left out).
reports() {
  cat "$RUN"/watch-*.txt 2>/dev/null | awk -v pre="host/$(host_name '')" '
    index($2, pre) == 1 { i = substr($2, length(pre) + 1); if (i !~ /\//) print $1, i }' | sort -n |
    awk '{ key = $2 " " int($1) } !(key in seen) { seen[key] = 1; print }'
}
# The time of host I's first report after time T, empty when none came.
report_after() {  # T I
  reports | awk -v t="$1" -v i="$2" '$2 == i && $1 > t { print $1; exit }'
}
# Waits up to TIMEOUT s until every host in HOSTS has a report after T; sets MISSING.
await_reports_after() {  # T TIMEOUT HOST...
  local t=$1 deadline=$(($(date +%s) + $2)) i
  shift 2
  while :; do
    MISSING=()
    for i in "$@"; do [ -n "$(report_after "$t" "$i")" ] || MISSING+=("$i"); done
    [ ${#MISSING[@]} -eq 0 ] && return 0
    [ "$(date +%s)" -lt "$deadline" ] || return 1
    pause 0.5
  done
}
# "median M s, max X s" of the times from T to each host's next report.
delays() {  # T HOST...
  local t=$1 i
  shift
  for i in "$@"; do
    awk -v a="$t" -v b="$(report_after "$t" "$i")" 'BEGIN { printf "%.2f\n", b - a }'
  done | sort -n | awk '{ v[NR] = $1 } END {
    m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "median %.1f s, max %.1f s (%d hosts)", m, v[NR], NR }'
}
# Starts a daemon in the probe namespace whose list begins with node DOWN and prints the time
# from its start to its first report; the daemon is stopped then.
probe_first_report() {  # NAME DOWN
  local list="" j t0 at pid
  for j in $(seq 0 $((NODES - 1))); do list+="tcp://$(node_address $((($2 - 1 + j) % NODES + 1))):1883,"; done
  t0=$(now)
  OSTREL_HOSTNAME=$(host_name "$1") OSTREL_BROKER=${list%,} OSTREL_USERNAME=$USERNAME \
    OSTREL_PASSWORD=$PASSWORD ip netns exec "$PROBE_NS" "$DAEMON" 2>"$RUN/host-$1.log" &
  pid=$!
  PIDS+=("$pid")
  for _ in $(seq 300); do
    at=$(report_after "$t0" "$1")
    [ -z "$at" ] || break
    pause 0.1
  done
  { kill -KILL "$pid"; wait "$pid" || true; } 2>/dev/null
  if [ -z "$at" ]; then
    echo "none"
  else
    echo "$(seconds "$t0" "$at") s"
  fi
}
# What a failover of node K at time T did to HOSTS, the hosts that were on it: waits for their
# next reports (up to TIMEOUT s), starts a host afresh with node K first in its list, checks
# that every host is on another node, and sets DELAYS, RECONNECTS, PROBE, CONNECTIONS_AFTER and
# RETAINED_AFTER. WHAT names the failover in messages and files.
after_failover() {  # WHAT K T TIMEOUT HOST...
  local what=$1 k=$2 t=$3 timeout=$4 strays
  shift 4
  if ! await_reports_after "$t" "$timeout" "$@"; then
    fail "after the $what, no report from hosts ${MISSING[*]}"
  fi
  PROBE=$(probe_first_report "probe-$what" "$k")
  # Run in a subshell, the probe cannot fail the run itself.
  [ "$PROBE" != none ] ||
    fail "a host started with node $k down and first in its list did not report within 30 s"
  DELAYS=$(delays "$t" "$@")
  RECONNECTS=$(reconnections "$t" "$@")
  # Every host on another node; one that is between two sessions (the engine's own trouble
  # may end one at any time) is given up to 30 s.
  for _ in $(seq 60); do
    host_nodes >"$RUN/nodes-after-$what.txt"
    strays=$(awk -v n="n$k" '$1 == n || $1 == "-"' "$RUN/nodes-after-$what.txt" | wc -l)
    [ "$strays" -ne 0 ] || break
    pause 0.5
  done
  [ "$strays" -eq 0 ] || fail "$strays hosts not on another node after the $what"
  CONNECTIONS_AFTER=$(node_connections)
  RETAINED_AFTER=$(retained_view "after-$what")
  say "after the $what: next reports $DELAYS; connections $CONNECTIONS_AFTER"
}
hosts_on() {  # NODE-NAME: the hosts connected to it now
  host_nodes | awk -v n="$1" '$1 == n { print NR }'
}
# The hosts' sessions the nodes accepted, and the CONNACKs that refused one.
sessions_total() { connacks | awk '$2 == 0 && $3 ~ /^ostrel-host-client-cluster-[0-9]+$/' | wc -l; }
refusals() { connacks | awk '$2 != 0' | wc -l; }
# "median M s, max X s" of the times from T to each host's next accepted session.
reconnections() {  # T HOST...
  local t=$1 i
  shift
  for i in "$@"; do
    connacks | sort -n | awk -v t="$t" -v id="ostrel-host-client-$(host_name "$i")" '
      $1 > t && $2 == 0 && $3 == id { printf "%.2f\n", $1 - t; exit }'
  done | sort -n | awk '{ v[NR] = $1 } END {
    if (NR == 0) { print "none"; exit }
    m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "median %.1f s, max %.1f s (%d hosts)", m, v[NR], NR }'
}

# ---- The fleet --------------------------------------------------------------------------------
LIVE_NODES=($(seq 1 "$NODES"))
DAEMONS=()
t_start=$(now)
for i in $(seq 1 "$N"); do
  list=""
  for j in $(seq 0 $((NODES - 1))); do
    list+="tcp://$(node_address $(((i + j) % NODES + 1))):1883,"
  done
  OSTREL_HOSTNAME=$(host_name "$i") OSTREL_BROKER=${list%,} OSTREL_USERNAME=$USERNAME \
    OSTREL_PASSWORD=$PASSWORD OSTREL_STATUS_TOPIC="host/$(host_name "$i")/status" \
    ip netns exec "$(host_ns "$i")" "$DAEMON" 2>"$RUN/host-$i.log" &
  DAEMONS+=("$!")
  PIDS+=("$!")
done
ALL_HOSTS=($(seq 1 "$N"))
if ! await_reports_after 0 60 "${ALL_HOSTS[@]}"; then
  fail "no first report within 60 s from hosts ${MISSING[*]}"
  exit 1
fi
FIRST=$(seconds "$t_start" "$(reports | awk '!($2 in s) { s[$2] = 1; m = $1 } END { print m }')")
pause 2
CONNECTIONS_BEFORE=$(node_connections)
host_nodes >"$RUN/nodes-first.txt"
RETAINED_FIRST=$(retained_view first)
say "every host's first report within $FIRST s; connections $CONNECTIONS_BEFORE"
say "retained reports served: $RETAINED_FIRST"
SESSIONS_FIRST=$(sessions_total)

# ---- 1. The last node's broker killed ---------------------------------------------------------
KILLED=$NODES
mapfile -t ON_KILLED < <(hosts_on "n$KILLED")
[ ${#ON_KILLED[@]} -gt 0 ] || fail "no host was on node $KILLED"
{
  if [ "$ENGINE" = aedes ]; then
    kill -KILL "${NODE_PIDS[$KILLED]}" "${WATCHER_PIDS[$KILLED]}"
  else
    kill -KILL "${BEAM_PIDS[$KILLED]}" "${WATCHER_PIDS[$KILLED]}"
  fi
  t_killed=$(now)
  wait "${NODE_PIDS[$KILLED]}" "${WATCHER_PIDS[$KILLED]}" || true
} 2>/dev/null
LIVE_NODES=($(seq 1 $((NODES - 1))))
say "node $KILLED killed with ${#ON_KILLED[@]} hosts on it: ${ON_KILLED[*]}"
after_failover kill "$KILLED" "$t_killed" 90 "${ON_KILLED[@]}"
KILL=("$DELAYS" "$RECONNECTS" "$PROBE" "$CONNECTIONS_AFTER" "$RETAINED_AFTER")
start_node "$KILLED"
await_node "$KILLED"
start_watcher "$KILLED"
LIVE_NODES=($(seq 1 "$NODES"))
t_killed_back=$(now)
say "node $KILLED back $(seconds "$t_killed" "$t_killed_back") s after its death"

# ---- 2. The first node's link blackholed ------------------------------------------------------
BLACKHOLED=1
mapfile -t ON_BLACKHOLED < <(hosts_on "n$BLACKHOLED")
[ ${#ON_BLACKHOLED[@]} -gt 0 ] || fail "no host was on node $BLACKHOLED"
ip netns exec "$(node_ns "$BLACKHOLED")" nft -f - <<'EOF'
table inet ostrel_cluster_blackhole {
  chain input { type filter hook input priority 0; iifname "eth0" drop; }
  chain output { type filter hook output priority 0; oifname "eth0" drop; }
}
EOF
t_blackholed=$(now)
LIVE_NODES=($(seq 2 "$NODES"))
say "node $BLACKHOLED blackholed with ${#ON_BLACKHOLED[@]} hosts on it: ${ON_BLACKHOLED[*]}"
after_failover blackhole "$BLACKHOLED" "$t_blackholed" 150 "${ON_BLACKHOLED[@]}"
BLACKHOLE=("$DELAYS" "$RECONNECTS" "$PROBE" "$CONNECTIONS_AFTER" "$RETAINED_AFTER")
ip netns exec "$(node_ns "$BLACKHOLED")" nft delete table inet ostrel_cluster_blackhole
t_healed=$(now)
LIVE_NODES=($(seq 1 "$NODES"))
SESSIONS_FAILOVER=$(sessions_total)

# ---- 3. redis killed and started again (aedes) ------------------------------------------------
REDIS_SEEN="-"
t_redis=
if [ "$ENGINE" = aedes ]; then
  opens_before=0
  for i in "${ALL_HOSTS[@]}"; do opens_before=$((opens_before + $(active_opens "$(host_ns "$i")"))); done
  { kill -KILL "$REDIS_PID"; wait "$REDIS_PID" || true; } 2>/dev/null
  t_redis=$(now)
  pause 5
  start_redis
  t_redis_back=$(now)
  say "redis killed, started again $(seconds "$t_redis" "$t_redis_back") s later"
  RETAINED_REDIS_BACK=$(retained_view redis-back)
  # The nodes pass on again what they held when redis went away, off the hosts' ticks: the
  # hosts' own next reports are those of their next tick.
  tick=$(reports | awk -v t="$t_redis_back" '
    $2 == 1 { first = $1; k = int((t - first) / 60) + 1; printf "%.3f\n", first + 60 * k - 2; exit }')
  if ! await_reports_after "$tick" 75 "${ALL_HOSTS[@]}"; then
    fail "after redis's return, no report from hosts ${MISSING[*]}"
  fi
  opens_after=0
  for i in "${ALL_HOSTS[@]}"; do opens_after=$((opens_after + $(active_opens "$(host_ns "$i")"))); done
  alive=0
  for k in $(seq 1 "$NODES"); do kill -0 "${NODE_PIDS[$k]}" 2>/dev/null && alive=$((alive + 1)); done
  REDIS_SEEN="$((opens_after - opens_before)) new TCP opens by the hosts, $alive/$NODES aedes alive,"
  pause 5  # what the nodes store of a report goes to redis after it is passed on
  REDIS_SEEN+=" every host's next report through; retained when redis was back:"
  REDIS_SEEN+=" $RETAINED_REDIS_BACK; 5 s after the next reports: $(retained_view after-redis)"
else
  # The next tick after the link came back, through the healed cluster.
  if ! await_reports_after "$(now)" 75 "${ALL_HOSTS[@]}"; then
    fail "after the cluster healed, no report from hosts ${MISSING[*]}"
  fi
fi
t_end=$(now)
CONNECTIONS_END=$(node_connections)
RETAINED_END=$(retained_view end)

# The last status message of each host on every node that stayed in the cluster: "online". A
# host that left the blackholed node publishes it again 50 s after its loss, itself 40 to 45 s
# after the cut. The blackholed node's own subscriber is left out: what the others publish
# while it is cut off never reaches it, and the old sessions' wills it publishes as it rejoins
# may be the last it sees.
while awk -v t="$t_blackholed" -v now="$(now)" 'BEGIN { exit !(now < t + 100) }'; do pause 1; done
pause 2
STATUS_END=$(for k in $(seq 1 "$NODES"); do
  [ "$k" -ne "$BLACKHOLED" ] || continue
  awk -v pre="host/$(host_name '')" -v k="$k" '
    index($2, pre) == 1 && $2 ~ /\/status$/ { last[$2] = $3 }
    END { for (t in last) if (last[t] != "online") print "node " k ": " t " " last[t] }' \
    "$RUN/watch-$k.txt"
done)
[ -z "$STATUS_END" ] || fail "last status messages not online after the failovers: $STATUS_END"

# ---- The reckoning ----------------------------------------------------------------------------
# The faults the run made, "<start> <end> <node>" ("*" for every node): a node that the run cut
# off is, from the start of its fault to the end of the window, where sessions were lost.
{
  echo "$t_killed $t_killed_back $KILLED"
  echo "$t_blackholed $t_end $BLACKHOLED"
  [ -z "$t_redis" ] || echo "$t_redis $t_redis_back *"
} >"$RUN/faults.txt"
connacks | sort -n >"$RUN/connacks.txt"
takeover_lines | sort -n >"$RUN/takeovers.txt"
# The engine's trouble, "<time> <node that logged it> <node concerned> <what> <cause>": the cause
# is "injected" when it lies within a fault of the run on one of its two nodes, else "own".
engine_trouble | sort -n | awk 'NR == FNR { from[NR] = $1; to[NR] = $2; at[NR] = $3; n = NR; next }
  { cause = "own"
    for (f = 1; f <= n; f++)
      if ($1 >= from[f] && $1 <= to[f] + 5 && (at[f] == "*" || at[f] == $2 || at[f] == $3)) cause = "injected"
    print $1, $2, $3, $4, cause }' "$RUN/faults.txt" - >"$RUN/trouble.txt"
# A take-over ends a session because a newer one with the same identifier began: the daemon had
# two sessions at once, or a second host took its identifier, and the host loses the session it
# was using. A node that was cut off (by the run's faults or by the engine's own trouble) or
# held up (starved of the processor) may end so a session that the host had already lost and
# left for another node, which the node had not yet noticed: that is a failover. It is told
# apart by the node's trouble since the session began, or by the host going on with its newer
# session: no session of the host began within 30 s after the take-over.
# Each take-over as "<time> <node> <identifier> <lost|takeover>".
awk 'FILENAME == ARGV[1] { cut[++c] = $1; cutnode[c] = $3; next }
  FILENAME == ARGV[2] {
    cut[++c] = $1; cutnode[c] = $3
    if ($4 == "net_tick_timeout") { cut[++c] = $1; cutnode[c] = $2 }  # either side may be the one cut off
    next }
  FILENAME == ARGV[3] { if ($2 == 0) { began[++s] = $1; sid[s] = $3; snode[s] = $4 }; next }
  { # The session ended, the one after it (the newer one), and whether the host began yet
    # another within 30 s after the take-over, having lost the one it used.
    begun = ""; newer = ""; what = "lost"
    for (i = 1; i <= s; i++) if (sid[i] == $3 && snode[i] == $2 && began[i] <= $1) begun = began[i]
    for (i = 1; i <= s; i++) if (sid[i] == $3 && began[i] > begun && newer == "") newer = began[i]
    for (i = 1; i <= s; i++)
      if (sid[i] == $3 && newer != "" && began[i] > newer && began[i] > $1 && began[i] <= $1 + 30) what = "takeover"
    if (begun != "" && what == "takeover")
      for (i = 1; i <= c; i++)
        if ((cutnode[i] == "*" || cutnode[i] == $2) && cut[i] >= begun && cut[i] <= $1) what = "lost"
    print $1, $2, $3, what }' "$RUN/faults.txt" "$RUN/trouble.txt" "$RUN/connacks.txt" \
  "$RUN/takeovers.txt" >"$RUN/takeovers-judged.txt"
TAKEOVERS=$(awk '$4 == "takeover"' "$RUN/takeovers-judged.txt" | wc -l)
STALE=$(awk '$4 == "lost"' "$RUN/takeovers-judged.txt" | wc -l)
[ "$TAKEOVERS" -eq 0 ] || fail "$TAKEOVERS take-overs in the nodes' logs: $(awk '$4 == "takeover" {
  printf "%s on node %s at %s; ", $3, $2, $1 }' "$RUN/takeovers-judged.txt")"
# Failovers: every session of a host after its first began because the one before ended, the
# node having closed, dropped or lost it; the faults the run made moved the hosts that were on
# the killed and the blackholed node, and what the engine did of its own moved the rest.
# "<host> <failovers>" for each host.
awk -v pre="ostrel-host-client-$(host_name '')" -v n="$N" '
  $2 == 0 && index($3, pre) == 1 { i = substr($3, length(pre) + 1); if (i ~ /^[0-9]+$/) k[i]++ }
  END { for (i = 1; i <= n; i++) print i, (k[i] > 0 ? k[i] - 1 : 0) }' "$RUN/connacks.txt" \
  >"$RUN/failovers.txt"
FAILOVERS=$(awk '{ t += $2 } END { print t + 0 }' "$RUN/failovers.txt")
MOVED=$((${#ON_KILLED[@]} + ${#ON_BLACKHOLED[@]}))
OWN_TROUBLE=$(awk '$5 == "own" { n[$4]++ } END { for (w in n) printf "%s%d %s", (s++ ? ", " : ""), n[w], w; if (!s) printf "none" }' \
  "$RUN/trouble.txt")
INJECTED_TROUBLE=$(awk '$5 == "injected" { n[$4]++ } END { for (w in n) printf "%s%d %s", (s++ ? ", " : ""), n[w], w; if (!s) printf "none" }' \
  "$RUN/trouble.txt")
# Reports lost: the ticks (every 60 s from a host's first report) with no report from the host
# from 5 s before to 15 s after it (a loaded machine delays a report, it does not lose it); a
# report off every tick is one a node passed on again. Each session a host lost may cost it the
# report then in flight (QoS 0), and so may redis's outage (aedes), which every host goes
# through: more lost reports than that fail.
on_tick='k = int(($1 - first[$2]) / 60 + 0.25); d = $1 - first[$2] - 60 * k; on = (d >= -5 && d <= 15)'
OFF_TICK=$(reports | awk '
  !($2 in first) { first[$2] = $1 }
  { '"$on_tick"'; if (!on) n++ }
  END { print n + 0 }')
OUTAGES=0
[ -z "$t_redis" ] || OUTAGES=1
reports | awk -v end="$t_end" -v n="$N" '
  !($2 in first) { first[$2] = $1 }
  { '"$on_tick"'; if (on) seen[$2 " " k] = 1 }
  END {
    for (i = 1; i <= n; i++) {
      lost = 0
      if (!(i in first)) { lost = -1 } else {
        for (k = 0; first[i] + 60 * k < end - 3; k++) if (!((i " " k) in seen)) lost++
      }
      print i, lost
    }
  }' >"$RUN/lost.txt"
LOST=$(awk '{ total += $2; if ($2 > max) max = $2 } END { printf "%d in all, at most %d per host", total, max }' \
  "$RUN/lost.txt")
UNEXPLAINED=$(awk -v outages="$OUTAGES" 'NR == FNR { failovers[$1] = $2; next }
  $2 > failovers[$1] + outages { printf "host %d lost %d (%d failovers, %d outages); ", $1, $2, failovers[$1], outages }' \
  "$RUN/failovers.txt" "$RUN/lost.txt")
[ -z "$UNEXPLAINED" ] || fail "more reports lost than the host's failovers explain: $UNEXPLAINED"
SESSIONS=$(sessions_total)
REFUSALS=$(refusals)
[ "$REFUSALS" -eq 0 ] || fail "$REFUSALS refused CONNECTs in the nodes' logs"
if [ "$ENGINE" = aedes ]; then
  for k in $(seq 1 "$NODES"); do
    kill -0 "${NODE_PIDS[$k]}" 2>/dev/null || OWN_TROUBLE+=", node $k ended"
  done
fi
# A report made while the host's session was down fails ("not Connected"): one lost report,
# held to the host's failovers above.
UNPUBLISHED=$(cat "$RUN"/host-*.log | grep -c ' Error publishing IP address: not Connected$' || true)
check_daemons '10\.251\.' ' Error publishing IP address: not Connected$'

# ---- 4. Two hosts' daemons killed: the cluster publishes their wills ---------------------------
# The first time after T that a watcher saw host I's status PAYLOAD; empty when none came.
status_after() {  # T I PAYLOAD
  cat "$RUN"/watch-*.txt 2>/dev/null | awk -v t="$1" -v topic="host/$(host_name "$2")/status" \
    -v payload="$3" '$2 == topic && $3 == payload && $1 > t { print $1 }' | sort -n | head -n 1
}
online=0
for i in "${ALL_HOSTS[@]}"; do [ -z "$(status_after 0 "$i" online)" ] || online=$((online + 1)); done
[ "$online" -eq "$N" ] || fail "$online of $N hosts' status online seen"
{
  t_daemons=$(now)  # before the kills: a will can come sooner than date(1) ends
  kill -KILL "${DAEMONS[0]}"
  kill -TERM "${DAEMONS[1]}"
  wait "${DAEMONS[0]}" "${DAEMONS[1]}" || true
} 2>/dev/null
OFFLINE=()
for i in 1 2; do
  for _ in $(seq 150); do
    at=$(status_after "$t_daemons" "$i" offline)
    [ -z "$at" ] || break
    pause 0.1
  done
  if [ -z "$at" ]; then
    fail "host $i's status not offline within 15 s of its daemon's end"
    OFFLINE+=(none)
  else
    OFFLINE+=("$(awk -v a="$t_daemons" -v b="$at" 'BEGIN { printf "%.3f", b - a }') s")
  fi
done

echo
echo "fleet of $N hosts on $NODES nodes of $ENGINE_VERSION"
echo "  whole fleet's first retained report after the start:   $FIRST s"
echo "  node connections, first reports:                      $CONNECTIONS_BEFORE"
echo "  retained served, first reports:                       $RETAINED_FIRST"
failover_figures() {  # DELAYS RECONNECTS PROBE CONNECTIONS RETAINED
  echo "    its hosts' next report after its death:             $1"
  echo "    its hosts' new sessions after its death:            $2"
  echo "    a host started with it first in its list, report:   $3"
  echo "    connections after:                                  $4"
  echo "    retained served after:                              $5"
}
echo "  node $KILLED killed (SIGKILL of its broker):"
failover_figures "${KILL[@]}"
echo "  node $BLACKHOLED blackholed (every packet of its link dropped):"
failover_figures "${BLACKHOLE[@]}"
echo "  redis killed:                                         $REDIS_SEEN"
echo "  node connections at the end:                          $CONNECTIONS_END"
echo "  retained served at the end:                           $RETAINED_END"
echo "  last status message of every host, other nodes:      ${STATUS_END:-online}"
echo "  reports lost:                                         $LOST"
echo "  reports seen again off the hosts' ticks:              $OFF_TICK"
echo "  reports made while the host's session was down:       $UNPUBLISHED"
echo "  hosts' sessions the nodes accepted:                   $SESSIONS_FIRST first," \
  "$SESSIONS_FAILOVER after the failovers, $SESSIONS at the end"
echo "  failovers (sessions the nodes closed, dropped, lost):  $FAILOVERS ($MOVED hosts moved by the" \
  "kill and the blackhole, $((FAILOVERS - MOVED)) more)"
echo "  take-overs (a session ended for a newer one):         $TAKEOVERS; of sessions already lost" \
  "on a node cut off: $STALE"
echo "  the engine's own trouble, outside the run's faults:   $OWN_TROUBLE"
echo "  the engine's trouble within the run's faults:         $INJECTED_TROUBLE"
echo "  refused CONNECTs in the nodes' logs:                  $REFUSALS"
echo "  status offline after SIGKILL, SIGTERM of a daemon:    ${OFFLINE[0]}, ${OFFLINE[1]}"
echo "  whole run:                                            $(seconds "$start" "$(now)") s"
echo
finish_run
