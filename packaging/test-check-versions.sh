#!/usr/bin/env bash
# Shows that packaging/check-versions.sh refuses each way in which the
# version, the changelog and the metainfo can disagree, and accepts a new
# version written in both:
#   packaging/test-check-versions.sh <version>
# Each case edits copies of packaging/changelog and packaging/metainfo.xml.in
# in a temporary folder. Ends with "N passed, N failed".
set -uo pipefail
cd "$(dirname "$0")/.."
version=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A version just above and one just below, in dpkg's order, whatever the
# version is.
newer=$version.1
older=$version~
day=$(sed -n "s/.*<release version=\"$version\" date=\"\([0-9-]*\)\".*/\1/p" packaging/metainfo.xml.in)
next_day=$(date -u -d "$day + 1 day" +%F)

# Puts a changelog entry for <version> on <day> above the others.
add_entry() { # add_entry <version> <day> [change]
  { printf 'velmo-update (%s) unstable; urgency=medium\n\n' "$1"
    [ -n "${3-x}" ] && printf '  * %s\n' "${3:-Something users see.}"
    printf '\n -- Velmo Update developers <velmo-update@example.org>  %s\n\n' \
      "$(LC_ALL=C date -u -d "$2 12:00" -R)"
    cat changelog; } >changelog.new && mv changelog.new changelog
}
# Puts a metainfo release for <version> on <day> above the others.
add_release() { # add_release <version> <day> [description]
  local described="<description><p>${3:-Something users see.}</p></description>"
  [ "${3-x}" = "" ] && described=
  sed -i "s|<releases>|<releases>\n    <release version=\"$1\" date=\"$2\">$described</release>|" metainfo.xml
}

# name | version checked | edit of the copies | expected status | expected line
cases=(
  "the files as they stand          | $version | true                                              | 0 |"
  "a new version in both            | $newer   | add_entry $newer $next_day; add_release $newer $next_day | 0 |"
  "version without changelog entry  | $newer   | add_release $newer $next_day                      | 1 | changelog's newest entry is $version"
  "version without metainfo release | $newer   | add_entry $newer $next_day                        | 1 | metainfo's newest release is $version"
  "version named by neither         | $newer   | true                                              | 1 | not the version $newer"
  "days that differ                 | $newer   | add_entry $newer $next_day; add_release $newer $day | 1 | differ"
  "a release missing below the top  | $newer   | add_entry $older $day; add_entry $newer $next_day; add_release $newer $next_day | 1 | differ"
  "an older version on top          | $older   | add_entry $older $next_day; add_release $older $next_day | 1 | stands above"
  "the same version twice           | $version | add_entry $version $next_day; add_release $version $next_day | 1 | stands above"
  "an entry that lists no change    | $newer   | add_entry $newer $next_day ''; add_release $newer $next_day | 1 | lists no change"
  "a release without a description  | $newer   | add_entry $newer $next_day; add_release $newer $next_day '' | 1 | has no description"
  "a broken changelog trailer       | $version | sed -i 's/^ -- .*/ -- nobody/' changelog           | 1 | not a valid Debian changelog"
)

passed=0 failed=0
for entry in "${cases[@]}"; do
  IFS='|' read -r name checked edit status expected <<<"$entry"
  name=$(echo $name) checked=$(echo $checked) status=$(echo $status)
  expected=$(sed 's/^ *//; s/ *$//' <<<"$expected")
  dir=$work/case$((passed + failed))
  mkdir -p "$dir"
  cp packaging/changelog "$dir/changelog"
  cp packaging/metainfo.xml.in "$dir/metainfo.xml"
  (cd "$dir" && eval "$edit") || { echo "FAIL: $name: the edit failed"; failed=$((failed + 1)); continue; }
  output=$(packaging/check-versions.sh "$checked" "$dir/changelog" "$dir/metainfo.xml" 2>&1)
  rc=$?
  if [ "$rc" -ne "$status" ]; then
    echo "FAIL: $name: status $rc, not $status"; printf '%s\n' "$output" | sed 's/^/  /'
    failed=$((failed + 1))
  elif [ -n "$expected" ] && ! grep -qF -- "$expected" <<<"$output"; then
    echo "FAIL: $name: no line with \"$expected\""; printf '%s\n' "$output" | sed 's/^/  /'
    failed=$((failed + 1))
  else
    passed=$((passed + 1))
  fi
done
echo "check-versions.sh: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
