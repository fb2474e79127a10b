#!/usr/bin/env bash
# The installer under Wine, silently, as an administrator would run it:
# the program, the licence, the uninstaller, the Start-menu entry and the
# uninstall record are in place afterwards; the uninstaller takes all of them
# out again.
#   installer-test.sh <wine loader> <setup.exe>
set -euo pipefail
wine=$1
setup=$2
prefix=${WINEPREFIX:?}
drive=$prefix/drive_c
target="C:\\velmo-installer-test"
dir=$drive/velmo-installer-test
menu="$drive/ProgramData/Microsoft/Windows/Start Menu/Programs/Arvik Velmo 4 OS Update.lnk"
key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\VelmoUpdate'

fail() { echo "installer-test: $*" >&2; exit 1; }

rm -rf "$dir"
"$wine" "$setup" /S "/D=$target" </dev/null
for f in velmo-update.exe LICENSE.txt uninstall.exe; do
  [ -f "$dir/$f" ] || fail "$f was not installed"
done
cmp -s "$dir/LICENSE.txt" "$(dirname "$setup")/windows/LICENSE.txt" || fail "the installed licence differs"
[ -f "$menu" ] || fail "no Start-menu entry"
"$wine" reg query "$key" /v DisplayVersion </dev/null | grep -q DisplayVersion || fail "no uninstall record"
# The installed-apps list shows the size the program takes, in KiB.
size=$("$wine" reg query "$key" /v EstimatedSize </dev/null | sed -n 's/.*REG_DWORD[[:space:]]*0x\([0-9a-fA-F]*\).*/\1/p' | tr -d '\r')
[ -n "$size" ] && [ $((16#$size)) -gt 0 ] || fail "the uninstall record has no size"
# Its help and about links name the installed README (the project has no
# home page yet).
[ -f "$dir/README.txt" ] || fail "README.txt was not installed"
for link in HelpLink URLInfoAbout; do
  value=$("$wine" reg query "$key" /v "$link" </dev/null | sed -n 's/.*REG_SZ[[:space:]]*//p' | tr -d '\r')
  [ "$value" = "$target\README.txt" ] || fail "the uninstall record's $link is '$value', not $target\README.txt"
done

# _?= makes the uninstaller run in place and finish before it returns.
"$wine" "$dir/uninstall.exe" /S "_?=$target" </dev/null
for f in velmo-update.exe LICENSE.txt README.txt; do
  [ ! -e "$dir/$f" ] || fail "$f is still there after the uninstall"
done
[ ! -e "$menu" ] || fail "the Start-menu entry is still there"
if "$wine" reg query "$key" </dev/null >/dev/null 2>&1; then
  fail "the uninstall record is still there"
fi
# Run in place, the uninstaller cannot delete itself.
rm -rf "$dir"

# Without /D the program goes into a folder named as the product is.
default=$drive/Program\ Files/Arvik\ Velmo\ 4\ OS\ Update
"$wine" "$setup" /S </dev/null
[ -f "$default/velmo-update.exe" ] || fail "the default install folder is not Program Files\\Arvik Velmo 4 OS Update"
"$wine" "$default/uninstall.exe" /S "_?=C:\\Program Files\\Arvik Velmo 4 OS Update" </dev/null
rm -rf "$default"
echo "installer-test: installed and uninstalled"
