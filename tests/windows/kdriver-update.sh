#!/usr/bin/env bash
# The shipped Windows program, unchanged, under Wine, updating an emulated
# instrument through the kernel-mode driver stand-in: its own SetupAPI
# enumeration, CreateFileA, control codes, overlapped ReadFile/WriteFile on its
# completion port and its hidden window's device-change broadcasts all meet
# velmokbus.sys, whose host process runs the instrument emulator. The window is
# driven with xdotool (under Xvfb):
#
#   kdriver-update.sh <scenario> <wine> <velmo-kbus-host.exe> <velmo-update.exe> <stored image> <work dir>
#
# whole:    Update, then the instrument reboots into its update image, takes
#           the image and comes back in its new OS; Done ends the tool.
# unplug:   the instrument leaves the bus in the middle of the image data (its
#           transfers fail before the removal is announced); the tool says
#           "ERROR: Lost contact with instrument"; the instrument is plugged in
#           again (still in its update image), Update finishes the job, Done
#           ends the tool.
# unplug-framework: the same (and the reboots) with a framework driver's
#           statuses: the requests it holds end cancelled, new ones fail with
#           an invalid device state.
# replug:   before the update the instrument leaves and comes back at once,
#           faster than the tool's rescan, under the same interface path: the
#           tool opens it again (not keeping the departed device's handle) and
#           the update completes.
# busy:     another application holds the instrument: the tool's box says it
#           cannot contact it; once the other application lets go and the
#           instrument is connected again, the update completes.
# close:    the window is closed in the middle of the image data and the quit
#           question answered Yes: the tool ends at once, its log says what it
#           left, and the instrument waits in its update image.
# suspend:  the system sleeps while the tool waits for the instrument's data
#           (its read pending) and wakes again: the read that ends while the
#           system sleeps is no error, and the update that follows completes.
# suspend-keep: the same with a device that keeps its pending read across
#           the sleep.
# suspend-replug: the same with a device that the sleep takes off the bus:
#           as the system wakes it is removed and comes back under the same
#           path, and the tool opens it again.
# nodriver: a USB device with the instrument's ids whose driver is not
#           installed: the tool says so rather than ask for an instrument.
# vary:     kdriver-update.sh vary ... <work dir> SEED [host options...]
#           (--break, --plain GROUP,...): the host
#           draws the instrument and the driver from SEED (velmo-kbus-host
#           --vary); the system sleeps before the update if the draw says so,
#           then Update, and the run ends when the tool has said how it ended
#           and is closed (Done, or Escape after a failure). It judges
#           nothing: it leaves in the work directory what a campaign
#           (scripts/conformance.sh --runner windows) judges: out (the tool's
#           run log), err (the host's draw, "velmo-kbus-host: vary ..." lines,
#           and what went wrong), report (the instrument's final state),
#           written (the bytes of its last transfer) and status (0 when the
#           tool said "Update completed successfully." and ended by itself, 1
#           when it showed a failure, 124 when the run gave up waiting on it).
# The scenarios that complete an update check the host's final report, that
# the flash holds the stored image and the tool's run log. WINEPREFIX names the prefix that kdriver-prefix.sh
# made. Nothing waits for a fixed time: every step polls for the state it
# needs, up to a limit, except the one pause that lets the tool's rescan see
# an instrument gone.
set -euo pipefail

scenario=$1 wine=$2 host=$3 tool=$4 image=$5 work=$6
seed=${7:-} vary_options=("${@:8}")
[ "$scenario" != vary ] || [ -n "$seed" ] || { echo "kdriver-update: vary needs a seed" >&2; exit 2; }
command -v xdotool >/dev/null || { echo "kdriver-update: needs xdotool (apt-get install xdotool)" >&2; exit 1; }
mkdir -p "$work"
# A varied run leaves its files only when it has run.
[ "$scenario" != vary ] || rm -f "$work/out" "$work/err" "$work/status" "$work/report" "$work/written"
port_file="$work/port" report="$work/report.txt" written="$work/written.bin"
rm -f "$port_file" "$report" "$written"
log=$WINEPREFIX/drive_c/users/$(id -un)/AppData/Local/velmo-update/velmo-update.log
rm -f "$log"

say() { echo "kdriver-update ($scenario): $*" >&2; }
# One command to the host's control channel (a line over TCP), one reply.
send() {
  local reply=""
  exec 3<>"/dev/tcp/127.0.0.1/$(tr -dc 0-9 <"$port_file")" || return 1
  printf '%s\n' "$*" >&3
  IFS= read -r -t 5 reply <&3 || true
  reply=${reply%$'\r'}
  exec 3<&-
  echo "$reply"
}
value() { send state | tr ' ' '\n' | sed -n "s/^$1=//p"; }
fail() {
  say "$*"
  if [ "$scenario" = vary ]; then
    echo "runner: $*" >>"$work/err"
    vary_end 124
  fi
  [ -s "$port_file" ] && send state >&2 || true
  [ -f "$log" ] && tail -n 20 "$log" >&2 || true
  exit 1
}

# Polls `condition` (a shell command) every 0.1 s for up to `limit` seconds.
wait_for() {
  local what=$1 limit=$2 condition=$3 i
  say "$what"
  for ((i = 0; i < limit * 10; i++)); do
    if eval "$condition"; then return 0; fi
    sleep 0.1
  done
  fail "gave up waiting: $what"
}

press_button() {
  xdotool windowfocus --sync "$window" >/dev/null 2>&1 || true
  xdotool key Tab space 2>/dev/null || true
}

# Presses the button until `condition` holds: a press while the button is still
# disabled does nothing.
press_until() {
  local what=$1 limit=$2 condition=$3 i
  say "$what"
  for ((i = 0; i < limit * 2; i++)); do
    press_button
    for _ in 1 2 3 4 5; do
      if eval "$condition"; then return 0; fi
      sleep 0.1
    done
  done
  fail "gave up pressing the button: $what"
}

logged() { [ -f "$log" ] && grep -qF "$1" "$log"; }

# The end of a varied run: the tool closed, or ended by the host (which then
# writes its report), and the run's files left for the campaign.
vary_end() {
  local status=$1 i
  trap - EXIT
  for ((i = 0; i < 300; i++)); do
    kill -0 $launcher 2>/dev/null || break
    [ $i != 100 ] || send quit >/dev/null 2>&1 || true # the tool did not end by itself
    sleep 0.1
  done
  kill $launcher 2>/dev/null || true
  "$(dirname "$wine")/wineserver" -k 2>/dev/null || true
  [ -f "$log" ] && cp "$log" "$work/out" || : >"$work/out"
  [ -f "$report" ] && cp "$report" "$work/report" || : >"$work/report"
  [ -f "$written" ] && cp "$written" "$work/written" || : >"$work/written"
  echo "$status" >"$work/status"
  exit 0
}
log_error() { [ -f "$log" ] && grep -qE 'ERROR|::OnError [0-9]+ \(' "$log"; }

# A reboot keeps the instrument off the bus for a second, as a real one is:
# longer than the tool's rescan, so each reboot is seen as a leave and an
# arrival (a quicker return under the same path is a test of its own).
options=(--control "Z:$port_file" --report "Z:$report" --written-image "Z:$written" --reboot-delay 1000)
case $scenario in
  unplug|unplug-framework) options+=(--fault 2:4:3:unplug) ;; # the third data block
  busy) options+=(--busy) ;;
  nodriver) options+=(--class none) ;;
  close) options+=(--link-rate 200000) ;; # an image transfer of several seconds
  vary) options=(--control "Z:$port_file" --report "Z:$report" --written-image "Z:$written" --vary "$seed" "${vary_options[@]}") ;;
esac
# A varied run's host says what it drew on its standard error.
host_errors=/dev/stderr
[ "$scenario" != vary ] || host_errors=$work/err

# A session of its own, with the driver loaded as it starts: one that an
# earlier test left would stop the driver's device a few seconds on.
"$(dirname "$wine")/wineserver" -k 2>/dev/null || true
"$(dirname "$wine")/wineserver" -w 2>/dev/null || true
"$wine" "$host" "${options[@]}" -- "Z:$tool" </dev/null 2>>"$host_errors" &
launcher=$!
# A run that fails ends every program of the prefix: a tool left running
# would keep the test's output open.
trap 'kill $launcher 2>/dev/null || true; "$(dirname "$wine")/wineserver" -k 2>/dev/null || true' EXIT

wait_for "the host's control channel" 60 '[ -s "$port_file" ]'
# What the driver does where Windows drivers differ (velmo-kbus-host's behave).
case $scenario in
  unplug-framework) behaviour="held-on-removal=cancelled new-after-removal=invalid-state" ;;
  suspend-keep) behaviour="sleep=keep" ;;
  suspend-replug) behaviour="sleep=replug" ;;
  *) behaviour= ;;
esac
if [ -n "$behaviour" ]; then
  [ "$(send behave $behaviour)" = ok ] || fail "the host refused the behaviour: $behaviour"
fi
# xdotool fails now and then while Wine makes and drops windows of its own:
# looked for again until found.
window=
wait_for "the window" 60 \
  'window=$(xdotool search --onlyvisible --name "Arvik Velmo 4 OS Update" 2>/dev/null | head -n 1); [ -n "$window" ]'
if [ "$scenario" = vary ]; then
  wait_for "the tool ready to update, or an error" 120 'logged "button: Update enabled" || log_error'
  if logged "button: Update enabled"; then
    sleep_kind=$(sed -n 's/.*sleep_before_update=\([a-z]*\).*/\1/p' "$work/err" | head -n 1)
    if [ -n "$sleep_kind" ] && [ "$sleep_kind" != none ]; then
      # Asleep while the tool waits for the instrument, as the draw says.
      wait_for "the tool waiting for the instrument" 60 '[ "$(value reading)" = 1 ] || log_error'
      if ! log_error; then
        opens=$(value opens)
        send suspend >/dev/null
        [ "$sleep_kind" != cancel ] || wait_for "the read to end in the sleep" 30 '[ "$(value reading)" = 0 ]'
        send resume >/dev/null
        if [ "$sleep_kind" = replug ]; then
          wait_for "the tool to open the instrument again" 60 '[ "$(value opens)" -gt "$opens" ] && [ "$(value reading)" = 1 ]'
        else
          wait_for "the tool to read again after the resume" 60 '[ "$(value reading)" = 1 ]'
        fi
      fi
    fi
    press_until "the update to start" 60 'logged "phase: prepare began" || log_error'
  fi
  if logged "phase: prepare began"; then
    # An update of the smallest transfers takes minutes under Wine, but its
    # log grows at every tenth of the image, and no drawn reboot or reply
    # keeps it quiet for long: the wait ends when the log has been still for
    # two minutes.
    say "the update's result"
    last="" still=0
    until logged "result: "; do
      now=$(stat -c %s "$log" 2>/dev/null || echo 0)
      [ "$now" = "$last" ] && still=$((still + 1)) || still=0
      last=$now
      [ $still -lt 1200 ] || fail "gave up waiting: the update's result (the log was still for two minutes)"
      sleep 0.1
    done
  fi
  if logged "result: success"; then
    # Done closes the window and ends the tool, and with it the host.
    press_until "the tool to end" 60 '! kill -0 $launcher 2>/dev/null'
    status=0
    wait $launcher || status=$?
    [ "$status" = 0 ] || { echo "runner: the tool ended with status $status after its success" >>"$work/err"; vary_end 1; }
    vary_end 0
  fi
  # A failure: the window stays and says what happened; Escape closes it
  # (and a box the failure may have opened first).
  for ((i = 0; i < 20; i++)); do
    kill -0 $launcher 2>/dev/null || break
    xdotool windowfocus --sync "$window" >/dev/null 2>&1 || true
    xdotool key Escape 2>/dev/null || true
    sleep 0.5
  done
  vary_end 1
fi
ends_by_itself() {
  trap - EXIT
  local status=0
  wait $launcher || status=$?
  [ "$status" = 0 ] || fail "the tool ended with status $status"
}

case $scenario in
  nodriver)
    wait_for "the tool to name the missing driver" 30 \
      'logged "text: status: An Arvik Velmo 4 is connected, but its USB driver is not installed."'
    xdotool windowfocus --sync "$window" key Escape 2>/dev/null || true
    wait_for "the tool to end" 30 '! kill -0 $launcher 2>/dev/null'
    ends_by_itself
    say "the missing driver was named"
    exit 0 ;;
  busy)
    wait_for "the tool to find the instrument held elsewhere" 60 'logged "access denied: "'
    box=
    wait_for "the tool's box" 30 \
      'box=$(xdotool search --onlyvisible --name "Unable To Contact Arvik Velmo 4" 2>/dev/null | head -n 1); [ -n "$box" ]'
    xdotool windowfocus --sync "$box" key Return 2>/dev/null || true
    wait_for "the box to close" 30 '! xdotool search --onlyvisible --name "Unable To Contact" >/dev/null 2>&1'
    # Connected again, as the box asks: out, long enough for the tool's
    # rescan (250 ms after the removal) to see it gone, and in again.
    send busy off >/dev/null
    send unplug >/dev/null
    sleep 1
    send plug >/dev/null ;;
esac
wait_for "the tool reading from the instrument" 60 '[ "$(value reading)" = 1 ]'
case $scenario in
  suspend|suspend-keep|suspend-replug)
    # Asleep while the tool waits for the instrument, its questions answered.
    wait_for "the tool to have asked its questions" 30 'logged "button: Update enabled" && [ "$(value reading)" = 1 ]'
    opens=$(value opens)
    send suspend >/dev/null
    if [ "$scenario" = suspend ]; then
      wait_for "the read to end in the sleep" 30 '[ "$(value reading)" = 0 ]'
    else
      [ "$(value reading)" = 1 ] || fail "the read did not last the sleep"
    fi
    send resume >/dev/null
    if [ "$scenario" = suspend-replug ]; then
      wait_for "the tool to open the instrument again" 30 '[ "$(value opens)" -gt "$opens" ] && [ "$(value reading)" = 1 ]'
    else
      wait_for "the tool to read again after the resume" 30 '[ "$(value reading)" = 1 ]'
    fi
    ! grep -q ' error: ' "$log" || fail "the sleep was taken for an error: $(grep ' error: ' "$log")" ;;
esac
if [ "$scenario" = replug ]; then
  opens=$(value opens)
  send replug >/dev/null
  wait_for "the tool to open the instrument again" 30 '[ "$(value opens)" -gt "$opens" ] && [ "$(value reading)" = 1 ]'
fi

press_until "the update to start" 60 '[ "$(value reboots)" != 0 ]' # it reboots into its update image first

if [ "$scenario" = close ]; then
  wait_for "the image data on its way" 60 '[ "$(value written_bytes)" != 0 ]'
  xdotool windowfocus --sync "$window" key Escape 2>/dev/null || true
  question=
  wait_for "the quit question" 30 \
    'question=$(xdotool search --onlyvisible --name "Arvik Update Tool" 2>/dev/null | head -n 1); [ -n "$question" ]'
  xdotool windowfocus --sync "$question" key alt+y 2>/dev/null || true
  wait_for "the tool to end" 30 '! kill -0 $launcher 2>/dev/null'
  ends_by_itself
  logged "quit: the window was closed during the update, in its transfer phase" || fail "the run log does not say where the update was left"
  [ "$(grep -o 'verified=[01]' "$report")" = verified=0 ] || fail "an abandoned transfer counts as verified: $(cat "$report")"
  grep -q 'image=update' "$report" || fail "the instrument should wait in its update image: $(cat "$report")"
  say "$(cat "$report")"
  exit 0
fi

if [ "$scenario" = unplug ] || [ "$scenario" = unplug-framework ]; then
  # Not the removal of the reboot into the update image: the one that cuts
  # the transfer short.
  wait_for "the instrument to leave the bus in the transfer" 60 \
    '[ "$(value plugged)" = 0 ] && [ "$(value written_bytes)" != 0 ]'
  [ "$(value verified)" = 0 ] || fail "the interrupted transfer counts as verified"
  wait_for "the tool to say it lost contact" 30 'logged "ERROR: Lost contact with instrument"'
  send plug >/dev/null
  wait_for "the tool to open the instrument again" 60 '[ "$(value reading)" = 1 ]'
  [ "$(value image)" = update ] || fail "the instrument should still run its update image"
  # The instrument's display log grows as soon as the transfer client starts.
  shown=$(value display_events)
  press_until "the second update to start" 60 '[ "$(value display_events)" != "$shown" ]'
fi

wait_for "the instrument back in its new OS" 90 \
  '[ "$(value verified)" = 1 ] && [ "$(value image)" = os ] && [ "$(value reading)" = 1 ]'
# The button becomes Done once the tool has checked the new version; Done
# closes the window and ends the tool, and with it the host.
press_until "the tool to end" 60 '! kill -0 $launcher 2>/dev/null'
ends_by_itself

grep -q 'image=os' "$report" || fail "final report: not in its OS: $(cat "$report")"
grep -q 'os_version=122 os_build=214' "$report" || fail "final report: not the new version: $(cat "$report")"
grep -q 'verified=1' "$report" || fail "final report: transfer not verified: $(cat "$report")"
cmp -s "$written" "$image" || fail "the flash does not hold the stored image"
for entry in 'phase: transfer began' 'phase: verify began' 'text: message: Update completed successfully.'; do
  logged "$entry" || fail "the run log lacks \"$entry\""
done
say "$(cat "$report")"
