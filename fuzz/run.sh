#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer and runs each of them for SECONDS seconds,
# starting from its seed corpus in fuzz/corpus/<target>/. Every reproducer kept under
# fuzz/crashes/<target>/ is replayed first. Fails on any crash, sanitizer report, leak,
# time-out (an input that wedges a parser) or out-of-memory.
#
# Usage: fuzz/run.sh [SECONDS]      (default 10)
# Environment: OSTREL_FUZZ_BUILD_DIR   build directory (default: build-fuzz in the tree)
#              OSTREL_FUZZ_TARGETS     targets to run (default: all five)
set -euo pipefail

seconds=${1:-10}
if ! [[ $seconds =~ ^[0-9]+$ ]] || ((seconds == 0)); then
  echo "usage: $0 [SECONDS]" >&2
  exit 2
fi
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${OSTREL_FUZZ_BUILD_DIR:-$root/build-fuzz}
targets=${OSTREL_FUZZ_TARGETS:-"fuzz_netlink fuzz_mqtt_reader fuzz_socks5_reply fuzz_url fuzz_no_proxy"}

# clang 16 is the oldest clang that compiles libstdc++'s std::expected; libFuzzer comes with its
# runtime package.
cxx=clang++-16
runtime_present() {
  command -v "$cxx" > /dev/null &&
    [[ -f "$("$cxx" -print-resource-dir)/lib/linux/libclang_rt.fuzzer-$(uname -m).a" ]]
}
missing=()
runtime_present || missing+=(clang-16 libclang-rt-16-dev)
command -v cmake > /dev/null || missing+=(cmake)
command -v ninja > /dev/null || missing+=(ninja-build)
if ((${#missing[@]} > 0)); then
  echo "installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}" > /dev/null
fi

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DOSTREL_FUZZ=ON \
  -DOSTREL_BUILD_TESTS=OFF -DOSTREL_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTREL_SANITIZE= \
  -DOSTREL_BENCH=OFF > /dev/null
# shellcheck disable=SC2086
cmake --build "$build" -j "$(nproc)" --target $targets

export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
failed=()
for target in $targets; do
  binary=$build/fuzz/$target
  name=${target#fuzz_}
  seeds=$root/fuzz/corpus/$name
  corpus=$build/fuzz-corpus/$name
  artifacts=$build/fuzz-artifacts/$name
  log=$build/fuzz-logs/$target.log
  mkdir -p "$corpus" "$artifacts" "$(dirname "$log")"

  reproducers=()
  if [[ -d $root/fuzz/crashes/$name ]]; then
    mapfile -t reproducers < <(find "$root/fuzz/crashes/$name" -type f ! -name '*.md' | sort)
  fi
  if ((${#reproducers[@]} > 0)); then
    if ! "$binary" -timeout=10 -malloc_limit_mb=64 "${reproducers[@]}" > "$log.replay" 2>&1; then
      echo "$target: a kept reproducer still fails:"
      tail -n 40 "$log.replay"
      failed+=("$target")
      continue
    fi
  fi

  status=0
  "$binary" -max_total_time="$seconds" -timeout=10 -malloc_limit_mb=64 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$artifacts/" "$corpus" "$seeds" > "$log" 2>&1 ||
    status=$?
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | head -n 1)
  if ((status != 0)) || grep -qE '^(==[0-9]+==ERROR|SUMMARY: )|runtime error:' "$log"; then
    echo "$target: FAILED (exit status $status) after ${executions:-?} executions; log: $log"
    grep -E 'property violated|ERROR|runtime error|SUMMARY|Test unit written' -A2 "$log" | head -n 40
    echo "$target: reproducers are in $artifacts; keep one under fuzz/crashes/$name/"
    failed+=("$target")
  else
    echo "$target: ok, ${executions:-?} executions in ${seconds} s"
  fi
done

if ((${#failed[@]} > 0)); then
  echo "fuzzing failed for: ${failed[*]}"
  exit 1
fi
echo "fuzzing found nothing in $(wc -w <<< "$targets") targets"
