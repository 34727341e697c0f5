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
#      link is restored;
#   3. (aedes) kills redis and starts it again, and says what the hosts saw;
#   4. kills one host's daemon with SIGKILL and another's with SIGTERM: the cluster publishes
#      each one's will "offline" on its status topic host/<name>/status ("online" since its
#      first connection).
# and fails on a host lost (a report that never came), a take-over (a host's session ended by a
# second connection with its identifier) or a refused CONNECT. Prints, per failover: the time
# from the node's death to each of its hosts' next report (median, max), the reports lost per
# host, take-overs and refusals, the whole fleet's first-report time, the nodes' connections
# before and after, and what a subscriber on each node sees of the retained reports.
# Takes about 4 minutes, RabbitMQ's start a minute more.
#
# Needs root. The daemon is built in build-cluster/ (or $OSTREL_CLUSTER_BUILD; or
# $OSTREL_CLUSTER_DAEMON names one). Every address used lies on the bridge, inside the namespaces
# the run makes; every process is stopped by its id and every namespace deleted on exit. Exits 0
# when it passes, 1 when it fails and 77 when it cannot run here (it says why).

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
remove_hosts_files() {
  for k in $(seq 1 "$NODES"); do rm -rf "/etc/netns/$(node_ns "$k")"; done
}
CLEANUP_EXTRA=remove_hosts_files
arm_cleanup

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
  # The CONNACKs the nodes sent: "<unix time> <return code> <client identifier>".
  connacks() { cat "$RUN"/node-*.log | awk '$2 == "connack" { print $1, $3, $4 }'; }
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
    rabbitmqctl_on "$1" wait --timeout 120 "$RUN/rabbit-$1/pid" ||
      { say "rabbitmq node $1 did not come up (see $RUN/node-$1.log)"; exit 1; }
    BEAM_PIDS[$1]=$(cat "$RUN/rabbit-$1/pid")
    PIDS+=("${BEAM_PIDS[$1]}")
  }
  # The epmd each namespace's first node started, stopped by its id.
  stop_epmds() {
    for k in $(seq 1 "$NODES"); do
      for pid in $(ip netns pids "$(node_ns "$k")" 2>/dev/null); do
        [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = epmd ] && kill -KILL "$pid" 2>/dev/null
      done
    done
    remove_hosts_files
  }
  CLEANUP_EXTRA=stop_epmds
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
  # The nodes' log lines of accepted and refused MQTT connections, as "<unix time> <code> <id>".
  rabbit_connacks() {
    TZ=UTC awk '
      function unix(day, time) {
        split(day, d, "-")
        split(time, t, ":")
        return mktime(d[1] " " d[2] " " d[3] " " t[1] " " t[2] " " int(t[3])) + t[3] - int(t[3])
      }
      /accepting MQTT connection/ { id = $NF; sub(/\)$/, "", id); printf "%.3f 0 %s\n", unix($1, $2), id }
      /MQTT login failed|MQTT connection failed|MQTT cannot accept/ { printf "%.3f 5 -\n", unix($1, $2) }'
  }
  rabbit_logs() { cat "$RUN"/rabbit-*/log/*.log 2>/dev/null; }
  connacks() { rabbit_logs | rabbit_connacks; }
fi
say "$ENGINE_VERSION: $NODES nodes up, network and engines made in $(seconds "$start" "$(now)") s"

# ---- Watchers: one live subscriber of every report on each node -------------------------------
CREDENTIALS=()
[ "$ENGINE" = rabbitmq ] && CREDENTIALS=(-u "$USERNAME" -P "$PASSWORD")
WATCHER_PIDS=()
start_watcher() {  # K: every report as "<unix time> <topic> <payload>", appended to watch-K.txt
  ip netns exec "$(node_ns "$1")" mosquitto_sub -h "$(node_address "$1")" "${CREDENTIALS[@]}" \
    -i "cluster-watcher-$1" -t 'host/#' -F '%U %t %p' >>"$RUN/watch-$1.txt" 2>>"$RUN/watch-$1.log" &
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
# Every report any watcher saw, "<time> <host number>", sorted by time, each report once.
reports() {
  cat "$RUN"/watch-*.txt 2>/dev/null | awk -v pre="host/$(host_name '')" '
    index($2, pre) == 1 { i = substr($2, length(pre) + 1); print $1, i }' | sort -n |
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
    fail "a host started with node $2 down and first in its list did not report within 30 s"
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
  DELAYS=$(delays "$t" "$@")
  RECONNECTS=$(reconnections "$t" "$@")
  host_nodes >"$RUN/nodes-after-$what.txt"
  strays=$(awk -v n="n$k" '$1 == n || $1 == "-"' "$RUN/nodes-after-$what.txt" | wc -l)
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
say "node $KILLED back $(seconds "$t_killed" "$(now)") s after its death"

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
# A take-over ends a host's session by a second connection with its identifier, which shows as
# a session more than the first ones and one per host that a failover moved.
SESSIONS_FAILOVER=$(sessions_total)
TAKEOVERS=$((SESSIONS_FAILOVER - N - ${#ON_KILLED[@]} - ${#ON_BLACKHOLED[@]}))
[ "$TAKEOVERS" -eq 0 ] || fail "$TAKEOVERS sessions more than the first ones and the failovers'"

# ---- 3. redis killed and started again (aedes) ------------------------------------------------
REDIS_SEEN="-"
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

# ---- The reckoning ----------------------------------------------------------------------------
# Reports lost: the ticks (every 60 s from a host's first report) with no report from the host
# within 5 s of it; a report off every tick is one a node passed on again.
OFF_TICK=$(reports | awk '
  !($2 in first) { first[$2] = $1 }
  { k = int(($1 - first[$2]) / 60 + 0.5); d = $1 - first[$2] - 60 * k; if (d * d > 25) n++ }
  END { print n + 0 }')
LOST=$(reports | awk -v end="$t_end" -v n="$N" '
  !($2 in first) { first[$2] = $1 }
  { k = int(($1 - first[$2]) / 60 + 0.5); d = $1 - first[$2] - 60 * k; if (d * d <= 25) seen[$2 " " k] = 1 }
  END {
    for (i = 1; i <= n; i++) {
      lost = 0
      if (!(i in first)) { lost = -1 } else {
        for (k = 0; first[i] + 60 * k < end - 3; k++) if (!((i " " k) in seen)) lost++
      }
      count[lost]++; if (lost > max) max = lost; total += lost
    }
    printf "%d in all, at most %d per host", total, max
  }')
MAX_LOST=$(echo "$LOST" | awk '{ print $(NF - 2) }')
[ "$MAX_LOST" -le 1 ] || fail "a host lost $MAX_LOST reports (QoS 0 may lose the one in flight)"
SESSIONS=$(sessions_total)
REFUSALS=$(refusals)
[ "$REFUSALS" -eq 0 ] || fail "$REFUSALS refused CONNECTs in the nodes' logs"
check_daemons '10\.251\.'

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
echo "  reports lost:                                         $LOST"
echo "  reports seen again off the hosts' ticks:              $OFF_TICK"
echo "  hosts' sessions the nodes accepted:                   $SESSIONS_FIRST first," \
  "$SESSIONS_FAILOVER after the failovers, $SESSIONS at the end"
echo "  take-overs (sessions beyond the failovers' moves):    $TAKEOVERS"
echo "  refused CONNECTs in the nodes' logs:                  $REFUSALS"
echo "  status offline after SIGKILL, SIGTERM of a daemon:    ${OFFLINE[0]}, ${OFFLINE[1]}"
echo "  whole run:                                            $(seconds "$start" "$(now)") s"
echo
finish_run
