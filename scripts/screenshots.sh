#!/usr/bin/env bash
# Takes the window's screenshots under Xvfb: docs/screenshots/startup.png (the
# window at start-up) and docs/screenshots/updated.png (after an update of an
# emulated instrument that the demo has verified), and the window at start-up
# with texts half as large again (startup-1.5x.png, GDK_DPI_SCALE=1.5) and at
# twice the scale (startup-2x.png, GDK_SCALE=2).
#   scripts/screenshots.sh [build directory, default: build]
# Needs ImageMagick (apt-get install imagemagick) besides the build's packages.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

command -v import >/dev/null || { echo "screenshots.sh: needs ImageMagick's import (apt-get install imagemagick)" >&2; exit 1; }
command -v xvfb-run >/dev/null || { echo "screenshots.sh: needs xvfb-run (apt-get install xvfb xauth)" >&2; exit 1; }

cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target velmo-update-demo

# GTK's animated state changes (a button that becomes enabled fades in) would
# be caught half-way: the screenshots are taken with animations off.
config=$(mktemp -d)
trap 'rm -rf "$config"' EXIT
mkdir -p "$config/gtk-3.0"
printf '[Settings]\ngtk-enable-animations=false\n' >"$config/gtk-3.0/settings.ini"

mkdir -p docs/screenshots
demo() {
  env XDG_CONFIG_HOME="$config" GDK_BACKEND=x11 NO_AT_BRIDGE=1 "$@"
}
demo xvfb-run -a -s "-screen 0 1024x768x24" \
  "$build/tests/app/velmo-update-demo" --auto \
  --startup-shot="$PWD/docs/screenshots/startup.png" \
  --updated-shot="$PWD/docs/screenshots/updated.png"
demo GDK_DPI_SCALE=1.5 xvfb-run -a -s "-screen 0 1600x1200x24" \
  "$build/tests/app/velmo-update-demo" --auto --startup-shot="$PWD/docs/screenshots/startup-1.5x.png"
demo GDK_SCALE=2 xvfb-run -a -s "-screen 0 2048x1536x24" \
  "$build/tests/app/velmo-update-demo" --auto --startup-shot="$PWD/docs/screenshots/startup-2x.png"
echo "written: docs/screenshots/startup.png docs/screenshots/updated.png" \
     "docs/screenshots/startup-1.5x.png docs/screenshots/startup-2x.png"
