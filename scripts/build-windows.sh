#!/usr/bin/env bash
# Builds the Windows program and its installer on Debian:
#   scripts/build-windows.sh [build directory, default: build-windows]
# gives <dir>/app/velmo-update.exe and <dir>/velmo-update-<version>-setup.exe.
# Installs what is missing (MinGW-w64, NSIS, Wine, ...) and, on the first run
# on a machine, builds wxMSW and the libraries it needs into a cache outside
# the tree (scripts/windows-deps.sh; about nine minutes on two cores).
# The test programs are built too; scripts/test-windows.sh runs them under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-windows}

scripts/install-deps.sh --windows
prefix=$(scripts/windows-deps.sh)
. scripts/compiler-cache.sh
# The toolchain file counts only when a tree is first configured; named again,
# CMake would warn that the variable is not used.
toolchain=(-DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake)
[ -f "$build/CMakeCache.txt" ] && grep -q '^CMAKE_TOOLCHAIN_FILE:' "$build/CMakeCache.txt" && toolchain=()
cmake -S . -B "$build" -G Ninja "${toolchain[@]}" -DVELMO_MINGW_PREFIX="$prefix" \
  -DCMAKE_BUILD_TYPE=Release "${launcher[@]}" >/dev/null
cmake --build "$build"
echo "built: $build/app/velmo-update.exe $(ls "$build"/velmo-update-*-setup.exe)"
