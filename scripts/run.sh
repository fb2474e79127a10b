#!/usr/bin/env bash
# Builds the tool and runs it:
#   scripts/run.sh [tool options]   the tool, for a real instrument on the USB bus;
#   scripts/run.sh --demo [bus options]
#                                   the same binary, unchanged, updating an
#                                   emulated instrument on an emulated USB bus
#                                   (scripts/demo.sh).
# Only what the tool needs is installed and built, in build-app (no tests,
# no benchmarks). The tree is configured once; a later run with nothing
# changed goes straight to the window.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" = "--demo" ]; then
  shift
  exec scripts/demo.sh "$@"
fi

# First, before anything is installed or built: the window needs a display.
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "run.sh: no display: neither DISPLAY (X11) nor WAYLAND_DISPLAY is set, and the tool is a window." >&2
  echo "run.sh: run it in a desktop session (or over ssh -X); the package's velmo-update-cli works without one." >&2
  exit 2
fi

scripts/install-deps.sh --run
scripts/configure-app.sh build-app
cmake --build build-app --target velmo-update
exec build-app/app/velmo-update "$@"
