#!/usr/bin/env bash
# Builds and runs every test of the project:
#   1. the unit, component, transport, window and end-to-end tests (CTest; the
#      window tests start their own Xvfb);
#   2. every test again under AddressSanitizer and UndefinedBehaviorSanitizer,
#      and the transport and end-to-end tests under ThreadSanitizer;
#   3. each fuzz target for a bounded time, its kept regressions first;
#   4. each benchmark once, briefly, so that they keep working;
#   5. the Debian package, built and checked as installed
#      (packaging/check-package.sh);
#   6. the Windows program and its installer, cross-built, with its tests
#      under Wine (scripts/test-windows.sh alone).
set -euo pipefail
cd "$(dirname "$0")/.."
stage_start=$SECONDS
scripts/install-deps.sh

export GDK_BACKEND=x11 NO_AT_BRIDGE=1
# The build caches stay where they are (the compiler's and the Windows
# libraries' caches outside the tree); everything else that the programs and
# the toolkit keep for a user (run logs, settings, caches, the accessibility
# bus's sockets) goes to a folder of this run's, so that the tests leave the
# user's home as it was.
cache_home=${XDG_CACHE_HOME:-$HOME/.cache}
export CCACHE_DIR=${CCACHE_DIR:-$cache_home/ccache} VELMO_CACHE_DIR=${VELMO_CACHE_DIR:-$cache_home/velmo-update}
user_files=$(mktemp -d)
export XDG_STATE_HOME=$user_files/state XDG_CACHE_HOME=$user_files/cache XDG_CONFIG_HOME=$user_files/config \
  XDG_DATA_HOME=$user_files/data GSETTINGS_BACKEND=memory
mkdir -p "$XDG_STATE_HOME" "$XDG_CACHE_HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME"
jobs=$(nproc)
passed=0
log=$(mktemp)
trap 'rm -rf "$log" "$user_files"' EXIT

# Runs ctest with the given arguments and adds its count of passed tests.
# The tests leave in the user's home nothing of the programs' or of Wine's
# (scripts/home-unchanged.sh): a test that gives a program no folder of its
# own, or one it cannot use, fails the stage.
run_ctest() {
  scripts/home-unchanged.sh ctest --output-on-failure "$@" 2>&1 | tee "$log"
  local rc=${PIPESTATUS[0]}
  [ "$rc" -eq 0 ] || exit "$rc"
  local n
  n=$(sed -n 's/^100% tests passed, 0 tests failed out of \([0-9]*\)$/\1/p' "$log" | tail -n 1)
  passed=$((passed + ${n:-0}))
}

# Prints how long the stage that just ended took.
stage_done() {
  echo "-- $1: $((SECONDS - stage_start)) s"
  stage_start=$SECONDS
}
stage_done "dependencies"

echo "== build and test"
scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
run_ctest --test-dir build -j "$jobs" --timeout 600
stage_done "build and test"

echo "== sanitizers"
VELMO_JOBS=$jobs scripts/home-unchanged.sh scripts/test-sanitizers.sh
stage_done "sanitizers"

echo "== fuzz"
CC=clang CXX=clang++ scripts/build.sh build-fuzz -DVELMO_SANITIZE=fuzz -DVELMO_BUILD_FUZZ=ON \
  -DVELMO_BUILD_TESTS=OFF -DVELMO_BUILD_APP=OFF -DVELMO_BUILD_BENCH=OFF
fuzz_seconds=${FUZZ_SECONDS:-20}
for target in build-fuzz/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  name=${target##*/fuzz_}
  corpus=$(mktemp -d)
  cp -r fuzz/corpus/"$name"/. "$corpus"/ 2>/dev/null || true
  if [ -d fuzz/regressions/"$name" ] && [ -n "$(ls -A fuzz/regressions/"$name")" ]; then
    "$target" fuzz/regressions/"$name"/* >/dev/null 2>&1 || { echo "fuzz $name: a kept regression fails"; exit 1; }
  fi
  echo "fuzz $name: ${fuzz_seconds}s"
  # A target that does not end soon after its time (an input that hangs, or a
  # program that cannot exit) fails the stage instead of holding the run.
  set +e
  timeout -k 10 $((fuzz_seconds + 60)) "$target" -max_total_time="$fuzz_seconds" -timeout=20 \
    -print_final_stats=0 "$corpus" >"$log" 2>&1
  rc=$?
  set -e
  tail -n 2 "$log"
  [ "$rc" -eq 0 ] || { echo "fuzz $name: ended with status $rc"; exit 1; }
  rm -rf "$corpus"
  passed=$((passed + 1))
done
stage_done "fuzz"

echo "== package"
rm -rf build/package
(cd build && cpack >/dev/null)
packaging/check-package.sh build/package/velmo-update_*.deb
passed=$((passed + 1))
stage_done "package"

echo "== windows"
# The Windows program and installer, cross-built, and its tests under Wine.
# The first run on a machine also builds wxMSW into a cache outside the tree.
scripts/test-windows.sh build-windows 2>&1 | tee "$log"
[ "${PIPESTATUS[0]}" -eq 0 ] || exit 1
n=$(sed -n 's/^100% tests passed, 0 tests failed out of \([0-9]*\)$/\1/p' "$log" | tail -n 1)
passed=$((passed + ${n:-0}))
stage_done "windows"

echo "== benchmarks"
for bench in build/bench/bench_*; do
  [ -x "$bench" ] || continue
  "$bench" --benchmark_min_time=0.05 2>&1 | grep -v '^\*\*\*'
done
stage_done "benchmarks"

echo "all stages: $passed passed, 0 failed"
