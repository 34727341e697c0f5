#!/usr/bin/env bash
# Shipping checks, run by CI on every submission:
#   1. the cross builds for arm64 (cmake/aarch64-linux-gnu.cmake) and for 32-bit armhf
#      (cmake/arm-linux-gnueabihf.cmake), each with its unit suites and the fuzz corpora under
#      qemu-user;
#   2. a smoke run of each cross-built daemon under qemu-user against mosquitto in a network
#      namespace;
#   3. the Debian packages for arm64, armhf and amd64, with their file lists and control data
#      checked, and lintian's verdict on each (no error, no warning), and on one more amd64
#      package built for a long built-in broker list (.ci/lintian-brokers.sh, which runs alone
#      too);
#   4. the amd64 package installed, upgraded to a rebuilt 1.0.1, removed and purged in a
#      throwaway Debian 12 root (.ci/package-lifecycle.sh);
#   5. the systemd unit (systemd-analyze verify, and the security report) and the manual page.
#
# Usage: bash .ci/ship.sh    (as root; installs what it needs with apt-get)
# Trees: build-ship-arm64 and build-ship-armhf (cross, with tests), build-ship-amd64 and
# build-ship-brokers (daemon only), this script's own: a user's build-arm64/ or build-armhf/ is never touched. Each is
# configured afresh on every run with every option it depends on (tests on, the broker
# localhost that the smoke runs serve), so no setting left in a tree's cache changes what is
# checked. In CI (CI=true) a check that cannot run fails instead of being skipped.

set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
JOBS=$(nproc)
AMD_TREE=$ROOT/build-ship-amd64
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
declare -A TREE=([arm64]=$ROOT/build-ship-arm64 [armhf]=$ROOT/build-ship-armhf [amd64]=$AMD_TREE)

# Runs the program $2... of the cross target $1 under qemu-user, as the toolchain files'
# emulator does: the sysroot's loader and libc, then the target's multiarch libraries
# (libssl3:<arch>), for the emulated program alone.
emulate() {
  local arch=$1 sysroot=/usr/${TRIPLE[$1]}
  shift
  "${QEMU[$arch]}" -L "$sysroot" -E "LD_LIBRARY_PATH=$sysroot/lib:/usr/lib/${TRIPLE[$arch]}" "$@"
}

# --- tools -------------------------------------------------------------------------------------
step "installing the tools"
apt_install cmake ninja-build g++ g++-aarch64-linux-gnu g++-arm-linux-gnueabihf qemu-user \
  googletest libgtest-dev libssl-dev systemd man-db groff-base gzip binutils iproute2 mosquitto \
  mosquitto-clients lintian

# Every option of the build, given on every configure: a cached value from an earlier run with
# other options cannot stay in force. TLS is required: a tree that cannot have it (no OpenSSL of
# its architecture) fails to configure rather than shipping a package without it.
CONFIG=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTREL_BROKER_HOST=localhost -DOSTREL_WERROR=ON
  -DOSTREL_SANITIZE= -DOSTREL_FUZZ=OFF -DOSTREL_BENCH=OFF -DOSTREL_TLS=ON)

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

# Every program ctest is to run in the tree of $1 is an output of the tree's build as configured
# now, just built: none is left over from a configuration with other options.
this_build_runs_the_tests() {
  local arch=$1 tree=${TREE[$1]} programs outputs program stale=() count=0
  programs=$(ctest_programs "$tree")
  [[ -n $programs ]] || fail "$arch: ctest has no tests to run"
  outputs=$(ninja -C "$tree" -t targets all | sed 's/: [^:]*$//')
  while IFS= read -r program; do
    count=$((count + 1))
    grep -qxF "${program#"$tree"/}" <<<"$outputs" || stale+=("$program")
  done <<<"$programs"
  ((${#stale[@]} == 0)) || fail "$arch: ctest would run programs this build does not make: ${stale[*]}"
  echo "ship: $arch: ctest runs $count programs, each built by this configuration: $(
    while IFS= read -r program; do basename "$program"; done <<<"$programs" | paste -sd' ')"
}

# Cross build and the unit suites under qemu-user. The e2e suite runs the daemon in network
# namespaces beside the host's mosquitto and microsocks (native programs it starts and the
# daemon it would have to start under the emulator); it runs in the native build only. Its
# tests are told apart by the executable that runs them.
cross_build_and_test() {
  local arch=$1 tree=${TREE[$1]} e2e regex exclude=()
  step "$arch cross build"
  cross_gtest "$arch"
  # OpenSSL of the target through multiarch, beside the host's libssl-dev.
  apt_install "libssl-dev:$arch" || fail "libssl-dev:$arch cannot be installed"
  # What an earlier configure found (OpenSSL's libraries among them) is found afresh.
  rm -f "$tree/CMakeCache.txt"
  cmake -S . -B "$tree" "${CONFIG[@]}" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/${TRIPLE[$arch]}.cmake" \
    -DOSTREL_BUILD_TESTS=ON "${GTEST_ARGS[@]}" >"$WORK/configure-$arch.log" ||
    { cat "$WORK/configure-$arch.log"; fail "$arch configure"; }
  if grep 'Tests: off' "$WORK/configure-$arch.log"; then fail "$arch: the tests are not built"; fi
  cmake --build "$tree" -j"$JOBS"
  is_machine "$tree/ostrel" "${MACHINE[$arch]}" || fail "$tree/ostrel is not an ${MACHINE[$arch]} executable"
  this_build_runs_the_tests "$arch"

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
  local arch=$1 tree=${TREE[$1]} got name log status=0
  step "$arch daemon under qemu-user, in a network namespace with mosquitto"
  if ! unshare -n true 2>/dev/null; then
    skip "the $arch smoke run: cannot create a network namespace here (needs root)"
    return 0
  fi
  # mosquitto (as root, to read its key in this script's directory) on 1883 and, with a
  # certificate made here for 127.0.0.1, TLS on 8883. The daemon reports once with its built-in
  # broker (localhost:1883), and once through TLS: its TLS module and the target's OpenSSL
  # under the emulator.
  cat >"$WORK/smoke.sh" <<'EOF'
set -eu
arch=$1 qemu=$2 sysroot=$3 daemon=$4 dir=$5
ip link set lo up
ip addr add 192.0.2.10/32 dev lo
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$dir/broker.key" -out "$dir/broker.crt" 2>/dev/null
cat >"$dir/mosquitto.conf" <<CONF
allow_anonymous true
user root
listener 1883 127.0.0.1
listener 8883 127.0.0.1
certfile $dir/broker.crt
keyfile $dir/broker.key
CONF
mosquitto -c "$dir/mosquitto.conf" >"$dir/mosquitto.log" 2>&1 &
broker=$!
for _ in $(seq 50); do
  if mosquitto_pub -h 127.0.0.1 -p 1883 -t ship/ready -m up 2>/dev/null; then break; fi
  sleep 0.1
done
# The daemon's report as host $1 (with the environment after it), one line: the address that
# reached the broker; the daemon's log in $dir/$1.log.
report() {
  local name=$1 pid got
  shift
  env OSTREL_HOSTNAME="$name" "$@" "$qemu" -L "$sysroot" \
    -E "LD_LIBRARY_PATH=$sysroot/lib:/usr/lib/${sysroot#/usr/}" "$daemon" 2>"$dir/$name.log" &
  pid=$!
  got=$(mosquitto_sub -h 127.0.0.1 -p 1883 -t "host/$name" -C 1 -W 60 || true)
  # The broker may pass the report on before the daemon has logged it.
  for _ in $(seq 100); do
    if grep -q "Published IP address" "$dir/$name.log"; then break; fi
    sleep 0.1
  done
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  echo "$got"
}
report "$arch-smoke"
report "$arch-tls" OSTREL_BROKER=ssl://127.0.0.1:8883 OSTREL_TLS_CA="$dir/broker.crt"
kill "$broker" 2>/dev/null || true
wait "$broker" 2>/dev/null || true
EOF
  mkdir -p "$WORK/smoke-$arch"
  got=$(unshare -n bash "$WORK/smoke.sh" "$arch" "${QEMU[$arch]}" "/usr/${TRIPLE[$arch]}" \
    "$tree/ostrel" "$WORK/smoke-$arch" | paste -sd' ')
  for name in smoke tls; do
    log=$WORK/smoke-$arch/$arch-$name.log
    cat "$log"
    grep -Eq '^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Published IP address: 192\.0\.2\.10$' \
      "$log" || fail "the $arch daemon did not log its report ($name)"
  done
  [[ $got == "192.0.2.10 192.0.2.10" ]] ||
    fail "the $arch daemon published '$got' on host/$arch-smoke and host/$arch-tls, not 192.0.2.10 on each"
  echo "ship: $arch: reported through mosquitto, in plain and through TLS"
  # No broker at all: the fatal line and exit status 1.
  unshare -n "${QEMU[$arch]}" -L "/usr/${TRIPLE[$arch]}" \
    -E "LD_LIBRARY_PATH=/usr/${TRIPLE[$arch]}/lib:/usr/lib/${TRIPLE[$arch]}" "$tree/ostrel" 2>"$WORK/fatal.log" ||
    status=$?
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
rm -f "$AMD_TREE/CMakeCache.txt"
cmake -S . -B "$AMD_TREE" "${CONFIG[@]}" -DOSTREL_BUILD_TESTS=OFF >/dev/null
declare -A DEB=()
for arch in "${CROSS_ARCHS[@]}" amd64; do
  # A package of an earlier version would otherwise stay beside the new one.
  rm -f "${TREE[$arch]}"/ostrel_*.deb
  cmake --build "${TREE[$arch]}" -j"$JOBS" --target package
  debs=("${TREE[$arch]}"/ostrel_*_"$arch".deb)
  [[ ${#debs[@]} == 1 && -f ${debs[0]} ]] || fail "$arch: not one package in ${TREE[$arch]}: ${debs[*]}"
  DEB[$arch]=${debs[0]}
done

EXPECTED_FILES=$(
  cat <<'EOF'
-rw------- ./etc/default/ostrel
-rw-r--r-- ./usr/lib/ostrel/ostrel-tls.so
-rw-r--r-- ./usr/lib/systemd/system/ostrel.service
-rwxr-xr-x ./usr/sbin/ostrel
-rw-r--r-- ./usr/share/doc/ostrel/changelog.Debian.gz
-rw-r--r-- ./usr/share/doc/ostrel/copyright
-rw-r--r-- ./usr/share/lintian/overrides/ostrel
-rw-r--r-- ./usr/share/man/man8/ostrel.8.gz
EOF
)
EXPECTED_DIRS=$(
  cat <<'EOF'
./etc/
./etc/default/
./usr/
./usr/lib/
./usr/lib/ostrel/
./usr/lib/systemd/
./usr/lib/systemd/system/
./usr/sbin/
./usr/share/
./usr/share/doc/
./usr/share/doc/ostrel/
./usr/share/lintian/
./usr/share/lintian/overrides/
./usr/share/man/
./usr/share/man/man8/
EOF
)
declare -A SIZES=() LINTIAN=()
for arch in "${CROSS_ARCHS[@]}" amd64; do
  deb=${DEB[$arch]}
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
  for script in postinst prerm postrm; do
    [[ $(stat -c %a "$WORK/$arch-control/$script" 2>/dev/null) == 755 ]] ||
      fail "$arch package: no maintainer script $script of mode 755"
  done
  maintainer=$(dpkg-deb -f "$deb" Maintainer)
  [[ $maintainer != *@localhost* ]] || fail "$arch package: Maintainer $maintainer"
  dpkg-deb -x "$deb" "$WORK/$arch"
  bin=$WORK/$arch/usr/sbin/ostrel
  module=$WORK/$arch/usr/lib/ostrel/ostrel-tls.so
  # The Depends field names libc6 (>= 2.36) and libssl3: libstdc++ and libgcc are linked in,
  # the daemon and its TLS module must need no newer glibc, and the module links the
  # target's OpenSSL 3 (libssl.so.3, libcrypto.so.3 of libssl3), found by the loader's
  # default path, not by a path written into the file.
  for elf in "$bin" "$module"; do
    is_machine "$elf" "${MACHINE[$arch]}" || fail "$arch package: $(basename "$elf") of another machine"
    if grep -Eq '\.(symtab|debug_info)' <<<"$(readelf -S "$elf")"; then
      fail "$arch package: $(basename "$elf") not stripped"
    fi
    dynamic=$(readelf -d "$elf")
    if grep -Eq 'NEEDED.*lib(stdc\+\+|gcc_s)' <<<"$dynamic"; then
      fail "$arch $(basename "$elf") needs a shared libstdc++ or libgcc, which Depends does not name"
    fi
    if grep -Eq '\((RPATH|RUNPATH)\)' <<<"$dynamic"; then fail "$arch package: $(basename "$elf") has an RPATH"; fi
    versions=$(readelf -V --wide "$elf" | grep -oE 'GLIBC_[0-9.]+' | sort -u)
    newest_glibc=$(sed 's/^GLIBC_//' <<<"$versions" | sort -V | tail -n 1)
    [[ $(printf '%s\n' "$newest_glibc" 2.36 | sort -V | tail -n 1) == 2.36 ]] ||
      fail "$arch $(basename "$elf") needs GLIBC_$newest_glibc; raise the libc6 version in cmake/packaging.cmake"
  done
  needed=$(readelf -d "$module" | sed -n 's/^.*(NEEDED).*\[\(.*\)\]$/\1/p' | grep -v '^ld-linux' |
    sort | paste -sd' ')
  [[ $needed == "libc.so.6 libcrypto.so.3 libssl.so.3" ]] || fail "$arch TLS module needs: $needed"
  depends=$(dpkg-deb -f "$deb" Depends)
  [[ $depends == "libc6 (>= 2.36), libssl3 (>= 3.0.0)" ]] || fail "$arch package: Depends: $depends"
  echo "ship: $arch: Depends: $depends; the TLS module needs $needed"
  SIZES[$arch]=$(stat -c %s "$bin")
  # The packaged daemon says which broker it was built for, and opens nothing to say it.
  run=()
  [[ -n ${QEMU[$arch]:-} ]] && run=(emulate "$arch")
  version=$("${run[@]}" "$bin" --version) || fail "$arch package: ostrel --version failed"
  echo "ship: $arch: $version"
  # The package's version is the daemon's and a Debian revision.
  [[ $version == "ostrel $(dpkg-deb -f "$deb" Version | sed 's/-[^-]*$//'), broker: tcp://"* ]] ||
    fail "$arch package: ostrel --version printed: $version"
  dpkg-deb -I "$deb"
done

step "lintian"
# Overridden tags are shown with the comment that justifies them (the package's
# /usr/share/lintian/overrides/ostrel); an error or a warning fails.
for arch in "${CROSS_ARCHS[@]}" amd64; do
  report=$(lintian --show-overrides --fail-on none "${DEB[$arch]}" 2>&1 | grep -v '^running with root privileges')
  printf 'ship: lintian %s:\n%s\n' "$(basename "${DEB[$arch]}")" "$(sed 's/^/  /' <<<"$report")"
  if grep -Eq '^[EW]: ' <<<"$report"; then fail "lintian: errors or warnings for ${DEB[$arch]}"; fi
  LINTIAN[$arch]="$(grep -c '^O: ' <<<"$report" || true) overridden, $(grep -c '^[IPX]: ' <<<"$report" || true) notes"
done
# The control data of a build for real brokers: a long built-in list stays out of the description.
bash .ci/lintian-brokers.sh "$ROOT/build-ship-brokers" | tee "$WORK/lintian-brokers.log"
brokers_verdict=$(tail -n 1 "$WORK/lintian-brokers.log")

step "install, upgrade, remove and purge in a throwaway root"
bash .ci/package-lifecycle.sh "${DEB[amd64]}" "$AMD_TREE/lifecycle"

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
step "lintian"
for arch in "${CROSS_ARCHS[@]}" amd64; do
  printf 'ship: %s: no error, no warning (%s)\n' "$(basename "${DEB[$arch]}")" "${LINTIAN[$arch]}"
done
printf 'ship: built for a long broker list: %s\n' "${brokers_verdict#lintian-brokers: }"
echo "ship: all checks passed"
