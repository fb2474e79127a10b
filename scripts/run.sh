#!/usr/bin/env bash
# Builds the tool and runs it:
#   scripts/run.sh          the tool, for a real instrument on the USB bus;
#   scripts/run.sh --demo   the same binary, unchanged, updating an emulated
#                           instrument on an emulated USB bus (scripts/demo.sh;
#                           further options go to the bus).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" = "--demo" ]; then
  shift
  exec scripts/demo.sh "$@"
fi
scripts/install-deps.sh
scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
exec build/app/velmo-update "$@"
