#!/usr/bin/env bash
# Runs a command and checks that it leaves in the user's home nothing of what
# this project's programs, tests and Wine prefixes could put there:
#   scripts/home-unchanged.sh <command> [arguments...]
# Tests keep everything in the build tree and in temporary folders. After the
# command, nothing may be new or changed where a default Wine prefix, Wine's
# menu builder (desktop entries, menus, icons, MIME types) or the programs'
# run log would land. The rest of the home is not looked at: on a desktop,
# the user's own programs write there while the tests run. Prints each path
# that changed. Ends with the command's status, or 1 when the command passed
# but the home changed.
set -uo pipefail
if [ $# -eq 0 ]; then
  echo "usage: scripts/home-unchanged.sh <command> [arguments...]" >&2
  exit 2
fi
home=$(realpath "$HOME")
watched=(
  "$home/.wine"
  "$home/.local/share/applications"
  "$home/.local/share/desktop-directories"
  "$home/.local/share/icons"
  "$home/.local/share/mime"
  "$home/.config/menus"
  "$home/.local/state/velmo-update"
)
stamp=$(mktemp)
trap 'rm -f "$stamp"' EXIT
# What is there before, so that a folder made by the command counts too.
before=$(for path in "${watched[@]}"; do [ -e "$path" ] && echo "$path"; done)
"$@"
status=$?

changed=$(for path in "${watched[@]}"; do
  [ -e "$path" ] || continue
  if ! grep -qxF "$path" <<<"$before"; then
    echo "$path"
    continue
  fi
  find "$path" -xdev -newer "$stamp" -print 2>/dev/null
done | sort -u)
if [ -n "$changed" ]; then
  echo "home-unchanged: '$*' changed the user's home ($home):"
  sed 's/^/  /' <<<"$changed" | head -n 50
  [ "$(wc -l <<<"$changed")" -le 50 ] || echo "  ... ($(wc -l <<<"$changed") paths)"
  [ "$status" -ne 0 ] || status=1
fi
exit "$status"
