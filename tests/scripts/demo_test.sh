#!/usr/bin/env bash
# scripts/demo.sh as a user meets it: started, it shows the report; SIGTERM or SIGINT to it
# leaves neither the daemon nor the mosquitto it started behind; a daemon or a broker that
# fails makes it exit with a status that is not 0, stopping the other.
#
# Usage: demo_test.sh SOURCE_DIR DAEMON    (as root: each case runs in a network namespace of
# its own, so that its broker on 127.0.0.1:1883 meets no other; exit status 77: skipped)
set -uo pipefail
source_dir=$1
daemon=$2
skip() {
  echo "SKIPPED: $*"
  exit 77
}
[ "$(id -u)" = 0 ] && unshare -n true 2>/dev/null || skip "needs root and network namespaces"
command -v mosquitto >/dev/null || [ -x /usr/sbin/mosquitto ] || skip "needs mosquitto"
command -v mosquitto_sub >/dev/null || skip "needs mosquitto-clients"

set -m
work=$(mktemp -d)
demo_pid=""
group=""
# Ends whatever is left of the demo's process group (on the failure paths).
end_group() {
  if [ -n "$group" ] && pgrep -g "$group" >/dev/null; then kill -KILL -- "-$group" 2>/dev/null; fi
  demo_pid=""
  return 0
}
cleanup() {
  end_group
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
failed() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

# Starts the demo in a namespace whose loopback carries 192.0.2.10, with the environment
# given as NAME=VALUE arguments, as a job (the leader of a process group of its own, which
# whatever it starts joins, and with SIGINT not ignored, as in a terminal); sets demo_pid and
# group.
start_demo() {
  : >"$work/out"
  env OSTREL_DEMO_DAEMON="$daemon" OSTREL_HOSTNAME=demo-test "$@" \
    unshare -n sh -c 'ip link set lo up && ip addr add 192.0.2.10/32 dev lo && exec "$0"' \
    "$source_dir/scripts/demo.sh" >"$work/out" 2>&1 &
  demo_pid=$!
  group=$demo_pid
}
# Whether a process of the demo's group is left.
leftovers() { pgrep -g "$group" -a; }
# Waits up to $2 seconds for the demo's output to contain $1.
await_output() {
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    grep -qF "$1" "$work/out" && return 0
    sleep 0.1
  done
  return 1
}
# The PID of the demo's child running the program $1, if any.
child() { pgrep -P "$demo_pid" -x "$1" | head -n 1; }
# Waits up to 10 s for the demo to end; its status in $status.
await_end() {
  local i
  for ((i = 0; i < 100; i++)); do
    if ! kill -0 "$demo_pid" 2>/dev/null; then
      wait "$demo_pid"
      status=$?
      demo_pid=""
      return 0
    fi
    sleep 0.1
  done
  status=timeout
  return 1
}
gone() { ! kill -0 "$1" 2>/dev/null; }

# A signal to the script: the report is shown first, then everything it started is stopped.
for signal in TERM INT; do
  start_demo
  if ! await_output "The broker holds: host/demo-test 192.0.2.10" 20; then
    failed "SIG$signal: no report shown"
    cat "$work/out"
    end_group
    continue
  fi
  daemon_pid=$(child ostrel)
  broker_pid=$(child mosquitto)
  [ -n "$daemon_pid" ] && [ -n "$broker_pid" ] || failed "SIG$signal: no daemon or no broker running"
  kill -"$signal" "$demo_pid"
  await_end || failed "SIG$signal: the demo did not end"
  expected=$((128 + $(kill -l "$signal")))
  [ "$status" = "$expected" ] || failed "SIG$signal: exit status $status, not $expected"
  gone "$daemon_pid" || failed "SIG$signal: the daemon $daemon_pid is still running"
  gone "$broker_pid" || failed "SIG$signal: mosquitto $broker_pid is still running"
  leftovers && failed "SIG$signal: processes of the demo are left"
  end_group
  echo "SIG$signal: demo exited with $status; daemon $daemon_pid and mosquitto $broker_pid stopped"
done

# The daemon fails: its first connection, through a proxy where nothing listens, fails.
start_demo all_proxy=socks5://127.0.0.1:9
if await_end; then
  [ "$status" = 1 ] || failed "failing daemon: exit status $status, not 1"
  grep -q "Error connecting to MQTT broker: " "$work/out" || failed "failing daemon: no fatal line shown"
  grep -q "The daemon ended with status 1." "$work/out" || failed "failing daemon: not said"
  echo "failing daemon: demo exited with $status"
else
  failed "failing daemon: the demo did not end"
fi
leftovers && failed "failing daemon: processes of the demo are left"
end_group

# The broker fails while the daemon runs.
start_demo
if await_output "The broker holds:" 20; then
  daemon_pid=$(child ostrel)
  broker_pid=$(child mosquitto)
  kill -KILL "$broker_pid"
  if await_end; then
    [ "$status" = 1 ] || failed "failing broker: exit status $status, not 1"
    grep -q "mosquitto ended with status 137" "$work/out" || failed "failing broker: not said"
    gone "$daemon_pid" || failed "failing broker: the daemon $daemon_pid is still running"
    echo "failing broker: demo exited with $status; daemon $daemon_pid stopped"
  else
    failed "failing broker: the demo did not end"
  fi
else
  failed "failing broker: no report shown"
fi
leftovers && failed "failing broker: processes of the demo are left"
end_group

if [ "$failures" -gt 0 ]; then
  echo "--- last output of the demo:"
  cat "$work/out"
  exit 1
fi
echo "all demo cases passed"
