#!/usr/bin/env bash
# A campaign of varied instruments: for each seed, the tool updates an
# instrument that varies everything an instrument may choose for itself
# (velmo-usb-bus --vary SEED), twice:
#   - as drawn: the update must end with "Update completed successfully.", exit
#     0, and leave the instrument with the image verified in its flash (the
#     written bytes equal the image);
#   - with one value broken beyond what an instrument may say (--break): the
#     program must exit non-zero with an error text (one that begins with
#     "ERROR", or a protocol client's "...::OnError N (text)" for a reply
#     that the port refused), and, where the broken value comes before the
#     erase, nothing may have been erased.
# The tool is run by one of three runners:
#   cli      velmo-update-cli --yes update under velmo-usb-bus, through the
#            real libusb path (the default);
#   window   the Linux window velmo-update under velmo-usb-bus, through the
#            real libusb path, driven with xdotool (tests/e2e/gui-update.sh
#            vary), each run under an X server of its own; its "exit status"
#            is 0 when the window said "Update completed successfully.", 1
#            when it showed a failure, 124 when the driver gave up waiting;
#   windows  velmo-update.exe under Wine against the kernel-mode driver
#            stand-in, whose host velmo-kbus-host draws the instrument
#            (tests/windows/kdriver-update.sh vary), each run under an X server
#            and in a Wine prefix of its own (with -j above 1, copies of the
#            prefix in the campaign's temporary folder).
# Prints each seed as it ends, then a summary: seeds run, passed, failed with
# their seeds and drawn descriptions. Exits 1 when a seed failed.
#
# Usage: scripts/conformance.sh [-n N] [-j JOBS] [--seeds "S1 S2 ..."]
#                               [--runner cli|window|windows] [--build DIR]
#                               [--bus PROGRAM] [--cli PROGRAM] [--tool PROGRAM]
#                               [--wine PROGRAM] [--host PROGRAM] [--prefix DIR] [--prefixes DIR]
#                               [--image FILE] [--keep DIR] [--known FILE]
#                               [--expect-failure]
#        scripts/conformance.sh --shrink SEED [--break] [--runner cli|window|windows] ...
#   -n N              N seeds drawn at random (default 20 without --seeds, else 0)
#   -j JOBS           seeds run at once (default: the number of cores; for the
#                     windows runner 2)
#   --seeds "..."     these seeds as well (e.g. seeds that once failed)
#   --runner NAME     which program updates: cli (default), window or windows
#   --build DIR       the build tree whose programs and image to use (build;
#                     for the windows runner build-windows)
#   --bus, --cli, --image   velmo-usb-bus, velmo-update-cli and the stored image
#   --tool PROGRAM    the window: velmo-update (window), velmo-update.exe (windows)
#   --wine, --host    windows: Wine (the build's emulator, /usr/lib/wine/wine64)
#                     and velmo-kbus-host.exe
#   --prefix DIR      windows: a Wine prefix with the driver installed (the
#                     build's wine-kdriver)
#   --prefixes DIR    windows: copies of that prefix made beforehand, one a job,
#                     as DIR/1 ... DIR/JOBS (kept; without it the campaign
#                     copies the prefix into its temporary folder)
#   --keep DIR        keep every run's output, report and written image in DIR
#   --known FILE      faults of the tool that are known and not fixed yet, each
#                     as three lines "fault NAME", "draw PATTERN" and "verdict
#                     PATTERN" (extended regular expressions on the drawn
#                     description, on one line, and on the verdict); a seed
#                     that fails with a draw and a verdict that match is
#                     counted as that known fault, not as a new failure
#   --expect-failure  every seed is a known failure: exit 0 only when each of
#                     them still fails (for seeds kept until their fault is fixed)
#   --shrink SEED     shrink a failing seed (any runner): run it as drawn
#                     (with --break: broken) again and again, each time with
#                     one more group of drawn values put back to the plain
#                     instrument's (velmo-usb-bus --plain; with the windows
#                     runner also the plain driver's, velmo-kbus-host --plain
#                     driver.*); a reset is kept
#                     when the seed still fails the same way (the same first
#                     line of its verdict). Prints the groups the failure
#                     needs and the reduced command that reproduces it; exits 0
#                     when the seed failed, 1 when it passed
set -uo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
count=""
jobs=""
seeds=""
build=""
runner=cli
bus="" cli="" tool="" wine="" host="" prefix="" prefixes="" image="" keep="" known="" expect_failure=0
one="" top="" slots="" shrink="" shrink_break=0

while [ $# -gt 0 ]; do
  case $1 in
    -n) count=$2; shift 2 ;;
    -j) jobs=$2; shift 2 ;;
    --seeds) seeds="$seeds $2"; shift 2 ;;
    --runner) runner=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --bus) bus=$2; shift 2 ;;
    --cli) cli=$2; shift 2 ;;
    --tool) tool=$2; shift 2 ;;
    --wine) wine=$2; shift 2 ;;
    --host) host=$2; shift 2 ;;
    --prefix) prefix=$2; shift 2 ;;
    --prefixes) prefixes=$2; shift 2 ;;
    --image) image=$2; shift 2 ;;
    --keep) keep=$2; shift 2 ;;
    --known) known=$2; shift 2 ;;
    --expect-failure) expect_failure=1; shift ;;
    --shrink) shrink=$2; shift 2 ;;
    --break) shrink_break=1; shift ;;
    # internal: run one seed into "$top/SEED", with the Wine prefixes in $slots
    --one) one=$2; shift 2 ;;
    --top) top=$2; shift 2 ;;
    --slots) slots=$2; shift 2 ;;
    -h|--help) sed -n '2,/^set -uo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "conformance.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
case $runner in
  cli|window) build=${build:-$here/build} ;;
  windows) build=${build:-$here/build-windows} ;;
  *) echo "conformance.sh: unknown runner $runner (cli, window or windows)" >&2; exit 2 ;;
esac
image=${image:-$build/os-image/velmo4-os.cab}
# Each Wine run at once takes a copy of the prefix (hundreds of MB).
[ "$runner" = windows ] && jobs=${jobs:-2}
jobs=${jobs:-$(nproc 2>/dev/null || echo 4)}
case $runner in
  cli)
    bus=${bus:-$build/sim/umockdev/velmo-usb-bus}
    cli=${cli:-$build/headless/velmo-update-cli}
    programs=("$bus" "$cli") ;;
  window)
    bus=${bus:-$build/sim/umockdev/velmo-usb-bus}
    tool=${tool:-$build/app/velmo-update}
    programs=("$bus" "$tool" "$here/tests/e2e/gui-update.sh") ;;
  windows)
    if [ -z "$wine" ]; then
      wine=$(sed -n 's/^CMAKE_CROSSCOMPILING_EMULATOR:[A-Z]*=//p' "$build/CMakeCache.txt" 2>/dev/null)
      wine=${wine:-/usr/lib/wine/wine64}
    fi
    host=${host:-$build/sim/kdriver/velmo-kbus-host.exe}
    tool=${tool:-$build/app/velmo-update.exe}
    prefix=${prefix:-$build/wine-kdriver}
    # Wine takes only an absolute prefix.
    prefix=$(realpath -m "$prefix")
    programs=("$wine" "$here/tests/windows/kdriver-update.sh") ;;
esac
error_text='ERROR|::OnError [0-9]+ \('
# The hosts print their draw as lines "<host>: vary ...".
draw_prefix='^velmo-(usb-bus|kbus-host): vary '

# Runs a program under an X server of its own: Xvfb picks a free display
# itself (-displayfd), so that runs at once neither race for one nor see each
# other's windows.
with_display() {
  local fifo_dir display xvfb status
  fifo_dir=$(mktemp -d "${TMPDIR:-/tmp}/velmo-conformance-x-XXXXXX")
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$fifo_dir/display" 2>"$fifo_dir/xvfb.log" &
  xvfb=$!
  for _ in $(seq 1 200); do
    display=$(head -n 1 "$fifo_dir/display" 2>/dev/null)
    [ -n "$display" ] && break
    kill -0 "$xvfb" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$display" ]; then
    echo "conformance.sh: Xvfb did not start: $(cat "$fifo_dir/xvfb.log")" >&2
    kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null
    rm -rf "$fifo_dir"
    return 125
  fi
  DISPLAY=":$display" "$@"
  status=$?
  kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null
  rm -rf "$fifo_dir"
  return $status
}

# One run of the program under the bus: run NAME SEED [bus options...]. Leaves
# NAME.out (what the program showed: the cli's output, the window's run log),
# NAME.err (the draw and the programs' errors), NAME.report (the instrument's
# final state), NAME.written (the bytes of its last transfer) and NAME.status
# (its exit status; for the window runners 0, 1 or >= 124, see above) in the
# work directory.
run() {
  local name=$1 seed=$2; shift 2
  local at="$work/$name" status
  case $runner in
    cli)
      mkdir -p "$at.state"
      # Far more than an update with the longest drawn delays and reboots takes.
      XDG_STATE_HOME="$at.state" timeout -k 10 600 "$bus" --vary "$seed" "$@" --control "$at.control" \
        --report "$at.report" --written-image "$at.written" -- "$cli" --yes update \
        </dev/null >"$at.out" 2>"$at.err"
      echo $? >"$at.status"
      return ;;
    window)
      rm -rf "$at.d"
      with_display timeout -k 10 1500 "$here/tests/e2e/gui-update.sh" vary "$tool" "$bus" "$image" "$at.d" \
        "$seed" "$@" >"$at.driver" 2>&1 ;;
    windows)
      rm -rf "$at.d"
      # The slot's lock (descriptor 9) stays with this script: a wineserver
      # that outlives the run must not hold it.
      WINEPREFIX=${slot_prefix:-$prefix} WINEDEBUG=-all WINEDLLOVERRIDES=winemenubuilder.exe=d \
        with_display timeout -k 10 1500 "$here/tests/windows/kdriver-update.sh" vary "$wine" "$host" "$tool" \
        "$image" "$at.d" "$seed" "$@" >"$at.driver" 2>&1 9>&- ;;
  esac
  status=$?
  # The driver's five files under the runner's names; a driver that left no
  # status did not see the run to its end (timeout's 124 and above: a hang;
  # 125: the driver itself failed).
  local file
  for file in out err report written; do
    mv -f "$at.d/$file" "$at.$file" 2>/dev/null || : >"$at.$file"
  done
  # What the driver said goes with the errors, after the draw.
  cat "$at.driver" >>"$at.err" 2>/dev/null
  if [ -s "$at.d/status" ]; then
    cp "$at.d/status" "$at.status"
  else
    echo $((status >= 124 ? status : 125)) >"$at.status"
  fi
}

state_of() { # state_of NAME KEY: one value of the instrument's final state
  tr ' ' '\n' <"$work/$1.report" 2>/dev/null | sed -n "s/^$2=//p" | head -n 1
}
# Whether what the program showed matches: shows NAME GREP-OPTIONS PATTERN.
# grep reads a file, not a pipe: under pipefail, a grep -q that ends a pipe
# at its first match can fail the pipe, and a match would read as none.
shows() {
  local name=$1; shift
  program_text "$name" >"$work/$name.shown"
  grep -q "$@" "$work/$name.shown"
}
program_text() { # what the program showed, without the host's own lines
  cat "$work/$1.out" "$work/$1.err" 2>/dev/null | grep -vE '^velmo-(usb-bus|kbus-host): '
}

# Checks one seed's run as drawn (check_plain) or broken (check_broken), with
# further options for the bus; prints nothing when it passed, else why it
# failed.
check_plain() {
  local seed=$1 status why=""; shift
  run plain "$seed" "$@"
  status=$(cat "$work/plain.status")
  if [ "$status" != 0 ]; then
    why="as drawn: exit status $status"
  elif ! shows plain -F "Update completed successfully."; then
    why="as drawn: no \"Update completed successfully.\""
  elif [ "$(state_of plain verified)" != 1 ]; then
    why="as drawn: the instrument has not verified the transfer"
  elif ! cmp -s "$work/plain.written" "$image" || [ "$(state_of plain flash_holds_written)" != 1 ]; then
    why="as drawn: the instrument's flash does not hold the image"
  fi
  if [ -n "$why" ]; then
    echo "$why"
    program_text plain | grep -E 'ERROR|rror|fail|gave up' | head -n 5 | sed 's/^/    /'
    return
  fi
  rm -f "$work/plain.written" # the image it held, which is known
}
check_broken() {
  local seed=$1 status why=""; shift
  run broken "$seed" --break "$@"
  status=$(cat "$work/broken.status")
  if [ "$status" = 0 ]; then
    why="broken: exit status 0"
  elif [ "$status" -ge 124 ]; then
    why="broken: the program did not end by itself (status $status)"
  elif ! shows broken -E "$error_text"; then
    why="broken: no error text"
  elif shows broken -F "Update completed successfully."; then
    why="broken: reported success"
  elif grep -q "before_erase=1" "$work/broken.err" && [ "$(state_of broken erased_units)" != 0 ]; then
    why="broken: $(state_of broken erased_units) units erased for a value met before the erase"
  fi
  if [ -n "$why" ]; then
    echo "$why"
    program_text broken | grep -E "$error_text|gave up" | head -n 3 | sed 's/^/    /'
  fi
}
check_seed() {
  local verdict
  verdict=$(check_plain "$1")
  [ -n "$verdict" ] && { echo "$verdict"; return; }
  check_broken "$1"
}

# The command that reproduces a run: reproduce SEED [bus options...]
reproduce() {
  local seed=$1; shift
  case $runner in
    cli) echo "$bus --vary $seed${*:+ $*} -- $cli --yes update" ;;
    window) echo "xvfb-run -a -s \"-screen 0 1024x768x24\" $here/tests/e2e/gui-update.sh vary $tool $bus $image" \
                 "/tmp/velmo-vary-$seed $seed${*:+ $*}" ;;
    windows) echo "WINEPREFIX=$prefix xvfb-run -a -s \"-screen 0 1024x768x24\" $here/tests/windows/kdriver-update.sh" \
                  "vary $wine $host $tool $image /tmp/velmo-vary-$seed $seed${*:+ $*}" ;;
  esac
}

# The options that the runs of one seed get again.
pass=(--runner "$runner" --build "$build" --image "$image" --bus "$bus" --cli "$cli" --tool "$tool"
      --wine "$wine" --host "$host" --prefix "$prefix")

if [ -n "$one" ]; then
  work="${top:?}/$one"
  slot_prefix=""
  if [ -n "$slots" ]; then
    # A Wine prefix that no other run is using: each slot's lock is held
    # for the whole seed.
    while [ -z "$slot_prefix" ]; do
      for slot in "$slots"/*/; do
        slot=${slot%/}
        exec 9>"$slot.lock"
        if flock -n 9; then slot_prefix=$slot; break; fi
        exec 9>&-
      done
      [ -n "$slot_prefix" ] || sleep 1
    done
  fi
  check_seed "$one" >"$work/verdict"
  v=$(head -n 1 "$work/verdict")
  echo "seed $one: ${v:-passed}"
  exit 0
fi

for program in "${programs[@]}"; do
  [ -x "$program" ] || { echo "conformance.sh: $program is missing (build the tree first)" >&2; exit 2; }
done
for file in "$image" ${tool:+"$tool"} ${host:+"$host"}; do
  [ -f "$file" ] || { echo "conformance.sh: $file is missing (build the tree first)" >&2; exit 2; }
done
if [ "$runner" = windows ] && [ ! -d "$prefix" ]; then
  echo "conformance.sh: the Wine prefix $prefix is missing (--prefix)" >&2; exit 2
fi

if [ -n "$shrink" ]; then
  top=$(mktemp -d "${TMPDIR:-/tmp}/velmo-conformance-XXXXXX")
  trap 'rm -rf "$top"' EXIT
  work="$top/shrink"
  mkdir -p "$work"
  check=check_plain kind="as drawn" broken_option=""
  [ "$shrink_break" = 1 ] && check=check_broken kind="broken" broken_option="--break"
  if [ "$runner" = windows ]; then
    # The host's groups: the instrument's and the driver's.
    groups=$(WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES=winemenubuilder.exe=d "$wine" "$host" --vary-groups |
             tr -d '\r') || { echo "conformance.sh: $host lists no groups" >&2; exit 2; }
  else
    groups=$("$bus" --vary-groups) || { echo "conformance.sh: $bus lists no groups" >&2; exit 2; }
  fi
  # The groups that make a run slow go first, so that the later runs are quick.
  ordered=""
  for group in reboots delays max_transfer $groups; do
    case " $ordered " in *" $group "*) ;; *) grep -qx -- "$group" <<<"$groups" && ordered="$ordered $group" ;; esac
  done
  verdict=$($check "$shrink")
  first=$(echo "$verdict" | head -n 1)
  if [ -z "$first" ]; then
    echo "conformance: seed $shrink passes ($kind): nothing to shrink"
    exit 1
  fi
  echo "conformance: seed $shrink fails ($kind): $first"
  kept="" essential=""
  for group in $ordered; do
    trying=${kept:+$kept,}$group
    now=$($check "$shrink" --plain "$trying" | head -n 1)
    if [ "$now" = "$first" ]; then
      kept=$trying
      echo "  $group: put back, still fails the same way"
    else
      essential="$essential $group"
      echo "  $group: needed (put back: ${now:-passed})"
    fi
  done
  echo
  echo "conformance: seed $shrink needs the groups:${essential:- none}"
  echo "  reproduce: $(reproduce "$shrink" $broken_option ${kept:+--plain $kept})"
  exit 0
fi

if [ -z "$count" ]; then
  [ -n "${seeds// /}" ] && count=0 || count=20
fi
for _ in $(seq 1 "$count"); do
  seeds="$seeds $(od -An -N4 -tu4 /dev/urandom | tr -d ' ')"
done
seeds=$(echo $seeds)
[ -n "$seeds" ] || { echo "conformance.sh: no seeds" >&2; exit 2; }

top=$(mktemp -d "${TMPDIR:-/tmp}/velmo-conformance-XXXXXX")
trap 'rm -rf "$top"' EXIT
echo "conformance: runner $runner, seeds $seeds"
for seed in $seeds; do mkdir -p "$top/$seed"; done
made_slots=""
if [ "$runner" = windows ] && [ -n "$prefixes" ]; then
  # Copies made beforehand: one a job.
  slots=$(realpath -m "$prefixes")
  for slot in $(seq 1 "$jobs"); do
    [ -f "$slots/$slot/system.reg" ] || { echo "conformance.sh: $slots/$slot is no Wine prefix (--prefixes)" >&2; exit 2; }
  done
elif [ "$runner" = windows ] && [ "$jobs" -gt 1 ]; then
  # Each Wine run at once needs a prefix of its own: one copy per job.
  slots="$top/prefixes" made_slots=$slots
  mkdir -p "$slots"
  for slot in $(seq 1 "$jobs"); do
    cp -a "$prefix" "$slots/$slot" || { echo "conformance.sh: cannot copy the Wine prefix" >&2; exit 2; }
  done
fi
start=$(date +%s)
printf '%s\n' $seeds | xargs -P "$jobs" -I{} "$0" --one {} --top "$top" --slots "$slots" "${pass[@]}"
rm -rf "${made_slots:-$top/none}"

# The run a verdict is about, and its drawn description on one line.
which_run() { grep -q '^broken' "$top/$1/verdict" && echo broken || echo plain; }
drawn_line() { sed -nE "s/$draw_prefix//p" "$top/$1/$(which_run "$1").err" | tr '\n' ' '; }
known_fault() { # the name of the known fault that explains the seed's failure, if any
  [ -n "$known" ] || return 0
  local key value name="" draw=""
  while read -r key value; do
    case $key in
      fault) name=$value ;;
      draw) draw=$value ;;
      verdict)
        if [ -n "$name" ] && grep -qE -- "$draw" <<<"$(drawn_line "$1")" && grep -qE -- "$value" "$top/$1/verdict"; then
          echo "$name"
          return 0
        fi ;;
    esac
  done <"$known"
}

passed=0 failed="" known_failed=""
for seed in $seeds; do
  if [ ! -s "$top/$seed/verdict" ]; then
    passed=$((passed + 1))
  elif [ -n "$(known_fault "$seed")" ]; then
    known_failed="$known_failed $seed"
  else
    failed="$failed $seed"
  fi
done
run_count=$(echo $seeds | wc -w)
echo
echo "conformance: $run_count seeds run ($runner) in $(( $(date +%s) - start )) s, $passed passed, $(echo $failed | wc -w) failed," \
  "$(echo $known_failed | wc -w) failed with a known fault"
for seed in $failed $known_failed; do
  echo
  fault=$(known_fault "$seed")
  echo "seed $seed failed${fault:+ (known fault: $fault)}:"
  sed 's/^/  /' "$top/$seed/verdict"
  echo "  drawn:"
  which=$(which_run "$seed")
  sed -nE "s/$draw_prefix/    /p" "$top/$seed/$which.err"
  echo "  reproduce: $(reproduce "$seed" $([ $which = broken ] && echo --break))"
done
if [ -n "$keep" ]; then
  mkdir -p "$keep" && cp -r "$top"/. "$keep"/ && echo "conformance: runs kept in $keep"
fi
if [ "$expect_failure" = 1 ]; then
  # Each seed must still fail, and with a fault it is kept for.
  if [ "$passed" != 0 ]; then
    echo "conformance: a seed kept as a known failure passed: its fault may be fixed, move it to the regressions"
    exit 1
  fi
fi
[ -z "$failed" ]
