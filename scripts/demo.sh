#!/usr/bin/env bash
# Builds ostrel, starts a local mosquitto on 127.0.0.1:1883, runs the daemon and shows the
# retained report the broker now holds. Ctrl-C (or SIGTERM) stops the daemon and the broker
# started here; when either of them ends by itself the other is stopped too, and the script
# exits with a status that is not 0.
#
# Environment: OSTREL_HOSTNAME       the name in the topic (default: this host's name)
#              OSTREL_DEMO_DAEMON    run this daemon instead of building build/ostrel
set -euo pipefail
cd "$(dirname "$0")/.."

workdir=$(mktemp -d)
started=()  # every process this script started, by PID
stop_all() {
  local pid
  for pid in "${started[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${started[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$workdir"
}
# A process that has been waited for is gone: its PID may already be another's.
forget() {
  local pid kept=()
  for pid in "${started[@]}"; do [ "$pid" = "$1" ] || kept+=("$pid"); done
  started=("${kept[@]}")
}
trap stop_all EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

daemon=${OSTREL_DEMO_DAEMON:-}
if [ -z "$daemon" ]; then
  if [ "$(id -u)" = 0 ]; then sudo=""; else sudo="sudo"; fi
  need=()
  for pkg in cmake g++ ninja-build mosquitto mosquitto-clients; do
    dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
  done
  if [ ${#need[@]} -gt 0 ]; then
    $sudo apt-get update
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${need[@]}"
  fi
  # The broker started below is the built-in one of a localhost build.
  cmake -S . -B build -G Ninja -DOSTREL_BUILD_TESTS=OFF -DOSTREL_BROKER_HOST=localhost >/dev/null
  cmake --build build --target ostrel
  daemon=./build/ostrel
fi

broker_pid=""
if mosquitto_sub -h 127.0.0.1 -p 1883 -t '$SYS/#' -C 1 -W 1 >/dev/null 2>&1; then
  echo "A broker already listens on 127.0.0.1:1883; using it."
else
  printf 'listener 1883 127.0.0.1\nallow_anonymous true\npersistence false\n' >"$workdir/mosquitto.conf"
  /usr/sbin/mosquitto -c "$workdir/mosquitto.conf" >"$workdir/mosquitto.log" 2>&1 &
  broker_pid=$!
  started+=("$broker_pid")
  ready=no
  for _ in $(seq 50); do
    if mosquitto_sub -h 127.0.0.1 -t '$SYS/#' -C 1 -W 1 >/dev/null 2>&1; then
      ready=yes
      break
    fi
    kill -0 "$broker_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ "$ready" = no ]; then
    echo "mosquitto did not start on 127.0.0.1:1883:" >&2
    cat "$workdir/mosquitto.log" >&2
    exit 1
  fi
fi

export OSTREL_HOSTNAME="${OSTREL_HOSTNAME:-$(hostname)}"
# Waits up to 10 s for the retained report the daemon makes.
mosquitto_sub -h 127.0.0.1 -t "host/$OSTREL_HOSTNAME" -v -C 1 -W 10 >"$workdir/report" 2>/dev/null &
watcher_pid=$!
started+=("$watcher_pid")
"$daemon" &
daemon_pid=$!
started+=("$daemon_pid")

# Until the daemon or the broker ends (or a signal ends this script).
while :; do
  status=0
  wait -n -p ended "$daemon_pid" ${broker_pid:+"$broker_pid"} ${watcher_pid:+"$watcher_pid"} ||
    status=$?
  forget "$ended"
  if [ "$ended" = "$watcher_pid" ]; then
    watcher_pid=""
    if [ -s "$workdir/report" ]; then
      echo "The broker holds: $(cat "$workdir/report")"
    else
      echo "The broker holds no report for host/$OSTREL_HOSTNAME yet."
    fi
    echo "Ctrl-C stops the daemon."
  elif [ "$ended" = "$daemon_pid" ]; then
    echo "The daemon ended with status $status." >&2
    exit $((status == 0 ? 1 : status))
  elif [ "$ended" = "$broker_pid" ]; then
    echo "mosquitto ended with status $status:" >&2
    cat "$workdir/mosquitto.log" >&2
    exit 1
  fi
done
