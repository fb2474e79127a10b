#!/usr/bin/env bash
# The shipped tool, unchanged, under the emulated USB bus with an emulated
# instrument, driven through its window with xdotool (run under Xvfb):
#
#   gui-update.sh whole  <velmo-update> <velmo-usb-bus> <stored image> <work dir>
#   gui-update.sh unplug <velmo-update> <velmo-usb-bus> <stored image> <work dir>
#   gui-update.sh held   <velmo-update> <velmo-usb-bus> <stored image> <work dir>
#
# whole:  Update, then the instrument reboots into its update image, takes the
#         image and comes back in its new OS; Done ends the tool.
# unplug: the instrument leaves the bus in the middle of the transfer; it is
#         plugged in again (still in its update image), Update finishes the
#         job, Done ends the tool.
# held:   as whole, but each time the instrument comes back from a reboot
#         another program holds it for a moment (shorter than the tool's
#         retry): the update still completes, with no message box.
# Both check the bus's final report and that the flash holds the stored image.
#
# The window is driven from the keyboard: its only control that takes the
# focus is the Update/Done button, so Tab then Space presses it. Nothing waits
# for a fixed time: every step polls for the state it needs, up to a limit.
set -euo pipefail

scenario=$1 tool=$2 bus=$3 image=$4 work=$5
mkdir -p "$work"
control="$work/control"
report="$work/report.txt"
written="$work/written.bin"
rm -f "$report" "$written"
export GDK_BACKEND=x11 NO_AT_BRIDGE=1
# The tool's run log goes to the work directory, not the user's.
export XDG_STATE_HOME="$work/state"
log="$XDG_STATE_HOME/velmo-update/velmo-update.log"
rm -f "$log"

send() { "$bus" --send --control "$control" "$@"; }
value() { send state | tr ' ' '\n' | sed -n "s/^$1=//p"; }
fail() { echo "gui-update ($scenario): $*" >&2; send state >&2 || true; exit 1; }

# Polls `condition` (a shell command) every 0.1 s for up to `limit` seconds.
wait_for() {
  local what=$1 limit=$2 condition=$3 i
  echo "gui-update ($scenario): $what" >&2
  for ((i = 0; i < limit * 10; i++)); do
    if eval "$condition"; then return 0; fi
    sleep 0.1
  done
  fail "gave up waiting: $what"
}

press_button() {
  xdotool windowfocus --sync "$window" >/dev/null 2>&1 || true
  xdotool key Tab space
}

# Presses the button until `condition` holds: a press while the button is still
# disabled does nothing.
press_until() {
  local what=$1 limit=$2 condition=$3 i
  echo "gui-update ($scenario): $what" >&2
  for ((i = 0; i < limit * 2; i++)); do
    press_button
    for _ in 1 2 3 4 5; do
      if eval "$condition"; then return 0; fi
      sleep 0.1
    done
  done
  fail "gave up pressing the button: $what"
}

options=(--control "$control" --report "$report" --written-image "$written")
[ "$scenario" = unplug ] && options+=(--fault 2:4:3:unplug) # the third data block

"$bus" "${options[@]}" -- "$tool" &
launcher=$!
trap 'kill $launcher 2>/dev/null || true' EXIT

window=$(timeout 60 xdotool search --sync --onlyvisible --name "Arvik Velmo 4 OS Update" | head -n 1)
[ -n "$window" ] || fail "the window did not appear"
wait_for "the tool reading from the instrument" 60 '[ "$(value reading)" = 1 ]'
[ "$scenario" = held ] && send held-after-plug 400 >/dev/null

press_until "the update to start" 60 '[ "$(value reboots)" != 0 ]' # it reboots into its update image first

if [ "$scenario" = unplug ]; then
  # Not the removal of the reboot into the update image: the one that cuts
  # the transfer short.
  wait_for "the instrument to leave the bus in the transfer" 60 \
    '[ "$(value plugged)" = 0 ] && [ "$(value written_bytes)" != 0 ]'
  [ "$(value verified)" = 0 ] || fail "the interrupted transfer counts as verified"
  send plug >/dev/null
  wait_for "the tool to open the instrument again" 60 '[ "$(value reading)" = 1 ]'
  [ "$(value image)" = update ] || fail "the instrument should still run its update image"
  # The instrument's display log grows as soon as the transfer client starts.
  shown=$(value display_events)
  press_until "the second update to start" 60 '[ "$(value display_events)" != "$shown" ]'
fi

wait_for "the instrument back in its new OS" 60 \
  '[ "$(value verified)" = 1 ] && [ "$(value image)" = os ] && [ "$(value reading)" = 1 ]'
# The button becomes Done once the tool has checked the new version; Done
# closes the window and ends the tool.
press_until "the tool to end" 60 '[ -z "$(xdotool search --onlyvisible --name "Arvik Velmo 4 OS Update")" ]'
trap - EXIT
status=0
wait $launcher || status=$?
[ "$status" = 0 ] || fail "the tool ended with status $status"

grep -q 'image=os' "$report" || fail "final report: not in its OS: $(cat "$report")"
grep -q 'os_version=122 os_build=214' "$report" || fail "final report: not the new version: $(cat "$report")"
grep -q 'verified=1' "$report" || fail "final report: transfer not verified: $(cat "$report")"
cmp -s "$written" "$image" || fail "the flash does not hold the stored image"
for entry in 'phase: transfer began' 'phase: verify began' 'text: message: Update completed successfully.'; do
  grep -qF "$entry" "$log" || fail "the run log lacks \"$entry\""
done
echo "gui-update ($scenario): $(cat "$report")"
