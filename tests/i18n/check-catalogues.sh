#!/usr/bin/env bash
# The message catalogues against the sources (run from the source tree):
#   - po/velmo-update.pot holds exactly the texts the sources mark, as
#     scripts/update-translations.sh extracts them;
#   - every catalogue translates each of them, with nothing fuzzy, and
#     passes msgfmt --check (the same conversions as the English format, a
#     valid header);
#   - no catalogue keeps a text the sources no longer have.
set -euo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

scripts/update-translations.sh --pot "$work/current.pot"
if ! diff -u po/velmo-update.pot "$work/current.pot" >"$work/pot.diff"; then
  echo "po/velmo-update.pot is not current with the sources; run scripts/update-translations.sh:"
  cat "$work/pot.diff"
  failed=1
fi

for po in po/*.po; do
  if ! msgfmt --check --statistics -o /dev/null "$po" 2>"$work/statistics"; then
    echo "$po: msgfmt --check fails:"
    cat "$work/statistics"
    failed=1
    continue
  fi
  # "N translated messages." and nothing fuzzy or untranslated.
  if grep -q -e fuzzy -e untranslated "$work/statistics"; then
    echo "$po is incomplete: $(cat "$work/statistics")"
    failed=1
  fi
  if ! msgcmp "$po" "$work/current.pot" 2>"$work/msgcmp"; then
    echo "$po lacks texts of the sources:"
    cat "$work/msgcmp"
    failed=1
  fi
  if grep -q '^#~' "$po" || ! msgcmp --use-untranslated "$work/current.pot" "$po" 2>/dev/null; then
    echo "$po keeps texts the sources no longer have; run scripts/update-translations.sh"
    failed=1
  fi
done
[ "$failed" -eq 0 ] && echo "catalogues: $(ls po/*.po | wc -l) complete and current"
exit "$failed"
