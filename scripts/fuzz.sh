#!/usr/bin/env bash
# Runs the libFuzzer targets for as long as asked and reports, per target, the
# executions, the coverage (edges and features), the corpus and any crash.
#
#   scripts/fuzz.sh [-t seconds per target] [-j parallel jobs per target] [target...]
#
# Targets are the names after fuzz_ (image, receive, update, identity,
# description, catalogue); default all. Each target's kept regressions are replayed
# first. The corpus grows in build-fuzz/corpus/<target> (seeded from
# fuzz/corpus/<target>) and is kept between runs; crashes, leaks and timeouts
# go to build-fuzz/findings/<target>/. Copy a finding that shows a fault into
# fuzz/regressions/<target>/ once the fault is fixed, so that every test run
# replays it. Exit status 1 when a target found something.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=600
jobs=1
while getopts "t:j:" opt; do
  case $opt in
    t) seconds=$OPTARG ;;
    j) jobs=$OPTARG ;;
    *) sed -n '2,14p' "$0"; exit 2 ;;
  esac
done
shift $((OPTIND - 1))

CC=clang CXX=clang++ scripts/build.sh build-fuzz -DVELMO_SANITIZE=fuzz -DVELMO_BUILD_FUZZ=ON \
  -DVELMO_BUILD_TESTS=OFF -DVELMO_BUILD_APP=OFF -DVELMO_BUILD_BENCH=OFF >/dev/null

if [ $# -eq 0 ]; then
  set -- $(for t in build-fuzz/fuzz/fuzz_*; do [ -x "$t" ] && echo "${t##*/fuzz_}"; done)
fi

found=0
printf '%-12s %12s %8s %8s %8s %s\n' target executions edges features corpus findings
for name in "$@"; do
  target=build-fuzz/fuzz/fuzz_$name
  [ -x "$target" ] || { echo "no fuzz target $name" >&2; exit 2; }
  corpus=build-fuzz/corpus/$name
  findings=build-fuzz/findings/$name
  mkdir -p "$corpus" "$findings"
  cp -rn fuzz/corpus/"$name"/. "$corpus"/ 2>/dev/null || true
  if [ -d fuzz/regressions/"$name" ] && [ -n "$(ls -A fuzz/regressions/"$name")" ]; then
    "$target" fuzz/regressions/"$name"/* >/dev/null 2>&1 || { echo "fuzz $name: a kept regression fails"; found=1; }
  fi
  log=build-fuzz/findings/$name.log
  set +e
  if [ "$jobs" -gt 1 ]; then
    "$target" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$findings"/ \
      -fork="$jobs" -ignore_crashes=1 "$corpus" >"$log" 2>&1
  else
    "$target" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$findings"/ "$corpus" >"$log" 2>&1
  fi
  rc=$?
  set -e
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  [ -n "$execs" ] || execs=$(grep -o '^#[0-9]*' "$log" | tail -n 1 | tr -d '#')
  edges=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2)
  features=$(grep -o 'ft: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2)
  units=$(find "$corpus" -type f | wc -l)
  crashes=$(find "$findings" -type f | wc -l)
  where=""
  [ "$crashes" -eq 0 ] || where=" in $findings"
  printf '%-12s %12s %8s %8s %8s %s\n' "$name" "${execs:-?}" "${edges:-?}" "${features:-?}" "$units" \
    "$crashes$where"
  if [ "$rc" -ne 0 ] || [ "$crashes" -ne 0 ]; then
    found=1
    grep -m 5 -E 'ERROR|invariant|SUMMARY' "$log" || true
  fi
done
exit "$found"
