#!/usr/bin/env bash
# Makes the private Wine prefix of the tests through the kernel-mode driver
# stand-in, and puts the driver just built into it:
#
#   kdriver-prefix.sh <wine> <prefix> <driver directory> <velmo-kbus-install.exe>
#
# The prefix is booted once, in a Wine session of its own (installing a driver
# in the session that booted the prefix fails), and the driver is installed
# once in a second session; both stay for later runs. On every run the driver
# binary is replaced while no session of the prefix runs, so the next session
# loads the one just built.
set -euo pipefail
wine=$1 prefix=$2 driver=$3 installer=$4
server=$(dirname "$wine")/wineserver
export WINEPREFIX=$prefix WINEDEBUG=-all
# Wine's menu builder off: what the prefix's programs put into the Start menu
# stays in the prefix, not in the user's desktop menu.
export WINEDLLOVERRIDES="winemenubuilder.exe=d${WINEDLLOVERRIDES:+;$WINEDLLOVERRIDES}"
mkdir -p "$prefix"

end_session() { "$server" -k 2>/dev/null || true; "$server" -w 2>/dev/null || true; }
end_session
if [ ! -f "$prefix/system.reg" ]; then
  echo "kdriver-prefix: booting $prefix (once)"
  "$wine" wineboot --init </dev/null >/dev/null 2>&1
  "$server" -w
fi
installed=$prefix/drive_c/windows/system32/drivers/velmokbus.sys
if [ ! -f "$installed" ] || ! grep -qi 'velmokbus' "$prefix/system.reg"; then
  echo "kdriver-prefix: installing the driver (once)"
  "$wine" "$installer" "$driver/velmokbus.inf" </dev/null
  end_session
fi
# A host that was killed may have left an instrument held by another
# application (a directory in dosdevices, see velmo-kbus-host's "busy").
find "$prefix/dosdevices" -maxdepth 1 -type d -name 'usb#*' -exec rmdir {} + 2>/dev/null || true
cp "$driver/velmokbus.sys" "$installed.new"
mv "$installed.new" "$installed"
echo "kdriver-prefix: ready"
