#!/usr/bin/env bash
# Checks the Debian package as it would be installed:
#   packaging/check-package.sh <package.deb>
# unpacks it into a temporary root and checks every file in place, the
# installed tool's --version, the hardening of every program, the desktop
# entry and the AppStream metainfo (in each language of the package), the
# version's changelog entry and release, the maintainer scripts and lintian (no error
# or warning tag, and no informational tag that is not explained here; the
# remaining ones are listed). Ends with "N passed, N failed".
set -uo pipefail
deb=$(realpath "$1")
cd "$(dirname "$0")/.."

for tool in dpkg-deb desktop-file-validate appstreamcli lintian readelf git; do
  command -v "$tool" >/dev/null || { echo "check-package.sh: needs $tool (scripts/install-deps.sh --test)" >&2; exit 2; }
done

root=$(mktemp -d)
control=$(mktemp -d)
trap 'rm -rf "$root" "$control"' EXIT
dpkg-deb -x "$deb" "$root"
dpkg-deb -e "$deb" "$control"
version=$(dpkg-deb -f "$deb" Version)
app_id=com.skarvo.VelmoUpdate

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

# Width and height of a PNG, from its header.
png_size() { od -An -tu1 -j16 -N8 "$1" | awk '{printf "%dx%d", $1*16777216+$2*65536+$3*256+$4, $5*16777216+$6*65536+$7*256+$8}'; }

# Every file in place, with its mode.
# path                                                             | mode
files=(
  "usr/bin/velmo-update                                            | 755"
  "usr/bin/velmo-image                                             | 755"
  "usr/share/applications/$app_id.desktop                          | 644"
  "usr/share/metainfo/$app_id.metainfo.xml                         | 644"
  "usr/share/icons/hicolor/scalable/apps/$app_id.svg               | 644"
  "usr/lib/udev/rules.d/70-velmo.rules                             | 644"
  "usr/share/man/man1/velmo-update.1.gz                            | 644"
  "usr/share/man/man1/velmo-image.1.gz                             | 644"
  "usr/share/doc/velmo-update/copyright                            | 644"
  "usr/share/doc/velmo-update/changelog.gz                         | 644"
  "usr/share/doc/velmo-update/screenshots/startup.png              | 644"
  "usr/share/doc/velmo-update/screenshots/updated.png              | 644"
  "usr/share/doc/velmo-update/velmo-update-cli.md                  | 644"
  "usr/share/doc/velmo-update/velmo-image.md                       | 644"
  "usr/share/doc/velmo-update/examples/70-velmo-plugdev.rules      | 644"
)
for size in 16 22 24 32 48 64 128 256; do
  files+=("usr/share/icons/hicolor/${size}x${size}/apps/$app_id.png | 644")
done
for language in de fr; do
  files+=("usr/share/locale/$language/LC_MESSAGES/velmo-update.mo | 644")
done
# The console program is in the package whenever the build has it.
if [ -e "$root/usr/bin/velmo-update-cli" ]; then
  files+=("usr/bin/velmo-update-cli | 755" "usr/share/man/man1/velmo-update-cli.1.gz | 644")
fi
for entry in "${files[@]}"; do
  IFS='|' read -r path mode <<<"$entry"
  path=$(echo $path) mode=$(echo $mode)
  check "$path is a file of mode $mode" test "$(stat -c %a "$root/$path" 2>/dev/null)" = "$mode"
done
for size in 16 22 24 32 48 64 128 256; do
  png=$root/usr/share/icons/hicolor/${size}x${size}/apps/$app_id.png
  [ -f "$png" ] && check "icon ${size}x${size} has that size" test "$(png_size "$png")" = "${size}x${size}"
done
# Nothing unexpected: every packaged file is one of the list.
expected=$(for entry in "${files[@]}"; do IFS='|' read -r path _ <<<"$entry"; echo $path; done | sort)
actual=$(cd "$root" && find . -type f | sed 's|^\./||' | sort)
check "the package holds exactly the listed files" diff <(echo "$expected") <(echo "$actual")
# Every program has its manual page, and every page renders without warnings.
for program in "$root"/usr/bin/*; do
  name=${program##*/}
  page=$root/usr/share/man/man1/$name.1.gz
  check "$name has a manual page" test -f "$page"
  if command -v man >/dev/null && [ -f "$page" ]; then
    check "$name's manual page renders cleanly" \
      bash -c "out=\$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z '$page' 2>&1 >/dev/null); [ -z \"\$out\" ] || { echo \"\$out\"; false; }"
  fi
done

# A file a manual page names is in the package (or is one the system or
# the user provides).
for page in "$root"/usr/share/man/man1/*.1.gz; do
  for named in $(zcat "$page" | sed 's/\\-/-/g' | grep -oE '/usr/[A-Za-z0-9_./-]+' | sed 's/[.,]$//' | sort -u); do
    check "${page##*/} names $named, which the package holds" test -e "$root$named"
  done
done
# The applied rule says where it is and that the package applies it.
check "the applied rule's comment names its place and the package" \
  bash -c "grep '^#' '$root/usr/lib/udev/rules.d/70-velmo.rules' | tr '\n' ' ' | grep -q 'package installs this rule in /usr/lib/udev/rules.d/'"
# The group rule is an example, not an applied rule, and names the ids of
# the applied one.
check "the plugdev rule is not installed as a rule" test ! -e "$root/usr/lib/udev/rules.d/70-velmo-plugdev.rules"
applied_vendor=$(sed -n 's/.*ATTR{idVendor}=="\([0-9a-f]*\)".*/\1/p' "$root/usr/lib/udev/rules.d/70-velmo.rules")
applied_product=$(sed -n 's/.*ATTR{idProduct}=="\([0-9a-f]*\)".*/\1/p' "$root/usr/lib/udev/rules.d/70-velmo.rules")
check "the plugdev rule names the applied rule's ids ($applied_vendor:$applied_product)" \
  grep -q "ATTR{idVendor}==\"$applied_vendor\", ATTR{idProduct}==\"$applied_product\"" \
  "$root/usr/share/doc/velmo-update/examples/70-velmo-plugdev.rules"

# The installed programs run, and name the package's version.
check "installed velmo-update --version names version $version" \
  bash -c "env -u DISPLAY -u WAYLAND_DISPLAY '$root/usr/bin/velmo-update' --version | grep -Eqx 'velmo-update $version \\(build [0-9]+\\)'"
check "installed velmo-update without a display: status 2" \
  bash -c "env -u DISPLAY -u WAYLAND_DISPLAY '$root/usr/bin/velmo-update' 2>/dev/null; [ \$? -eq 2 ]"
check "installed velmo-update speaks the user's language (LANGUAGE=de)" \
  bash -c "env -u DISPLAY -u WAYLAND_DISPLAY LANGUAGE=de '$root/usr/bin/velmo-update' 2>&1 | grep -q 'Es kann keine Anzeige geöffnet werden'"
if [ -e "$root/usr/bin/velmo-update-cli" ]; then
  check "installed velmo-update-cli speaks the user's language (LANGUAGE=fr)" \
    bash -c "LANGUAGE=fr '$root/usr/bin/velmo-update-cli' --help | grep -q '^Utilisation'"
fi
check "installed velmo-image answers its usage" \
  bash -c "'$root/usr/bin/velmo-image' 2>&1 | grep -q '^usage: velmo-image'"
check "installed velmo-image --version names version $version" \
  bash -c "'$root/usr/bin/velmo-image' --version | grep -qx 'velmo-image $version'"
# Every program is built with Debian's hardening flags: the stack protector
# (__stack_chk_fail), fortified functions (__*_chk), a position-independent
# executable, read-only relocations taken at start-up (GNU_RELRO, BIND_NOW),
# and stripped as Debian strips (no .comment).
for program in "$root"/usr/bin/*; do
  name=${program##*/}
  symbols=$(readelf --dyn-syms -W "$program" 2>&1)
  check "$name has the stack protector" grep -qw '__stack_chk_fail' <<<"$symbols"
  check "$name has fortified functions" grep -qE '\b__[a-z0-9_]+_chk\b' <<<"$(grep -vw '__stack_chk_fail' <<<"$symbols")"
  check "$name is a position-independent executable" \
    bash -c "readelf -h '$program' | grep -q 'Type: *DYN' && readelf -dW '$program' | grep -q 'FLAGS_1.*PIE'"
  check "$name has read-only relocations" bash -c "readelf -lW '$program' | grep -qw GNU_RELRO"
  check "$name binds its symbols at start-up" bash -c "readelf -dW '$program' | grep -qE 'FLAGS.*BIND_NOW|FLAGS_1.*NOW'"
  check "$name is stripped of .comment" bash -c "! readelf -SW '$program' | grep -qF ' .comment '"
done
# What a program's help names is there for its users: a manual page of the
# package, a file the package holds, never a file of the sources.
for program in "$root"/usr/bin/*; do
  name=${program##*/}
  help=$(env -u DISPLAY -u WAYLAND_DISPLAY "$program" --help 2>&1)
  for page in $(grep -oE '\b[a-z][a-z0-9-]*\(1\)' <<<"$help" | sed 's/(1)$//' | sort -u); do
    check "$name --help names $page(1), which the package holds" test -f "$root/usr/share/man/man1/$page.1.gz"
  done
  for named in $(grep -oE '(^|[[:space:](])/usr/[A-Za-z0-9_./-]+' <<<"$help" | sed 's/^[[:space:](]//; s/[.,;:)]$//' | sort -u); do
    check "$name --help names $named, which the package holds" test -e "$root$named"
  done
  check "$name --help names no file of the sources" \
    bash -c "! grep -E '(^|[[:space:](])(tools|docs|packaging|app|headless|usb|scripts)/[A-Za-z0-9_./-]+' <<<\"\$1\"" _ "$help"
done
# Runtime dependencies found by dpkg-shlibdeps.
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libwxgtk3.2 libusb-1.0 libc6; do
  check "Depends names $lib" grep -q "$lib" <<<"$depends"
done

# Desktop entry and metainfo.
desktop=$root/usr/share/applications/$app_id.desktop
metainfo=$root/usr/share/metainfo/$app_id.metainfo.xml
check "desktop-file-validate" desktop-file-validate "$desktop"
check "desktop entry starts an installed program" \
  test -x "$root/usr/bin/$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$desktop")"
check "desktop entry names the installed icon" grep -qx "Icon=$app_id" "$desktop"
check "appstreamcli validate --pedantic: no error or warning" \
  bash -c "out=\$(appstreamcli validate --pedantic --no-net '$metainfo' 2>&1); rc=\$?; echo \"\$out\"; [ \$rc -eq 0 ] && ! grep -q '^[EW]:' <<<\"\$out\""
# Every hint that remains is explained:
#   cid-contains-uppercase-letter: the id, com.skarvo.VelmoUpdate, is that of
#     the released package's desktop entry, icon and window class; renaming it
#     would make the tool another application to every software centre.
check "appstreamcli validate --pedantic: no hint that is not explained" \
  bash -c "out=\$(appstreamcli validate --pedantic --no-net '$metainfo' 2>&1); echo \"\$out\"; ! grep -E '^[A-Z]: ' <<<\"\$out\" | grep -vq '^P: $app_id:[0-9]*: cid-contains-uppercase-letter '"
# What a software centre shows without a home page: the content rating,
# the categories and keywords of the desktop entry, the catalogue that
# translates it, the programs it installs and the instrument it serves.
check "metainfo has a content rating" grep -q '<content_rating type="oars-1.1"' "$metainfo"
desktop_categories=$(sed -n 's/^Categories=//p' "$desktop" | tr ';' '\n' | grep . | sort)
metainfo_categories=$(grep -o '<category>[^<]*</category>' "$metainfo" | sed 's/<[^>]*>//g' | sort)
check "metainfo's categories are the desktop entry's" diff <(echo "$desktop_categories") <(echo "$metainfo_categories")
desktop_keywords=$(sed -n 's/^Keywords=//p' "$desktop" | tr ';' '\n' | grep . | sort)
metainfo_keywords=$(grep -o '<keyword>[^<]*</keyword>' "$metainfo" | sed 's/<[^>]*>//g' | sort)
check "metainfo's keywords are the desktop entry's" diff <(echo "$desktop_keywords") <(echo "$metainfo_keywords")
check "metainfo names the catalogue that translates it" \
  bash -c "grep -q '<translation type=\"gettext\">velmo-update</translation>' '$metainfo' && ls '$root'/usr/share/locale/*/LC_MESSAGES/velmo-update.mo >/dev/null"
installed_programs=$(cd "$root/usr/bin" && ls | sort)
provided_programs=$(grep -o '<binary>[^<]*</binary>' "$metainfo" | sed 's/<[^>]*>//g' | sort)
check "metainfo provides exactly the installed programs" diff <(echo "$installed_programs") <(echo "$provided_programs")
rule_modalias=usb:v$(tr a-f A-F <<<"$applied_vendor")p$(tr a-f A-F <<<"$applied_product")d*
check "metainfo provides the udev rule's instrument ($rule_modalias)" grep -qF "<modalias>$rule_modalias</modalias>" "$metainfo"
# The desktop entry and the metainfo speak each language of the package.
for language in $(cd "$root/usr/share/locale" && ls); do
  for key in Name GenericName Comment Keywords; do
    check "desktop entry has $key[$language]" grep -q "^$key\[$language\]=." "$desktop"
  done
  for element in name summary; do
    check "metainfo has its $element in $language" grep -q "<$element xml:lang=\"$language\">" "$metainfo"
  done
  english=$(sed -n '/<description>/,/<\/description>/p' "$metainfo" | head -n "$(grep -n '</description>' "$metainfo" | head -n 1 | cut -d: -f1)" | grep -c '<p>')
  translated=$(sed -n '/<description>/,/<\/description>/p' "$metainfo" | head -n "$(grep -n '</description>' "$metainfo" | head -n 1 | cut -d: -f1)" | grep -c "<p xml:lang=\"$language\">")
  check "metainfo's description has all $english paragraphs in $language" test "$translated" -eq "$english" -a "$english" -gt 0
done
check "metainfo names no address that does not exist" bash -c "! grep -q 'example\.' '$metainfo'"
check "metainfo launches the desktop entry" grep -q "<launchable type=\"desktop-id\">$app_id.desktop</launchable>" "$metainfo"
check "metainfo's newest release is $version" \
  bash -c "grep -o '<release version=\"[^\"]*\"' '$metainfo' | head -n 1 | grep -q '\"$version\"'"
check "changelog's newest entry is $version" \
  bash -c "zcat '$root/usr/share/doc/velmo-update/changelog.gz' | head -n 1 | grep -q '^velmo-update ($version)'"
check "the package's version, changelog and metainfo agree (check-versions.sh)" \
  packaging/check-versions.sh "$version" "$root/usr/share/doc/velmo-update/changelog.gz" "$metainfo"
for page in "$root"/usr/share/man/man1/*.1.gz; do
  check "${page##*/} names version $version" \
    bash -c "zcat '$page' | grep -m1 '^\.TH ' | grep -qF '\"velmo-update $version\"'"
done

# Maintainer scripts: valid shell, and they reload udev for the rule's vendor.
vendor=$(sed -n 's/.*ATTR{idVendor}=="\([0-9a-f]*\)".*/\1/p' "$root/usr/lib/udev/rules.d/70-velmo.rules")
for script in postinst postrm; do
  check "$script is executable shell" bash -c "test -x '$control/$script' && sh -n '$control/$script'"
  check "$script reloads the udev rules" grep -q 'udevadm control --reload-rules' "$control/$script"
  check "$script triggers the rule's vendor ($vendor)" grep -q "idVendor=$vendor" "$control/$script"
done

# lintian: no error or warning; every informational, pedantic or
# experimental tag that remains is one explained here, and what remains is
# printed.
#   spelling-error-in-binary: lintian reads every run of printable bytes in
#     a program as words, machine code included ("Wr]ok" becomes "Wrok", a
#     string built in registers leaves "buil"). Such a tag is explained when
#     no text of the project's sources holds the word; a word that one does
#     hold is a real misspelling and fails the check.
lint=$(lintian --pedantic --display-info "$deb" 2>&1 | grep -v '^running with root privileges')
check "lintian: no error or warning tags" bash -c "! grep -E '^(E|W): ' <<<'$lint'"
while read -r _ _ tag word _; do
  case $tag in
    spelling-error-in-binary)
      check "lintian $tag '$word': no source text holds the word" \
        bash -c "git grep -qiw -e '$word' -- ':!*.png' ':!*.svg' ':!*.ico' ':!packaging/check-package.sh'; [ \$? -eq 1 ]" ;;
    *) check "lintian $tag is explained" false ;;
  esac
done < <(grep -E '^[IPX]: ' <<<"$lint")
remaining=$(grep -E '^[IPX]: ' <<<"$lint" | awk '{print $3}' | sort | uniq -c | awk '{print $2 " (" $1 ")"}' | paste -sd' ')
echo "lintian: remaining tags: ${remaining:-none}"

echo "package $(basename "$deb"): $passed passed, $failed failed"
[ "$failed" -eq 0 ]
