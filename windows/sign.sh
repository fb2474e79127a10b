#!/usr/bin/env bash
# Signs a Windows program (Authenticode, with osslsigncode) in place:
#   windows/sign.sh [--timestamp=<URL>] <certificate.p12> <password file> <file.exe>
# The certificate and its private key come as one PKCS#12 file; the password
# is read from a file, so that it appears in no command line and no build
# file. A timestamp server, when named (an empty URL names none), keeps the signature valid after the
# certificate expires. A signature the file already has is replaced. The
# build signs velmo-update.exe, its installer and the installer's
# uninstaller this way when VELMO_SIGN_PKCS12 is set (windows/CMakeLists.txt).
set -euo pipefail
timestamp=
case ${1:-} in --timestamp=*) timestamp=${1#--timestamp=}; shift ;; esac
if [ $# -ne 3 ]; then
  echo "usage: windows/sign.sh [--timestamp=<URL>] <certificate.p12> <password file> <file.exe>" >&2
  exit 2
fi
pkcs12=$1 password=$2 file=$3
command -v osslsigncode >/dev/null ||
  { echo "sign.sh: needs osslsigncode (scripts/install-deps.sh --windows)" >&2; exit 2; }
[ -r "$pkcs12" ] || { echo "sign.sh: cannot read the certificate $pkcs12" >&2; exit 2; }
[ -r "$password" ] || { echo "sign.sh: cannot read the password file $password" >&2; exit 2; }

work=$(mktemp -d "$(dirname "$file")/.sign.XXXXXX")
trap 'rm -rf "$work"' EXIT
input=$file
if osslsigncode extract-signature -in "$file" -out "$work/old.sig" >/dev/null 2>&1; then
  osslsigncode remove-signature -in "$file" -out "$work/unsigned.exe" >/dev/null
  input=$work/unsigned.exe
fi
options=(-pkcs12 "$pkcs12" -readpass "$password" -n "Arvik Velmo 4 OS Update" -h sha256)
[ -z "$timestamp" ] || options+=(-ts "$timestamp")
if ! out=$(osslsigncode sign "${options[@]}" -in "$input" -out "$work/signed.exe" 2>&1); then
  echo "sign.sh: signing $file failed: $out" >&2
  exit 1
fi
# The file keeps its name and mode; only a complete signed file replaces it.
chmod --reference="$file" "$work/signed.exe"
mv -f "$work/signed.exe" "$file"
echo "sign.sh: signed $(basename "$file")"
