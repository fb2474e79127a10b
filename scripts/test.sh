#!/usr/bin/env bash
# Builds and runs every test: the unit, component, transport, window and end to
# end tests; the transport tests again under AddressSanitizer and
# ThreadSanitizer; each fuzz target for a bounded time; each benchmark once.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

jobs=$(nproc)
export GDK_BACKEND=x11 NO_AT_BRIDGE=1

echo "== build and test"
scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
ctest --test-dir build --output-on-failure -j "$jobs"

if [ -x scripts/test-extra.sh ]; then
  scripts/test-extra.sh
fi
