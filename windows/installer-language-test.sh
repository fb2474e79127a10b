#!/usr/bin/env bash
# The installer speaks the user's language: started under Wine in each
# locale of the table, its window's title is the one of that language (the
# page texts are NSIS's own translations; the product's name comes from the
# catalogues). Needs a display (Xvfb) and xdotool.
#   installer-language-test.sh <wine> <setup.exe>
# Ends with status 77 (skipped) when the machine lacks the German or the
# French locale (scripts/install-deps.sh --test makes them).
set -uo pipefail
wine=$1 setup=$2
for needed in de_DE fr_FR; do
  if ! locale -a 2>/dev/null | grep -qix "$needed\\.utf-\\?8"; then
    echo "installer-language-test: no $needed.UTF-8 locale (scripts/install-deps.sh --test); skipped"
    exit 77
  fi
done

# locale | title of the installer's window
cases=(
  "de_DE.UTF-8 | Installation von Arvik Velmo 4 OS-Update"
  "fr_FR.UTF-8 | Installation de Mise à jour de l'OS – Arvik Velmo 4"
  "C.UTF-8     | Arvik Velmo 4 OS Update Setup"
)
failed=0
for entry in "${cases[@]}"; do
  IFS='|' read -r locale expected <<<"$entry"
  locale=$(echo $locale) expected=$(sed 's/^ *//; s/ *$//' <<<"$expected")
  LC_ALL=$locale LANG=$locale "$wine" "$setup" </dev/null >/dev/null 2>&1 &
  pid=$!
  title=
  for _ in $(seq 1 120); do
    window=$(xdotool search --onlyvisible --name 'Arvik Velmo 4' 2>/dev/null | head -n 1)
    [ -n "$window" ] && title=$(xdotool getwindowname "$window" 2>/dev/null) && [ -n "$title" ] && break
    sleep 0.5
  done
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  title=$(sed 's/ *$//' <<<"$title")
  if [ "$title" != "$expected" ]; then
    echo "installer-language-test: under $locale the installer's title is '$title', not '$expected'"
    failed=1
  fi
done
[ "$failed" -eq 0 ] && echo "installer-language-test: ${#cases[@]} languages"
exit "$failed"
