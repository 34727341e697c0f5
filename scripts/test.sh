#!/usr/bin/env bash
# Installs what the tests need, builds, and runs every test: the plain build, then the suite
# again under AddressSanitizer with UndefinedBehaviorSanitizer and under ThreadSanitizer, a
# short run of every fuzz target, the daemon in every build type with g++ and clang
# (.ci/build-matrix.sh), and on x86-64 the arm64 and armhf cross builds with their unit tests
# under qemu-user, the Debian package checks (.ci/ship.sh) and the README's command blocks
# (.ci/readme-check.sh). Warnings are errors here. Tests that need root and network namespaces
# skip themselves, saying why, when run without them.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" = 0 ]; then sudo=""; else sudo="sudo"; fi
packages=(cmake g++ ninja-build libgtest-dev libgmock-dev iproute2 procps
          mosquitto mosquitto-clients microsocks nftables valgrind)
need=()
for pkg in "${packages[@]}"; do dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg"); done
if [ ${#need[@]} -gt 0 ]; then
  $sudo apt-get update
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${need[@]}"
fi

jobs=$(nproc)
run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DOSTREL_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 300
}

run_suite build-test -DCMAKE_BUILD_TYPE=RelWithDebInfo
run_suite build-test-asan -DCMAKE_BUILD_TYPE=Debug -DOSTREL_SANITIZE=address,undefined
run_suite build-test-tsan -DCMAKE_BUILD_TYPE=Debug -DOSTREL_SANITIZE=thread

bash fuzz/run.sh 10
bash .ci/build-matrix.sh
if [ "$(uname -m)" = x86_64 ]; then
  bash .ci/ship.sh
  bash .ci/readme-check.sh
fi
