#!/usr/bin/env bash
# The signing step on a throwaway self-signed certificate, as the build signs
# when VELMO_SIGN_PKCS12 is set: the program, the installer (built by makensis
# from the same script, so its uninstaller is signed as it is written) and
# the uninstaller that the installer puts in place under Wine all carry a
# signature that verifies against the certificate (osslsigncode verify), and
# one that fails against another certificate, on an unsigned file and on a
# signed file changed afterwards.
#   signing-test.sh <wine> <velmo-update.exe> <installer.nsi> <makensis> <work dir>
set -euo pipefail
wine=$1 program=$2 script=$3 makensis=$4 work=$5
sign=$(dirname "$0")/sign.sh
prefix=${WINEPREFIX:?}

fail() { echo "signing-test: $*" >&2; exit 1; }
verifies() { # verifies <certificate.pem> <file>
  osslsigncode verify -CAfile "$1" -in "$2" >"$work/verify.txt" 2>&1
}

rm -rf "$work"
mkdir -p "$work"
# A certificate for code signing that lives for this test only, and another
# one that signed nothing.
for name in throwaway other; do
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Velmo Update $name test signer" \
    -addext "keyUsage=critical,digitalSignature" -addext "extendedKeyUsage=codeSigning" \
    -keyout "$work/$name.key" -out "$work/$name.pem" 2>/dev/null
done
printf 'test password %s\n' "$RANDOM" >"$work/password"
openssl pkcs12 -export -inkey "$work/throwaway.key" -in "$work/throwaway.pem" \
  -passout file:"$work/password" -out "$work/throwaway.p12"
certificate=$work/throwaway.pem

# The program.
cp "$program" "$work/velmo-update.exe"
verifies "$certificate" "$work/velmo-update.exe" && fail "the unsigned program verifies"
"$sign" "$work/throwaway.p12" "$work/password" "$work/velmo-update.exe" >/dev/null
verifies "$certificate" "$work/velmo-update.exe" || { cat "$work/verify.txt"; fail "the signed program does not verify"; }
verifies "$work/other.pem" "$work/velmo-update.exe" && fail "the program verifies against a certificate that did not sign it"
# Signing again replaces the signature.
"$sign" "$work/throwaway.p12" "$work/password" "$work/velmo-update.exe" >/dev/null
verifies "$certificate" "$work/velmo-update.exe" || { cat "$work/verify.txt"; fail "the program signed twice does not verify"; }
# A byte of the code changed after signing.
cp "$work/velmo-update.exe" "$work/changed.exe"
printf '\x55' | dd of="$work/changed.exe" bs=1 seek=4096 conv=notrunc status=none
verifies "$certificate" "$work/changed.exe" && fail "a program changed after signing verifies"

# The installer, with its uninstaller signed as makensis writes it.
"$makensis" -V2 -INPUTCHARSET UTF8 "-DPROGRAM=$work/velmo-update.exe" "-DOUTFILE=$work/setup.exe" \
  "-DSIGN_PKCS12=$work/throwaway.p12" "-DSIGN_PASSWORD_FILE=$work/password" "-DSIGN_TIMESTAMP=" \
  "$script" >"$work/makensis.txt" 2>&1 || { cat "$work/makensis.txt"; fail "makensis failed"; }
"$sign" "$work/throwaway.p12" "$work/password" "$work/setup.exe" >/dev/null
verifies "$certificate" "$work/setup.exe" || { cat "$work/verify.txt"; fail "the signed installer does not verify"; }

# Installed under Wine: the signed installer still installs (its own check of
# its data passes), and what it installs is signed.
target='C:\velmo-signing-test'
dir=$prefix/drive_c/velmo-signing-test
rm -rf "$dir"
"$wine" "$work/setup.exe" /S "/D=$target" </dev/null || fail "the signed installer failed"
[ -f "$dir/uninstall.exe" ] || fail "the signed installer installed no uninstaller"
verifies "$certificate" "$dir/uninstall.exe" || { cat "$work/verify.txt"; fail "the uninstaller does not verify"; }
verifies "$certificate" "$dir/velmo-update.exe" || { cat "$work/verify.txt"; fail "the installed program does not verify"; }
"$wine" "$dir/uninstall.exe" /S "_?=$target" </dev/null || fail "the signed uninstaller failed"
[ ! -e "$dir/velmo-update.exe" ] || fail "the signed uninstaller left the program"
rm -rf "$dir" "$work"
echo "signing-test: program, installer and uninstaller signed and verified"
