#!/usr/bin/env bash
# Runs one Windows program in a Wine session of its own on the prefix of the
# kernel-mode driver stand-in (WINEPREFIX):
#
#   kdriver-session.sh <wine> <program.exe> [arguments...]
#
# A session that an earlier test left is ended first: its server stays a few
# seconds after its last program and then stops the driver's device, so a
# program started in that time could meet a bus that goes away under it. The
# new session loads the driver as it starts (velmo-kbus-host waits for it).
set -euo pipefail
wine=$1; shift
server=$(dirname "$wine")/wineserver
"$server" -k 2>/dev/null || true
"$server" -w 2>/dev/null || true
exec "$wine" "$@"
