#!/usr/bin/env bash
# Builds and runs the tests under the sanitizers:
#   address: every test program (CTest, all labels) under AddressSanitizer and
#            UndefinedBehaviorSanitizer, in build-asan;
#   thread:  the transport and end-to-end programs (labels "transport" and
#            "e2e", but for the window's runs and the fault matrix) under
#            ThreadSanitizer, in build-tsan.
#   scripts/test-sanitizers.sh [address] [thread]     (default: both)
# The runtimes are linked statically (CMakeLists.txt), so programs started
# under the emulated bus's preload library keep their runtime first.
# Suppressions live in scripts/sanitizers/, each with its reason. Prints the
# time each stage took.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs="${VELMO_JOBS:-$(nproc)}"
supp="$root/scripts/sanitizers"
. "$root/scripts/compiler-cache.sh"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1 abort_on_error=1 strict_string_checks=1 detect_stack_use_after_return=1}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$supp/lsan.supp print_suppressions=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1 halt_on_error=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1 suppressions=$supp/tsan.supp}"
export GDK_BACKEND=x11 NO_AT_BRIDGE=1

configure() {
  local dir="$1"; shift
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMO_BUILD_BENCH=OFF \
    "${launcher[@]}" "$@" >/dev/null
}

address() {
  local start=$SECONDS
  echo "== every test under AddressSanitizer and UndefinedBehaviorSanitizer (build-asan)"
  configure "$root/build-asan" -DVELMO_SANITIZE=address
  cmake --build "$root/build-asan" -j "$jobs"
  local built=$SECONDS
  ctest --test-dir "$root/build-asan" --output-on-failure -j "$jobs" --timeout 600
  echo "address: build $((built - start)) s, tests $((SECONDS - built)) s"
}

thread() {
  local start=$SECONDS
  echo "== transport and end-to-end tests under ThreadSanitizer (build-tsan)"
  configure "$root/build-tsan" -DVELMO_SANITIZE=thread
  cmake --build "$root/build-tsan" -j "$jobs" --target transport_tests e2e_libusb_tests e2e_bus_tests \
    e2e_update_tests e2e_sleep_tests e2e_cli_tests e2e_several_instruments_tests velmo-update-cli velmo-usb-bus
  local built=$SECONDS
  # Left out: the window's end-to-end runs (the same engine and transport as
  # e2e.update_on_emulated_bus, behind a window whose waits do not allow for
  # the sanitizer's slowdown), the fault matrix (those paths ninety times
  # over) and the conformance campaign (whole updates of varied instruments,
  # one program at a time); they run in the plain and the AddressSanitizer
  # builds.
  ctest --test-dir "$root/build-tsan" --output-on-failure -j "$jobs" --timeout 600 -L 'transport|e2e' \
    -E '^e2e\.(gui_update_|fault_matrix|conformance)'
  echo "thread: build $((built - start)) s, tests $((SECONDS - built)) s"
}

stages=("$@")
[ ${#stages[@]} -gt 0 ] || stages=(address thread)
for stage in "${stages[@]}"; do
  case $stage in
    address|thread) "$stage" ;;
    *) echo "unknown stage $stage (address, thread)" >&2; exit 2 ;;
  esac
done
