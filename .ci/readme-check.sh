#!/usr/bin/env bash
# Runs the command blocks of the README and of the pages under doc/ in order, in a scratch clone
# of this tree, as a user would paste them into a fresh Debian 12 machine, so that the pages
# cannot drift from what works. The pages are README.md, then every doc/*.md in the order of
# their names; the blocks of all of them run in one sequence, in the same clone.
#
# Every ```sh block of a page follows a marker line that says what to do with it:
#   <!-- readme-check: run -->      run as written, in the clone, as root
#   <!-- readme-check: demo -->     ./scripts/demo.sh: run in a network namespace of its own
#                                   until the report shows, then stopped with SIGINT; run once
#                                   more after the other blocks, which must leave build/ alone
#   <!-- readme-check: target -->   for the target host: nothing is installed or started here;
#                                   each command is checked in a scratch root instead (package
#                                   installs simulated with apt-get and unpacked with dpkg -x,
#                                   cmake --install under DESTDIR, the unit verified with
#                                   systemd-analyze); a command without such a check fails
#   <!-- readme-check: skip, REASON -->
#                                   not run; each command must still run as pasted: its program
#                                   is there and executable
# These fail the check before anything runs: a ```sh block without a marker, a marker not
# followed by a ```sh block, a block in another shell language (```bash, ```shell, ```console),
# a command with sudo in any block (the reader is root, and a fresh Debian 12 machine has no
# sudo), a relative link to a file or a heading that does not exist, and a doc/*.md page the
# README does not link to.
#
# With --ship, the shipping checks (.ci/ship.sh) run in the clone after the blocks, as a user's
# next test run would: they must build and run test programs of their own, fresh, whatever the
# blocks left in build-arm64/ and build-armhf/ (a broker elsewhere, tests off), and leave those
# trees alone. With --pages, only the checks of the pages run, on the working tree, and nothing
# is cloned, installed or run (no root needed).
#
# Usage: bash .ci/readme-check.sh [--ship | --pages]
#   (as root on x86-64, but for --pages; the blocks install with apt-get)

set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
# shellcheck source=.ci/common.sh
source "$ROOT/.ci/common.sh"
MODE=blocks
case ${1:-} in
  --ship) MODE=ship ;;
  --pages) MODE=pages ;;
  "") ;;
  *) fail "usage: bash .ci/readme-check.sh [--ship | --pages]" ;;
esac
WORK=$(mktemp -d /tmp/ostrel-readme.XXXXXX)
CLONE=$WORK/clone
TARGET=$WORK/target  # the scratch roots of the target host
trap 'rm -rf "$WORK"' EXIT
[[ $MODE == pages || $(id -u) == 0 ]] || fail "needs root: the blocks install packages and the demo a namespace"

# --- a scratch clone of what is committed --------------------------------------------------------
if [[ $MODE == pages ]]; then
  TREE=$ROOT
else
  step "scratch clone of $(git -C "$ROOT" rev-parse --short HEAD)"
  git clone -q --no-checkout "$ROOT" "$CLONE"
  git -C "$CLONE" checkout -q "$(git -C "$ROOT" rev-parse HEAD)"
  if [[ -n $(git -C "$ROOT" status --porcelain --untracked-files=no) ]]; then
    echo "readme-check: note: uncommitted changes in $ROOT are not part of the check"
  fi
  TREE=$CLONE
fi

# --- the pages -----------------------------------------------------------------------------------
PAGES=(README.md)
while IFS= read -r page; do PAGES+=("$page"); done < <(cd "$TREE" && find doc -maxdepth 1 -name '*.md' | LC_ALL=C sort)

# Splits each page into $WORK/blocks/PP-NNN.sh, PP the page's place and NNN the block's, with its
# marker in PP-NNN.kind and where it stands (page:line) in PP-NNN.where.
mkdir -p "$WORK/blocks"
for i in "${!PAGES[@]}"; do
  awk -v dir="$WORK/blocks" -v page="${PAGES[$i]}" -v place="$(printf %02d $((i + 1)))" '
    BEGIN { marked = -1 }
    /^<!-- readme-check: .* -->$/ { kind = $0; sub(/^<!-- readme-check: /, "", kind); sub(/ -->$/, "", kind); marked = NR; next }
    marked == NR - 1 && !/^```sh$/ { printf "%s:%d: a readme-check marker not followed by a ```sh block\n", page, NR; bad = 1 }
    /^```(bash|shell|console|zsh|sh .*|bash .*)$/ && !inblock {
      printf "%s:%d: a command block in another language than ```sh: the check would not run it\n", page, NR; bad = 1
    }
    /^```sh$/ {
      if (marked != NR - 1) { printf "%s:%d: a ```sh block without a readme-check marker\n", page, NR; bad = 1 }
      n++; file = sprintf("%s/%s-%03d", dir, place, n); print kind > (file ".kind"); printf "" > (file ".sh")
      printf "%s:%d\n", page, NR > (file ".where")
      inblock = 1; next
    }
    /^```$/ && inblock { inblock = 0; next }
    inblock { print > (file ".sh") }
    END { exit bad }' "$TREE/${PAGES[$i]}" || fail "${PAGES[$i]} has command blocks the check cannot place"
done
for kind_file in "$WORK"/blocks/*.kind; do
  case $(cat "$kind_file") in
    run | demo | target | skip,?*) ;;
    *) fail "$(cat "${kind_file%.kind}.where"): unknown marker 'readme-check: $(cat "$kind_file")'" ;;
  esac
done
[[ $(cat "$WORK"/blocks/*.kind | grep -cx demo) == 1 ]] || fail "the pages need one demo block, not $(cat "$WORK"/blocks/*.kind | grep -cx demo)"
for block in "$WORK"/blocks/*.sh; do
  if grep -n -E '(^|[;&|(]|&&|\|\|)[[:space:]]*sudo([[:space:]]|$)' "$block"; then
    fail "$(cat "${block%.sh}.where"): sudo in a command block; the reader is root (Debian 12 has no sudo by default)"
  fi
done

# The anchors of a page's headings, as the forges make them: lower case, punctuation but - and _
# dropped, spaces made hyphens. Headings inside fenced blocks are none.
anchors() {
  awk '/^```/ { fenced = !fenced; next }
    !fenced && /^#+ / {
      h = $0; sub(/^#+ /, "", h); h = tolower(h); gsub(/[^a-z0-9 _-]/, "", h); gsub(/ /, "-", h); print h
    }' "$1"
}
# Every relative link of every page leads to a file of the tree, and its #anchor to a heading.
broken=0
for page in "${PAGES[@]}"; do
  dir=$(dirname "$page")
  while IFS=: read -r line link; do
    [[ $link =~ ^[a-z]+: ]] && continue  # https:, mailto: and the like
    file=${link%%#*}
    anchor=${link#"$file"}
    anchor=${anchor#\#}
    target=$page
    [[ -n $file ]] && target=$(realpath -m --relative-to="$TREE" "$TREE/$dir/$file")
    if [[ ! -e $TREE/$target ]]; then
      echo "$page:$line: a link to $link: no such file ($target)"
      broken=1
    elif [[ -n $anchor ]] && ! anchors "$TREE/$target" | grep -qxF -- "$anchor"; then
      echo "$page:$line: a link to $link: $target has no heading with the anchor #$anchor"
      broken=1
    fi
  done < <(awk '/^```/ { fenced = !fenced; next }
      !fenced { text = $0; gsub(/`[^`]*`/, "", text)
        while (match(text, /\]\([^) ]+\)/)) { print NR ":" substr(text, RSTART + 2, RLENGTH - 3); text = substr(text, RSTART + RLENGTH) } }' \
      "$TREE/$page")
done
((broken == 0)) || fail "links in the pages lead nowhere (above)"
for page in "${PAGES[@]:1}"; do
  grep -qF "]($page" "$TREE/README.md" || fail "README.md does not link to $page"
done

# The demo's report line as the README shows it.
grep -Eq '^The broker holds: host/[^ ]+ [0-9]+\.[0-9]+\.[0-9]+\.[0-9]+$' "$TREE/README.md" ||
  fail "README.md shows no sample report line as the demo prints it (The broker holds: host/...)"

echo "readme-check: pages ${PAGES[*]}: $(find "$WORK/blocks" -name '*.sh' | wc -l) command blocks, each with its marker; every link leads to a file and heading"
if [[ $MODE == pages ]]; then
  exit 0
fi

# --- kinds ---------------------------------------------------------------------------------------
run_block() {
  local block=$1 started=$SECONDS
  sed 's/^/  $ /' "$block"
  if ! (cd "$CLONE" && bash -euo pipefail "$block") >"$block.log" 2>&1; then
    tail -n 40 "$block.log"
    fail "this block failed (log above)"
  fi
  # What the reader is shown: the output but for build progress and apt's chatter.
  grep -vE '^\[[0-9]+/[0-9]+\] |^\(Reading database|^(Get|Hit|Ign|Selecting|Preparing|Unpacking|Setting up|Processing|Reading|Building|Fetched|Need to get|After this|The following|Use .apt autoremove|Suggested packages|Recommended packages|[0-9]+ upgraded|debconf: |  [a-z0-9])|^-- (Check|Detect|Perform|Found|Config|Gener|Build files|The )|\(Skipped\)$|^ *$' \
    "$block.log" | tail -n 12 | sed 's/^/    /'
  echo "  ok ($((SECONDS - started)) s)"
}

demo_block() {
  local block=$1 out=$WORK/demo.out pid status=0 i
  sed 's/^/  $ /' "$block"
  [[ $(cat "$block") == "./scripts/demo.sh" ]] || fail "the demo block is not ./scripts/demo.sh"
  set -m  # a job of its own: its process group holds whatever it starts
  # SIGINT back to its default for the demo: a check started in the background of another
  # script inherits it ignored, and the demo's shell could then not stop on Ctrl-C.
  (cd "$CLONE" && OSTREL_HOSTNAME=readme-check exec env --default-signal=INT unshare -n sh -c \
    'ip link set lo up && ip addr add 192.0.2.10/32 dev lo && exec ./scripts/demo.sh') \
    >"$out" 2>&1 &
  pid=$!
  set +m
  for ((i = 0; i < 3000; i++)); do
    grep -q '^The broker holds: ' "$out" && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -INT "$pid" 2>/dev/null || true
  # Bounded: a demo that does not stop on SIGINT fails the check instead of holding it.
  for ((i = 0; i < 300; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    pkill -KILL -g "$pid" || true
    wait "$pid" || true
    fail "the demo did not end within 30 s of SIGINT"
  fi
  wait "$pid" || status=$?
  grep -E '^The broker holds|^Ctrl-C|Published IP' "$out" | sed 's/^/    /'
  if pgrep -g "$pid" >/dev/null; then
    pgrep -g "$pid" -a
    fail "the demo left processes running after SIGINT"
  fi
  grep -q '^The broker holds: host/readme-check 192.0.2.10$' "$out" ||
    { tail -n 30 "$out"; fail "the demo showed no report"; }
  [[ $status == 130 ]] || fail "the demo ended with status $status after SIGINT, not 130"
  echo "  ok: report shown; SIGINT ended it with status 130 and left nothing running"
}

# The package of the clone's trees by its file name.
package_file() {
  local found
  found=$(find "$CLONE" -maxdepth 2 -path "$CLONE/build-*/$1" | head -n 1)
  [[ -n $found ]] || fail "no $1 in the clone's build trees"
  echo "$found"
}

target_line() {
  local line=$1 deb unit
  local -a words
  read -r -a words <<<"$line"
  case "$line" in
    "apt install ./"*.deb)
      deb=$(package_file "${words[2]#./}")
      echo "    apt-get install --simulate $deb:"
      apt-get install --simulate "$deb" >"$WORK/simulate.log" 2>&1 ||
        { cat "$WORK/simulate.log"; fail "apt-get install --simulate $deb"; }
      grep '^Inst ostrel' "$WORK/simulate.log" | sed 's/^/      /'
      grep -q '^Inst ostrel' "$WORK/simulate.log" || fail "apt would not install $deb"
      dpkg -x "$deb" "$TARGET/package"
      echo "    unpacked into a scratch root: $(cd "$TARGET/package" && find . -type f | sort | paste -sd' ')"
      ;;
    "cmake --install "*)
      (cd "$CLONE" && DESTDIR="$TARGET/cmake-install" $line) >"$WORK/install.log" 2>&1 ||
        { cat "$WORK/install.log"; fail "$line"; }
      echo "    with DESTDIR=<scratch root>: $(cd "$TARGET/cmake-install" && find . -type f | sort | paste -sd' ')"
      grep -q '^ExecStart=/usr/sbin/ostrel$' "$TARGET/cmake-install/usr/lib/systemd/system/ostrel.service" ||
        fail "the installed unit does not start /usr/sbin/ostrel"
      ;;
    "editor /etc/default/ostrel")
      [[ $(stat -c %a "$TARGET/package/etc/default/ostrel") == 600 ]] ||
        fail "the package's /etc/default/ostrel is missing or not mode 600"
      echo "    the package's /etc/default/ostrel is there, mode 600: $(grep -c '^#' "$TARGET/package/etc/default/ostrel") comment lines"
      ;;
    "systemctl enable --now ostrel" | "systemctl restart ostrel")
      # What enable and restart need of the unit: it verifies, with its ExecStart= and its
      # manual page.
      mkdir -p "$WORK/unit"
      unit=$WORK/unit/ostrel.service
      sed "s|^ExecStart=/usr/sbin/ostrel\$|ExecStart=$TARGET/package/usr/sbin/ostrel|" \
        "$TARGET/package/usr/lib/systemd/system/ostrel.service" >"$unit"
      grep -q '^WantedBy=multi-user.target$' "$unit" || fail "the unit has no [Install] WantedBy=multi-user.target"
      MANPATH=$TARGET/package/usr/share/man systemd-analyze verify "$unit" ||
        fail "systemd-analyze verify"
      echo "    not started here; systemd-analyze verify of the packaged unit: no complaint"
      ;;
    "journalctl -u ostrel"*)
      echo "    not run: reads the target host's journal"
      ;;
    "mosquitto_sub -h mqtt.example.net "*)
      echo "    not run: it would reach the broker of the build, outside this machine"
      ;;
    *) fail "no check for the target-host command: $line" ;;
  esac
}

# A block that is not run: each command's program is there, as the block names it, and runs.
skipped_block() {
  local line program
  local -a words
  while IFS= read -r line; do
    line=${line%% #*}
    line=${line%"${line##*[![:space:]]}"}
    read -r -a words <<<"$line"
    ((${#words[@]} > 0)) || continue
    echo "  $ $line"
    program=${words[0]}
    if [[ $program == */* ]]; then
      [[ -f $CLONE/$program && -x $CLONE/$program ]] || fail "$program: no such executable in the tree"
    else
      command -v "$program" >/dev/null || fail "$program: no such command"
    fi
  done <"$1"
}

target_block() {
  local line
  while IFS= read -r line; do
    line=${line%% #*}
    line=${line%"${line##*[![:space:]]}"}
    [[ -z $line ]] && continue
    echo "  $ $line    (target host)"
    target_line "$line"
  done <"$1"
}

# --- in order --------------------------------------------------------------------------------------
mkdir -p "$TARGET/package" "$TARGET/cmake-install"
demo=""
for kind_file in "$WORK"/blocks/*.kind; do
  block=${kind_file%.kind}.sh
  kind=$(cat "$kind_file")
  step "block $(basename "$block" .sh), $(cat "${kind_file%.kind}.where"): $kind"
  case "$kind" in
    run) run_block "$block" ;;
    demo)
      demo=$block
      demo_block "$block"
      ;;
    target) target_block "$block" ;;
    skip,*)
      skipped_block "$block"
      echo "  not run: ${kind#skip, }"
      ;;
  esac
done

if [[ -n $demo ]]; then
  step "the demo once more, after the deployment blocks"
  built=$(sed -n 's/^OSTREL_BROKER_HOST:STRING=//p' "$CLONE/build/CMakeCache.txt")
  [[ $built == localhost ]] || fail "the blocks reconfigured build/ for the broker '$built'"
  echo "  build/ is still configured for the broker localhost"
  demo_block "$demo"
fi

if [[ $MODE == ship ]]; then
  step "the shipping checks in the clone, after the blocks"
  # What the blocks left in the trees the shipping checks once shared: the cached broker and
  # tests option, the packages and their times.
  tree_state() {
    (cd "$CLONE/$1" && sed -n 's/^\(OSTREL_BROKER_HOST\|OSTREL_BUILD_TESTS\):[A-Z]*=//p' CMakeCache.txt &&
      find . -maxdepth 1 -name '*.deb' -printf '%f %T@\n') | paste -sd' '
  }
  declare -A LEFT=()
  for tree in build-arm64 build-armhf; do
    LEFT[$tree]=$(tree_state "$tree")
    echo "  $tree after the blocks (broker, tests, packages): ${LEFT[$tree]}"
  done
  touch "$WORK/ship-started"
  (cd "$CLONE" && bash .ci/ship.sh) || fail "the shipping checks failed in the clone after the blocks"
  for arch in arm64 armhf; do
    tree=$CLONE/build-ship-$arch
    programs=$(ctest_programs "$tree")
    [[ -n $programs ]] || fail "no test programs in $tree"
    while IFS= read -r program; do
      [[ $program -nt $WORK/ship-started ]] || fail "$program was not built by the shipping checks"
    done <<<"$programs"
    echo "  $arch: the $(wc -l <<<"$programs") test programs ctest ran were built after the blocks, by the shipping checks:"
    while IFS= read -r program; do
      echo "    ${program#"$CLONE"/}  $(date -r "$program" '+%H:%M:%S')"
    done <<<"$programs"
  done
  for tree in build-arm64 build-armhf; do
    now=$(tree_state "$tree")
    [[ $now == "${LEFT[$tree]}" ]] || fail "the shipping checks changed $tree: $now"
  done
  echo "  build-arm64 and build-armhf are as the blocks left them"
fi
echo
echo "readme-check: every block of ${PAGES[*]} works in order"
