#!/usr/bin/env bash
# The Windows program as its users install it, under Wine, updating an
# emulated instrument through the kernel-mode stand-in for the maker's driver:
#   scripts/windows-demo.sh [velmo-kbus-host options...]
# Builds the Windows program and its installer (scripts/build-windows.sh),
# makes the stand-in's private Wine prefix (once; later runs refresh the
# driver), installs the program there with its own installer, silently, and
# starts the installed velmo-update.exe with an emulated Arvik Velmo 4
# plugged in. Press Update. The options go to the host: --fault 2:4:3:unplug,
# --link-rate 200000, --image update, --class none (no driver), ...
# (velmo-kbus-host.exe --help). Needs a display.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${DISPLAY:-}" ]; then
  echo "windows-demo: no display (DISPLAY): the program opens a window; run it on a desktop," >&2
  echo "or under Xvfb: xvfb-run -a -s '-screen 0 1024x768x24' scripts/windows-demo.sh" >&2
  exit 2
fi
build=build-windows
# The build's own lines go to a log; what it does is said here, since a first
# run takes minutes (the libraries once, then the program).
mkdir -p "$build"
build_log=$build/windows-demo-build.log
echo "windows-demo: building the Windows program and its installer in $build" \
     "(the first run takes some minutes; log: $build_log)"
started=$SECONDS
if ! scripts/build-windows.sh "$build" >"$build_log"; then
  tail -n 20 "$build_log" >&2
  echo "windows-demo: the build failed; the whole log is $build_log" >&2
  exit 1
fi
echo "windows-demo: built in $((SECONDS - started)) s"
wine=/usr/lib/wine/wine64
export WINEPREFIX=$PWD/$build/wine-kdriver WINEDEBUG=-all
# Wine's menu builder off: the installer's Start-menu entry stays in the
# prefix, not in the desktop's menu (where it would start a Wine prefix that
# the next clean of the build tree removes).
export WINEDLLOVERRIDES="winemenubuilder.exe=d${WINEDLLOVERRIDES:+;$WINEDLLOVERRIDES}"
tests/windows/kdriver-prefix.sh "$wine" "$WINEPREFIX" "$build/sim/kdriver" "$build/sim/kdriver/velmo-kbus-install.exe"
setup=$(ls "$build"/velmo-update-*-setup.exe)
echo "windows-demo: installing $(basename "$setup") into the prefix"
"$wine" "$setup" /S </dev/null
installed=$("$wine" reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\VelmoUpdate' \
  /v InstallLocation </dev/null | sed -n 's/.*REG_SZ[[:space:]]*//p' | tr -d '\r')
[ -n "$installed" ] || { echo "windows-demo: the installer left no install location" >&2; exit 1; }
echo "windows-demo: starting $installed\\velmo-update.exe with an emulated instrument"
exec "$wine" "$build/sim/kdriver/velmo-kbus-host.exe" --reboot-delay 1000 "$@" -- "$installed\\velmo-update.exe"
