#!/usr/bin/env bash
# Checks that the program's version, the changelog and the AppStream metainfo
# agree:
#   packaging/check-versions.sh <version> <changelog[.gz]> <metainfo.xml[.in]>
# - the changelog is a valid Debian changelog of velmo-update whose newest
#   entry is <version>, each entry saying what changed;
# - the metainfo's newest release is <version>, and it has one release for
#   each changelog entry, in the same order and with the same day, each with
#   a description;
# - the versions only grow from entry to entry (dpkg's order, so that apt
#   takes every new package as an upgrade).
# The version itself has one place: project() in the top-level CMakeLists.txt.
# Prints one line for each fault; exit status 0 when there is none, 1
# otherwise, 2 on a usage error.
set -uo pipefail
if [ $# -ne 3 ]; then
  echo "usage: packaging/check-versions.sh <version> <changelog[.gz]> <metainfo.xml[.in]>" >&2
  exit 2
fi
version=$1 changelog=$2 metainfo=$3
for tool in dpkg-parsechangelog appstreamcli; do
  command -v "$tool" >/dev/null || { echo "check-versions.sh: needs $tool (scripts/install-deps.sh --test)" >&2; exit 2; }
done

faults=0
fault() { echo "$*"; faults=$((faults + 1)); }

text=$(mktemp)
trap 'rm -f "$text"' EXIT
case $changelog in
  *.gz) zcat "$changelog" >"$text" ;;
  *) cat "$changelog" >"$text" ;;
esac || { echo "cannot read $changelog" >&2; exit 2; }
[ -r "$metainfo" ] || { echo "cannot read $metainfo" >&2; exit 2; }

# The changelog's entries, newest first: "version day" per line.
# dpkg-parsechangelog takes much that it only warns about: a warning is a
# fault too.
warnings=$(mktemp)
trap 'rm -f "$text" "$warnings"' EXIT
if ! parsed=$(dpkg-parsechangelog -l "$text" --all --format rfc822 2>"$warnings") || [ -s "$warnings" ]; then
  fault "the changelog is not a valid Debian changelog: $(sed "s|$text|changelog|" "$warnings" | paste -sd' ')"
fi
# The day is the one the entry's trailer writes, in its own time zone.
entries=$(awk '
  /^Version: / { v = $2 }
  /^Date: / { d = $3 " " $4 " " $5 }
  /^$/ { if (v != "") print v, d; v = ""; d = "" }
  END { if (v != "") print v, d }' <<<"$parsed" |
  while read -r v d; do echo "$v $(LC_ALL=C date -u -d "$d" +%F)"; done)
source=$(sed -n 's/^Source: //p' <<<"$parsed" | sort -u)
[ "$source" = velmo-update ] || fault "the changelog names package '$source', not velmo-update"

# Every entry says what changed: a "  * " line between its header and its
# trailer.
while read -r line; do fault "$line"; done < <(awk '
  /^[a-z0-9][a-z0-9.+-]* \(/ { header = $1 " " $2; items = 0; next }
  /^  \* / { items++ }
  /^ -- / { if (!items) print "the changelog entry " header " lists no change" }' "$text")

# The metainfo's releases, newest first, as AppStream reads them: "version
# day" per line, and each one's description.
if ! news=$(appstreamcli metainfo-to-news --format=yaml "$metainfo" - 2>&1); then
  fault "the metainfo's releases cannot be read: $news"
fi
releases=$(awk '
  /^---$/ { if (v != "") print v, d; v = ""; d = "" }
  /^Version: / { v = $2 }
  /^Date: / { d = substr($2, 1, 10) }
  END { if (v != "") print v, d }' <<<"$news")
undescribed=$(awk '
  /^---$/ { if (v != "" && !described) print v; v = ""; described = 0 }
  /^Version: / { v = $2 }
  /^Description: / { described = 1 }
  END { if (v != "" && !described) print v }' <<<"$news" |
  while read -r v; do echo "the metainfo's release $v has no description"; done)
while read -r line; do [ -n "$line" ] && fault "$line"; done <<<"$undescribed"

newest_entry=$(head -n 1 <<<"$entries" | cut -d' ' -f1)
newest_release=$(head -n 1 <<<"$releases" | cut -d' ' -f1)
[ "$newest_entry" = "$version" ] ||
  fault "the changelog's newest entry is ${newest_entry:-missing}, not the version $version"
[ "$newest_release" = "$version" ] ||
  fault "the metainfo's newest release is ${newest_release:-missing}, not the version $version"
if [ "$entries" != "$releases" ]; then
  fault "the changelog's entries and the metainfo's releases differ (version day, newest first):"
  diff <(echo "$entries") <(echo "$releases") | sed -n 's/^</  changelog:/p; s/^>/  metainfo: /p'
fi

# Each version is newer than the one below it.
previous=
while read -r v _; do
  if [ -n "$previous" ] && ! dpkg --compare-versions "$previous" gt "$v"; then
    fault "the changelog's version $previous stands above $v but is not newer"
  fi
  previous=$v
done <<<"$entries"

[ "$faults" -eq 0 ]
