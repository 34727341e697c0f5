#!/usr/bin/env bash
# Shipping checks, run by CI on every submission:
#   1. the arm64 cross build (cmake/aarch64-linux-gnu.cmake) and its unit suites under qemu-user;
#   2. a smoke run of the arm64 daemon under qemu-user against mosquitto in a network namespace;
#   3. the Debian packages for arm64 and amd64, with their file lists and control data checked;
#   4. the systemd unit (systemd-analyze verify, and the security report) and the manual page.
#
# Usage: bash .ci/ship.sh    (as root; installs what it needs with apt-get)
# Trees: build-arm64 (cross, with tests) and build-ship (amd64, daemon only).
# OSTREL_BROKER_HOST, if set in the environment, is built into both packages.

set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
JOBS=$(nproc)
ARM_TREE=$ROOT/build-arm64
AMD_TREE=$ROOT/build-ship
WORK=$(mktemp -d /tmp/ostrel-ship.XXXXXX)
cleanup() { rm -rf "$WORK"; }
trap cleanup EXIT

step() { printf '\n=== ship: %s\n' "$*"; }
fail() {
  printf 'ship: FAILED: %s\n' "$*" >&2
  exit 1
}

# --- tools -------------------------------------------------------------------------------------
step "installing the tools"
export DEBIAN_FRONTEND=noninteractive
missing() {
  local p out=()
  for p in "$@"; do
    [[ $(dpkg-query -W -f='${Status}' "$p" 2>/dev/null) == *"ok installed" ]] || out+=("$p")
  done
  echo "${out[@]}"
}
APT_UPDATED=no
apt_install() {
  local need
  need=$(missing "$@")
  [[ -z $need ]] && return 0
  if [[ $APT_UPDATED == no ]]; then
    apt-get update -qq
    APT_UPDATED=yes
  fi
  # shellcheck disable=SC2086
  apt-get install -y -qq --no-install-recommends $need >/dev/null
}
apt_install cmake ninja-build g++ g++-aarch64-linux-gnu qemu-user googletest libgtest-dev \
  systemd man-db groff-base gzip binutils iproute2 mosquitto mosquitto-clients

# GoogleTest for arm64: Debian's arm64 package through multiarch, or else built here from
# Debian's sources (package googletest) with the cross compiler.
GTEST_ARGS=()
if ! grep -qx arm64 <<<"$(dpkg --print-foreign-architectures)"; then
  dpkg --add-architecture arm64
  APT_UPDATED=no
fi
if ! apt_install libgtest-dev:arm64; then
  echo "ship: libgtest-dev:arm64 is not to be had; building GoogleTest for arm64 from /usr/src/googletest"
  cmake -S /usr/src/googletest -B "$WORK/gtest-build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/aarch64-linux-gnu.cmake" -DBUILD_GMOCK=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX="$ARM_TREE-gtest" >/dev/null
  cmake --build "$WORK/gtest-build" -j"$JOBS"
  cmake --install "$WORK/gtest-build" >/dev/null
  GTEST_ARGS=(-DGTest_DIR="$ARM_TREE-gtest/lib/cmake/GTest")
fi

BROKER_ARGS=()
if [[ -n ${OSTREL_BROKER_HOST:-} ]]; then BROKER_ARGS=(-DOSTREL_BROKER_HOST="$OSTREL_BROKER_HOST"); fi

# --- arm64: build and unit suites under qemu-user ------------------------------------------------
step "arm64 cross build"
cmake -S . -B "$ARM_TREE" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/aarch64-linux-gnu.cmake" \
  "${BROKER_ARGS[@]}" "${GTEST_ARGS[@]}" >/dev/null
cmake --build "$ARM_TREE" -j"$JOBS"
grep -q 'Machine:.*AArch64' <<<"$(readelf -h "$ARM_TREE/ostrel")" || fail "build-arm64/ostrel is not an AArch64 executable"

step "arm64 unit suites under qemu-user (platform_tests, session_tests)"
# The e2e suite runs the daemon in network namespaces beside the host's mosquitto and microsocks
# (native programs it starts and the arm64 daemon it would have to start under the emulator);
# it runs in the native build only. Its tests are told apart by the executable that runs them.
E2E_TESTS=$(ctest --test-dir "$ARM_TREE" -N -V | awk '
  /Test command:/ { e2e = ($0 ~ /\/e2e_tests"?( |$)/) }
  /^ *Test +#[0-9]+: / { if (e2e) { sub(/^ *Test +#[0-9]+: /, ""); print } }')
EXCLUDE=()
if [[ -n $E2E_TESTS ]]; then
  regex=$(printf '%s\n' "$E2E_TESTS" | sed 's/[][\.*^$+?(){}|]/\\&/g' | paste -sd'|')
  EXCLUDE=(-E "^($regex)\$")
  echo "ship: leaving out the $(printf '%s\n' "$E2E_TESTS" | wc -l) tests of e2e_tests"
fi
ctest --test-dir "$ARM_TREE" -j"$JOBS" --output-on-failure --no-tests=error --timeout 300 "${EXCLUDE[@]}"

# --- arm64: the daemon itself under qemu-user ---------------------------------------------------
step "arm64 daemon under qemu-user, in a network namespace with mosquitto"
BUILT_BROKER=$(sed -n 's/^OSTREL_BROKER_HOST:STRING=//p' "$ARM_TREE/CMakeCache.txt")
if [[ $BUILT_BROKER != localhost && $BUILT_BROKER != 127.0.0.1 ]]; then
  echo "ship: skipped: the daemon is built for the broker $BUILT_BROKER, not for one on this machine"
elif unshare -n true 2>/dev/null; then
  cat >"$WORK/smoke.sh" <<'EOF'
set -eu
ip link set lo up
ip addr add 192.0.2.10/32 dev lo
mosquitto -p 1883 >/dev/null 2>&1 &
broker=$!
for _ in $(seq 50); do
  if mosquitto_pub -p 1883 -t ship/ready -m up 2>/dev/null; then break; fi
  sleep 0.1
done
OSTREL_HOSTNAME=arm64-smoke qemu-aarch64 -L /usr/aarch64-linux-gnu "$1" 2>"$2" &
daemon=$!
got=$(mosquitto_sub -p 1883 -t host/arm64-smoke -C 1 -W 30 || true)
# The broker may pass the report on before the daemon has logged it.
for _ in $(seq 100); do
  if grep -q "Published IP address" "$2"; then break; fi
  sleep 0.1
done
kill "$daemon" "$broker" 2>/dev/null || true
wait "$daemon" 2>/dev/null || true
wait "$broker" 2>/dev/null || true
echo "$got"
EOF
  got=$(unshare -n bash "$WORK/smoke.sh" "$ARM_TREE/ostrel" "$WORK/smoke.log")
  cat "$WORK/smoke.log"
  [[ $got == 192.0.2.10 ]] || fail "the arm64 daemon published '$got' on host/arm64-smoke, not 192.0.2.10"
  grep -Eq '^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Published IP address: 192\.0\.2\.10$' \
    "$WORK/smoke.log" || fail "the arm64 daemon did not log its report"
  # No broker at all: the fatal line and exit status 1.
  set +e
  unshare -n qemu-aarch64 -L /usr/aarch64-linux-gnu "$ARM_TREE/ostrel" 2>"$WORK/fatal.log"
  status=$?
  set -e
  cat "$WORK/fatal.log"
  [[ $status -eq 1 ]] || fail "the arm64 daemon without a broker exited with $status, not 1"
  grep -q ' Error connecting to MQTT broker: ' "$WORK/fatal.log" || fail "no fatal line without a broker"
else
  echo "ship: skipped: cannot create a network namespace here (needs root)"
fi

# --- packages ---------------------------------------------------------------------------------
step "Debian packages"
cmake --build "$ARM_TREE" --target package
cmake -S . -B "$AMD_TREE" -G Ninja -DOSTREL_BUILD_TESTS=OFF "${BROKER_ARGS[@]}" >/dev/null
cmake --build "$AMD_TREE" -j"$JOBS" --target package

EXPECTED_FILES=$(
  cat <<'EOF'
-rw------- ./etc/default/ostrel
-rw-r--r-- ./usr/lib/systemd/system/ostrel.service
-rwxr-xr-x ./usr/sbin/ostrel
-rw-r--r-- ./usr/share/man/man8/ostrel.8.gz
EOF
)
EXPECTED_DIRS=$(
  cat <<'EOF'
./etc/
./etc/default/
./usr/
./usr/lib/
./usr/lib/systemd/
./usr/lib/systemd/system/
./usr/sbin/
./usr/share/
./usr/share/man/
./usr/share/man/man8/
EOF
)
declare -A DEB_MACHINE=([arm64]=AArch64 [amd64]=X86-64)
declare -A SIZES=()
for arch in arm64 amd64; do
  tree=$ARM_TREE
  [[ $arch == amd64 ]] && tree=$AMD_TREE
  deb=$tree/ostrel_$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$tree/CMakeCache.txt")_$arch.deb
  [[ -f $deb ]] || fail "no package $deb"
  listing=$(dpkg-deb -c "$deb")
  echo "$listing"
  files=$(awk '$1 !~ /^d/ { print $1, $6 }' <<<"$listing" | sort)
  dirs=$(awk '$1 ~ /^d/ { print $6 }' <<<"$listing" | sort)
  [[ $files == "$(sort <<<"$EXPECTED_FILES")" ]] || fail "$arch package: files differ from the expected list"
  [[ $dirs == "$(sort <<<"$EXPECTED_DIRS")" ]] || fail "$arch package: directories differ from the expected list"
  awk '{ if ($2 != "root/root") exit 1 }' <<<"$listing" || fail "$arch package: a file not owned by root"
  [[ $(dpkg-deb -f "$deb" Architecture) == "$arch" ]] || fail "$arch package: wrong Architecture field"
  dpkg-deb -e "$deb" "$WORK/$arch-control"
  [[ $(cat "$WORK/$arch-control/conffiles") == /etc/default/ostrel ]] || fail "$arch package: conffiles"
  dpkg-deb -x "$deb" "$WORK/$arch"
  bin=$WORK/$arch/usr/sbin/ostrel
  grep -q "Machine:.*${DEB_MACHINE[$arch]}" <<<"$(readelf -h "$bin")" || fail "$arch package: binary of another machine"
  if grep -Eq '\.(symtab|debug_info)' <<<"$(readelf -S "$bin")"; then fail "$arch package: binary not stripped"; fi
  # The Depends field names libc6 (>= 2.36) alone: libstdc++ and libgcc are linked in, and the
  # binary must need no newer glibc.
  if grep -Eq 'NEEDED.*lib(stdc\+\+|gcc_s)' <<<"$(readelf -d "$bin")"; then
    fail "$arch binary needs a shared libstdc++ or libgcc, which Depends does not name"
  fi
  versions=$(readelf -V --wide "$bin" | grep -oE 'GLIBC_[0-9.]+' | sort -u)
  newest_glibc=$(sed 's/^GLIBC_//' <<<"$versions" | sort -V | tail -n 1)
  [[ $(printf '%s\n' "$newest_glibc" 2.36 | sort -V | tail -n 1) == 2.36 ]] ||
    fail "$arch binary needs GLIBC_$newest_glibc; raise the libc6 version in cmake/packaging.cmake"
  SIZES[$arch]=$(stat -c %s "$bin")
  # The packaged daemon says which broker it was built for, and opens nothing to say it.
  run=()
  [[ $arch == arm64 ]] && run=(qemu-aarch64 -L /usr/aarch64-linux-gnu)
  version=$("${run[@]}" "$bin" --version) || fail "$arch package: ostrel --version failed"
  echo "ship: $arch: $version"
  [[ $version == "ostrel $(dpkg-deb -f "$deb" Version), broker: tcp://"* ]] ||
    fail "$arch package: ostrel --version printed: $version"
  dpkg-deb -I "$deb"
done

# --- systemd unit and manual page ------------------------------------------------------------------
step "systemd unit"
# verify checks that ExecStart= names an executable and that the manual page of
# Documentation= opens: point both at the unpacked amd64 package.
mkdir -p "$WORK/unit"
sed "s|^ExecStart=/usr/sbin/ostrel\$|ExecStart=$WORK/amd64/usr/sbin/ostrel|" \
  "$WORK/amd64/usr/lib/systemd/system/ostrel.service" >"$WORK/unit/ostrel.service"
cmp -s "$WORK/amd64/usr/lib/systemd/system/ostrel.service" packaging/ostrel.service ||
  fail "the packaged unit differs from packaging/ostrel.service"
verify=$(MANPATH=$WORK/amd64/usr/share/man systemd-analyze verify "$WORK/unit/ostrel.service" 2>&1) ||
  fail "systemd-analyze verify: $verify"
[[ -z $verify ]] || fail "systemd-analyze verify: $verify"
echo "ship: systemd-analyze verify: no complaint"
security=$(systemd-analyze security --offline=yes --no-pager "$WORK/unit/ostrel.service")
grep -E '✗|Overall' <<<"$security"

step "manual page"
warnings=$(groff -man -ww -z doc/ostrel.8 2>&1)
[[ -z $warnings ]] || fail "groff warnings: $warnings"
page=$(MANWIDTH=80 man -l "$WORK/amd64/usr/share/man/man8/ostrel.8.gz" 2>&1)
if ! grep -q '^NAME' <<<"$page" || ! grep -q 'Error connecting to MQTT broker' <<<"$page"; then
  fail "man -l did not render the page"
fi
echo "ship: man -l renders $(wc -l <<<"$page") lines"

step "stripped daemon sizes"
for arch in arm64 amd64; do printf 'ship: %s: %s bytes\n' "$arch" "${SIZES[$arch]}"; done
echo "ship: all checks passed"
