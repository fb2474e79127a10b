#!/usr/bin/env bash
# A campaign of varied instruments: for each seed, velmo-update-cli --yes update
# runs under velmo-usb-bus --vary SEED, through the real libusb path, twice:
#   - as drawn: the update must end with "Update completed successfully.", exit
#     0, and leave the instrument with the image verified in its flash (the
#     written bytes equal the image);
#   - with one value broken beyond what an instrument may say (--break): the
#     program must exit non-zero with an error text (one that begins with
#     "ERROR", or a protocol client's "...::OnError N (text)" for a reply
#     that the port refused), and, where the broken value comes before the
#     erase, nothing may have been erased.
# Prints each seed as it ends, then a summary: seeds run, passed, failed with
# their seeds and drawn descriptions. Exits 1 when a seed failed.
#
# Usage: scripts/conformance.sh [-n N] [-j JOBS] [--seeds "S1 S2 ..."]
#                               [--build DIR] [--bus PROGRAM] [--cli PROGRAM]
#                               [--image FILE] [--keep DIR] [--known FILE]
#                               [--expect-failure]
#   -n N              N seeds drawn at random (default 20 without --seeds, else 0)
#   -j JOBS           seeds run at once (default: the number of cores)
#   --seeds "..."     these seeds as well (e.g. seeds that once failed)
#   --build DIR       the build tree whose programs and image to use (build)
#   --bus, --cli, --image   the programs and the stored image, one by one
#   --keep DIR        keep every run's output, report and written image in DIR
#   --known FILE      faults of the tool that are known and not fixed yet, each
#                     as three lines "fault NAME", "draw PATTERN" and "verdict
#                     PATTERN" (extended regular expressions on the drawn
#                     description, on one line, and on the verdict); a seed
#                     that fails with a draw and a verdict that match is
#                     counted as that known fault, not as a new failure
#   --expect-failure  every seed is a known failure: exit 0 only when each of
#                     them still fails (for seeds kept until their fault is fixed)
set -uo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
count=""
jobs=$(nproc 2>/dev/null || echo 4)
seeds=""
build="$here/build"
bus="" cli="" image="" keep="" known="" expect_failure=0
one=""

while [ $# -gt 0 ]; do
  case $1 in
    -n) count=$2; shift 2 ;;
    -j) jobs=$2; shift 2 ;;
    --seeds) seeds="$seeds $2"; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --bus) bus=$2; shift 2 ;;
    --cli) cli=$2; shift 2 ;;
    --image) image=$2; shift 2 ;;
    --keep) keep=$2; shift 2 ;;
    --known) known=$2; shift 2 ;;
    --expect-failure) expect_failure=1; shift ;;
    --one) one=$2; shift 2 ;; # internal: run one seed into the work directory $work
    -h|--help) sed -n '2,36p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "conformance.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
bus=${bus:-$build/sim/umockdev/velmo-usb-bus}
cli=${cli:-$build/headless/velmo-update-cli}
image=${image:-$build/os-image/velmo4-os.cab}
error_text='ERROR|::OnError [0-9]+ \('

# One run of the program under the bus: run NAME SEED [--break]. Leaves
# NAME.out (the program's output), NAME.err (the bus's draw and the
# program's errors), NAME.report (the instrument's final state), NAME.written
# (the bytes of its last transfer) and NAME.status in the work directory.
run() {
  local name=$1 seed=$2; shift 2
  local at="$work/$name"
  mkdir -p "$at.state"
  # Far more than an update with the longest drawn delays and reboots takes.
  XDG_STATE_HOME="$at.state" timeout -k 10 600 "$bus" --vary "$seed" "$@" --control "$at.control" \
    --report "$at.report" --written-image "$at.written" -- "$cli" --yes update \
    </dev/null >"$at.out" 2>"$at.err"
  echo $? >"$at.status"
}

state_of() { # state_of NAME KEY: one value of the instrument's final state
  tr ' ' '\n' <"$work/$1.report" 2>/dev/null | sed -n "s/^$2=//p" | head -n 1
}
program_text() { # what the program wrote, without the bus's own lines
  cat "$work/$1.out" "$work/$1.err" 2>/dev/null | grep -v '^velmo-usb-bus: '
}

# Checks one seed; prints nothing when it passed, else why it failed.
check_seed() {
  local seed=$1 status why=""
  run plain "$seed"
  status=$(cat "$work/plain.status")
  if [ "$status" != 0 ]; then
    why="as drawn: exit status $status"
  elif ! program_text plain | grep -qF "Update completed successfully."; then
    why="as drawn: no \"Update completed successfully.\""
  elif [ "$(state_of plain verified)" != 1 ]; then
    why="as drawn: the instrument has not verified the transfer"
  elif ! cmp -s "$work/plain.written" "$image" || [ "$(state_of plain flash_holds_written)" != 1 ]; then
    why="as drawn: the instrument's flash does not hold the image"
  fi
  if [ -n "$why" ]; then
    echo "$why"
    program_text plain | grep -E 'ERROR|rror|fail' | head -n 5 | sed 's/^/    /'
    return
  fi
  rm -f "$work/plain.written" # the image it held, which is known

  run broken "$seed" --break
  status=$(cat "$work/broken.status")
  if [ "$status" = 0 ]; then
    why="broken: exit status 0"
  elif [ "$status" -ge 124 ]; then
    why="broken: the program did not end by itself (status $status)"
  elif ! program_text broken | grep -qE "$error_text"; then
    why="broken: no error text"
  elif program_text broken | grep -qF "Update completed successfully."; then
    why="broken: reported success"
  elif grep -q "before_erase=1" "$work/broken.err" && [ "$(state_of broken erased_units)" != 0 ]; then
    why="broken: $(state_of broken erased_units) units erased for a value met before the erase"
  fi
  if [ -n "$why" ]; then
    echo "$why"
    program_text broken | grep -E "$error_text" | head -n 3 | sed 's/^/    /'
  fi
}

if [ -n "$one" ]; then
  work=${work:?}
  check_seed "$one" >"$work/verdict"
  exit 0
fi

for program in "$bus" "$cli"; do
  [ -x "$program" ] || { echo "conformance.sh: $program is missing (build the tree first)" >&2; exit 2; }
done
[ -f "$image" ] || { echo "conformance.sh: $image is missing (build the tree first)" >&2; exit 2; }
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
echo "conformance: seeds $seeds"
for seed in $seeds; do mkdir -p "$top/$seed"; done
start=$(date +%s)
printf '%s\n' $seeds | xargs -P "$jobs" -I{} sh -c \
  'work="$1/$2" "$0" --one "$2" --bus "$3" --cli "$4" --image "$5"; v=$(head -n 1 "$1/$2/verdict"); echo "seed $2: ${v:-passed}"' \
  "$0" "$top" {} "$bus" "$cli" "$image"

# The run a verdict is about, and its drawn description on one line.
which_run() { grep -q '^broken' "$top/$1/verdict" && echo broken || echo plain; }
drawn_line() { sed -n 's/^velmo-usb-bus: vary //p' "$top/$1/$(which_run "$1").err" | tr '\n' ' '; }
known_fault() { # the name of the known fault that explains the seed's failure, if any
  [ -n "$known" ] || return 0
  local key value name="" draw=""
  while read -r key value; do
    case $key in
      fault) name=$value ;;
      draw) draw=$value ;;
      verdict)
        if [ -n "$name" ] && drawn_line "$1" | grep -qE -- "$draw" && grep -qE -- "$value" "$top/$1/verdict"; then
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
echo "conformance: $run_count seeds run in $(( $(date +%s) - start )) s, $passed passed, $(echo $failed | wc -w) failed," \
  "$(echo $known_failed | wc -w) failed with a known fault"
for seed in $failed $known_failed; do
  echo
  fault=$(known_fault "$seed")
  echo "seed $seed failed${fault:+ (known fault: $fault)}:"
  sed 's/^/  /' "$top/$seed/verdict"
  echo "  drawn:"
  which=$(which_run "$seed")
  sed -n 's/^velmo-usb-bus: vary /    /p' "$top/$seed/$which.err"
  echo "  reproduce: $bus --vary $seed$([ $which = broken ] && echo ' --break') -- $cli --yes update"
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
