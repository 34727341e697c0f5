# What the fleet harnesses share (tests/fleet/run.sh, tests/cluster/run.sh): messages, the checks
# of what a run needs, the daemon's build, the clean-up of every process by its id and of every
# namespace, and the network of namespaces on one bridge. Sourced, with TAG set to the harness's
# name for its messages.

say() { printf '%s: %s\n' "$TAG" "$*"; }
skip() {
  say "skipped: $*"
  exit 77
}
# A pause that a signal cuts short, so that the clean-up runs at once.
pause() {
  sleep "$1" &
  wait $!
}
now() { date +%s.%N; }
seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }

FAILURES=0
fail() {
  say "FAIL: $*"
  FAILURES=$((FAILURES + 1))
}

# Waits up to 10 s for TEXT in the log FILE; ends the run, saying that WHAT did not come up,
# when it does not appear.
await_log() {  # FILE TEXT WHAT
  for _ in $(seq 100); do
    grep -qs -- "$2" "$1" && return 0
    pause 0.1
  done
  say "$3 did not come up: $(cat "$1" 2>/dev/null)"
  exit 1
}

# Every daemon (ids in DAEMONS, host I at I - 1) still runs and logged only reports of an
# address in NETWORK (a pattern such as '10\.250\.'), or lines that match ALSO.
check_daemons() {  # NETWORK [ALSO]
  local i odd
  for i in $(seq 1 "${#DAEMONS[@]}"); do
    kill -0 "${DAEMONS[$((i - 1))]}" 2>/dev/null || fail "the daemon of host $i ended"
  done
  odd=$(cat "$RUN"/host-*.log | grep -v " Publishing IP\$\| Published IP address: $1" |
    grep -cv "${2:-^\$}" || true)
  [ "$odd" -eq 0 ] || fail "$odd log lines other than reports of the hosts' own addresses"
}

# The run's verdict, its exit status.
finish_run() {
  if [ "$FAILURES" -gt 0 ]; then
    say "FAILED ($FAILURES checks)"
    exit 1
  fi
  say "passed"
}

need_root_and_programs() {  # PROGRAM...
  [ "$(id -u)" -eq 0 ] || skip "needs root for its network namespaces (running as uid $(id -u))"
  local program
  for program in "$@"; do
    command -v "$program" >/dev/null || skip "$program is not installed"
  done
}

# Many namespaces on one bridge share the kernel's neighbour tables, receive backlog and inotify
# instances; Linux's defaults are sized for about 32 namespaces. Each limit must allow for the
# run's NAMESPACES_NEEDED namespaces.
need_limit() {  # SYSCTL PER-NAMESPACE
  local have
  have=$(sysctl -n "$1" 2>/dev/null) || skip "sysctl $1 is not there"
  if [ "$have" -lt $(($2 * NAMESPACES_NEEDED)) ]; then
    skip "sysctl $1 is $have; $NAMESPACES_NEEDED namespaces need at least" \
      "$(($2 * NAMESPACES_NEEDED)) (sysctl -w $1=$(($2 * NAMESPACES_NEEDED)))"
  fi
}
need_namespace_limits() {
  need_limit net.ipv4.neigh.default.gc_thresh3 32
  need_limit net.ipv6.neigh.default.gc_thresh3 32
  need_limit net.core.netdev_max_backlog 32
  need_limit fs.inotify.max_user_instances 4
}

# Sets DAEMON: the one $DAEMON_GIVEN names, else one built in BUILD with CMAKE-OPTIONS.
build_daemon() {  # BUILD CMAKE-OPTION...
  if [ -n "${DAEMON_GIVEN:-}" ]; then
    DAEMON=$DAEMON_GIVEN
    return
  fi
  local build=$1
  shift
  say "building the daemon in $build"
  cmake -S "$ROOT" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DOSTREL_BUILD_TESTS=OFF -DOSTREL_SANITIZE= -DOSTREL_FUZZ=OFF -DOSTREL_BENCH=OFF "$@" >/dev/null
  cmake --build "$build" --target ostrel >/dev/null
  DAEMON=$build/ostrel
}

# ---- Clean-up: every process by its id, every namespace ---------------------------------------
# Whatever ends a run (its end, a failed check, TERM, INT or HUP, a time-out's TERM to its
# process group) removes what it made. The clean-up itself runs to its end: a second signal (a
# time-out signals the run and its process group both) or a step that fails does not cut it short.
PIDS=()
NAMESPACES=()
CLEANUP_EXTRA=:  # a command run first, for what a harness holds besides processes and namespaces
cleanup() {
  local status=$?
  trap '' INT TERM HUP
  trap - EXIT
  set +e
  $CLEANUP_EXTRA
  # Only what is still this run's own child: the id of a process that has ended (a rabbitmqctl
  # call, a daemon killed on purpose) may be another's by now, where ids wrap at 32768.
  {
    for pid in "${PIDS[@]}"; do
      [ "$(ps -o ppid= -p "$pid" | tr -d ' ')" = $$ ] && kill -KILL "$pid"
    done
    for pid in "${PIDS[@]}"; do wait "$pid"; done
  } 2>/dev/null  # without the shell's notices of the killed jobs
  # What the run's processes started in its namespaces on their own (an Erlang VM's port
  # programs, epmd): every process there is the run's.
  for ns in "${NAMESPACES[@]}"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null; done
  done
  for ns in "${NAMESPACES[@]}"; do
    ip netns delete "$ns" 2>/dev/null
    rm -rf "/etc/netns/$ns"
  done
  # The run directory stays, for its logs, when a check failed or the run was stopped.
  if [ -n "${RUN:-}" ] && [ -d "$RUN" ]; then
    if [ "$status" -eq 0 ]; then rm -rf "$RUN"; else say "logs in $RUN"; fi
  fi
  exit "$status"
}
arm_cleanup() {
  trap cleanup EXIT
  trap 'exit 1' INT TERM HUP
}

# Removes what earlier runs of this harness left behind and no process uses any more: each
# namespace named STEM<pid>-... whose run (process <pid>) is gone and that holds no process, with
# its /etc/netns directory. Says how many it removed.
remove_stale_namespaces() {  # STEM
  local ns pid removed=0
  for ns in $(ip netns list 2>/dev/null | awk '{ print $1 }'); do
    [[ $ns =~ ^$1([0-9]+)- ]] || continue
    pid=${BASH_REMATCH[1]}
    [ "$pid" = $$ ] && continue
    kill -0 "$pid" 2>/dev/null && continue
    [ -z "$(ip netns pids "$ns" 2>/dev/null)" ] || continue
    ip netns delete "$ns" 2>/dev/null && removed=$((removed + 1))
    rm -rf "/etc/netns/$ns"
  done
  [ "$removed" -eq 0 ] || say "removed $removed namespaces that earlier runs left behind"
}

# ---- The network: a bridge in a namespace of its own, one veth pair to each other namespace -----
make_ns() {  # NAME
  ip netns add "$1"
  NAMESPACES+=("$1")
  # IPv4 only: no IPv6 neighbour discovery across the bridge.
  ip netns exec "$1" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
  ip -n "$1" link set lo up
}
make_bridge() {  # sets BRIDGE_NS to "$PREFIX-br", with br0 in it
  BRIDGE_NS=$PREFIX-br
  make_ns "$BRIDGE_NS"
  ip -n "$BRIDGE_NS" link add br0 type bridge
  ip -n "$BRIDGE_NS" link set br0 up
}
attach() {  # NS PORT ADDRESS: eth0 in NS, PORT on the bridge
  ip link add "$2" netns "$BRIDGE_NS" type veth peer name eth0 netns "$1"
  ip -n "$BRIDGE_NS" link set "$2" master br0 up
  ip -n "$1" addr add "$3/16" dev eth0
  ip -n "$1" link set eth0 up
}

# The TCP connection attempts a namespace's processes have made so far.
active_opens() {  # NS
  ip netns exec "$1" awk '$1 == "Tcp:" && $6 ~ /^[0-9]+$/ { print $6 }' /proc/net/snmp
}
