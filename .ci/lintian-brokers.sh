#!/usr/bin/env bash
# lintian on an amd64 package built for a long, real-looking built-in broker list: the package's
# control data (its description above all) must hold no error and no warning whatever brokers
# a build is made for. Run by .ci/ship.sh; runs alone in a minute (daemon only, no tests).
#
# Usage: bash .ci/lintian-brokers.sh [TREE]   (default: build-ship-brokers in the tree; as root
# or not; installs lintian with apt-get when it is missing and root can)
# Prints lintian's report and, on success, "no error, no warning (<n> overridden, <n> notes)".

set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
TREE=${1:-$ROOT/build-ship-brokers}
# shellcheck source=.ci/common.sh
source "$ROOT/.ci/common.sh"

# Brokers as a fleet names them: several regions, long names, TLS ports.
BROKERS=mqtts://mqtt-eu-west-1.broker.example.net:8883,mqtts://mqtt-eu-central-1.broker.example.net:8883
BROKERS+=,mqtts://mqtt-us-east-2.broker.example.net:8883,mqtts://mqtt-ap-southeast-1.broker.example.net:8883

command -v lintian >/dev/null || apt_install lintian

step "package for $BROKERS"
rm -f "$TREE/CMakeCache.txt" "$TREE"/ostrel_*.deb
cmake -S . -B "$TREE" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTREL_BROKER_URL="$BROKERS" \
  -DOSTREL_WERROR=ON -DOSTREL_SANITIZE= -DOSTREL_FUZZ=OFF -DOSTREL_BENCH=OFF -DOSTREL_TLS=ON \
  -DOSTREL_BUILD_TESTS=OFF >/dev/null
cmake --build "$TREE" -j"$(nproc)" --target package >/dev/null
debs=("$TREE"/ostrel_*_amd64.deb)
[[ ${#debs[@]} == 1 && -f ${debs[0]} ]] || fail "not one package in $TREE: ${debs[*]}"
deb=${debs[0]}
# The daemon is built for the list, and the package's description names none of it.
version=$("$TREE/ostrel" --version)
[[ $version == *"brokers: mqtts://mqtt-eu-west-1.broker.example.net:8883, "* ]] ||
  fail "the daemon was not built for the list: $version"
description=$(dpkg-deb -f "$deb" Description)
if grep -q 'broker\.example\.net' <<<"$description"; then
  fail "the package's description holds the built-in brokers: $description"
fi

step "lintian"
report=$(lintian --show-overrides --fail-on none "$deb" 2>&1 | grep -v '^running with root privileges')
printf 'lintian-brokers: lintian %s:\n%s\n' "$(basename "$deb")" "$(sed 's/^/  /' <<<"$report")"
if grep -Eq '^[EW]: ' <<<"$report"; then fail "lintian: errors or warnings for $deb"; fi
printf 'lintian-brokers: %s: no error, no warning (%s overridden, %s notes)\n' "$(basename "$deb")" \
  "$(grep -c '^O: ' <<<"$report" || true)" "$(grep -c '^[IPX]: ' <<<"$report" || true)"
