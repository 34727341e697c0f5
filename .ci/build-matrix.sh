#!/usr/bin/env bash
# Build checks, run by CI on every submission (daemon only, no tests; warnings are errors):
#   1. every standard build type (Debug, Release, RelWithDebInfo, MinSizeRel, and None with the
#      flags of dpkg-buildflags, as Debian's packaging passes them) with g++ 12 and with
#      clang 16 on libc++; each daemon is run once, without a network, to its fatal line;
#   2. a plain `cmake -S . -B <tree>` (the default generator, make) and build on a machine
#      without GoogleTest (hidden from CMake in a mount namespace of this script's own when it
#      can make one);
#   3. the build-time broker host: an IPv6 literal built in bracketed, shown by the daemon
#      reporting to a mosquitto on [::1]:1883 in a network namespace; a host that is none
#      refused at configure time;
#   4. the daemon without TLS (-DOSTREL_TLS=OFF, as a machine without libssl-dev builds it):
#      it links, reports to a mosquitto on localhost:1883 in a network namespace, and refuses
#      a TLS broker at start.
#
# Usage: bash .ci/build-matrix.sh    (as root; installs what it needs with apt-get)
# Trees: build-matrix/<compiler>-<type>, build-matrix/plain, build-matrix/ipv6,
# build-matrix/notls.

set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
TREES=$ROOT/build-matrix
WORK=$(mktemp -d /tmp/ostrel-matrix.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
# shellcheck source=.ci/common.sh
source "$ROOT/.ci/common.sh"

step "installing the tools"
apt_install cmake make ninja-build g++ dpkg-dev clang-16 libc++-16-dev libc++abi-16-dev \
  mosquitto mosquitto-clients iproute2

# Several trees at once, each with a share of the cores.
JOBS=$(nproc)
PER_TREE=$(((JOBS + 4) / 5))

COMPILERS=(gcc clang)
declare -A COMPILER_ARGS=(
  [gcc]="-DCMAKE_CXX_COMPILER=g++"
  [clang]="-DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_CXX_FLAGS_INIT=-stdlib=libc++"
)
TYPES=(Debug Release RelWithDebInfo MinSizeRel None)

# One tree: configure and build the daemon; the log goes to <tree>.log.
build_tree() {
  local compiler=$1 type=$2 tree=$TREES/$1-$2
  local -a args
  read -r -a args <<<"${COMPILER_ARGS[$compiler]}"
  rm -rf "$tree"
  (
    if [[ $type == None ]]; then
      # What dh_auto_configure hands CMake: CPPFLAGS go with the compiler flags.
      CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
      LDFLAGS=$(dpkg-buildflags --get LDFLAGS)
      export CXXFLAGS LDFLAGS
    fi
    cmake -S . -B "$tree" -G Ninja "${args[@]}" -DCMAKE_BUILD_TYPE="$type" \
      -DOSTREL_BUILD_TESTS=OFF -DOSTREL_WERROR=ON &&
      cmake --build "$tree" -j"$PER_TREE" --target ostrel
  ) >"$tree.log" 2>&1
}

# Without a network the daemon cannot reach its broker: one fatal line and status 1.
fatal_run() {
  local binary=$1 status=0 line
  if ! unshare -n true 2>/dev/null; then
    skip "the run without a network: cannot create a network namespace here (needs root)"
    return 0
  fi
  line=$(unshare -n "$binary" 2>&1) || status=$?
  if [[ $status -ne 1 || ! $line =~ ^[0-9/]{10}\ [0-9:]{8}\ Error\ connecting\ to\ MQTT\ broker:\  ]]; then
    echo "unexpected: status $status, '$line'"
    return 1
  fi
  echo "runs (fatal line, status 1)"
}

step "build types: ${TYPES[*]}, with ${COMPILERS[*]}"
mkdir -p "$TREES"
declare -A PIDS=()
for compiler in "${COMPILERS[@]}"; do
  for type in "${TYPES[@]}"; do
    build_tree "$compiler" "$type" &
    PIDS[$compiler-$type]=$!
  done
done
failed=()
for compiler in "${COMPILERS[@]}"; do
  for type in "${TYPES[@]}"; do
    key=$compiler-$type
    if wait "${PIDS[$key]}"; then
      flags=$(sed -n "s/^CMAKE_CXX_FLAGS\\(_${type^^}\\)\\{0,1\\}:STRING=//p" "$TREES/$key/CMakeCache.txt" |
        paste -sd' ' | tr -s ' ')
      ran=$(fatal_run "$TREES/$key/ostrel") || failed+=("$key")
      printf 'matrix: %-20s built; %s; flags "%s"\n' "$key" "$ran" "$flags"
    else
      printf 'matrix: %-20s FAILED; log %s\n' "$key" "$TREES/$key.log"
      grep -E 'error|warning' "$TREES/$key.log" | head -n 20
      failed+=("$key")
    fi
  done
done
((${#failed[@]} == 0)) || fail "build types that failed: ${failed[*]}"

step "plain cmake -S . -B build-matrix/plain, without GoogleTest"
# Hide Debian's GoogleTest headers and CMake package files, as on a machine without
# libgtest-dev and libgmock-dev.
hide_gtest=""
for dir in /usr/include/gtest /usr/include/gmock /usr/lib/*/cmake/GTest; do
  [[ -d $dir ]] && hide_gtest+="mount -t tmpfs none '$dir' && "
done
rm -rf "$TREES/plain"
if unshare -m true 2>/dev/null; then
  unshare -m sh -c "$hide_gtest cmake -S . -B '$TREES/plain'" >"$WORK/plain.log" 2>&1 ||
    { cat "$WORK/plain.log"; fail "plain configure without GoogleTest"; }
else
  echo "matrix: cannot make a mount namespace; GoogleTest hidden with CMAKE_DISABLE_FIND_PACKAGE_GTest"
  cmake -S . -B "$TREES/plain" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >"$WORK/plain.log" 2>&1 ||
    { cat "$WORK/plain.log"; fail "plain configure without GoogleTest"; }
fi
grep 'Tests: off' "$WORK/plain.log" || fail "the configure without GoogleTest did not say that the tests are off"
cmake --build "$TREES/plain" -j"$JOBS" >"$WORK/plain-build.log" 2>&1 ||
  { tail -n 30 "$WORK/plain-build.log"; fail "plain build without GoogleTest"; }
echo "matrix: plain build without GoogleTest: $(fatal_run "$TREES/plain/ostrel")"

step "build-time broker host"
for bad in "mqtt.example.net:1883" "no host" "300.1.2.3" "::1::"; do
  if cmake -S . -B "$WORK/bad" -DOSTREL_BUILD_TESTS=OFF -DOSTREL_BROKER_HOST="$bad" \
    >"$WORK/bad.log" 2>&1; then
    fail "OSTREL_BROKER_HOST=$bad was accepted"
  fi
  reason=$(grep -A3 'CMake Error' "$WORK/bad.log" | tail -n +2 | tr -s ' \n' ' ')
  echo "matrix: OSTREL_BROKER_HOST=\"$bad\" refused:$reason"
  rm -rf "$WORK/bad"
done
# One report of a daemon to a mosquitto, in a network namespace of its own whose loopback
# carries the address reported, 192.0.2.10:
#   report_in_namespace <binary> <log> <OSTREL_HOSTNAME> <listener address, "" for all>
# prints what mosquitto_sub got on host/<OSTREL_HOSTNAME> within 20 s.
cat >"$WORK/report.sh" <<'EOF'
set -eu
binary=$1 log=$2 host=$3 listener=$4
conf=$(dirname "$log")/mosquitto-$host.conf
ip link set lo up
ip addr add 192.0.2.10/32 dev lo
printf 'listener 1883 %s\nallow_anonymous true\n' "$listener" >"$conf"
mosquitto -c "$conf" >/dev/null 2>&1 &
broker=$!
for _ in $(seq 50); do
  if mosquitto_pub -h "${listener:-localhost}" -p 1883 -t matrix/ready -m up 2>/dev/null; then
    break
  fi
  sleep 0.1
done
OSTREL_HOSTNAME=$host "$binary" 2>"$log" &
daemon=$!
got=$(mosquitto_sub -h "${listener:-localhost}" -p 1883 -t "host/$host" -C 1 -W 20 || true)
kill "$daemon" "$broker" 2>/dev/null || true
wait "$daemon" 2>/dev/null || true
wait "$broker" 2>/dev/null || true
echo "$got"
EOF
report_in_namespace() { unshare -n bash "$WORK/report.sh" "$@"; }

cmake -S . -B "$TREES/ipv6" -G Ninja -DOSTREL_BUILD_TESTS=OFF -DOSTREL_WERROR=ON \
  -DOSTREL_BROKER_HOST=::1 | grep 'Built-in broker'
cmake --build "$TREES/ipv6" -j"$JOBS" --target ostrel >/dev/null
if unshare -n true 2>/dev/null; then
  got=$(report_in_namespace "$TREES/ipv6/ostrel" "$WORK/ipv6.log" ipv6-broker ::1)
  cat "$WORK/ipv6.log"
  [[ $got == 192.0.2.10 ]] || fail "the daemon built for ::1 published '$got', not 192.0.2.10"
  echo "matrix: the daemon built for ::1 reported 192.0.2.10 to mosquitto on [::1]:1883"
  # Nothing listening: the fatal line names the bracketed endpoint.
  line=$(unshare -n sh -c "ip link set lo up && '$TREES/ipv6/ostrel'" 2>&1) || true
  echo "$line"
  [[ $line == *"dial tcp [::1]:1883: connection refused" ]] || fail "fatal line without a broker on ::1"
else
  skip "the ::1 run: cannot create a network namespace here (needs root)"
fi

step "without TLS: -DOSTREL_TLS=OFF"
rm -rf "$TREES/notls"
cmake -S . -B "$TREES/notls" -G Ninja -DOSTREL_BUILD_TESTS=OFF -DOSTREL_WERROR=ON \
  -DOSTREL_TLS=OFF -DOSTREL_BROKER_HOST=localhost >"$WORK/notls.log" 2>&1 ||
  { cat "$WORK/notls.log"; fail "configure without TLS"; }
grep 'TLS: off' "$WORK/notls.log" || fail "the configure without TLS did not say that TLS is off"
cmake --build "$TREES/notls" -j"$JOBS" --target ostrel >"$WORK/notls-build.log" 2>&1 ||
  { tail -n 30 "$WORK/notls-build.log"; fail "build without TLS"; }
if unshare -n true 2>/dev/null; then
  # mosquitto on every address: the daemon's localhost may be 127.0.0.1 or ::1.
  got=$(report_in_namespace "$TREES/notls/ostrel" "$WORK/notls-run.log" no-tls "")
  cat "$WORK/notls-run.log"
  [[ $got == 192.0.2.10 ]] || fail "the daemon without TLS published '$got', not 192.0.2.10"
  echo "matrix: the daemon without TLS reported 192.0.2.10 to mosquitto on localhost:1883"
  status=0
  line=$(OSTREL_HOSTNAME=no-tls OSTREL_BROKER=mqtts://localhost:8883 unshare -n \
    "$TREES/notls/ostrel" 2>&1) || status=$?
  echo "$line"
  [[ $status -eq 1 && $line == *"mqtts://localhost:8883 is a TLS broker, and this ostrel was built without TLS" ]] ||
    fail "the daemon without TLS did not refuse a TLS broker at start (status $status)"
else
  skip "the run without TLS: cannot create a network namespace here (needs root)"
fi
echo "matrix: all checks passed"
