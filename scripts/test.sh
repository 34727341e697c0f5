#!/usr/bin/env bash
# Installs what the tests need, builds, and runs every test: the plain build, then the suite
# again under AddressSanitizer with UndefinedBehaviorSanitizer and under ThreadSanitizer, a
# short run of every fuzz target, the daemon in every build type with g++ and clang
# (.ci/build-matrix.sh), and on x86-64 the arm64 and armhf cross builds with their unit tests
# under qemu-user and the Debian package checks (.ci/ship.sh, lintian, and the package installed,
# upgraded, removed and purged in a throwaway root), run after the README's command blocks in a
# scratch clone of what is committed (.ci/readme-check.sh --ship). The fleet test
# (tests/fleet/run.sh, 50 hosts on one mosquitto, about 2.5 minutes) and the fleet on two broker
# clusters (tests/cluster/run.sh, aedes on redis and RabbitMQ, 12 hosts each, about 4 minutes)
# run beside the sanitizer suites; a short reconnection storm (tests/fleet/storm.sh, 200 TLS
# hosts with the reconnection jitter) after them. Warnings are errors here. Tests that need root and network
# namespaces skip themselves, saying why, when run without them. Every tree here is configured
# with every option it depends on, so nothing a user cached in it changes what runs; in CI
# (CI=true) a check that cannot run fails instead of skipping.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" = 0 ]; then sudo=""; else sudo="sudo"; fi
packages=(cmake g++ ninja-build libgtest-dev libgmock-dev iproute2 procps
          mosquitto mosquitto-clients microsocks nftables valgrind
          libssl-dev openssl rabbitmq-server redis-server)
need=()
for pkg in "${packages[@]}"; do dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg"); done
# Node.js and npm for the second broker, aedes; a node installed otherwise serves as well.
command -v node >/dev/null || need+=(nodejs)
command -v npm >/dev/null || need+=(npm)
if [ ${#need[@]} -gt 0 ]; then
  $sudo apt-get update
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${need[@]}"
fi

jobs=$(nproc)
wide=$((jobs > 16 ? jobs : 16))
build_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DOSTREL_WERROR=ON -DOSTREL_BUILD_TESTS=ON \
    -DOSTREL_BROKER_HOST=localhost -DOSTREL_FUZZ=OFF -DOSTREL_BENCH=OFF "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}
# The unit suites keep the cores busy; the tests of the real daemon mostly wait (for pings, ticks
# and time-outs of 30 s and more), so they run wider than the cores, while the next suite builds.
unit_tests() {
  ctest --test-dir "$1" -LE e2e_tests -j "$jobs" --output-on-failure --timeout 300
}
daemon_tests() {
  ctest --test-dir "$1" -L e2e_tests -j "$wide" --output-on-failure --timeout 300
}
# Builds a suite in the background, its output kept for a failure: sets `building`.
build_beside() {
  local dir=$1
  mkdir -p "$dir"
  build_suite "$@" >"$dir.build.log" 2>&1 &
  building=$!
  background+=("$building")
}
await_build() {
  if ! wait "$building"; then
    cat "$1.build.log"
    echo "test.sh: building $1 failed" >&2
    exit 1
  fi
}

# aedes at the version tests/aedes/package-lock.json pins, beside its server.
(cd tests/aedes && npm ci --no-audit --no-fund)
# aedes with its redis persistence and emitter, for the cluster test.
(cd tests/cluster/aedes-redis && npm ci --no-audit --no-fund)

# Should a suite fail first, what runs in the background (a build, the fleet, the clusters) is
# stopped too, and cleans up after itself.
background=()
stop_background() {
  local pid
  local running=()
  for pid in "${background[@]}"; do
    if kill -TERM "$pid" 2>/dev/null; then running+=("$pid"); fi
  done
  for pid in "${running[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap stop_background EXIT
asan=(build-test-asan -DCMAKE_BUILD_TYPE=Debug -DOSTREL_SANITIZE=address,undefined)
tsan=(build-test-tsan -DCMAKE_BUILD_TYPE=Debug -DOSTREL_SANITIZE=thread)
build_suite build-test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTREL_SANITIZE=
unit_tests build-test
build_beside "${asan[@]}"
daemon_tests build-test
await_build build-test-asan
bash tests/fleet/run.sh 50 >build-test/fleet.log 2>&1 &
fleet=$!
# The fleet on broker clusters (tests/cluster/run.sh): both engines side by side, 12 hosts each,
# about 4 and 5 minutes, each bounded by a time budget; one daemon built for both.
cmake -S . -B build-cluster -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTREL_BUILD_TESTS=OFF \
  -DOSTREL_WERROR=ON -DOSTREL_BROKER_HOST=localhost -DOSTREL_SANITIZE= -DOSTREL_FUZZ=OFF \
  -DOSTREL_BENCH=OFF >/dev/null
cmake --build build-cluster --target ostrel >/dev/null
engines=(aedes rabbitmq)
cluster=()
for engine in "${engines[@]}"; do
  OSTREL_CLUSTER_DAEMON=$PWD/build-cluster/ostrel timeout -s TERM 600 \
    bash tests/cluster/run.sh "$engine" 12 >"build-test/cluster-$engine.log" 2>&1 &
  cluster+=("$!")
done
background+=("$fleet" "${cluster[@]}")
unit_tests build-test-asan
build_beside "${tsan[@]}"
daemon_tests build-test-asan
await_build build-test-tsan
unit_tests build-test-tsan
daemon_tests build-test-tsan
fleet_status=0
wait "$fleet" || fleet_status=$?
cat build-test/fleet.log
# 77: the fleet cannot run here (not root, limits too small), which it has said; in CI it must.
if [ "$fleet_status" -eq 77 ] && [ "${CI:-}" = true ]; then
  echo "test.sh: the fleet test cannot run in CI: see its log above" >&2
  exit 1
fi
if [ "$fleet_status" -ne 0 ] && [ "$fleet_status" -ne 77 ]; then exit "$fleet_status"; fi
for i in "${!engines[@]}"; do
  cluster_status=0
  wait "${cluster[$i]}" || cluster_status=$?
  cat "build-test/cluster-${engines[$i]}.log"
  if [ "$cluster_status" -eq 77 ] && [ "${CI:-}" = true ]; then
    echo "test.sh: the ${engines[$i]} cluster test cannot run in CI: see its log above" >&2
    exit 1
  fi
  if [ "$cluster_status" -ne 0 ] && [ "$cluster_status" -ne 77 ]; then exit "$cluster_status"; fi
done

# ---- The short reconnection storm (tests/fleet/storm.sh): 200 daemons on one TLS mosquitto with
# OSTREL_RECONNECT_JITTER=on, the broker down 3 s; fails on any try that fails once the broker is
# up again. About 15 s, bounded at 5 minutes.
storm_status=0
OSTREL_STORM_DAEMON=$PWD/build-cluster/ostrel timeout -s TERM 300 \
  bash tests/fleet/storm.sh --jitter on --outage 3 --quick --strict 200 \
  >build-test/storm.log 2>&1 || storm_status=$?
cat build-test/storm.log
if [ "$storm_status" -eq 77 ] && [ "${CI:-}" = true ]; then
  echo "test.sh: the storm test cannot run in CI: see its log above" >&2
  exit 1
fi
if [ "$storm_status" -ne 0 ] && [ "$storm_status" -ne 77 ]; then exit "$storm_status"; fi
# ---- end of the short reconnection storm

bash fuzz/run.sh 10
bash .ci/build-matrix.sh
if [ "$(uname -m)" = x86_64 ]; then
  bash .ci/readme-check.sh --ship
fi
