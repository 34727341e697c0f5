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
# run beside the sanitizer suites; on a machine of fewer than 4 cores after them, beside the
# build matrix and the fuzz run at the lowest priority; a short reconnection storm
# (tests/fleet/storm.sh, 200 TLS hosts with the reconnection jitter) after them. The quick
# benchmark (bench/run.sh --quick, about 2 minutes, root) runs once the rest is done, with
# nothing beside it. Each stage's time is printed as "test.sh: <stage>: <seconds> s". Warnings
# are errors here. Tests that need root and network namespaces skip themselves, saying why, when
# run without them. Every tree here is configured
# with every option it depends on, so nothing a user cached in it changes what runs; in CI
# (CI=true) a check that cannot run fails instead of skipping.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" = 0 ]; then sudo=""; else sudo="sudo"; fi
packages=(cmake g++ ninja-build libgtest-dev libgmock-dev iproute2 procps
          mosquitto mosquitto-clients microsocks nftables valgrind
          libssl-dev openssl rabbitmq-server redis-server python3)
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

# How long each stage took, for the machine at hand.
stage_start=$SECONDS
stage() {
  echo "test.sh: $1: $((SECONDS - stage_start)) s"
  stage_start=$SECONDS
}

# The fleet and the fleet on broker clusters (tests/cluster/run.sh): both engines side by side, 12
# hosts each, about 4 and 5 minutes, each bounded by a time budget; the daemon of the plain
# build serves both (the tests leave the daemon's build as it is). They mostly wait for the
# hosts' ticks, so they run beside other work: on a machine of 4 cores or more beside the
# sanitizer suites; on a smaller one after them, beside the fuzz run and the build matrix, which
# only build, at the lowest priority, so that the clusters' engines have the cores when they
# need them.
start_fleets() {
  bash tests/fleet/run.sh 50 >build-test/fleet.log 2>&1 &
  fleet=$!
  background+=("$fleet")
  # The fleet first builds a daemon of its own; on a small machine the clusters' engines start
  # once that is done, not beside it.
  if [ "$small" = yes ]; then
    while kill -0 "$fleet" 2>/dev/null && ! grep -q ' namespaces on one bridge' build-test/fleet.log; do
      sleep 1
    done
  fi
  cluster=()
  for engine in "${engines[@]}"; do
    OSTREL_CLUSTER_DAEMON=$PWD/build-test/ostrel timeout -s TERM 600 \
      bash tests/cluster/run.sh "$engine" 12 >"build-test/cluster-$engine.log" 2>&1 &
    cluster+=("$!")
    background+=("$!")
  done
}
await_fleets() {
  local fleet_status=0 cluster_status i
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
}
# The short reconnection storm (tests/fleet/storm.sh): 200 daemons on one TLS mosquitto with
# OSTREL_RECONNECT_JITTER=on, the broker down 3 s; fails on any try that fails once the broker is
# up again. About 15 s, bounded at 5 minutes.
run_storm() {
  local storm_status=0
  OSTREL_STORM_DAEMON=$PWD/build-test/ostrel timeout -s TERM 300 \
    bash tests/fleet/storm.sh --jitter on --outage 3 --quick --strict 200 \
    >build-test/storm.log 2>&1 || storm_status=$?
  cat build-test/storm.log
  if [ "$storm_status" -eq 77 ] && [ "${CI:-}" = true ]; then
    echo "test.sh: the storm test cannot run in CI: see its log above" >&2
    exit 1
  fi
  if [ "$storm_status" -ne 0 ] && [ "$storm_status" -ne 77 ]; then exit "$storm_status"; fi
}
engines=(aedes rabbitmq)
small=no
[ "$jobs" -ge 4 ] || small=yes

asan=(build-test-asan -DCMAKE_BUILD_TYPE=Debug -DOSTREL_SANITIZE=address,undefined)
tsan=(build-test-tsan -DCMAKE_BUILD_TYPE=Debug -DOSTREL_SANITIZE=thread)
build_suite build-test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTREL_SANITIZE=
stage "plain build"
unit_tests build-test
stage "plain unit suites"
build_beside "${asan[@]}"
daemon_tests build-test
await_build build-test-asan
stage "plain daemon tests, the AddressSanitizer build beside them"
[ "$small" = yes ] || start_fleets
unit_tests build-test-asan
stage "AddressSanitizer unit suites"
build_beside "${tsan[@]}"
daemon_tests build-test-asan
await_build build-test-tsan
stage "AddressSanitizer daemon tests, the ThreadSanitizer build beside them"
unit_tests build-test-tsan
stage "ThreadSanitizer unit suites"
if [ "$small" = yes ]; then
  # The build matrix, then the fuzz run (one after the other: each may install packages), at the
  # lowest priority beside the daemon tests, which mostly wait, and then the fleets.
  { nice -n 19 bash .ci/build-matrix.sh && nice -n 19 bash fuzz/run.sh 10; } \
    >build-test/matrix-fuzz.log 2>&1 &
  matrix=$!
  background+=("$matrix")
fi
daemon_tests build-test-tsan
stage "ThreadSanitizer daemon tests"
if [ "$small" = yes ]; then
  start_fleets
  await_fleets
  stage "fleets and clusters"
  run_storm
  stage "reconnection storm"
  matrix_status=0
  wait "$matrix" || matrix_status=$?
  cat build-test/matrix-fuzz.log
  [ "$matrix_status" -eq 0 ] || exit "$matrix_status"
  stage "the rest of the build matrix and the fuzz run"
else
  await_fleets
  stage "the rest of the fleets and clusters"
  run_storm
  stage "reconnection storm"
  bash fuzz/run.sh 10
  bash .ci/build-matrix.sh
  stage "fuzz run and build matrix"
fi
# The benchmark, so that it cannot break unseen: it builds trees of its own (with and without
# TLS) and runs every program it measures in a network namespace, hence root.
if [ "$(id -u)" = 0 ]; then
  OSTREL_BENCH_BUILD=$PWD/build-test-bench bash bench/run.sh --quick
  stage "quick benchmark"
elif [ "${CI:-}" = true ]; then
  echo "test.sh: the benchmark cannot run in CI: it needs root" >&2
  exit 1
else
  echo "test.sh: the benchmark skipped: it needs root"
fi
if [ "$(uname -m)" = x86_64 ]; then
  bash .ci/readme-check.sh --ship
  stage "README blocks and the shipping checks"
fi
