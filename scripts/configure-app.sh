#!/usr/bin/env bash
# Configures the tree that scripts/run.sh and scripts/demo.sh build in, once:
#   scripts/configure-app.sh <dir> [--demo]
# The tool alone: no tests, no benchmarks, no package. --demo adds the
# emulated USB bus (umockdev). A tree that is already configured for the use
# is left alone, so that a second run costs nothing; the build tool
# reconfigures by itself when a CMake file changes.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$1
bus=OFF
[ "${2:-}" = "--demo" ] && bus=ON

if [ -f "$dir/build.ninja" ] && [ -f "$dir/CMakeCache.txt" ]; then
  # A tree that has the bus serves both uses.
  if [ "$bus" = OFF ] || grep -qx 'VELMO_BUILD_USB_BUS:BOOL=ON' "$dir/CMakeCache.txt"; then
    exit 0
  fi
fi
. scripts/compiler-cache.sh
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" \
  -DVELMO_BUILD_TESTS=OFF -DVELMO_BUILD_BENCH=OFF -DVELMO_PACKAGE=OFF -DVELMO_BUILD_USB_BUS="$bus" >/dev/null
