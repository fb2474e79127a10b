#!/usr/bin/env bash
# Builds the Windows program and runs its tests under Wine (the protocol,
# image, emulator, engine and transport test programs, the transport tests
# again through the Windows USB backend on the user-mode driver stand-in, the
# window through a whole update of an emulated instrument, the build without
# the stored image, the program's resources and its installer), all under one
# Xvfb: Wine needs a display even for the hidden windows that carry timers.
# One Wine server serves every test, but those through the kernel-mode driver
# stand-in (win.kdriver_*: the shipped velmo-update.exe and the Windows
# backend's own system calls against sim/kdriver's velmokbus.sys), which use a
# prefix of their own in the build directory, booted and given the driver once
# and kept for later runs, each test in a Wine session of its own. Wine's menu
# builder is off in every prefix, and the run fails if it leaves anything new
# in the user's home.
#   scripts/test-windows.sh [build directory, default: build-windows]
# VELMO_JOBS sets how many tests run at once (default: one per core).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-windows}
# The build says what it does and nothing else: a warning from CMake (a
# variable it does not use, say) fails the run.
messages=$(mktemp)
trap 'rm -f "$messages"' EXIT
status=0
scripts/build-windows.sh "$build" 2>"$messages" || status=$?
cat "$messages" >&2
[ "$status" -eq 0 ] || exit "$status"
if grep -q '^CMake Warning' "$messages"; then
  echo "test-windows: the Windows build warns (above)" >&2
  exit 1
fi

# The prefix the tests name (tests/CMakeLists.txt), and Wine's menu builder
# off, as in every test: entries and icons stay in the prefix.
export WINEPREFIX=$(realpath "$build")/wine WINEDEBUG=-all
export WINEDLLOVERRIDES="winemenubuilder.exe=d${WINEDLLOVERRIDES:+;$WINEDLLOVERRIDES}"
mkdir -p "$WINEPREFIX"
# The tests leave the user's home as it was (scripts/home-unchanged.sh): no
# menu entries or icons from the installer, no default Wine prefix.
scripts/home-unchanged.sh xvfb-run -a -s "-screen 0 1024x768x24" bash -c '
  [ -f "$WINEPREFIX/system.reg" ] || /usr/lib/wine/wine64 wineboot --init </dev/null >/dev/null 2>&1
  /usr/lib/wine/wineserver -p
  trap "/usr/lib/wine/wineserver -k 2>/dev/null || true" EXIT
  ctest --test-dir "$1" --output-on-failure -j "${VELMO_JOBS:-$(nproc)}" --timeout 600
' test-windows "$build"
