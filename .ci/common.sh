# Shared by the CI scripts in .ci/: step headings, failing, and installing Debian packages.
# Sourced; expects `set -euo pipefail` in the script that sources it.

export DEBIAN_FRONTEND=noninteractive

step() { printf '\n=== %s: %s\n' "$(basename "$0" .sh)" "$*"; }
fail() {
  printf '%s: FAILED: %s\n' "$(basename "$0" .sh)" "$*" >&2
  exit 1
}

# A check that cannot run here: skipped on a developer's machine, a failure in CI (CI=true),
# where every check must run.
skip() {
  [[ ${CI:-} == true ]] && fail "cannot run in CI: $*"
  printf '%s: skipped: %s\n' "$(basename "$0" .sh)" "$*"
}

# The programs of the build tree $1 that its ctest runs, one a line (their arguments left out).
ctest_programs() {
  ctest --test-dir "$1" -N -V | sed -n 's/^.*Test command: //p' | tr ' ' '\n' | tr -d '"' |
    grep "^$1/" | sort -u
}

# The packages of the list that are not installed.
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
# Makes the packages of a foreign architecture installable.
add_architecture() {
  if ! grep -qx "$1" <<<"$(dpkg --print-foreign-architectures)"; then
    dpkg --add-architecture "$1"
    APT_UPDATED=no
  fi
}
