#!/usr/bin/env bash
# Runs a command and checks that it leaves the user's home as it was:
#   scripts/home-unchanged.sh <command> [arguments...]
# Tests keep everything in the build tree and in temporary folders: after the
# command, nothing under $HOME may be new or changed (desktop entries, menus
# and icons that Wine's menu builder would make, a default Wine prefix, run
# logs, caches), apart from the two caches that the build keeps there by
# design, ccache's ($CCACHE_DIR, ~/.cache/ccache) and the Windows libraries'
# ($VELMO_CACHE_DIR, ~/.cache/velmo-update). Prints each path that changed.
# Ends with the command's status, or 1 when the command passed but the home
# changed.
set -uo pipefail
if [ $# -eq 0 ]; then
  echo "usage: scripts/home-unchanged.sh <command> [arguments...]" >&2
  exit 2
fi
home=$(realpath "$HOME")
stamp=$(mktemp)
trap 'rm -f "$stamp"' EXIT
"$@"
status=$?

kept=("${CCACHE_DIR:-$home/.cache/ccache}" "${VELMO_CACHE_DIR:-$home/.cache/velmo-update}")
prune=()
for dir in "${kept[@]}"; do
  prune+=(-path "$(realpath -m "$dir")" -prune -o)
done
# A folder that only holds a kept cache changes when the cache is made.
changed=$(find "$home" -xdev "${prune[@]}" -newer "$stamp" -print 2>/dev/null |
  while read -r path; do
    if [ -d "$path" ]; then
      for dir in "${kept[@]}"; do
        case $(realpath -m "$dir") in "$path"/*) continue 2 ;; esac
      done
    fi
    echo "$path"
  done | sort)
if [ -n "$changed" ]; then
  echo "home-unchanged: '$*' changed the user's home ($home):"
  sed 's/^/  /' <<<"$changed" | head -n 50
  [ "$(wc -l <<<"$changed")" -le 50 ] || echo "  ... ($(wc -l <<<"$changed") paths)"
  [ "$status" -ne 0 ] || status=1
fi
exit "$status"
