#!/usr/bin/env bash
# Extracts the programs' texts into po/velmo-update.pot and merges them into
# each language's catalogue (po/<language>.po), whose new texts then wait for
# their translation (msgmerge marks changed ones fuzzy). The texts are those
# marked N_("...") where they are made and I18n::Tr("...") where they are
# shown, and the words marked NC_("context", "...") with their context;
# tests/i18n/check-catalogues.sh checks that the template is current
# and every catalogue complete.
#   scripts/update-translations.sh           update the template and catalogues
#   scripts/update-translations.sh --pot F   write the template to F only
set -euo pipefail
cd "$(dirname "$0")/.."
pot=po/velmo-update.pot
only_pot=false
if [ "${1:-}" = "--pot" ]; then
  pot=$2
  only_pot=true
fi
# The programs' own sources; the tests, the emulator, the fuzzers and the
# benchmarks show the user nothing.
find app headless i18n log port protocol resources tools transfer update usb \
     \( -name '*.cpp' -o -name '*.h' \) -print | LC_ALL=C sort > "$pot.files"
version=$(sed -n 's/^project(VelmoUpdate VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
xgettext --language=C++ --from-code=UTF-8 --keyword=N_ --keyword=Tr --keyword=NC_:1c,2 --keyword=TrIn:1c,2 \
         --add-comments=TRANSLATORS: --add-location=file --sort-by-file \
         --package-name=velmo-update --package-version="$version" --msgid-bugs-address="velmo-update@example.org" \
         --files-from="$pot.files" -o "$pot"
rm -f "$pot.files"
# The desktop entry's Name, GenericName, Comment and Keywords, and the
# metainfo's name, summary, description and keywords, which the package
# carries translated (packaging/CMakeLists.txt), under the rules for metainfo
# that AppStream gives gettext.
its=${VELMO_METAINFO_ITS:-/usr/share/gettext/its/metainfo.its}
[ -f "$its" ] || { echo "update-translations.sh: needs $its (apt-get install appstream)" >&2; exit 2; }
xgettext --language=Desktop --from-code=UTF-8 --add-location=file --omit-header -o "$pot.desktop" \
         packaging/velmo-update.desktop.in
xgettext --its="$its" --from-code=UTF-8 --add-location=file --omit-header -o "$pot.metainfo" packaging/metainfo.xml.in
msgcat --use-first -o "$pot" "$pot" "$pot.desktop" "$pot.metainfo"
rm -f "$pot.desktop" "$pot.metainfo"
# The creation date would change the template on every run.
sed -i '/^"POT-Creation-Date: /d' "$pot"
$only_pot && exit 0
for po in po/*.po; do
  msgmerge --quiet --no-wrap --update --backup=none --add-location=file --sort-by-file "$po" "$pot"
  # Texts the sources no longer have go, rather than wait as obsolete ones.
  msgattrib --no-wrap --no-obsolete -o "$po" "$po"
done
