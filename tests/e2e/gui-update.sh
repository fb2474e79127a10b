#!/usr/bin/env bash
# The shipped tool, unchanged, under the emulated USB bus with an emulated
# instrument, driven through its window with xdotool (run under Xvfb):
#
#   gui-update.sh whole  <velmo-update> <velmo-usb-bus> <stored image> <work dir>
#   gui-update.sh unplug <velmo-update> <velmo-usb-bus> <stored image> <work dir>
#   gui-update.sh held   <velmo-update> <velmo-usb-bus> <stored image> <work dir>
#   gui-update.sh vary   <velmo-update> <velmo-usb-bus> <stored image> <work dir> SEED [--break]
#
# whole:  Update, then the instrument reboots into its update image, takes the
#         image and comes back in its new OS; Done ends the tool.
# unplug: the instrument leaves the bus in the middle of the transfer; it is
#         plugged in again (still in its update image), Update finishes the
#         job, Done ends the tool.
# held:   as whole, but each time the instrument comes back from a reboot
#         another program holds it for a moment (shorter than the tool's
#         retry): the update still completes, with no message box.
# Each checks the bus's final report and that the flash holds the stored image.
# vary:   one run of the conformance campaign (scripts/conformance.sh --runner
#         window): the instrument is velmo-usb-bus --vary SEED [--break]; Update
#         is pressed once the window offers it, and the run ends when the
#         window has said how the update ended (success: Done closes it;
#         failure: the window shows the error and stays open, and Escape
#         closes it). Judges nothing: it leaves in the work directory
#         out (the tool's run log), err (the bus's draw and the programs'
#         errors), report (the instrument's final state), written (the bytes
#         of its last transfer) and status (0: the window said "Update
#         completed successfully.", 1: it showed a failure, 124: it gave up
#         waiting, a hang).
#
# The window is driven from the keyboard: its only control that takes the
# focus is the Update/Done button, so Tab then Space presses it. Nothing waits
# for a fixed time: every step polls for the state it needs, up to a limit.
set -euo pipefail

scenario=$1 tool=$2 bus=$3 image=$4 work=$5
mkdir -p "$work"
# Absolute: the tool ignores a relative state folder and would keep its log
# in the user's home.
work=$(cd "$work" && pwd)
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

# vary: the run log's lines, as "<time> <elapsed> velmo-update[PID] <channel>: <text>".
logged() { [ -f "$log" ] && grep -qE -- "\] ($1)" "$log"; }
log_count() { [ -f "$log" ] || { echo 0; return; }; grep -cE -- "\] ($1)" "$log" || true; }
# Seconds since the run log last grew.
log_quiet() { [ -f "$log" ] && echo $(($(date +%s) - $(stat -c %Y "$log"))) || echo 0; }
# Whether the button's last change in the log enabled it.
update_enabled() { [ -f "$log" ] && grep -E '\] button: ' "$log" | tail -n 1 | grep -q 'Update enabled'; }
window_open() { [ -n "$(xdotool search --onlyvisible --name "Arvik Velmo 4 OS Update" 2>/dev/null)" ]; }

# Waits for `condition` up to `tenths` tenths of a second (checked every
# tenth, and by the clock, since the checks take time too); false when it
# never held.
poll() {
  local tenths=$1 condition=$2 i end
  end=$((SECONDS + (tenths + 9) / 10))
  for ((i = 0; i < tenths && SECONDS <= end; i++)); do
    if eval "$condition"; then return 0; fi
    sleep 0.1
  done
  return 1
}

vary_run() {
  local seed=$1; shift
  local out="$work/out" err="$work/err" status_file="$work/status" status=124 errors
  set +e
  rm -f "$out" "$err" "$status_file"
  # A campaign runs outside the test command too: the toolkit's settings and
  # caches stay in the work directory as well.
  export XDG_CACHE_HOME="$work/cache" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" \
    GSETTINGS_BACKEND=memory
  note() { echo "gui-update (vary $seed): $*" >>"$err"; }
  "$bus" --vary "$seed" "$@" --control "$control" --report "$report" --written-image "$written" -- "$tool" \
    </dev/null >>"$err" 2>&1 &
  launcher=$!
  # Whatever happens, nothing is left running: the bus ends the tool (quit)
  # and writes its report; what does not end is killed.
  finish() {
    if kill -0 "$launcher" 2>/dev/null; then
      poll 200 '! kill -0 "$launcher" 2>/dev/null' || { send quit >/dev/null 2>&1; poll 300 '! kill -0 "$launcher" 2>/dev/null'; } ||
        { note "the tool did not end: killed"; kill -KILL $(pgrep -P "$launcher") "$launcher" 2>/dev/null; }
    fi
    wait "$launcher" 2>/dev/null || true
    cp "$log" "$out" 2>/dev/null || : >"$out"
    mv -f "$report" "$work/report" 2>/dev/null || : >"$work/report"
    mv -f "$written" "$work/written" 2>/dev/null || : >"$work/written"
    echo "$status" >"$status_file"
  }
  trap finish EXIT

  window=$(timeout 60 xdotool search --sync --onlyvisible --name "Arvik Velmo 4 OS Update" 2>/dev/null | head -n 1) || true
  [ -n "$window" ] || { note "gave up waiting: the window did not appear"; exit 0; }
  # The tool offers the update once it has read the instrument's versions (a
  # reply may be late, the instrument may come up in its update image); an
  # error before that, with the log quiet for a while after it, is the
  # failure the window shows.
  if ! poll 1200 'update_enabled || { logged "error: " && [ "$(log_quiet)" -ge 5 ]; }'; then
    note "gave up waiting: the window neither offered the update nor showed an error"
    exit 0
  fi
  if update_enabled; then
    errors=$(log_count "error: ")
    local i pressed=0
    for ((i = 0; i < 120 && !pressed; i++)); do
      press_button
      poll 5 'logged "phase: [a-z]+ began|result: " || [ "$(log_count "error: ")" != "$errors" ]' && pressed=1
    done 2>/dev/null
    if [ "$pressed" = 0 ]; then
      note "gave up pressing Update: the update did not begin"
      exit 0
    fi
    # An update ends with its result in the log; a reboot may take 20 s and a
    # transfer of the smallest frames minutes. An error without a result,
    # with the log quiet long after it, is a failure shown as well.
    if ! poll 9000 'logged "result: " || { [ "$(log_count "error: ")" != "$errors" ] && [ "$(log_quiet)" -ge 30 ]; }'; then
      note "gave up waiting: the update did not end"
      exit 0
    fi
  fi
  if logged "result: success" && logged "text: message: Update completed successfully\."; then
    # Done appears once the tool has checked the new version; it closes the window.
    for ((i = 0; i < 120; i++)); do
      window_open || break
      press_button
      poll 5 '! window_open'
    done 2>/dev/null
    window_open && { note "gave up waiting: Done did not close the window"; exit 0; }
    status=0
  else
    status=1
    for ((i = 0; i < 40; i++)); do
      window_open || break
      xdotool windowfocus --sync "$window" >/dev/null 2>&1 || true
      xdotool key Escape
      poll 5 '! window_open'
    done 2>/dev/null
    window_open && note "Escape did not close the window"
  fi
  exit 0
}
if [ "$scenario" = vary ]; then
  vary_run "${@:6}"
fi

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
