#!/usr/bin/env bash
# The window program and its desktop entry, as a desktop shell ties them:
#   desktop-entry.sh <velmo-update> <desktop entry>
# under a display (xvfb-run). The entry must be valid and name the window's
# class (StartupWMClass, which is also the entry's id); the running tool's
# window must carry that class in both parts of its WM_CLASS, so that the
# shell ties the window to the entry and its icon. Escape then closes the
# idle window and the tool ends normally. Ends with "N passed, N failed".
set -uo pipefail
tool=$1 entry=$2
[ -n "${DISPLAY:-}" ] || { echo "desktop-entry.sh: needs a display (run it under xvfb-run)" >&2; exit 2; }
for program in desktop-file-validate xdotool; do
  command -v "$program" >/dev/null || { echo "desktop-entry.sh: needs $program" >&2; exit 2; }
done

passed=0 failed=0
check() { # check <what> <command...>
  local what=$1; shift
  local output
  if output=$("$@" 2>&1); then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAIL: $what"
    [ -n "$output" ] && printf '%s\n' "$output" | sed 's/^/  /'
  fi
}

id=$(basename "$entry" .desktop)
wm_class=$(sed -n 's/^StartupWMClass=//p' "$entry")
check "desktop-file-validate" desktop-file-validate "$entry"
check "the entry's StartupWMClass ($wm_class) is its id ($id)" test "$wm_class" = "$id"

# The tool keeps its run log under its own home here.
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
HOME=$home XDG_STATE_HOME=$home/state "$tool" &
pid=$!
window=""
for _ in $(seq 100); do
  window=$(xdotool search --onlyvisible --pid "$pid" 2>/dev/null | head -1)
  [ -n "$window" ] && break
  sleep 0.1
done
check "the tool shows its window" test -n "$window"
if [ -n "$window" ]; then
  # WM_CLASS holds the instance name and the class; both are the id.
  pattern="^${id//./\\.}\$"
  check "the window's WM_CLASS instance is $id" \
    grep -qx "$window" <(xdotool search --all --pid "$pid" --classname "$pattern" 2>/dev/null)
  check "the window's WM_CLASS class is $id" \
    grep -qx "$window" <(xdotool search --all --pid "$pid" --class "$pattern" 2>/dev/null)
  xdotool windowfocus --sync "$window" key Escape
fi
status=""
for _ in $(seq 100); do
  if ! kill -0 "$pid" 2>/dev/null; then wait "$pid"; status=$?; break; fi
  sleep 0.1
done
if [ -z "$status" ]; then
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
fi
check "Escape closes the idle window and the tool ends with status 0 (status: ${status:-still running})" \
  test "$status" = 0

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
