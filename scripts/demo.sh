#!/usr/bin/env bash
# Builds ostrel, starts a local mosquitto on 127.0.0.1:1883, runs the daemon in the foreground
# and shows the retained report the broker now holds. Ctrl-C ends the daemon; the broker
# started here is stopped with it.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" = 0 ]; then sudo=""; else sudo="sudo"; fi
need=()
for pkg in cmake g++ ninja-build mosquitto mosquitto-clients; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
if [ ${#need[@]} -gt 0 ]; then
  $sudo apt-get update
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${need[@]}"
fi

cmake -S . -B build -G Ninja -DOSTREL_BUILD_TESTS=OFF >/dev/null
cmake --build build --target ostrel

workdir=$(mktemp -d)
broker_pid=""
cleanup() {
  [ -n "$broker_pid" ] && kill "$broker_pid" 2>/dev/null && wait "$broker_pid" 2>/dev/null
  rm -rf "$workdir"
}
trap cleanup EXIT

if mosquitto_sub -h 127.0.0.1 -p 1883 -t '$SYS/#' -C 1 -W 1 >/dev/null 2>&1; then
  echo "A broker already listens on 127.0.0.1:1883; using it."
else
  printf 'listener 1883 127.0.0.1\nallow_anonymous true\npersistence false\n' >"$workdir/mosquitto.conf"
  /usr/sbin/mosquitto -c "$workdir/mosquitto.conf" >"$workdir/mosquitto.log" 2>&1 &
  broker_pid=$!
  for _ in $(seq 50); do
    mosquitto_sub -h 127.0.0.1 -t '$SYS/#' -C 1 -W 1 >/dev/null 2>&1 && break
    sleep 0.1
  done
fi

export OSTREL_HOSTNAME="${OSTREL_HOSTNAME:-$(hostname)}"
# Shows the retained report once the daemon has made it (waits up to 10 s).
(
  if report=$(mosquitto_sub -h 127.0.0.1 -t "host/$OSTREL_HOSTNAME" -v -C 1 -W 10); then
    echo "The broker holds: $report"
  else
    echo "The broker holds no report for host/$OSTREL_HOSTNAME yet."
  fi
  echo "Ctrl-C stops the daemon."
) &
# The daemon runs in the foreground, so Ctrl-C reaches it.
./build/ostrel || true
