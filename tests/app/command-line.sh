#!/usr/bin/env bash
# The window program's command line, run as a user runs it:
#   command-line.sh <velmo-update> [<manual page>]
# under a display (xvfb-run) and without one. Each case: where it runs, the
# arguments, the exit status, and what standard output and standard error
# must hold (extended regular expressions; "-" for empty). A case that opens
# the window would hang and is ended by the time limit, which fails it. Then
# --help must name each option once, and the manual page the same options.
set -uo pipefail
tool=$1
manual=${2:-}
[ -n "${DISPLAY:-}" ] || { echo "command-line.sh: needs a display (run it under xvfb-run)" >&2; exit 2; }

no_display_line='^velmo-update: cannot open a display \(DISPLAY or WAYLAND_DISPLAY\)'
usage='Usage: velmo-update \[-h\] \[--version\] \[-v\]'
verbose_line='^  -v, --verbose[[:space:]]+also print the run log on standard error$'
version='^velmo-update [0-9]+\.[0-9]+ \(build 124\)$'

# where      | arguments  | status | standard output | standard error
cases=(
  "display   | --help     | 0 | $usage   | -"
  "display   | --help     | 0 | $verbose_line | -"
  "display   | -h         | 0 | $usage   | -"
  "display   | --version  | 0 | $version | -"
  "display   | --bogus    | 2 | -        | Unknown long option 'bogus'"
  "none      | --help     | 0 | $usage   | -"
  "none      | --version  | 0 | $version | -"
  "none      | --bogus    | 2 | -        | Unknown long option 'bogus'"
  "none      |            | 2 | -        | $no_display_line"
  "none      | --verbose  | 2 | -        | $no_display_line"
  "unreached |            | 2 | -        | $no_display_line"
)

trim() { local s=$1; s=${s#"${s%%[![:space:]]*}"}; printf '%s' "${s%"${s##*[![:space:]]}"}"; }

out=$(mktemp) err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
failed=0 passed=0
for c in "${cases[@]}"; do
  IFS='|' read -r where args status want_out want_err <<<"$c"
  where=$(trim "$where"); args=$(trim "$args"); status=$(trim "$status")
  want_out=$(trim "$want_out"); want_err=$(trim "$want_err")
  case $where in
    display)   env_args=() ;;
    none)      env_args=(-u DISPLAY -u WAYLAND_DISPLAY) ;;
    # A display that is named but has no server behind it.
    unreached) env_args=(-u WAYLAND_DISPLAY DISPLAY=:9876) ;;
  esac
  # shellcheck disable=SC2086
  timeout 20 env "${env_args[@]}" "$tool" $args >"$out" 2>"$err"
  rc=$?
  problem=""
  [ "$rc" = "$status" ] || problem+=" status $rc (want $status);"
  if [ "$want_out" = "-" ]; then [ ! -s "$out" ] || problem+=" unexpected output;"
  else grep -Eq -- "$want_out" "$out" || problem+=" output lacks /$want_out/;"; fi
  if [ "$want_err" = "-" ]; then [ ! -s "$err" ] || problem+=" unexpected error output;"
  else grep -Eq -- "$want_err" "$err" || problem+=" error output lacks /$want_err/;"; fi
  # The missing display is said in one line, with no toolkit noise.
  if [ "$want_err" = "$no_display_line" ] && [ "$(wc -l <"$err")" -ne 1 ]; then
    problem+=" error output is not one line;"
  fi
  if [ -n "$problem" ]; then
    failed=$((failed + 1))
    echo "FAIL [$where] '$args':$problem"
    sed 's/^/  out: /' "$out"; sed 's/^/  err: /' "$err"
  else
    passed=$((passed + 1))
  fi
done
# A signal that asks the tool to end: the window closes, the log records it
# and the result, and the exit status is velmo-update-cli's for a signal.
for signal in TERM INT HUP; do
  state=$(mktemp -d)
  # Not under timeout: the status must be the tool's own, not a shell's for
  # a program that the signal killed.
  XDG_STATE_HOME=$state "$tool" >"$out" 2>"$err" &
  pid=$!
  log=$state/velmo-update/velmo-update.log
  # The window is up once its status line has a text.
  for _ in $(seq 200); do
    grep -q 'text: status: ' "$log" 2>/dev/null && break
    sleep 0.05
  done
  # The signal comes to a tool that waits with nothing to do, as it mostly
  # does: its window is then closed by the toolkit only if the signal's
  # handling tells the toolkit so.
  sleep 1
  kill -s "$signal" "$pid"
  # A tool that does not end is stopped after 10 s.
  for _ in $(seq 200); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  kill -s KILL "$pid" 2>/dev/null
  wait "$pid"
  rc=$?
  problem=""
  # velmo-update-cli's status for a run ended by a signal, whichever it was.
  [ "$rc" = 130 ] || problem+=" status $rc (want 130);"
  grep -q "signal: SIG$signal ended the tool" "$log" 2>/dev/null || problem+=" no signal entry;"
  grep -q "result: interrupted by SIG$signal, exit status 130" "$log" 2>/dev/null ||
    problem+=" no result entry;"
  if [ -n "$problem" ]; then
    failed=$((failed + 1))
    echo "FAIL SIG$signal:$problem"
    sed 's/^/  log: /' "$log" 2>/dev/null; sed 's/^/  err: /' "$err"
  else
    passed=$((passed + 1))
  fi
  rm -rf "$state"
done
# One meaning per option: --help lists each once, and the manual page's
# OPTIONS section lists the same ones.
timeout 20 "$tool" --help >"$out" 2>"$err"
help_options=$(grep -E '^  -' "$out" | grep -Eo -- '--[a-z][a-z-]*' | sort)
repeated=$(uniq -d <<<"$help_options")
if [ -n "$repeated" ]; then
  failed=$((failed + 1)); echo "FAIL --help lists more than once: $repeated"; sed 's/^/  out: /' "$out"
else
  passed=$((passed + 1))
fi
if [ -n "$manual" ]; then
  manual_options=$(sed -n '/^\.SH OPTIONS/,/^\.SH /p' "$manual" | grep -E '^\.(B|BR) ' | sed 's/\\-/-/g' |
                   grep -Eo -- '--[a-z][a-z-]*' | sort -u)
  if [ "$manual_options" != "$(uniq <<<"$help_options")" ]; then
    failed=$((failed + 1))
    echo "FAIL the manual page's options differ from --help's:"
    diff <(echo "$manual_options") <(uniq <<<"$help_options") | sed 's/^/  /'
  else
    passed=$((passed + 1))
  fi
fi
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
