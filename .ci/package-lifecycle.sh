#!/usr/bin/env bash
# The package's life on a Debian 12 system, in a throwaway root made with mmdebstrap: first
# installation, an upgrade to a rebuilt 1.0.1 with a local edit of /etc/default/ostrel, removal
# and purge. Each step prints what the maintainer scripts ran: every call of deb-systemd-helper,
# deb-systemd-invoke and systemctl is recorded by a wrapper in the root. Two runs:
#   - systemd not running, no systemctl (a container, an image being built): the helper links the
#     unit itself, nothing is started; and a unit the administrator disabled stays disabled
#     across an upgrade;
#   - systemd running (the root has /run/systemd/system and a systemctl that records its calls
#     and keeps the unit's enabled and active state as systemd would): started on installation,
#     restarted on upgrade, stopped on removal.
#
# Usage: bash .ci/package-lifecycle.sh <ostrel_<version>_amd64.deb> <work directory>
#   (as root, on amd64). The 1.0.1 package is built in <work directory> from a copy of this tree
#   with its version raised; the bootstrapped root is kept there as a tarball for the next run.

set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
OLD_DEB=$(realpath "$1")
DIR=$(realpath -m "$2")
# shellcheck source=.ci/common.sh
source "$ROOT/.ci/common.sh"
[[ $(id -u) == 0 ]] || fail "needs root: it makes a root with mmdebstrap and runs dpkg in it"
apt_install mmdebstrap cmake ninja-build g++
mkdir -p "$DIR"
CHROOT=$DIR/root
# Essential packages and what the package depends on beyond them (libssl3); named for what it
# holds, so a tarball of an earlier run with less in it is not taken.
TARBALL=$DIR/bookworm-essential-libssl3.tar
cleanup() { rm -rf "$CHROOT"; }
trap cleanup EXIT

# --- the package of the next release: 1.0.1, built from this tree ------------------------------
step "building 1.0.1 from a copy of this tree"
SRC=$DIR/src-1.0.1
rm -rf "$SRC"
mkdir -p "$SRC"
git -C "$ROOT" ls-files -z --cached --others --exclude-standard |
  (cd "$ROOT" && tar --null -T - -c) | tar -x -C "$SRC"
sed -i 's/^project(ostrel VERSION 1\.0\.0 /project(ostrel VERSION 1.0.1 /' "$SRC/CMakeLists.txt"
grep -q '^project(ostrel VERSION 1.0.1 ' "$SRC/CMakeLists.txt" || fail "could not raise the version"
{
  printf 'ostrel (1.0.1-1) unstable; urgency=medium\n\n  * The next release.\n\n'
  printf ' -- ostrel developers <ostrel@example.org>  Mon, 21 Dec 2026 12:00:00 +0000\n\n'
  cat "$ROOT/packaging/changelog"
} >"$SRC/packaging/changelog"
cmake -S "$SRC" -B "$DIR/build-1.0.1" -G Ninja -DOSTREL_BUILD_TESTS=OFF -DOSTREL_WERROR=ON \
  -DOSTREL_BROKER_HOST=localhost >/dev/null
cmake --build "$DIR/build-1.0.1" -j"$(nproc)" --target package >/dev/null
NEW_DEB=$DIR/build-1.0.1/ostrel_1.0.1-1_amd64.deb
[[ -f $NEW_DEB ]] || fail "no $NEW_DEB"
OLD_VERSION=$(dpkg-deb -f "$OLD_DEB" Version)
echo "lifecycle: $(basename "$OLD_DEB") ($OLD_VERSION), then $(basename "$NEW_DEB")"

# --- the throwaway root ----------------------------------------------------------------------------
if [[ ! -s $TARBALL ]]; then
  step "bootstrapping Debian 12 (essential packages and libssl3) with mmdebstrap"
  started=$SECONDS
  # The name's .tar makes the output a tarball; renamed once it is whole.
  mmdebstrap --variant=essential --include=libssl3 --quiet bookworm "$DIR/bookworm.partial.tar"
  mv "$DIR/bookworm.partial.tar" "$TARBALL"
  echo "lifecycle: bootstrapped in $((SECONDS - started)) s: $(du -h "$TARBALL" | cut -f1)"
fi

CALLS=/var/log/ostrel-lifecycle.calls
# A fresh root from the tarball, with the recording wrappers; $1 is "running" when systemd is
# to look as if it runs.
fresh_root() {
  rm -rf "$CHROOT"
  mkdir -p "$CHROOT"
  tar -x -C "$CHROOT" -f "$TARBALL"
  local tool
  for tool in deb-systemd-helper deb-systemd-invoke; do
    # Moved aside, not diverted: nothing upgrades init-system-helpers in this root.
    mv "$CHROOT/usr/bin/$tool" "$CHROOT/usr/bin/$tool.distrib"
    cat >"$CHROOT/usr/bin/$tool" <<EOF
#!/bin/sh
echo "$tool \$*" >>$CALLS
exec /usr/bin/$tool.distrib "\$@"
EOF
    chmod 755 "$CHROOT/usr/bin/$tool"
  done
  if [[ $1 == running ]]; then
    mkdir -p "$CHROOT/run/systemd/system"
    write_systemctl "$CHROOT/usr/bin/systemctl"
  fi
  cp "$OLD_DEB" "$NEW_DEB" "$CHROOT/tmp/"
}

# systemctl for the "running" root: records every call; enables the unit by its WantedBy= as
# systemd's preset would, answers is-enabled from the links, and keeps whether the unit is
# active across start, restart and stop.
write_systemctl() {
  cat >"$1" <<EOF
#!/bin/sh
echo "systemctl \$*" >>$CALLS
EOF
  cat >>"$1" <<'EOF'
active=/run/ostrel-lifecycle.active
unit=
for arg; do case $arg in *.service) unit=$arg ;; esac; done
wanted() { sed -n 's/^WantedBy=//p' "/usr/lib/systemd/system/$unit"; }
for arg; do
  case $arg in
    preset)
      for target in $(wanted); do
        mkdir -p "/etc/systemd/system/$target.wants"
        ln -sf "/usr/lib/systemd/system/$unit" "/etc/systemd/system/$target.wants/$unit"
      done
      exit 0 ;;
    is-enabled)
      for target in $(wanted); do
        if [ -L "/etc/systemd/system/$target.wants/$unit" ]; then echo enabled; exit 0; fi
      done
      echo disabled; exit 1 ;;
    is-active) [ -e "$active" ] && exit 0; exit 3 ;;
    start | restart) touch "$active"; exit 0 ;;
    stop) rm -f "$active"; exit 0 ;;
    daemon-reload) exit 0 ;;
  esac
done
echo "systemctl: not handled here: $*" >&2
exit 1
EOF
  chmod 755 "$1"
}

# One dpkg step in the root: what it printed, and the calls the maintainer scripts made.
in_root() { chroot "$CHROOT" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive "$@"; }
dpkg_step() {
  local title=$1
  shift
  : >"$CHROOT$CALLS"
  printf '\n  %s: dpkg %s\n' "$title" "$*"
  in_root dpkg "$@" </dev/null >"$DIR/dpkg.log" 2>&1 || { cat "$DIR/dpkg.log"; fail "dpkg $*"; }
  grep -vE '^\(Reading database|^Selecting|^Preparing|^\(Noting' "$DIR/dpkg.log" | sed 's/^/    dpkg: /'
  sed 's/^/    ran: /' "$CHROOT$CALLS"
}
ran() { grep -qxF -- "$1" "$CHROOT$CALLS" || fail "the maintainer scripts did not run: $1"; }
not_ran() { if grep -q -- "$1" "$CHROOT$CALLS"; then fail "the maintainer scripts ran $1"; fi; }
LINK=/etc/systemd/system/multi-user.target.wants/ostrel.service
STATE=/var/lib/systemd/deb-systemd-helper-enabled
enabled() { [[ -L $CHROOT$LINK ]]; }
active() { [[ -e $CHROOT/run/ostrel-lifecycle.active ]]; }
installed_version() { in_root dpkg-query -W -f='${Version} ${db:Status-Abbrev}' ostrel 2>/dev/null || true; }

# --- systemd not running -----------------------------------------------------------------------------
step "systemd not running: install, disable, upgrade, purge"
fresh_root stopped
dpkg_step "first installation" -i "/tmp/$(basename "$OLD_DEB")"
ran "deb-systemd-helper enable ostrel.service"
not_ran deb-systemd-invoke
not_ran systemctl
enabled || fail "the first installation did not enable the unit ($LINK)"
echo "  enabled: $LINK -> $(readlink "$CHROOT$LINK"); nothing started"
# The administrator disables the unit as `systemctl disable` does: the link goes.
rm "$CHROOT$LINK"
dpkg_step "upgrade of a disabled unit" -i "/tmp/$(basename "$NEW_DEB")"
ran "deb-systemd-helper update-state ostrel.service"
not_ran "deb-systemd-helper enable"
if enabled; then fail "the upgrade enabled a unit the administrator had disabled"; fi
echo "  still disabled after the upgrade"
dpkg_step "purge" --purge ostrel
ran "deb-systemd-helper purge ostrel.service"
if [[ -n $(find "$CHROOT$STATE" -name '*ostrel*' 2>/dev/null) ]]; then
  fail "the helper's state of the unit is left after purge"
fi
echo "  purged; the helper keeps no state of the unit"

# --- systemd running ---------------------------------------------------------------------------------
step "systemd running: install, edit the conffile, upgrade, remove, purge"
fresh_root running
dpkg_step "first installation" -i "/tmp/$(basename "$OLD_DEB")"
ran "deb-systemd-helper enable ostrel.service"
ran "systemctl --system daemon-reload"
ran "deb-systemd-invoke start ostrel.service"
ran "systemctl --quiet --system start ostrel.service"
enabled || fail "the first installation did not enable the unit"
active || fail "the first installation did not start the unit"
echo "  enabled and started; installed: $(installed_version)"

echo 'OSTREL_HOSTNAME=edited-by-the-administrator' >>"$CHROOT/etc/default/ostrel"
edited=$(sha256sum <"$CHROOT/etc/default/ostrel")
dpkg_step "upgrade to 1.0.1" -i "/tmp/$(basename "$NEW_DEB")"
ran "deb-systemd-invoke restart ostrel.service"
ran "systemctl --quiet --system restart ostrel.service"
not_ran "deb-systemd-invoke stop"
[[ $(installed_version) == "1.0.1-1 ii " ]] || fail "after the upgrade: $(installed_version)"
[[ $(sha256sum <"$CHROOT/etc/default/ostrel") == "$edited" ]] ||
  fail "the upgrade did not keep the edited /etc/default/ostrel"
[[ $(stat -c %a "$CHROOT/etc/default/ostrel") == 600 ]] || fail "/etc/default/ostrel is no longer mode 600"
leftovers=$(find "$CHROOT/etc/default" -name 'ostrel.dpkg-*')
[[ -z $leftovers ]] || fail "the upgrade left $leftovers"
version=$(in_root /usr/sbin/ostrel --version)
[[ $version == "ostrel 1.0.1, "* ]] || fail "after the upgrade /usr/sbin/ostrel says: $version"
echo "  restarted; the edit of /etc/default/ostrel kept; /usr/sbin/ostrel: $version"

dpkg_step "removal" --remove ostrel
ran "deb-systemd-invoke stop ostrel.service"
ran "systemctl --system daemon-reload"
if active; then fail "the removal left the unit running"; fi
[[ -f $CHROOT/etc/default/ostrel && ! -e $CHROOT/usr/sbin/ostrel ]] ||
  fail "after removal the conffile should stay and the daemon go"
[[ $(installed_version) == "1.0.1-1 rc " ]] || fail "after removal: $(installed_version)"
echo "  stopped; the daemon is gone, /etc/default/ostrel stays (state rc)"

dpkg_step "purge" --purge ostrel
ran "deb-systemd-helper purge ostrel.service"
not_ran deb-systemd-invoke
[[ ! -e $CHROOT/etc/default/ostrel ]] || fail "the purge left /etc/default/ostrel"
if enabled; then fail "the purge left $LINK"; fi
if [[ -n $(find "$CHROOT$STATE" -name '*ostrel*' 2>/dev/null) ]]; then
  fail "the helper's state of the unit is left after purge"
fi
[[ -z $(installed_version) ]] || fail "after purge dpkg still knows: $(installed_version)"
echo "  purged: no conffile, no link, no helper state, unknown to dpkg"
echo
echo "lifecycle: install, upgrade, removal and purge behave as Debian's packages do"
