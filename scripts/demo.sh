#!/usr/bin/env bash
# Shows a complete update without the instrument: builds the tool and runs it,
# unchanged, with an emulated Arvik Velmo 4 on an emulated USB bus
# (velmo-usb-bus). Press "Update" in the window and watch the instrument reboot
# into its update image, take the new OS and come back with it.
#
#   scripts/demo.sh [bus options...]
#
# By default the emulated link runs at full-speed USB rates and a reboot takes
# a second, so that every step can be seen. Bus options are added to these,
# for example:
#   --os-version 118 --os-build 187   the instrument's OS before the update
#   --image update                     it starts in its update image
#   --busy                             another program holds the instrument
#   --fault 2:4:3:unplug               it leaves the bus on the third data block
# (velmo-usb-bus --help lists them all). While the demo runs, another terminal
# can unplug and plug the instrument in again through the control socket that
# the demo names when it starts (or that VELMO_DEMO_CONTROL gives):
#   build-app/sim/umockdev/velmo-usb-bus --send --control <socket> unplug
# The instrument's frame trace is written to build-app/demo-trace.txt at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "demo.sh: no display: neither DISPLAY (X11) nor WAYLAND_DISPLAY is set, and the tool is a window." >&2
  echo "demo.sh: run it in a desktop session (or over ssh -X)." >&2
  exit 2
fi

# Only the tool and the emulated bus, in the tree of scripts/run.sh.
scripts/install-deps.sh --demo
scripts/configure-app.sh build-app --demo
cmake --build build-app --target velmo-update velmo-usb-bus

control=${VELMO_DEMO_CONTROL:-${XDG_RUNTIME_DIR:-/tmp}/velmo-demo-bus.$$}
echo "demo: the bus's control socket is $control"
exec build-app/sim/umockdev/velmo-usb-bus \
  --timing --link-rate 1000000 --reboot-delay 1000 \
  --control "$control" --trace build-app/demo-trace.txt \
  "$@" -- build-app/app/velmo-update
