#!/usr/bin/env bash
# Shipping checks, run by CI on every submission:
#   1. the cross builds for arm64 (cmake/aarch64-linux-gnu.cmake) and for 32-bit armhf
#      (cmake/arm-linux-gnueabihf.cmake), each with its unit suites and the fuzz corpora under
#      qemu-user;
#   2. a smoke run of each cross-built daemon under qemu-user against mosquitto in a network
#      namespace;
#   3. the Debian packages for arm64, armhf and amd64, with their file lists and control data
#      checked;
#   4. the systemd unit (systemd-analyze verify, and the security report) and the manual page.
#
# Usage: bash .ci/ship.sh    (as root; installs what it needs with apt-get)
# Trees: build-arm64 and build-armhf (cross, with tests), build-ship (amd64, daemon only).
# OSTREL_BROKER_HOST, if set in the environment, is built into every package.

set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
JOBS=$(nproc)
AMD_TREE=$ROOT/build-ship
WORK=$(mktemp -d /tmp/ostrel-ship.XXXXXX)
cleanup() { rm -rf "$WORK"; }
trap cleanup EXIT
# shellcheck source=.ci/common.sh
source "$ROOT/.ci/common.sh"

# The cross targets: GNU triple (also the name of the toolchain file in cmake/), qemu-user
# program, and what readelf calls the machine; the build tree of every architecture.
CROSS_ARCHS=(arm64 armhf)
declare -A TRIPLE=([arm64]=aarch64-linux-gnu [armhf]=arm-linux-gnueabihf)
declare -A QEMU=([arm64]=qemu-aarch64 [armhf]=qemu-arm)
declare -A MACHINE=([arm64]=AArch64 [armhf]=ARM [amd64]=X86-64)
declare -A TREE=([arm64]=$ROOT/build-arm64 [armhf]=$ROOT/build-armhf [amd64]=$AMD_TREE)

# --- tools -------------------------------------------------------------------------------------
step "installing the tools"
apt_install cmake ninja-build g++ g++-aarch64-linux-gnu g++-arm-linux-gnueabihf qemu-user \
  googletest libgtest-dev systemd man-db groff-base gzip binutils iproute2 mosquitto \
  mosquitto-clients

BROKER_ARGS=()
if [[ -n ${OSTREL_BROKER_HOST:-} ]]; then BROKER_ARGS=(-DOSTREL_BROKER_HOST="$OSTREL_BROKER_HOST"); fi

# Whether the ELF file $1 is for the machine $2, as readelf names it.
is_machine() {
  grep -Eq "Machine:[[:space:]]+(Advanced Micro Devices )?$2\$" <<<"$(readelf -h "$1")"
}

# GoogleTest for a cross target: Debian's package of that architecture through multiarch, or
# else built here from Debian's sources (package googletest) with the cross compiler. Sets
# GTEST_ARGS.
cross_gtest() {
  local arch=$1 tree=${TREE[$1]}
  GTEST_ARGS=()
  add_architecture "$arch"
  if ! apt_install "libgtest-dev:$arch"; then
    echo "ship: libgtest-dev:$arch is not to be had; building GoogleTest for $arch from /usr/src/googletest"
    cmake -S /usr/src/googletest -B "$WORK/gtest-build-$arch" -G Ninja \
      -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/${TRIPLE[$arch]}.cmake" -DBUILD_GMOCK=OFF \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX="$tree-gtest" >/dev/null
    cmake --build "$WORK/gtest-build-$arch" -j"$JOBS"
    cmake --install "$WORK/gtest-build-$arch" >/dev/null
    GTEST_ARGS=(-DGTest_DIR="$tree-gtest/lib/cmake/GTest")
  fi
}

# Cross build and the unit suites under qemu-user. The e2e suite runs the daemon in network
# namespaces beside the host's mosquitto and microsocks (native programs it starts and the
# daemon it would have to start under the emulator); it runs in the native build only. Its
# tests are told apart by the executable that runs them.
cross_build_and_test() {
  local arch=$1 tree=${TREE[$1]} e2e regex exclude=()
  step "$arch cross build"
  cross_gtest "$arch"
  # OpenSSL of the target, so that its package has TLS too; without it the build has none.
  if ! apt_install "libssl-dev:$arch"; then
    echo "ship: libssl-dev:$arch is not to be had; the $arch build has no TLS"
  fi
  cmake -S . -B "$tree" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/${TRIPLE[$arch]}.cmake" \
    -DOSTREL_WERROR=ON "${BROKER_ARGS[@]}" "${GTEST_ARGS[@]}" >/dev/null
  cmake --build "$tree" -j"$JOBS"
  is_machine "$tree/ostrel" "${MACHINE[$arch]}" || fail "$tree/ostrel is not an ${MACHINE[$arch]} executable"

  step "$arch unit suites and fuzz corpora under qemu-user"
  e2e=$(ctest --test-dir "$tree" -N -V | awk '
    /Test command:/ { e2e = ($0 ~ /\/e2e_tests"?( |$)/) }
    /^ *Test +#[0-9]+: / { if (e2e) { sub(/^ *Test +#[0-9]+: /, ""); print } }')
  if [[ -n $e2e ]]; then
    regex=$(printf '%s\n' "$e2e" | sed 's/[][\.*^$+?(){}|]/\\&/g' | paste -sd'|')
    exclude=(-E "^($regex)\$")
    echo "ship: leaving out the $(printf '%s\n' "$e2e" | wc -l) tests of e2e_tests"
  fi
  ctest --test-dir "$tree" -j"$JOBS" --output-on-failure --no-tests=error --timeout 300 \
    "${exclude[@]}" | tee "$WORK/ctest-$arch.log"
  SUMMARY[$arch]="$(grep -E 'tests passed' "$WORK/ctest-$arch.log"), $(grep -c '\*\*\*Skipped' "$WORK/ctest-$arch.log" || true) skipped"
}

# The cross-built daemon under qemu-user, in a network namespace with mosquitto.
cross_smoke() {
  local arch=$1 tree=${TREE[$1]} built got status=0
  step "$arch daemon under qemu-user, in a network namespace with mosquitto"
  built=$(sed -n 's/^OSTREL_BROKER_HOST:STRING=//p' "$tree/CMakeCache.txt")
  if [[ $built != localhost && $built != 127.0.0.1 ]]; then
    echo "ship: skipped: the daemon is built for the broker $built, not for one on this machine"
    return 0
  elif ! unshare -n true 2>/dev/null; then
    echo "ship: skipped: cannot create a network namespace here (needs root)"
    return 0
  fi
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
OSTREL_HOSTNAME=$1-smoke "$2" -L "$3" "$4" 2>"$5" &
daemon=$!
got=$(mosquitto_sub -p 1883 -t "host/$1-smoke" -C 1 -W 30 || true)
# The broker may pass the report on before the daemon has logged it.
for _ in $(seq 100); do
  if grep -q "Published IP address" "$5"; then break; fi
  sleep 0.1
done
kill "$daemon" "$broker" 2>/dev/null || true
wait "$daemon" 2>/dev/null || true
wait "$broker" 2>/dev/null || true
echo "$got"
EOF
  got=$(unshare -n bash "$WORK/smoke.sh" "$arch" "${QEMU[$arch]}" "/usr/${TRIPLE[$arch]}" \
    "$tree/ostrel" "$WORK/smoke.log")
  cat "$WORK/smoke.log"
  [[ $got == 192.0.2.10 ]] || fail "the $arch daemon published '$got' on host/$arch-smoke, not 192.0.2.10"
  grep -Eq '^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Published IP address: 192\.0\.2\.10$' \
    "$WORK/smoke.log" || fail "the $arch daemon did not log its report"
  # No broker at all: the fatal line and exit status 1.
  unshare -n "${QEMU[$arch]}" -L "/usr/${TRIPLE[$arch]}" "$tree/ostrel" 2>"$WORK/fatal.log" || status=$?
  cat "$WORK/fatal.log"
  [[ $status -eq 1 ]] || fail "the $arch daemon without a broker exited with $status, not 1"
  grep -q ' Error connecting to MQTT broker: ' "$WORK/fatal.log" || fail "no fatal line without a broker"
}

declare -A SUMMARY=()
for arch in "${CROSS_ARCHS[@]}"; do
  cross_build_and_test "$arch"
  cross_smoke "$arch"
done
# A 32-bit userland: the daemon reads and formats the time with a 64-bit time_t, so its log's
# dates go on past January 2038.
syms=$(readelf --dyn-syms -W "${TREE[armhf]}/ostrel")
if ! grep -q ' __time64@' <<<"$syms" || ! grep -q ' __localtime64_r@' <<<"$syms"; then
  fail "the armhf daemon reads the time with a 32-bit time_t"
fi
echo "ship: armhf: time and localtime_r with a 64-bit time_t"

# --- packages ---------------------------------------------------------------------------------
step "Debian packages"
for arch in "${CROSS_ARCHS[@]}"; do cmake --build "${TREE[$arch]}" --target package; done
cmake -S . -B "$AMD_TREE" -G Ninja -DOSTREL_BUILD_TESTS=OFF -DOSTREL_WERROR=ON "${BROKER_ARGS[@]}" >/dev/null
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
declare -A SIZES=()
for arch in "${CROSS_ARCHS[@]}" amd64; do
  tree=${TREE[$arch]}
  deb=$tree/ostrel_$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$tree/CMakeCache.txt")_$arch.deb
  [[ -f $deb ]] || fail "no package $deb"
  listing=$(dpkg-deb -c "$deb")
  echo "$listing"
  files=$(awk '$1 !~ /^d/ { print $1, $6 }' <<<"$listing" | sort)
  dirs=$(awk '$1 ~ /^d/ { print $6 }' <<<"$listing" | sort)
  expected_files=$EXPECTED_FILES
  expected_dirs=$EXPECTED_DIRS
  # A tree built with TLS ships its TLS module beside the daemon.
  if grep -q '^OSTREL_TLS:BOOL=ON$' "$tree/CMakeCache.txt"; then
    expected_files+=$'\n-rw-r--r-- ./usr/lib/ostrel/ostrel-tls.so'
    expected_dirs+=$'\n./usr/lib/ostrel/'
  fi
  [[ $files == "$(sort <<<"$expected_files")" ]] || fail "$arch package: files differ from the expected list"
  [[ $dirs == "$(sort <<<"$expected_dirs")" ]] || fail "$arch package: directories differ from the expected list"
  awk '{ if ($2 != "root/root") exit 1 }' <<<"$listing" || fail "$arch package: a file not owned by root"
  [[ $(dpkg-deb -f "$deb" Architecture) == "$arch" ]] || fail "$arch package: wrong Architecture field"
  dpkg-deb -e "$deb" "$WORK/$arch-control"
  [[ $(cat "$WORK/$arch-control/conffiles") == /etc/default/ostrel ]] || fail "$arch package: conffiles"
  dpkg-deb -x "$deb" "$WORK/$arch"
  bin=$WORK/$arch/usr/sbin/ostrel
  is_machine "$bin" "${MACHINE[$arch]}" || fail "$arch package: binary of another machine"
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
  [[ -n ${QEMU[$arch]:-} ]] && run=("${QEMU[$arch]}" -L "/usr/${TRIPLE[$arch]}")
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
for arch in "${CROSS_ARCHS[@]}" amd64; do printf 'ship: %s: %s bytes\n' "$arch" "${SIZES[$arch]}"; done
step "cross unit suites under qemu-user"
for arch in "${CROSS_ARCHS[@]}"; do printf 'ship: %s: %s\n' "$arch" "${SUMMARY[$arch]}"; done
echo "ship: all checks passed"
