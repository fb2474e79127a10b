#!/usr/bin/env bash
# Builds and runs the transport tests (CTest label "transport") under
# ThreadSanitizer in build-tsan and under AddressSanitizer in build-asan.
# Only the transport test program and what it links are built.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs="${VELMO_JOBS:-2}"

run() {
    local sanitizer="$1" dir="$2"
    echo "== transport tests under ${sanitizer} sanitizer (${dir})"
    cmake -S "$root" -B "$dir" -G Ninja -DVELMO_SANITIZE="$sanitizer" \
        -DVELMO_BUILD_APP=OFF -DVELMO_BUILD_BENCH=OFF >/dev/null
    cmake --build "$dir" -j "$jobs" --target transport_tests
    ctest --test-dir "$dir" -L transport --output-on-failure -j "$jobs"
}

export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1}"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1 abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1 halt_on_error=1}"

run thread "$root/build-tsan"
run address "$root/build-asan"
