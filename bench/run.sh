#!/usr/bin/env bash
# What ostrel costs a host, side by side with what a user would run instead (a shell loop
# of `ip` and `mosquitto_pub`) and with the floor (only the system calls one report cannot
# avoid, and the idle floor: only the wake-ups and system calls an idle session cannot avoid;
# over TLS, the TLS idle floor: the same with OpenSSL doing only its records), in one run on
# this machine, over plain TCP and over TLS. bench/README.md explains each figure.
#
#   bench/run.sh [--quick]        (as root)
#
# Needs root: everything runs inside a network namespace made for the run, with a veth pair
# that carries the host address the reports name (192.0.2.1, no traffic goes there) and a
# real mosquitto on 127.0.0.1:1883, the daemon's built-in broker, and on 127.0.0.1:8883 with
# TLS (a CA and a certificate for localhost made by the run with `openssl`). Installs what it
# lacks with apt-get, builds the daemon and the benchmark programs (RelWithDebInfo, as
# packaged, in build-bench/ or $OSTREL_BENCH_BUILD) and the daemon without TLS beside them
# (in <that>-notls/), and takes about 9 minutes (--quick: about 2).
# Every process it starts is stopped by its id and the namespace is deleted on exit; the raw
# figures, logs and the packet capture stay in the run directory it names at the end.

set -euo pipefail

usage() { sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'; }

QUICK=0
for arg in "$@"; do
  case $arg in
    --quick) QUICK=1 ;;
    -h | --help) usage; exit 0 ;;
    *) echo "bench/run.sh: unknown argument: $arg" >&2; usage >&2; exit 2 ;;
  esac
done

if [ "$(id -u)" -ne 0 ]; then
  echo "bench/run.sh: needs root, for the network namespace it runs in" >&2
  exit 1
fi

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${OSTREL_BENCH_BUILD:-$ROOT/build-bench}

# ---- Sizes ------------------------------------------------------------------------------------
PERIOD_US=2000          # the short report period of the driver and the floor
SHELL_PERIOD=0.002      # the sleep of the timed shell loop's iterations
LEAD_IN=15              # the idle span starts this long after the daemon, mid-way between reports
# The driver and the floor run in ROUNDS interleaved rounds of REPORTS reports each; the
# figures are the medians of the rounds, so that a busy moment of the machine touches both.
if [ "$QUICK" -eq 1 ]; then
  START_RUNS=5 ROUNDS=3 REPORTS=500 WARMUP=50 SHELL_REPORTS=60 SPAN=60 MICRO_TIME=0.05 CHANGES=5
else
  START_RUNS=20 ROUNDS=7 REPORTS=1500 WARMUP=100 SHELL_REPORTS=300 SPAN=360 MICRO_TIME=0.3 CHANGES=20
fi
CHANGE_GAP_MS=1500      # between two address changes: more than the 1 s between change reports

say() { printf '== %s\n' "$*" >&2; }

# ---- What the run needs -----------------------------------------------------------------------
missing=()
for pkg in cmake ninja-build g++ binutils libssl-dev openssl mosquitto mosquitto-clients \
  iproute2 tcpdump linux-perf libbenchmark-dev; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' ||
    missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
  say "installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # perf and Google Benchmark are optional: without them the run leaves their figures out.
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null ||
    apt-get install -y -qq --no-install-recommends cmake ninja-build g++ binutils libssl-dev \
      openssl mosquitto mosquitto-clients iproute2 tcpdump >/dev/null
fi

LOAD_START=$(cut -d' ' -f1-3 /proc/loadavg)  # how busy the machine was, for the report
say "building in $BUILD"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DOSTREL_BUILD_TESTS=OFF -DOSTREL_BENCH=ON -DOSTREL_BROKER_HOST=localhost -DOSTREL_SANITIZE= \
  >/dev/null
cmake --build "$BUILD" >/dev/null
BENCH=$BUILD/bench
# The same daemon built without TLS, for what linking OpenSSL costs a daemon that never uses it.
cmake -S "$ROOT" -B "$BUILD-notls" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DOSTREL_BUILD_TESTS=OFF -DOSTREL_TLS=OFF -DOSTREL_BENCH=OFF -DOSTREL_BROKER_HOST=localhost \
  -DOSTREL_SANITIZE= >/dev/null
cmake --build "$BUILD-notls" --target ostrel >/dev/null

RUN=$(mktemp -d /tmp/ostrel-bench.XXXXXX)
chmod 755 "$RUN"
strip -o "$RUN/ostrel" "$BUILD/ostrel"  # the daemon as it is shipped
strip -o "$RUN/ostrel-tls.so" "$BUILD/ostrel-tls.so"  # its TLS layer, loaded for TLS brokers
BINARY_BYTES=$(stat -c %s "$RUN/ostrel")
MODULE_BYTES=$(stat -c %s "$RUN/ostrel-tls.so")
strip -o "$RUN/ostrel-notls" "$BUILD-notls/ostrel"
BINARY_BYTES_NOTLS=$(stat -c %s "$RUN/ostrel-notls")
# The daemon over TLS runs beside the one over TCP from a copy of its own (and of its TLS layer),
# so that the two share no page of the binary and each one's memory is what it would be alone.
mkdir "$RUN/over-tls"
cp "$RUN/ostrel" "$RUN/ostrel-tls.so" "$RUN/over-tls/"
CLK_TCK=$(getconf CLK_TCK)
PERF=
if perf stat -x, -e context-switches -- true >/dev/null 2>&1; then PERF=perf; fi

# ---- Processes and clean-up -------------------------------------------------------------------
NS=ostrel-bench-$$
IN=(ip netns exec "$NS")
PIDS=()

started() { PIDS+=("$1"); }
forget() {
  local kept=() pid
  for pid in "${PIDS[@]}"; do [ "$pid" = "$1" ] || kept+=("$pid"); done
  PIDS=("${kept[@]+"${kept[@]}"}")
}
# Stops one process this script started, and reaps it.
stop() {
  kill "-${2:-TERM}" "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
  forget "$1"
}
# Waits for a process this script started to end by itself.
reap() {
  local status=0
  wait "$1" || status=$?
  forget "$1"
  return "$status"
}
# The children of a process (the shell loop's sleep or mosquitto_pub).
children() { cat "/proc/$1/task/$1/children" 2>/dev/null || true; }

cleanup() {
  set +e
  local i pid
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do
    pid=${PIDS[i]}
    for child in $(children "$pid"); do kill "$child" 2>/dev/null; done
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  ip netns del "$NS" 2>/dev/null
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

now_us() { local t; t=$(date +%s%N); echo $((t / 1000)); }

# Waits, at most 5 s, until a file holds a line matching a pattern.
await_line() {
  local i
  for ((i = 0; i < 50; i++)); do
    grep -q -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "bench/run.sh: gave up waiting for '$2' in $1" >&2
  return 1
}

# Blocks until the broker holds a retained report on TOPIC (at most 10 s).
await_report() {
  "${IN[@]}" mosquitto_sub -h 127.0.0.1 -p 1883 -i "bench-sub-$RANDOM" -t "$1" -C 1 -W 10 \
    >/dev/null &
  local pid=$!
  started "$pid"
  reap "$pid"
}

# ---- The namespace, the broker and the capture ------------------------------------------------
say "network namespace $NS, run directory $RUN"
ip netns add "$NS"
ip -n "$NS" link set lo up
ip -n "$NS" link add ob0 type veth peer name ob1
ip -n "$NS" addr add 192.0.2.1/24 dev ob0
ip -n "$NS" link set ob0 up
ip -n "$NS" link set ob1 up
# The interface of the daemon that reports on change, listed after ob0, so that every other
# program still reports ob0's address: the run moves its address after the idle span.
ip -n "$NS" link add oc0 type veth peer name oc1
ip -n "$NS" addr add 198.51.100.1/24 dev oc0
ip -n "$NS" link set oc0 up
ip -n "$NS" link set oc1 up

# The broker's TLS certificate: a CA of the run's own, and a certificate for localhost (the name
# the daemon is given, and its addresses) that it signs; RSA 2048, as most brokers have.
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$RUN/ca.key" -out "$RUN/ca.pem" -days 2 \
  -subj "/CN=ostrel bench CA" -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" 2>"$RUN/openssl.log"
printf '%s\n' "basicConstraints=CA:FALSE" "extendedKeyUsage=serverAuth" \
  "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1" >"$RUN/broker.ext"
openssl req -newkey rsa:2048 -nodes -keyout "$RUN/broker.key" -out "$RUN/broker.csr" \
  -subj "/CN=localhost" 2>>"$RUN/openssl.log"
openssl x509 -req -in "$RUN/broker.csr" -CA "$RUN/ca.pem" -CAkey "$RUN/ca.key" \
  -CAcreateserial -days 2 -extfile "$RUN/broker.ext" -out "$RUN/broker.pem" 2>>"$RUN/openssl.log"
chmod 644 "$RUN/broker.key"  # mosquitto reads it as the user it drops to; a key of this run only
TLS_ENV=(OSTREL_BROKER=mqtts://localhost:8883 "OSTREL_TLS_CA=$RUN/ca.pem")

cat >"$RUN/mosquitto.conf" <<EOF
listener 1883 127.0.0.1
listener 8883 127.0.0.1
cafile $RUN/ca.pem
certfile $RUN/broker.pem
keyfile $RUN/broker.key
allow_anonymous true
persistence false
log_dest none
EOF
"${IN[@]}" tcpdump -i lo -nn -U -s 4096 --time-stamp-precision=nano -Z root \
  -w "$RUN/lo.pcap" 'tcp port 1883 or tcp port 8883' 2>"$RUN/tcpdump.log" &
TCPDUMP=$!
started "$TCPDUMP"
await_line "$RUN/tcpdump.log" 'listening on'

"${IN[@]}" mosquitto -c "$RUN/mosquitto.conf" >"$RUN/mosquitto.log" 2>&1 &
BROKER=$!
started "$BROKER"
broker_up=0
for ((i = 0; i < 50; i++)); do
  if "${IN[@]}" mosquitto_pub -h 127.0.0.1 -p 1883 -i bench-ready -t bench/ready -m 1 \
    2>/dev/null && "${IN[@]}" mosquitto_pub -h localhost -p 8883 --cafile "$RUN/ca.pem" \
    -i bench-ready -t bench/ready -m 1 2>/dev/null; then
    broker_up=1
    break
  fi
  sleep 0.1
done
if [ "$broker_up" -ne 1 ]; then
  echo "bench/run.sh: mosquitto did not come up (see $RUN/mosquitto.log)" >&2
  exit 1
fi

# ---- Start to first PUBLISH (ostrel alone) ----------------------------------------------------
# START_RUNS starts of the daemon BINARY, recorded in $RUN/NAME-k.t, on the topics
# host/bench-NAME-k; the arguments after them are settings of the daemon's environment. The subscriber that tells
# when the report has arrived is up and idle before the start, so that its own start-up does
# not share the machine with the one measured.
start_runs() {
  local name=$1 binary=$2 k sub pid
  shift 2
  for ((k = 1; k <= START_RUNS; k++)); do
    "${IN[@]}" mosquitto_sub -h 127.0.0.1 -p 1883 -i "bench-sub-$name-$k" \
      -t "host/bench-$name-$k" -C 1 -W 10 >/dev/null &
    sub=$!
    started "$sub"
    sleep 0.3
    env "OSTREL_HOSTNAME=bench-$name-$k" "$@" "${IN[@]}" "$BENCH/ostrel_launch" \
      "$RUN/$name-$k.t" "$binary" 2>"$RUN/$name-$k.log" &
    pid=$!
    started "$pid"
    reap "$sub" || echo "bench/run.sh: start $name $k: no report within 10 s" >&2
    stop "$pid"
  done
}
say "start to first PUBLISH, $START_RUNS starts over TCP, over TLS, and built without TLS"
start_runs start "$RUN/ostrel"
start_runs start-tls "$RUN/ostrel" "${TLS_ENV[@]}"
start_runs start-notls "$RUN/ostrel-notls"

# ---- Side by side: the daemon and the shell loop at their own settings ------------------------
# Every program reports on a topic of the same length, so that their bytes compare: host/bench-d
# the daemon, -s the shell loop beside it, -r the driver, -f the floor, -t the timed shell loop.
say "starting the daemon and the shell loop side by side"
OSTREL_HOSTNAME=bench-d "${IN[@]}" "$BENCH/ostrel_launch" "$RUN/daemon.t" "$RUN/ostrel" \
  2>"$RUN/daemon.log" &
DAEMON=$!
started "$DAEMON"
HOST=bench-s PERIOD=60 "${IN[@]}" sh "$ROOT/bench/report-loop.sh" >"$RUN/loop.log" 2>&1 &
LOOP=$!
started "$LOOP"
"${IN[@]}" "$BENCH/ostrel_floor" idle host/bench-i 2>"$RUN/idle-floor.log" &
IDLE=$!
started "$IDLE"
await_report host/bench-d || { echo "bench/run.sh: no report from the daemon" >&2; exit 1; }
await_report host/bench-s || { echo "bench/run.sh: no report from the shell loop" >&2; exit 1; }
await_report host/bench-i || { echo "bench/run.sh: no report from the idle floor" >&2; exit 1; }
# The TLS idle floor, on its own TLS connection, opened before any the TLS figures count.
"${IN[@]}" "$BENCH/ostrel_floor_tls" idle-tls host/bench-j "$RUN/ca.pem" 2>"$RUN/idle-floor-tls.log" &
IDLE_TLS=$!
started "$IDLE_TLS"
await_report host/bench-j || { echo "bench/run.sh: no report from the TLS idle floor" >&2; exit 1; }
DAEMON_START_US=$(($(cat "$RUN/daemon.t") / 1000))
# Beside it, the daemon over TLS, and the daemon built without TLS, over TCP. The one TLS
# connection opened while the first waits for its report is its own.
TLS_T0=$(now_us)
env OSTREL_HOSTNAME=bench-D "${TLS_ENV[@]}" "${IN[@]}" "$BENCH/ostrel_launch" \
  "$RUN/daemon-tls.t" "$RUN/over-tls/ostrel" 2>"$RUN/daemon-tls.log" &
DAEMON_TLS=$!
started "$DAEMON_TLS"
await_report host/bench-D || { echo "bench/run.sh: no report from the daemon over TLS" >&2; exit 1; }
TLS_T1=$(now_us)
OSTREL_HOSTNAME=bench-N "${IN[@]}" "$RUN/ostrel-notls" 2>"$RUN/daemon-notls.log" &
DAEMON_NOTLS=$!
started "$DAEMON_NOTLS"
await_report host/bench-N || { echo "bench/run.sh: no report from the daemon without TLS" >&2; exit 1; }
# And the daemon with both report options on: on change, from oc0 alone.
OSTREL_HOSTNAME=bench-c OSTREL_REPORT_ON_CHANGE=1 OSTREL_INTERFACE=oc0 "${IN[@]}" "$RUN/ostrel" \
  2>"$RUN/daemon-change.log" &
DAEMON_CHANGE=$!
started "$DAEMON_CHANGE"
await_report host/bench-c || { echo "bench/run.sh: no report from the daemon on change" >&2; exit 1; }

# ---- CPU per report: the daemon's report path, the floor, the shell loop -----------------------
say "ostrel's report path over TCP and over TLS, and the floor: $ROUNDS rounds of $REPORTS reports every ${PERIOD_US} us"
: >"$RUN/driver.out"
: >"$RUN/driver-tls.out"
: >"$RUN/floor.out"
# The TLS connections opened from here to DRIVER_T1 are the driver's over TLS.
DRIVER_T0=$(now_us)
for ((r = 1; r <= ROUNDS; r++)); do
  OSTREL_HOSTNAME=bench-r timeout 300 "${IN[@]}" "$BENCH/ostrel_report_driver" \
    "$REPORTS" "$PERIOD_US" "$WARMUP" >>"$RUN/driver.out" 2>>"$RUN/driver.log"
  env OSTREL_HOSTNAME=bench-R "${TLS_ENV[@]}" timeout 300 "${IN[@]}" \
    "$BENCH/ostrel_report_driver" "$REPORTS" "$PERIOD_US" "$WARMUP" >>"$RUN/driver-tls.out" \
    2>>"$RUN/driver-tls.log"
  timeout 300 "${IN[@]}" "$BENCH/ostrel_floor" "$REPORTS" "$PERIOD_US" "$WARMUP" \
    host/bench-f >>"$RUN/floor.out" 2>>"$RUN/floor.log"
done
DRIVER_T1=$(now_us)
say "the shell loop, $SHELL_REPORTS reports with sleep $SHELL_PERIOD, over TCP and over TLS"
HOST=bench-t PERIOD=$SHELL_PERIOD COUNT=$SHELL_REPORTS timeout 300 "${IN[@]}" \
  sh "$ROOT/bench/report-loop.sh" >"$RUN/shell.out" 2>"$RUN/shell.log"
SHELL_TLS_T0=$(now_us)
HOST=bench-T PERIOD=$SHELL_PERIOD COUNT=$SHELL_REPORTS BROKER=localhost PORT=8883 \
  CAFILE=$RUN/ca.pem timeout 300 "${IN[@]}" sh "$ROOT/bench/report-loop.sh" \
  >"$RUN/shell-tls.out" 2>"$RUN/shell-tls.log"
SHELL_TLS_T1=$(now_us)
if [ -x "$BENCH/ostrel_microbench" ]; then
  say "micro-benchmarks"
  "${IN[@]}" "$BENCH/ostrel_microbench" --benchmark_min_time="$MICRO_TIME" \
    >"$RUN/microbench.out" 2>"$RUN/microbench.log" || true
fi

# ---- The idle span ----------------------------------------------------------------------------
# It starts mid-way between two reports and lasts whole minutes, so it holds one report and
# two keep-alive pings per minute, as an hour does.
minutes_in=$((($(now_us) - DAEMON_START_US) / 1000000 - LEAD_IN + 59))
[ "$minutes_in" -lt 0 ] && minutes_in=0
SPAN_START_US=$((DAEMON_START_US + (LEAD_IN + 60 * (minutes_in / 60)) * 1000000))
wait_us=$((SPAN_START_US - $(now_us)))
if [ "$wait_us" -gt 0 ]; then
  say "idle span: waiting $((wait_us / 1000000)) s for it to start"
  sleep "$(printf '%d.%06d' $((wait_us / 1000000)) $((wait_us % 1000000)))"
fi

# Time on a CPU (ns) and context switches of each thread of a process, from /proc: one line
# per thread, TID RUNTIME_NS SWITCHES.
thread_figures() {
  local task line key value switches
  for task in /proc/"$1"/task/*; do
    read -r line _ <"$task/schedstat"
    switches=0
    while read -r key value _; do
      case $key in
        voluntary_ctxt_switches: | nonvoluntary_ctxt_switches:) switches=$((switches + value)) ;;
      esac
    done <"$task/status"
    echo "${task##*/} $line $switches"
  done
}
# The same, summed over the threads: RUNTIME_NS SWITCHES.
proc_figures() { thread_figures "$1" | awk '{ r += $2; s += $3 } END { print r, s }'; }
# VmRSS and Pss (KiB) of processes, summed.
memory_kib() {
  local rss=0 pss=0 pid key value
  for pid in "$@"; do
    while read -r key value _; do
      [ "$key" = VmRSS: ] && rss=$((rss + value))
    done <"/proc/$pid/status"
    while read -r key value _; do
      [ "$key" = Pss: ] && pss=$((pss + value))
    done <"/proc/$pid/smaps_rollup"
  done
  echo "$rss $pss"
}

say "idle span: $SPAN s"
read -r d_runtime0 d_switches0 < <(proc_figures "$DAEMON")
read -r e_runtime0 e_switches0 < <(proc_figures "$DAEMON_TLS")
read -r n_runtime0 n_switches0 < <(proc_figures "$DAEMON_NOTLS")
read -r i_runtime0 i_switches0 < <(proc_figures "$IDLE")
read -r j_runtime0 j_switches0 < <(proc_figures "$IDLE_TLS")
read -r c_runtime0 c_switches0 < <(proc_figures "$DAEMON_CHANGE")
thread_figures "$DAEMON" >"$RUN/daemon-threads.0"
SPAN_T0=$(now_us)
# The daemon's threads, counted from outside every half second through the span.
(while :; do ls "/proc/$DAEMON/task" | wc -l; sleep 0.5; done) >"$RUN/daemon-threads.samples" &
SAMPLER=$!
started "$SAMPLER"
if [ -n "$PERF" ]; then
  perf stat -x, -e context-switches,task-clock -p "$LOOP" -o "$RUN/loop.perf" -- sleep "$SPAN" &
  PERF_LOOP=$!
  started "$PERF_LOOP"
  reap "$PERF_LOOP" || true
else
  sleep "$SPAN"
fi
read -r d_runtime1 d_switches1 < <(proc_figures "$DAEMON")
read -r e_runtime1 e_switches1 < <(proc_figures "$DAEMON_TLS")
read -r n_runtime1 n_switches1 < <(proc_figures "$DAEMON_NOTLS")
read -r i_runtime1 i_switches1 < <(proc_figures "$IDLE")
read -r j_runtime1 j_switches1 < <(proc_figures "$IDLE_TLS")
read -r c_runtime1 c_switches1 < <(proc_figures "$DAEMON_CHANGE")
thread_figures "$DAEMON" >"$RUN/daemon-threads.1"
SPAN_T1=$(now_us)
stop "$SAMPLER"

# ---- Address changes: the daemon on change ------------------------------------------------------
# CHANGES moves of oc0's address, CHANGE_GAP_MS apart, each a deletion and an addition (two
# notifications and two looks, one report); the capture gives each one's PUBLISH.
say "address changes: $CHANGES moves of oc0's address, ${CHANGE_GAP_MS} ms apart"
read -r c_runtime2 c_switches2 < <(proc_figures "$DAEMON_CHANGE")
CHANGES_T0=$(now_us)
"${IN[@]}" "$BENCH/ostrel_address_change" oc0 198.51.100.1 "$CHANGES" "$CHANGE_GAP_MS" \
  >"$RUN/changes.out" 2>"$RUN/changes.log" || echo "bench/run.sh: address changes failed (see $RUN/changes.log)" >&2
# The last change's report, and the capture's block that holds it: tcpdump is handed the
# packets in blocks, a block at the latest a second after its first packet.
sleep 2.5
CHANGES_T1=$(now_us)
read -r c_runtime3 c_switches3 < <(proc_figures "$DAEMON_CHANGE")
# The pages of a process that no other maps (Private_Clean + Private_Dirty, KiB): unlike Pss, it
# does not move with how many other processes map the same libraries.
private_kib() {
  awk '$1 == "Private_Clean:" || $1 == "Private_Dirty:" { kib += $2 } END { print kib }' \
    "/proc/$1/smaps_rollup"
}
# Pss (KiB) of a process by what is mapped, and of it the pages no other process maps
# (Private_Clean + Private_Dirty; of a library, the pages its relocations dirtied at load, and
# the rest of its own copy): "file pss (private)" for the largest, one line. A thread's arena of
# the C library's allocator and a thread's stack are both "[anon]".
pss_by_mapping() {
  awk '/^[0-9a-f]+-[0-9a-f]+ / { name = NF >= 6 ? $6 : "[anon]"; sub(/.*\//, "", name) }
    $1 == "Pss:" { pss[name] += $2 }
    $1 == "Private_Clean:" || $1 == "Private_Dirty:" { own[name] += $2 }
    END { for (n in pss) if (pss[n] >= 16) print pss[n], n, own[n] }' "/proc/$1/smaps" |
    sort -rn | awk '{ printf "%s%s %d (%d)", (NR > 1 ? ", " : ""), $2, $1, $3 }'
}
read -r DAEMON_RSS DAEMON_PSS < <(memory_kib "$DAEMON")
DAEMON_PRIVATE=$(private_kib "$DAEMON")
TLS_PRIVATE=$(private_kib "$DAEMON_TLS")
NOTLS_PRIVATE=$(private_kib "$DAEMON_NOTLS")
TLS_MAPPINGS=$(pss_by_mapping "$DAEMON_TLS")
J_PRIVATE=$(private_kib "$IDLE_TLS")
J_MAPPINGS=$(pss_by_mapping "$IDLE_TLS")
read -r J_RSS J_PSS < <(memory_kib "$IDLE_TLS")
DAEMON_MAPPINGS=$(pss_by_mapping "$DAEMON")
read -r TLS_RSS TLS_PSS < <(memory_kib "$DAEMON_TLS")
read -r NOTLS_RSS NOTLS_PSS < <(memory_kib "$DAEMON_NOTLS")
TLS_THREADS=$(ls /proc/"$DAEMON_TLS"/task | wc -l)
# shellcheck disable=SC2046 # the loop's children, one word each
read -r LOOP_RSS LOOP_PSS < <(memory_kib "$LOOP" $(children "$LOOP"))
LOOP_PROCESSES="sh$(for c in $(children "$LOOP"); do printf ' + %s' "$(cat "/proc/$c/comm")"; done)"
DAEMON_THREADS=$(ls /proc/"$DAEMON"/task | wc -l)
DAEMON_THREADS_MAX=$(sort -n "$RUN/daemon-threads.samples" | tail -1)

# ---- Floods: the daemon on change while notifications leave its address alone ------------------
# A daemon on change of its own, considering every interface (it reports ob0's address), through
# the three floods of bench/flood.sh on interfaces made after ob0; the daemon on change above
# (oc0 alone) sits them out.
say "floods of notifications that leave the address alone (bench/flood.sh)"
OSTREL_HOSTNAME=bench-f OSTREL_REPORT_ON_CHANGE=1 "${IN[@]}" "$RUN/ostrel" \
  2>"$RUN/daemon-flood.log" &
DAEMON_FLOOD=$!
started "$DAEMON_FLOOD"
await_report host/bench-f || { echo "bench/run.sh: no report from the daemon for the floods" >&2; exit 1; }
# shellcheck disable=SC2046 # --quick or nothing
bash "$ROOT/bench/flood.sh" "$NS" "$DAEMON_FLOOD" $([ "$QUICK" -eq 1 ] && echo --quick) \
  >"$RUN/flood.out" 2>"$RUN/flood.log" || echo "bench/run.sh: floods failed (see $RUN/flood.log)" >&2
FLOOD_LINES=$(wc -l <"$RUN/daemon-flood.log")
stop "$DAEMON_FLOOD"

# ---- Stop, and read the capture ---------------------------------------------------------------
for c in $(children "$LOOP"); do kill "$c" 2>/dev/null || true; done
stop "$LOOP"
stop "$DAEMON"
stop "$DAEMON_TLS"
stop "$DAEMON_NOTLS"
stop "$DAEMON_CHANGE"
stop "$IDLE"
stop "$IDLE_TLS"
sleep 0.2  # the last segments (FIN, RST) reach the capture
stop "$TCPDUMP" INT
stop "$BROKER"
"$BENCH/ostrel_wire" "$RUN/lo.pcap" 1883 8883 >"$RUN/wire.txt"

# ---- Figures ----------------------------------------------------------------------------------
field() { sed -n "s/.*\\b$2=\\([0-9]*\\).*/\\1/p" "$1"; }
calc() { awk "BEGIN { printf \"%s\", $* }" </dev/null; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b == "" || b + 0 == 0) print "-"; else printf "%.2f", a / b }'; }

# The median over the rounds of a figure per report (FIELD / reports, scaled).
median_per_report() {  # FILE FIELD SCALE
  awk -v f="$2" -v scale="$3" '{
      for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
      x[NR] = v[f] / v["reports"] * scale
    }
    END {
      for (i = 1; i <= NR; i++) for (j = i + 1; j <= NR; j++) if (x[j] < x[i]) { t = x[i]; x[i] = x[j]; x[j] = t }
      if (NR == 0) print "-"; else if (NR % 2) print x[(NR + 1) / 2]; else print (x[NR / 2] + x[NR / 2 + 1]) / 2
    }' "$1"
}
# All the rounds' values per report, in order, for the raw lines.
rounds_per_report() {
  awk -v f="$2" -v scale="$3" '{
      for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
      printf "%s%.1f", (NR > 1 ? " " : ""), v[f] / v["reports"] * scale
    } END { print "" }' "$1"
}

# CPU per report, microseconds.
D_CPU=$(median_per_report "$RUN/driver.out" cpu_ns 0.001)
F_CPU=$(median_per_report "$RUN/floor.out" cpu_ns 0.001)
S_CPU=$(calc "$(field "$RUN/shell.out" cpu_ticks) * 1000000 / $CLK_TCK / $(field "$RUN/shell.out" reports)")
D_SWITCH=$(median_per_report "$RUN/driver.out" switches 1)
E_CPU=$(median_per_report "$RUN/driver-tls.out" cpu_ns 0.001)
T_CPU=$(calc "$(field "$RUN/shell-tls.out" cpu_ticks) * 1000000 / $CLK_TCK / $(field "$RUN/shell-tls.out" reports)")
E_SWITCH=$(median_per_report "$RUN/driver-tls.out" switches 1)
F_SWITCH=$(median_per_report "$RUN/floor.out" switches 1)
F_RSS=$(field "$RUN/floor.out" vmrss_kib | tail -1)
F_PSS=$(field "$RUN/floor.out" pss_kib | tail -1)

# Wire figures of one flow or a set of flows: segments and payload bytes of the given causes,
# per PUBLISH, within a time window, of the connections opened within another (TLS
# connections have neither client nor topic: "tls" and "-").
wire() {  # CLIENT-PATTERN TOPIC-PATTERN FROM_US TO_US [OPENED_FROM_US OPENED_TO_US]
  awk -v client="$1" -v topic="$2" -v from="$3" -v to="$4" -v ofrom="${5:-0}" \
    -v oto="${6:-99999999999999999}" '
    $1 == "seg" && $3 ~ client && $4 ~ topic && $5 >= from && $5 < to && $10 >= ofrom && $10 < oto {
      all++; allBytes += $7
      if ($8 == "open" || $8 == "connect") { setupSegs++; setupBytes += $7 }
      if ($8 == "publish") {
        pubSegs++; pubBytes += $7
        if ($6 == "c2s" && $7 > 0) { pubData++; publishes += $9 }
      }
      else if ($8 == "ping") { pingSegs++; pingBytes += $7 }
      else if ($8 == "probe") probeSegs++
      else { otherSegs++; otherBytes += $7 }
    }
    $1 == "flow" && $3 ~ client && $4 ~ topic && $5 >= from && $5 < to && $5 >= ofrom && $5 < oto { flows++ }
    END {
      printf "publishes=%d pubData=%d flows=%d all=%d allBytes=%d pubSegs=%d pubBytes=%d pingSegs=%d pingBytes=%d probeSegs=%d otherSegs=%d otherBytes=%d setupSegs=%d setupBytes=%d\n",
        publishes, pubData, flows, all, allBytes, pubSegs, pubBytes, pingSegs, pingBytes, probeSegs, otherSegs, otherBytes, setupSegs, setupBytes
    }' "$RUN/wire.txt"
}
get() { sed -n "s/.*\\b$1=\\([0-9]*\\).*/\\1/p" <<<"$2"; }

DW=$(wire '^ostrel-host-client-bench-d$' '^host/bench-d$' "$SPAN_T0" "$SPAN_T1")
RW=$(wire '^ostrel-bench-driver$' '.' 0 99999999999999999)
FW=$(wire '^ostrel-bench-floor$' '.' 0 99999999999999999)
SW=$(wire '.' '^host/bench-t$' 0 99999999999999999)
LW=$(wire '.' '^host/bench-s$' 0 99999999999999999)
# A wire figure per PUBLISH, per connection, per minute of the idle span.
per_publish() { ratio "$(get "$1" "$2")" "$(get publishes "$2")"; }
per_flow() { ratio "$(get "$1" "$2")" "$(get flows "$2")"; }
SPAN_MIN=$(calc "($SPAN_T1 - $SPAN_T0) / 60000000")
per_minute() { calc "$(get "$1" "$2") / $SPAN_MIN"; }
D_PUBS=$(get publishes "$DW")
D_SEGS=$(per_publish pubSegs "$DW")
D_BYTES=$(per_publish pubBytes "$DW")
R_SEGS=$(per_publish pubSegs "$RW")
R_BYTES=$(per_publish pubBytes "$RW")
L_SEGS=$(per_flow all "$LW")
L_BYTES=$(per_flow allBytes "$LW")
F_SEGS=$(per_publish pubSegs "$FW")
F_BYTES=$(per_publish pubBytes "$FW")
S_SEGS=$(per_flow all "$SW")
S_BYTES=$(per_flow allBytes "$SW")
D_PING_SEGS=$(per_minute pingSegs "$DW")
D_PING_BYTES=$(per_minute pingBytes "$DW")
D_PROBE_SEGS=$(per_minute probeSegs "$DW")
D_OTHER=$(get otherSegs "$DW")
D_SETUP=$(wire '^ostrel-host-client-bench-d$' '^host/bench-d$' 0 99999999999999999)

# Over TLS: the connections are told by when they were opened.
EW=$(wire '^tls$' . "$SPAN_T0" "$SPAN_T1" "$TLS_T0" "$TLS_T1")
E_SETUP=$(wire '^tls$' . 0 99999999999999999 "$TLS_T0" "$TLS_T1")
ERW=$(wire '^tls$' . 0 99999999999999999 "$DRIVER_T0" "$DRIVER_T1")
TW=$(wire '^tls$' . 0 99999999999999999 "$SHELL_TLS_T0" "$SHELL_TLS_T1")
E_PUBS=$(get publishes "$EW")
E_SEGS=$(per_publish pubSegs "$EW")
E_BYTES=$(per_publish pubBytes "$EW")
ER_SEGS=$(per_publish pubSegs "$ERW")
ER_BYTES=$(per_publish pubBytes "$ERW")
T_SEGS=$(per_flow all "$TW")
T_BYTES=$(per_flow allBytes "$TW")
E_PING_SEGS=$(per_minute pingSegs "$EW")
E_PING_BYTES=$(per_minute pingBytes "$EW")
E_OTHER=$(get otherSegs "$EW")

# Wake-ups per idle minute, CPU of the idle span.
D_WAKE=$(calc "($d_switches1 - $d_switches0) / $SPAN_MIN")
D_HOUR_MS=$(calc "($d_runtime1 - $d_runtime0) / 1000000 * 60 / $SPAN_MIN")
E_WAKE=$(calc "($e_switches1 - $e_switches0) / $SPAN_MIN")
E_HOUR_MS=$(calc "($e_runtime1 - $e_runtime0) / 1000000 * 60 / $SPAN_MIN")
N_WAKE=$(calc "($n_switches1 - $n_switches0) / $SPAN_MIN")
N_HOUR_MS=$(calc "($n_runtime1 - $n_runtime0) / 1000000 * 60 / $SPAN_MIN")
I_WAKE=$(calc "($i_switches1 - $i_switches0) / $SPAN_MIN")
I_HOUR_MS=$(calc "($i_runtime1 - $i_runtime0) / 1000000 * 60 / $SPAN_MIN")
J_WAKE=$(calc "($j_switches1 - $j_switches0) / $SPAN_MIN")
J_HOUR_MS=$(calc "($j_runtime1 - $j_runtime0) / 1000000 * 60 / $SPAN_MIN")
S_WAKE=-
S_IDLE_MS=-
if [ -f "$RUN/loop.perf" ]; then
  S_WAKE=$(awk -F, -v m="$SPAN_MIN" '$3 == "context-switches" { printf "%.1f", $1 / m }' "$RUN/loop.perf")
  S_IDLE_MS=$(awk -F, -v m="$SPAN_MIN" '$3 == "task-clock" { printf "%.1f", $1 * 60 / m }' "$RUN/loop.perf")
fi

# On change, in the idle span and over the address changes.
C_WAKE=$(calc "($c_switches1 - $c_switches0) / $SPAN_MIN")
C_HOUR_MS=$(calc "($c_runtime1 - $c_runtime0) / 1000000 * 60 / $SPAN_MIN")
# CPU per change: the time on a CPU over the changes less what the idle span's rate gives that
# long (a ping may fall among the changes), per change.
C_CHANGE_US=$(calc "(($c_runtime3 - $c_runtime2) - ($c_runtime1 - $c_runtime0) * ($CHANGES_T1 - $CHANGES_T0) / ($SPAN_T1 - $SPAN_T0)) / 1000 / $CHANGES")
C_CHANGE_SWITCHES=$(calc "($c_switches3 - $c_switches2) / $CHANGES")
# Each change's time to the first PUBLISH of the daemon on change after it, in the capture.
awk 'FNR == NR { for (i = 1; i <= NF; i++) { split($i, kv, "="); if (kv[1] == "at_us") at[++n] = kv[2] } next }
  $1 == "seg" && $3 == "ostrel-host-client-bench-c" && $6 == "c2s" && $7 > 0 && $8 == "publish" { pub[++m] = $5 }
  END {
    j = 1
    for (k = 1; k <= n; k++) {
      while (j <= m && pub[j] < at[k]) j++
      if (j <= m) printf "%.3f\n", (pub[j] - at[k]) / 1000
    }
  }' "$RUN/changes.out" "$RUN/wire.txt" | sort -n >"$RUN/change.ms"
C_PUBS=$(awk -v from="$CHANGES_T0" -v to="$CHANGES_T1" '$1 == "seg" && $3 == "ostrel-host-client-bench-c" && $6 == "c2s" && $7 > 0 && $8 == "publish" && $5 >= from && $5 < to { n++ } END { print n + 0 }' "$RUN/wire.txt")

# Start to first PUBLISH: the capture's time of each start's first PUBLISH less its start; over
# TLS, of the first TLS connection opened after the start that carried one.
start_times() {  # NAME
  local k started_us
  for ((k = 1; k <= START_RUNS; k++)); do
    started_us=$(($(cat "$RUN/$1-$k.t") / 1000))
    awk -v topic="host/bench-$1-$k" -v t0="$started_us" \
      '$1 == "flow" && $4 == topic && $6 != "-" { printf "%.3f\n", ($6 - t0) / 1000; exit }' \
      "$RUN/wire.txt"
  done | sort -n >"$RUN/$1.ms"
}
start_times start
start_times start-notls
for ((k = 1; k <= START_RUNS; k++)); do
  started_us=$(($(cat "$RUN/start-tls-$k.t") / 1000))
  awk -v t0="$started_us" \
    '$1 == "flow" && $3 == "tls" && $5 >= t0 && $6 != "-" { printf "%.3f\n", ($6 - t0) / 1000; exit }' \
    "$RUN/wire.txt"
done | sort -n >"$RUN/start-tls.ms"
median() { awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f", (v[NR / 2] + v[NR / 2 + 1]) / 2 }' "$1"; }
START_N=$(wc -l <"$RUN/start.ms")
START_MEDIAN=$(median "$RUN/start.ms")
START_MIN=$(head -1 "$RUN/start.ms")
START_MAX=$(tail -1 "$RUN/start.ms")
START_TLS_N=$(wc -l <"$RUN/start-tls.ms")
START_TLS_MEDIAN=$(median "$RUN/start-tls.ms")
START_TLS_MIN=$(head -1 "$RUN/start-tls.ms")
START_TLS_MAX=$(tail -1 "$RUN/start-tls.ms")
START_NOTLS_MEDIAN=$(median "$RUN/start-notls.ms")
CHANGE_N=$(wc -l <"$RUN/change.ms")
CHANGE_MEDIAN=$(median "$RUN/change.ms")
CHANGE_MAX=$(tail -1 "$RUN/change.ms")

verdict() { if awk "BEGIN { exit !($1) }" </dev/null; then echo met; else echo MISSED; fi; }
num() { awk -v v="$1" -v d="${2:-1}" 'BEGIN { if (v == "-" || v == "") print "-"; else printf "%.*f", d, v }'; }

MODEL=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)
[ -n "$MODEL" ] || MODEL=$(lscpu 2>/dev/null | sed -n 's/^Model name:[[:space:]]*//p' | head -1)
[ -n "$MODEL" ] || MODEL=unknown

flood_field() { sed -n "s/^flood=$1 .*\\b$2=\\([0-9.]*\\).*/\\1/p" "$RUN/flood.out"; }
FLOOD_ADDRESSES=$(flood_field addresses share)
FLOOD_MANY=$(flood_field many share)
FLOOD_LINKS=$(flood_field links share)

# ---- The report -------------------------------------------------------------------------------
{
  echo "ostrel benchmark, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) x $(uname -m), $MODEL, Linux $(uname -r)$([ "$QUICK" -eq 1 ] && echo ', --quick'), load average (1, 5, 15 min) $LOAD_START at the start, $(cut -d' ' -f1-3 /proc/loadavg) at the end"
  echo
  echo "| per report, or as stated | ostrel | shell loop | floor | ostrel / shell loop | ostrel / floor |"
  echo "|---|---:|---:|---:|---:|---:|"
  echo "| CPU per report, user + system (us) | $(num "$D_CPU") | $(num "$S_CPU") | $(num "$F_CPU") | $(ratio "$D_CPU" "$S_CPU") | $(ratio "$D_CPU" "$F_CPU") |"
  echo "| context switches per report | $(num "$D_SWITCH") | - | $(num "$F_SWITCH") | - | $(ratio "$D_SWITCH" "$F_SWITCH") |"
  echo "| resident memory, VmRSS (KiB) | $DAEMON_RSS | $LOOP_RSS | $F_RSS | $(ratio "$DAEMON_RSS" "$LOOP_RSS") | $(ratio "$DAEMON_RSS" "$F_RSS") |"
  echo "| proportional memory, Pss (KiB) | $DAEMON_PSS | $LOOP_PSS | $F_PSS | $(ratio "$DAEMON_PSS" "$LOOP_PSS") | $(ratio "$DAEMON_PSS" "$F_PSS") |"
  echo "| TCP segments per report, both ways, at the built-in period | $(num "$D_SEGS") | $(num "$L_SEGS") | - | $(ratio "$D_SEGS" "$L_SEGS") | - |"
  echo "| TCP payload per report, both ways, at the built-in period (bytes) | $(num "$D_BYTES") | $(num "$L_BYTES") | - | $(ratio "$D_BYTES" "$L_BYTES") | - |"
  echo "| TCP segments per report, both ways, driven | $(num "$R_SEGS") | $(num "$S_SEGS") | $(num "$F_SEGS") | $(ratio "$R_SEGS" "$S_SEGS") | $(ratio "$R_SEGS" "$F_SEGS") |"
  echo "| TCP payload per report, both ways, driven (bytes) | $(num "$R_BYTES") | $(num "$S_BYTES") | $(num "$F_BYTES") | $(ratio "$R_BYTES" "$S_BYTES") | $(ratio "$R_BYTES" "$F_BYTES") |"
  echo "| keep-alive per minute: MQTT ping segments / bytes | $(num "$D_PING_SEGS") / $(num "$D_PING_BYTES") | 0 / 0 | - | - | - |"
  echo "| keep-alive per minute: TCP keep-alive probe segments | $(num "$D_PROBE_SEGS") | 0 | - | - | - |"
  echo "| wake-ups per idle minute (floor: the idle floor) | $(num "$D_WAKE") | $(num "$S_WAKE") | $(num "$I_WAKE") | $(ratio "$D_WAKE" "$S_WAKE") | $(ratio "$D_WAKE" "$I_WAKE") |"
  echo "| CPU per idle hour (ms; floor: the idle floor) | $(num "$D_HOUR_MS" 2) | $(num "$S_IDLE_MS") | $(num "$I_HOUR_MS" 2) | $(ratio "$D_HOUR_MS" "$S_IDLE_MS") | $(ratio "$D_HOUR_MS" "$I_HOUR_MS") |"
  echo "| connection set-up, once per connection: segments / payload bytes | $(get setupSegs "$D_SETUP") / $(get setupBytes "$D_SETUP") | every report | - | - | - |"
  echo "| over TLS: CPU per report, user + system (us) | $(num "$E_CPU") | $(num "$T_CPU") | $(num "$F_CPU") | $(ratio "$E_CPU" "$T_CPU") | $(ratio "$E_CPU" "$F_CPU") |"
  echo "| over TLS: context switches per report | $(num "$E_SWITCH") | - | $(num "$F_SWITCH") | - | $(ratio "$E_SWITCH" "$F_SWITCH") |"
  echo "| over TLS: resident memory, VmRSS (KiB) | $TLS_RSS | $LOOP_RSS | $F_RSS | $(ratio "$TLS_RSS" "$LOOP_RSS") | $(ratio "$TLS_RSS" "$F_RSS") |"
  echo "| over TLS: proportional memory, Pss (KiB) | $TLS_PSS | $LOOP_PSS | $F_PSS | $(ratio "$TLS_PSS" "$LOOP_PSS") | $(ratio "$TLS_PSS" "$F_PSS") |"
  echo "| over TLS: TCP segments per report, both ways, at the built-in period | $(num "$E_SEGS") | - | - | - | - |"
  echo "| over TLS: TCP payload per report, both ways, at the built-in period (bytes) | $(num "$E_BYTES") | - | - | - | - |"
  echo "| over TLS: TCP segments per report, both ways, driven | $(num "$ER_SEGS") | $(num "$T_SEGS") | $(num "$F_SEGS") | $(ratio "$ER_SEGS" "$T_SEGS") | $(ratio "$ER_SEGS" "$F_SEGS") |"
  echo "| over TLS: TCP payload per report, both ways, driven (bytes) | $(num "$ER_BYTES") | $(num "$T_BYTES") | $(num "$F_BYTES") | $(ratio "$ER_BYTES" "$T_BYTES") | $(ratio "$ER_BYTES" "$F_BYTES") |"
  echo "| over TLS: keep-alive per minute: MQTT ping segments / bytes | $(num "$E_PING_SEGS") / $(num "$E_PING_BYTES") | 0 / 0 | - | - | - |"
  echo "| over TLS: connection set-up (TCP, TLS, CONNECT), once per connection: segments / payload bytes | $(get setupSegs "$E_SETUP") / $(get setupBytes "$E_SETUP") | every report | - | - | - |"
  echo "| over TLS: wake-ups per idle minute (floor: the TLS idle floor) | $(num "$E_WAKE") | - | $(num "$J_WAKE") | - | $(ratio "$E_WAKE" "$J_WAKE") |"
  echo "| over TLS: CPU per idle hour (ms; floor: the TLS idle floor) | $(num "$E_HOUR_MS" 2) | - | $(num "$J_HOUR_MS" 2) | - | $(ratio "$E_HOUR_MS" "$J_HOUR_MS") |"
  echo "| over TLS, idle: VmRSS / Pss (KiB; floor: the TLS idle floor) | $TLS_RSS / $TLS_PSS | - | $J_RSS / $J_PSS | - | $(ratio "$TLS_PSS" "$J_PSS") (Pss) |"
  echo "| private memory, Private_Clean + Private_Dirty (KiB): over TCP; over TLS; built without TLS (floor: the TLS idle floor) | $DAEMON_PRIVATE; $TLS_PRIVATE; $NOTLS_PRIVATE | - | $J_PRIVATE | - | $(ratio "$TLS_PRIVATE" "$J_PRIVATE") (over TLS) |"
  echo "| built without TLS, over TCP: VmRSS / Pss (KiB) | $NOTLS_RSS / $NOTLS_PSS | $LOOP_RSS / $LOOP_PSS | $F_RSS / $F_PSS | - | - |"
  echo "| built without TLS, over TCP: CPU per idle hour (ms; floor: the idle floor) | $(num "$N_HOUR_MS" 2) | - | $(num "$I_HOUR_MS" 2) | - | $(ratio "$N_HOUR_MS" "$I_HOUR_MS") |"
  echo "| on change, from one interface: wake-ups per idle minute (floor: the idle floor) | $(num "$C_WAKE") | - | $(num "$I_WAKE") | - | $(ratio "$C_WAKE" "$I_WAKE") |"
  echo "| on change, from one interface: CPU per idle hour (ms; floor: the idle floor) | $(num "$C_HOUR_MS" 2) | - | $(num "$I_HOUR_MS" 2) | - | $(ratio "$C_HOUR_MS" "$I_HOUR_MS") |"
  echo
  echo "ostrel alone:"
  echo
  echo "| figure | value | target | |"
  echo "|---|---:|---:|---|"
  echo "| start to first PUBLISH at the broker, median of $START_N (min, max) | $(num "$START_MEDIAN" 2) ms ($(num "$START_MIN" 2), $(num "$START_MAX" 2)) | < 5 ms | $(verdict "$START_MEDIAN < 5") |"
  echo "| start to first PUBLISH over TLS, median of $START_TLS_N (min, max) | $(num "$START_TLS_MEDIAN" 2) ms ($(num "$START_TLS_MIN" 2), $(num "$START_TLS_MAX" 2)) | < 20 ms | $(verdict "$START_TLS_MEDIAN < 20") |"
  echo "| built without TLS: start to first PUBLISH, median of $(wc -l <"$RUN/start-notls.ms") (min, max) | $(num "$START_NOTLS_MEDIAN" 2) ms ($(num "$(head -1 "$RUN/start-notls.ms")" 2), $(num "$(tail -1 "$RUN/start-notls.ms")" 2)) | | |"
  echo "| stripped binary, and its TLS layer ostrel-tls.so (built without TLS) | $BINARY_BYTES + $MODULE_BYTES bytes ($BINARY_BYTES_NOTLS) | | |"
  echo "| threads while connected, at the end of the idle span (most seen, 0.5 s samples) | $DAEMON_THREADS ($DAEMON_THREADS_MAX) | 2 (<= 3) | $(verdict "$DAEMON_THREADS == 2 && $DAEMON_THREADS_MAX <= 3") |"
  echo "| CPU over a quiet hour / idle floor, from $(num "$SPAN_MIN") idle minutes | $(num "$D_HOUR_MS" 2) / $(num "$I_HOUR_MS" 2) ms = $(ratio "$D_HOUR_MS" "$I_HOUR_MS") | <= 1.2 | $(verdict "$D_HOUR_MS <= 1.2 * $I_HOUR_MS") |"
  echo "| wake-ups per idle minute | $(num "$D_WAKE") | <= 5 | $(verdict "$D_WAKE <= 5") |"
  echo "| context switches per report | $(num "$D_SWITCH") | <= 2 | $(verdict "$D_SWITCH <= 2") |"
  echo "| CPU per report / floor | $(ratio "$D_CPU" "$F_CPU") | <= 1.5 | $(verdict "$D_CPU <= 1.5 * $F_CPU") |"
  echo "| Pss / VmRSS | $DAEMON_PSS / $DAEMON_RSS KiB | < 1024 / < 4096 KiB | $(verdict "$DAEMON_PSS < 1024 && $DAEMON_RSS < 4096") |"
  echo "| over TLS: CPU per report / over TCP | $(num "$E_CPU") / $(num "$D_CPU") us = $(ratio "$E_CPU" "$D_CPU") | <= 1.2 | $(verdict "$E_CPU <= 1.2 * $D_CPU") |"
  echo "| over TLS: CPU over a quiet hour / TLS idle floor | $(num "$E_HOUR_MS" 2) / $(num "$J_HOUR_MS" 2) ms = $(ratio "$E_HOUR_MS" "$J_HOUR_MS") | <= 1.2 | $(verdict "$E_HOUR_MS <= 1.2 * $J_HOUR_MS") |"
  echo "| over TLS: Pss / VmRSS | $TLS_PSS / $TLS_RSS KiB | < 2048 KiB Pss | $(verdict "$TLS_PSS < 2048") |"
  echo "| over TLS: private memory (the TLS idle floor's) | $TLS_PRIVATE KiB ($J_PRIVATE) | <= 1024 KiB | $(verdict "$TLS_PRIVATE <= 1024") |"
  echo "| over TLS: threads while connected, at the end of the idle span | $TLS_THREADS | 2 | $(verdict "$TLS_THREADS == 2") |"
  echo "| over TLS: wake-ups per idle minute | $(num "$E_WAKE") | <= 5 | $(verdict "$E_WAKE <= 5") |"
  echo "| over TLS: segments with a PUBLISH / PUBLISH records in the idle span; other segments but keep-alive | $(get pubData "$EW")/$E_PUBS; $E_OTHER | 1 per report; 0 | $(verdict "$E_OTHER == 0 && $E_PUBS > 0 && $(get pubData "$EW") == $E_PUBS") |"
  echo "| built without TLS, over TCP: Pss / VmRSS | $NOTLS_PSS / $NOTLS_RSS KiB | | |"
  echo "| on change: address change to its PUBLISH on the wire, median of $CHANGE_N (max) | $(num "$CHANGE_MEDIAN" 2) ms ($(num "$CHANGE_MAX" 2)) | < 1000 ms | $(verdict "$CHANGE_N == $CHANGES && $CHANGE_MAX < 1000") |"
  echo "| on change: PUBLISH packets over the $CHANGES changes | $C_PUBS | $CHANGES | $(verdict "$C_PUBS == $CHANGES") |"
  echo "| on change: CPU per change (two looks, one report) / CPU per report | $(num "$C_CHANGE_US") / $(num "$D_CPU") us; $(num "$C_CHANGE_SWITCHES") switches | | |"
  echo "| on change: wake-ups per idle minute / the daemon's without the options | $(num "$C_WAKE") / $(num "$D_WAKE") | equal | $(verdict "$C_WAKE <= $D_WAKE + 0.2") |"
  echo "| on change: CPU over a quiet hour / idle floor | $(num "$C_HOUR_MS" 2) / $(num "$I_HOUR_MS" 2) ms = $(ratio "$C_HOUR_MS" "$I_HOUR_MS") | <= 1.2 | $(verdict "$C_HOUR_MS <= 1.2 * $I_HOUR_MS") |"
  echo "| on change, floods that leave the address alone: the daemon's CPU share of one core during $(flood_field addresses events) address notifications / the same beside 1,000 addresses / $(flood_field links events) link notifications | $(num "$FLOOD_ADDRESSES" 2) / $(num "$FLOOD_MANY" 2) / $(num "$FLOOD_LINKS" 2) % | < 5 % each | $(verdict "${FLOOD_ADDRESSES:-100} < 5 && ${FLOOD_MANY:-100} < 5 && ${FLOOD_LINKS:-100} < 5") |"
  echo "| on change, floods: log lines of the flooded daemon (its first report's two; any more is a report the floods made) | $FLOOD_LINES | 2 | $(verdict "$FLOOD_LINES == 2") |"
  echo "| segments with a PUBLISH / PUBLISH packets in the idle span; other segments but keep-alive | $(get pubData "$DW")/$D_PUBS; $D_OTHER | 1 per report; 0 | $(verdict "$D_OTHER == 0 && $D_PUBS > 0 && $(get pubData "$DW") == $D_PUBS") |"
  echo
  echo "How: CPU per report is time on a CPU from /proc/PID/task/*/schedstat, the median of $ROUNDS interleaved rounds of"
  echo "$REPORTS reports every $PERIOD_US us (ostrel's own report and address choice, from its reporter library, in a driver, and the floor),"
  echo "and utime+stime+cutime+cstime from /proc/PID/stat over $(field "$RUN/shell.out" reports) iterations for the shell loop"
  echo "(ip, mosquitto_pub, sleep $SHELL_PERIOD). Memory: VmRSS and Pss of the running daemon, of the shell loop ($LOOP_PROCESSES)"
  echo "while it waits, and of the floor after its loop. Wire: a capture on the namespace's loopback; for ostrel and the"
  echo "floor the segments of the PUBLISH and the broker's ACK of it (keep-alive apart: MQTT pings, and the TCP keep-alive"
  echo "probes the session sets up), at the built-in period the daemon's over the idle span, driven the driver's; for the"
  echo "shell loop all segments of its connections (one per report). Wake-ups: context switches of every thread of the daemon"
  echo "($DAEMON_THREADS threads) and of the idle floor from /proc, and of the shell loop and every process it started from perf"
  echo "stat, over the idle span. The idle floor (bench/floor.cpp, idle) keeps a session of its own with the daemon's keep-alive"
  echo "and wakes only for the 60 s report, each PINGREQ and its PINGRESP, making only their system calls; the TLS idle"
  echo "floor (bench/floor.cpp, idle-tls) does the same over one TLS 1.3 connection to the TLS listener, OpenSSL (shared,"
  echo "as the daemon's) writing and reading only those packets' records."
  echo "Over TLS: the same daemon and driver with OSTREL_BROKER=mqtts://localhost:8883 and OSTREL_TLS_CA (mosquitto's TLS"
  echo "listener, an RSA 2048 certificate of the run's own CA), run beside those over TCP (the daemon from a copy of the"
  echo "binary, so that no page of it is shared); the shell loop with mosquitto_pub --cafile -p 8883, one handshake per"
  echo "report; the wire figures read from the TLS records (a record per MQTT packet). Built without TLS: the daemon"
  echo "configured with -DOSTREL_TLS=OFF, running over TCP through the same idle span. On change: the same daemon with"
  echo "OSTREL_REPORT_ON_CHANGE=1 and OSTREL_INTERFACE=oc0 through the same idle span; then $CHANGES moves of oc0's address"
  echo "(bench/address_change.cpp: a deletion, then an addition, over rtnetlink), each timed from just before the addition's"
  echo "request to the daemon's next PUBLISH in the capture; its CPU over the changes, less the idle span's rate, per change."
} | tee "$RUN/report.md"

{
  echo
  echo "raw: CPU per report (us), rounds in order: ostrel $(rounds_per_report "$RUN/driver.out" cpu_ns 0.001); floor $(rounds_per_report "$RUN/floor.out" cpu_ns 0.001)"
  echo "raw: context switches per report, rounds: ostrel $(rounds_per_report "$RUN/driver.out" switches 1); floor $(rounds_per_report "$RUN/floor.out" switches 1)"
  echo "raw: shell:  $(cat "$RUN/shell.out")"
  echo "raw: wire, daemon in the idle span: $DW"
  echo "raw: wire, driver: $RW"
  echo "raw: wire, floor: $FW"
  echo "raw: wire, timed shell loop: $SW"
  echo "raw: wire, side-by-side shell loop: $LW"
  [ -f "$RUN/loop.perf" ] && echo "raw: perf, shell loop in the idle span: $(grep -E 'context|task' "$RUN/loop.perf" | cut -d, -f1,3 | tr '\n' ' ')"
  echo "raw: daemon threads in the idle span, in the order they started (tid: CPU us, switches): $(join <(sort -k1,1 "$RUN/daemon-threads.0") <(sort -k1,1 "$RUN/daemon-threads.1") | sort -n | awk '{ printf "%s%s: %.0f, %d", (NR > 1 ? "; " : ""), $1, ($4 - $2) / 1000, $5 - $3 }')"
  echo "raw: start to first PUBLISH (ms): $(tr '\n' ' ' <"$RUN/start.ms")"
  echo "raw: start to first PUBLISH over TLS (ms): $(tr '\n' ' ' <"$RUN/start-tls.ms")"
  echo "raw: start to first PUBLISH built without TLS (ms): $(tr '\n' ' ' <"$RUN/start-notls.ms")"
  echo "raw: CPU per report over TLS (us), rounds in order: $(rounds_per_report "$RUN/driver-tls.out" cpu_ns 0.001)"
  echo "raw: shell over TLS: $(cat "$RUN/shell-tls.out")"
  echo "raw: wire over TLS, daemon in the idle span: $EW"
  echo "raw: wire over TLS, daemon's connection: $E_SETUP"
  echo "raw: wire over TLS, driver: $ERW"
  echo "raw: wire over TLS, timed shell loop: $TW"
  echo "raw: Pss by mapping (KiB), over TCP: $DAEMON_MAPPINGS"
  echo "raw: Pss by mapping (KiB), over TLS: $TLS_MAPPINGS"
  echo "raw: Pss by mapping (KiB), the TLS idle floor: $J_MAPPINGS"
  echo "raw: idle span, the TLS idle floor: wake-ups per minute $(num "$J_WAKE"), CPU per hour $(num "$J_HOUR_MS" 2) ms, $(ratio "$J_HOUR_MS" "$I_HOUR_MS") x the idle floor's; log errors $(grep -c floor: "$RUN/idle-floor-tls.log" || true)"
  echo "raw: idle span, built without TLS: wake-ups per minute $(num "$N_WAKE"), CPU per hour $(num "$N_HOUR_MS" 2) ms"
  echo "raw: floods (bench/flood.sh): $(tr '\n' ';' <"$RUN/flood.out")"
  echo "raw: address change to PUBLISH (ms): $(tr '\n' ' ' <"$RUN/change.ms")"
  echo "raw: on change: log lines $(wc -l <"$RUN/daemon-change.log"), errors $(grep -c Error "$RUN/daemon-change.log" || true)"
  echo "raw: log errors: daemon $(grep -c Error "$RUN/daemon.log" || true), driver $(grep -c Error "$RUN/driver.log" || true), over TLS: daemon $(grep -c Error "$RUN/daemon-tls.log" || true), driver $(grep -c Error "$RUN/driver-tls.log" || true); without TLS: $(grep -c Error "$RUN/daemon-notls.log" || true)"
  grep -h 'dropped by kernel' "$RUN/tcpdump.log" | sed 's/^/raw: capture: /'
  if [ -s "$RUN/microbench.out" ]; then
    echo
    echo "micro-benchmarks (ns per call):"
    grep '^BM_' "$RUN/microbench.out"
  fi
  echo
  echo "run directory: $RUN"
} | tee -a "$RUN/report.md"
