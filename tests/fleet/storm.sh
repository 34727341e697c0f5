#!/usr/bin/env bash
# A reconnection storm: N daemons on one mosquitto, the broker killed and started again after an
# outage, and how the fleet comes back.
#
#   tests/fleet/storm.sh [--tcp] [--jitter VALUE] [--outage SECONDS] [--rate HOSTS-PER-SECOND]
#                        [--per-namespace K] [--quick] [--strict] N
#
# N real daemons (1 to 4000), K to a network namespace (100 by default; the address does not
# matter here, the host names do), all on one bridge with one mosquitto, over TLS (RSA 2048,
# certificates made for the run) or with --tcp plain. The daemons are started HOSTS-PER-SECOND
# at a time (150 by default), so that no first connection, which a daemon does not retry, meets
# an overloaded broker. Once every host holds a session and has reported, the broker is killed
# and, SECONDS later (5 by default), started again with its default listen queue. --jitter sets
# OSTREL_RECONNECT_JITTER for every daemon (unset by default).
#
# Prints, measured from the restarted broker's start: the time until every host holds a session
# again, the percentiles of the hosts' reconnection times, the tries that failed once the broker
# was listening, the connections the broker's full listen queue dropped (each comes back on
# the host's retransmission timer), the broker's CPU time until every host was back, and
# (without --quick, which kills the broker as soon as every host holds a session and ends once
# all are back) the reports lost per host, read from the reports a watcher saw. A report falls due every 60 s and fails
# while its host has no session: the broker is killed 58 s after the first daemon's start, just
# before the first hosts' second reports, so that the hosts away at their minute lose one. The
# tries are counted with the hosts' own TCP counters: connection attempts made from the broker's
# restart on, less those refused before it listened, less the sessions that came of them (from
# the broker's log; one that the broker opened for a try its host had already given up is not
# one, and is counted apart).
#
# Passes when every host is back within the time bounds, with no take-over and every daemon
# still running; with --strict also only when no try failed once the broker was up. Every wait
# is bounded; every process is stopped by its id and every namespace deleted on exit, also on a
# failure or an interruption. Needs root, mosquitto, mosquitto-clients and openssl, and about
# 1.5 MiB of memory and one descriptor of the broker per daemon. Exits 0 when it passes, 1 when
# it fails and 77 when it cannot run here (it says why). Logs stay in the run directory it names.

set -euo pipefail

usage() {
  echo "usage: tests/fleet/storm.sh [--tcp] [--jitter VALUE] [--outage SECONDS]" \
    "[--rate HOSTS-PER-SECOND] [--per-namespace K] [--quick] [--strict] N (1 <= N <= 4000)" >&2
  exit 2
}
TLS=1
JITTER=
OUTAGE=5
RATE=150
PER_NS=100
QUICK=0
STRICT=0
N=
while [ $# -gt 0 ]; do
  case $1 in
    --tcp) TLS=0 ;;
    --jitter) JITTER=${2:?} && shift ;;
    --outage) OUTAGE=${2:?} && shift ;;
    --rate) RATE=${2:?} && shift ;;
    --per-namespace) PER_NS=${2:?} && shift ;;
    --quick) QUICK=1 ;;
    --strict) STRICT=1 ;;
    [0-9]*) N=$1 ;;
    *) usage ;;
  esac
  shift
done
number() { [[ $1 =~ ^[0-9]+$ ]] && [ "$1" -ge "$2" ] && [ "$1" -le "$3" ]; }
if ! { number "${N:-x}" 1 4000 && number "$OUTAGE" 0 600 && number "$RATE" 1 10000 &&
  number "$PER_NS" 1 1000; }; then
  usage
fi

TAG=storm
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=tests/fleet/common.sh
. "$ROOT/tests/fleet/common.sh"
BUILD=${OSTREL_STORM_BUILD:-$ROOT/build-storm}
BROKER=10.250.0.1
NS_COUNT=$(((N + PER_NS - 1) / PER_NS))

# ---- What the run needs -----------------------------------------------------------------------
need_root_and_programs ip mosquitto mosquitto_sub openssl cmake
NAMESPACES_NEEDED=$((NS_COUNT + 2))  # the hosts', the broker's and the bridge's
need_namespace_limits
# The broker holds one descriptor per host, with room for its own.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
[ "$(ulimit -n)" = unlimited ] || [ "$(ulimit -n)" -ge $((N + 100)) ] ||
  skip "the broker needs $((N + 100)) descriptors; the hard limit is $(ulimit -Hn) (ulimit -Hn)"
available=$(awk '$1 == "MemAvailable:" { print int($2 / 1024) }' /proc/meminfo)
[ "$available" -ge $((N * 3 / 2 + 512)) ] ||
  skip "$N daemons need about $((N * 3 / 2 + 512)) MiB of memory; $available MiB are available"

DAEMON_GIVEN=${OSTREL_STORM_DAEMON:-}  # a daemon built elsewhere, with TLS
build_daemon "$BUILD" -DOSTREL_BROKER_HOST=$BROKER
if [ "$TLS" = 1 ]; then
  URL=mqtts://$BROKER:8883
  OSTREL_BROKER=$URL "$DAEMON" --version | grep -q "broker: $URL" ||
    skip "this daemon cannot reach TLS brokers: $(OSTREL_BROKER=$URL "$DAEMON" --version)"
else
  URL=tcp://$BROKER:1883
fi

RUN=$(mktemp -d /tmp/ostrel-storm.XXXXXX)
PREFIX=ostrel-storm-$$
BROKER_NS=$PREFIX-broker
# The daemons are their launchers' children: stopped by their ids before the launchers are.
stop_daemons() {
  local pids
  pids=$(cat "$RUN"/pids-* 2>/dev/null || true)
  # shellcheck disable=SC2086
  [ -z "$pids" ] || kill -KILL $pids 2>/dev/null || true
}
CLEANUP_EXTRA=stop_daemons
arm_cleanup
remove_stale_namespaces ostrel-storm-

host_ns() { echo "$PREFIX-h$1"; }
ns_address() { echo "10.250.$(($1 / 250 + 1)).$(($1 % 250 + 1))"; }

# ---- Certificates: a CA and the broker's certificate for its address ---------------------------
if [ "$TLS" = 1 ]; then
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=storm-ca \
    -keyout "$RUN/ca.key" -out "$RUN/ca.pem" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -subj /CN=storm-broker \
    -keyout "$RUN/broker.key" -out "$RUN/broker.csr" 2>/dev/null
  printf 'subjectAltName = IP:%s\n' "$BROKER" >"$RUN/broker.ext"
  openssl x509 -req -in "$RUN/broker.csr" -CA "$RUN/ca.pem" -CAkey "$RUN/ca.key" \
    -CAcreateserial -days 2 -extfile "$RUN/broker.ext" -out "$RUN/broker.pem" 2>/dev/null
  # Readable by mosquitto, which drops root for its own user: keys made for this run alone.
  chmod 755 "$RUN"
  chmod 644 "$RUN/ca.pem" "$RUN/broker.pem" "$RUN/broker.key"
fi

# ---- The network ------------------------------------------------------------------------------
start=$(now)
make_bridge
make_ns "$BROKER_NS"
attach "$BROKER_NS" broker "$BROKER"
for i in $(seq 1 "$NS_COUNT"); do
  make_ns "$(host_ns "$i")"
  attach "$(host_ns "$i")" "h$i" "$(ns_address "$i")"
done
say "$NS_COUNT host namespaces made in $(seconds "$start" "$(now)") s"

# ---- The broker: its log in a file, stamped afterwards; a watcher of every report -------------
{
  if [ "$TLS" = 1 ]; then
    echo "listener 8883 $BROKER"
    echo "cafile $RUN/ca.pem"
    echo "certfile $RUN/broker.pem"
    echo "keyfile $RUN/broker.key"
  else
    echo "listener 1883 $BROKER"
  fi
  # The watcher's own, beside the hosts' listener and its queue.
  echo "listener 1883 127.0.0.1"
  cat <<EOF
allow_anonymous true
persistence false
max_connections -1
log_dest stderr
log_timestamp false
log_type error
log_type warning
log_type notice
log_type information
EOF
} >"$RUN/mosquitto.conf"
# The broker's standard error is a regular file, which never holds it up: a reader on a pipe
# that falls behind would, its one thread waiting in write() while thousands of hosts knock
# (mosquitto writes standard error unbuffered, a line as it happens). Its own stamps have whole
# seconds only, so a sampler notes when the file grew instead: every 5 ms, from the offset of
# the open file it shares with the broker (/proc/<pid>/fdinfo), "<unix time> <bytes written>"
# in LOG.grown whenever that changed. stamped() gives each line the time of the first sample
# that holds it whole: at most one sampling late, however busy the machine is with the storm.
sample_growth() {  # FD TICK-FIFO
  local tick pos last=-1
  exec {tick}<>"$2"  # never written to: reading it with a time-out is a pause without a fork
  while :; do
    read -r _ pos <"/proc/$BASHPID/fdinfo/$1"
    if [ "$pos" != "$last" ]; then
      printf '%s %s\n' "$EPOCHREALTIME" "$pos"
      last=$pos
    fi
    read -r -t 0.005 -u "$tick" _ || true
  done
}
# LOG's lines as "<unix time with microseconds> <line>"; the lines no sample holds yet left out.
stamped() {  # LOG
  LC_ALL=C awk 'BEGIN { i = 1 }
    FILENAME == ARGV[1] { at[++n] = $1; size[n] = $2; next }
    {
      end += length($0) + 1
      while (i <= n && size[i] < end) i++
      if (i > n) exit
      print at[i], $0
    }' "$1.grown" "$1"
}
BROKER_PID=
BROKER_LOG=
LOG_FD=
SAMPLER_PID=
start_broker() {  # LOG
  BROKER_LOG=$1
  exec {LOG_FD}>"$1"
  mkfifo "$1.tick"
  sample_growth "$LOG_FD" "$1.tick" >"$1.grown" &
  SAMPLER_PID=$!
  PIDS+=("$SAMPLER_PID")
  T_BROKER=$(now)
  ip netns exec "$BROKER_NS" mosquitto -c "$RUN/mosquitto.conf" 2>&"$LOG_FD" &
  BROKER_PID=$!
  PIDS+=("$BROKER_PID")
  await_log "$1" ' running' mosquitto
}
WATCHER_PID=
start_watcher() {  # OUTPUT BROKER-LOG: every report as "<unix time> <topic> <payload>"
  ip netns exec "$BROKER_NS" mosquitto_sub -h 127.0.0.1 -i storm-watcher -t 'host/#' \
    -F '%U %t %p' >"$1" 2>&1 &
  WATCHER_PID=$!
  PIDS+=("$WATCHER_PID")
  await_log "$2" 'as storm-watcher' "the watcher"
}
kill_broker() {
  local pos
  {
    kill -KILL "$BROKER_PID" "$WATCHER_PID" "$SAMPLER_PID"
    wait "$BROKER_PID" "$WATCHER_PID" "$SAMPLER_PID" || true
  } 2>/dev/null  # without the shell's notice of the killed jobs
  # The broker's last lines, stamped with its end.
  read -r _ pos <"/proc/$BASHPID/fdinfo/$LOG_FD"
  printf '%s %s\n' "$EPOCHREALTIME" "$pos" >>"$BROKER_LOG.grown"
  exec {LOG_FD}>&-
}
# The broker's CPU time so far, in seconds.
broker_cpu() {
  awk -v tick="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); printf "%.2f", ($12 + $13) / tick }' \
    "/proc/$BROKER_PID/stat"
}
# The connections the broker's kernel dropped so far because its listen queue was full (its
# namespace's count): each comes back only on the host's retransmission timer.
listen_overflows() {
  awk '$1 == "TcpExt:" {
      if (!named) { for (i = 2; i <= NF; i++) if ($i == "ListenOverflows") column = i; named = 1 }
      else print $column
    }' "/proc/$BROKER_PID/net/netstat"
}
# The hosts' sessions in a broker's log: "<time> <host>" for each. Left out: a session opened
# for a try that its host had given up at its deadline, whose CONNECT the broker read long after
# from its accept queue with the host's close right behind it: mosquitto ends it at once as a
# protocol error.
sessions() {  # LOG
  awk 'held != "" {
      split(held, h, " ")
      if (index($0, " Client " h[2] " disconnected: Protocol error") == 0) print held
      held = ""
    }
    / New client connected from .* as ostrel-host-client-storm-/ {
      for (f = 1; f < NF; f++) if ($f == "as") held = $1 " " $(f + 1)
    }
    END { if (held != "") print held }' <(stamped "$1")
}
given_up() {  # LOG: the sessions left out
  grep -c ' Client ostrel-host-client-storm-[0-9]* disconnected: Protocol error' "$1" || true
}
takeovers() { grep -c 'already connected' "$1" || true; }
# The hosts with a session in a broker's log.
hosts_back() { sessions "$1" | awk '!seen[$2]++' | wc -l; }
# The daemons that no longer run.
daemons_ended() {
  local pid ended=0
  for pid in $(cat "$RUN"/pids-* 2>/dev/null); do kill -0 "$pid" 2>/dev/null || ended=$((ended + 1)); done
  echo "$ended"
}
# Waits up to TIMEOUT s until every host whose daemon still runs has a session in the log (a
# daemon that ended is a failure of its own, found at the end); false when they have not.
await_sessions() {  # LOG TIMEOUT
  local deadline=$(($(date +%s) + $2))
  while [ "$(hosts_back "$1")" -lt $((N - $(daemons_ended))) ]; do
    [ "$(date +%s)" -lt "$deadline" ] || return 1
    pause 0.2
  done
}

start_broker "$RUN/broker-1.log"
start_watcher "$RUN/reports-1.txt" "$RUN/broker-1.log"

# ---- The fleet: one launcher per namespace, each starting its daemons at its share of RATE ------
gap=$(awk -v ns="$NS_COUNT" -v rate="$RATE" 'BEGIN { printf "%.4f", ns / rate }')
daemon_env=("OSTREL_BROKER=$URL")
[ "$TLS" = 0 ] || daemon_env+=("OSTREL_TLS_CA=$RUN/ca.pem")
[ -z "$JITTER" ] || daemon_env+=("OSTREL_RECONNECT_JITTER=$JITTER")
LAUNCHERS=()
t_fleet=$(now)
for ns in $(seq 1 "$NS_COUNT"); do
  first=$(((ns - 1) * PER_NS + 1))
  last=$((ns * PER_NS < N ? ns * PER_NS : N))
  # The launchers take turns within each gap.
  offset=$(awk -v g="$gap" -v ns="$ns" -v count="$NS_COUNT" 'BEGIN { print g * (ns - 1) / count }')
  # shellcheck disable=SC2016
  ip netns exec "$(host_ns "$ns")" env -u OSTREL_RECONNECT_JITTER "${daemon_env[@]}" \
    bash -c 'daemon=$1 run=$2 ns=$3 gap=$4 first=$5 last=$6 offset=$7
      sleep "$offset"
      for i in $(seq "$first" "$last"); do
        OSTREL_HOSTNAME=storm-$i "$daemon" 2>"$run/host-$i.log" &
        echo $! >>"$run/pids-$ns"
        sleep "$gap"
      done
      wait' storm-launcher "$DAEMON" "$RUN" "$ns" "$gap" "$first" "$last" "$offset" \
    2>"$RUN/launcher-$ns.log" &
  LAUNCHERS+=("$!")
  PIDS+=("$!")
done
if ! await_sessions "$RUN/broker-1.log" $((N / RATE + 60)); then
  fail "only $(hosts_back "$RUN/broker-1.log") of $N hosts connected within" \
    "$((N / RATE + 60)) s of their start ($(daemons_ended) daemons ended)"
  exit 1
fi
say "$N hosts connected, the last $(seconds "$t_fleet" "$(sessions "$RUN/broker-1.log" |
  sort -n | tail -n 1 | cut -d' ' -f1)") s after the first daemon's start"
DAEMONS=()
mapfile -t DAEMONS < <(cat "$RUN"/pids-*)
# The threads of a daemon that runs.
THREADS=$(cat "/proc/${DAEMONS[0]}/status" "/proc/${DAEMONS[-1]}/status" 2>/dev/null |
  awk '$1 == "Threads:" { print $2; exit }' || true)

# The time of each host's last report in FILE: "<host> <time>".
last_reports() {
  awk '$2 ~ /^host\// { sub(/^host\//, "", $2); at[$2] = $1 } END { for (h in at) print h, at[h] }' "$1"
}
if [ "$QUICK" = 0 ]; then
  deadline=$(($(date +%s) + 60))
  while [ "$(last_reports "$RUN/reports-1.txt" | wc -l)" -lt $((N - $(daemons_ended))) ]; do
    if [ "$(date +%s)" -ge "$deadline" ]; then
      fail "only $(last_reports "$RUN/reports-1.txt" | wc -l) of $N hosts' first reports arrived"
      exit 1
    fi
    pause 0.5
  done
  # The first hosts' next reports fall due 60 s after their start: the outage starts just
  # before, so that the hosts that are away longest miss reports.
  wait_for=$(awk -v t="$t_fleet" -v now="$(now)" 'BEGIN { w = t + 58 - now; printf "%.2f", (w > 0 ? w : 0) }')
  pause "$wait_for"
fi

# ---- The storm ------------------------------------------------------------------------------------
# The hosts' TCP counters, summed over their namespaces: "<attempts> <attempts failed>".
tcp_counters() {
  local launcher
  for launcher in "${LAUNCHERS[@]}"; do cat "/proc/$launcher/net/snmp"; done |
    awk '$1 == "Tcp:" && $6 ~ /^[0-9]+$/ { opens += $6; fails += $8 } END { print opens, fails }'
}
kill_broker
t_killed=$(now)
say "broker killed; restarting it in $OUTAGE s"
pause "$OUTAGE"
read -r OPENS_0 FAILS_0 < <(tcp_counters)
start_broker "$RUN/broker-2.log"
# Listening from here on: any attempt refused so far was refused before the broker was up.
read -r _ FAILS_UP < <(tcp_counters)
T_RESTART=$T_BROKER
CPU_0=$(broker_cpu)
OVERFLOWS_0=$(listen_overflows)
start_watcher "$RUN/reports-2.txt" "$RUN/broker-2.log"
BOUND=300
if ! await_sessions "$RUN/broker-2.log" "$BOUND"; then
  fail "only $(hosts_back "$RUN/broker-2.log") of $N hosts were back $BOUND s after the" \
    "broker's restart ($(daemons_ended) daemons ended)"
  exit 1
fi
CPU_1=$(broker_cpu)
OVERFLOWS=$(($(listen_overflows) - OVERFLOWS_0))
read -r OPENS_1 _ < <(tcp_counters)
# Every try from the restart on was refused before the broker listened, or gave its host a
# session, or failed.
SESSIONS_2=$(sessions "$RUN/broker-2.log" | wc -l)
GIVEN_UP=$(given_up "$RUN/broker-2.log")
REFUSED=$((FAILS_UP - FAILS_0))
FAILED=$((OPENS_1 - OPENS_0 - REFUSED - SESSIONS_2))
# Sessions of hosts that were back and lost the broker again.
AGAIN=$((SESSIONS_2 - $(hosts_back "$RUN/broker-2.log")))
# Each host's first session after the restart, in seconds after the broker's start, sorted.
sessions "$RUN/broker-2.log" | awk -v t="$T_RESTART" '!seen[$2]++ { printf "%.3f\n", $1 - t }' |
  sort -n >"$RUN/reconnect-times.txt"
percentile() {  # P: the smallest time that P % of the hosts were back by
  awk -v p="$1" '{ t[NR] = $1 } END { i = int((p * NR + 99) / 100); if (i < 1) i = 1; print t[i] }' \
    "$RUN/reconnect-times.txt"
}
ALL_BACK=$(tail -n 1 "$RUN/reconnect-times.txt")
STORM_CPU=$(awk -v a="$CPU_0" -v b="$CPU_1" -v s="$ALL_BACK" \
  'BEGIN { printf "%.2f s (%.0f %% of one core over %.1f s)", b - a, (s > 0 ? 100 * (b - a) / s : 0), s }')
TAKEOVERS=$(($(takeovers "$RUN/broker-1.log") + $(takeovers "$RUN/broker-2.log")))
[ "$TAKEOVERS" -eq 0 ] || fail "$TAKEOVERS take-overs"
if [ "$STRICT" = 1 ] && [ "$FAILED" -ne 0 ]; then
  fail "$FAILED tries failed once the broker was up"
fi

# ---- Reports lost: each host's first report after the restart against its last one before --------
LOST="not measured (--quick)"
if [ "$QUICK" = 0 ]; then
  deadline=$(($(date +%s) + 90))
  while [ "$(last_reports "$RUN/reports-2.txt" | wc -l)" -lt $((N - $(daemons_ended))) ]; do
    if [ "$(date +%s)" -ge "$deadline" ]; then
      fail "only $(last_reports "$RUN/reports-2.txt" | wc -l) of $N hosts reported after" \
        "the restart"
      break
    fi
    pause 0.5
  done
  # A report is due every 60 s: the minutes between a host's last report before the outage and
  # its first after, less one, are its reports lost (a report late by a few seconds is not).
  LOST=$(awk '$2 ~ /^host\// { sub(/^host\//, "", $2) }
    FNR == NR { last[$2] = $1; next }
    $2 in last && !($2 in next_) { next_[$2] = $1 }
    END {
      for (h in last) if (h in next_) n[int((next_[h] - last[h] + 5) / 60) - 1]++; else n["none"]++
      for (k in n) printf "%s%s: %d hosts", (out++ ? ", " : ""), k, n[k]
    }' "$RUN/reports-1.txt" "$RUN/reports-2.txt")
fi

for i in "${!DAEMONS[@]}"; do
  kill -0 "${DAEMONS[$i]}" 2>/dev/null || fail "daemon ${DAEMONS[$i]} ended (see $RUN/host-*.log)"
done

echo
echo "storm of $N hosts over $([ "$TLS" = 1 ] && echo TLS || echo TCP) on one mosquitto" \
  "($(mosquitto -h 2>/dev/null | head -n 1 | awk '{ print $3 }')), $NS_COUNT namespaces," \
  "jitter ${JITTER:-unset}, outage $OUTAGE s"
echo "  broker down:                                    $(seconds "$t_killed" "$T_RESTART") s"
echo "  all hosts back after the broker's start:        $ALL_BACK s"
echo "  reconnection after the start, p50 p90 p99 max:  $(percentile 50) $(percentile 90)" \
  "$(percentile 99) $ALL_BACK s"
echo "  tries failed once the broker was up:            $FAILED" \
  "($((OPENS_1 - OPENS_0)) tries from the restart on, $REFUSED refused before it listened;" \
  "$GIVEN_UP failed ones reached the broker's CONNECT after their host gave up)"
echo "  hosts back that lost the broker again:          $AGAIN"
echo "  dropped by the broker's full listen queue:      $OVERFLOWS (SYNs and handshakes)"
echo "  broker CPU until all were back:                 $STORM_CPU"
echo "  reports lost per host:                          $LOST"
echo "  take-overs:                                     $TAKEOVERS"
echo "  threads per daemon:                             $THREADS"
echo "  whole run:                                      $(seconds "$start" "$(now)") s"
echo
finish_run
