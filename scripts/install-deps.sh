#!/usr/bin/env bash
# Installs the Debian packages that are missing for one use of the tree:
#   scripts/install-deps.sh --run    build and run the tool (scripts/run.sh)
#   scripts/install-deps.sh --demo   the same, plus the emulated USB bus of the demo
#   scripts/install-deps.sh --windows  cross-build the Windows program and its
#                                    installer, and run it under Wine
#                                    (scripts/build-windows.sh)
#   scripts/install-deps.sh [--test] everything: the tests, sanitizers, fuzzing,
#                                    benchmarks, the package checks and the
#                                    Windows build with its tests (scripts/test.sh)
# One dpkg-query call tells what is missing, so a run with nothing to install
# costs a fraction of a second.
set -euo pipefail

set_name=${1:---test}
refresh_sources=

# Building and running the window program (rsvg-convert draws the window's
# logo at each scale from its vector source; msgfmt compiles the message
# catalogues, whose check also extracts the texts with xgettext).
run_packages=(
  build-essential cmake ninja-build pkg-config
  libwxgtk3.2-dev libgtk-3-dev libglib2.0-dev libfontconfig-dev libusb-1.0-0-dev
  librsvg2-bin gettext
)
# The demo's emulated USB bus.
demo_packages=(umockdev libumockdev-dev)
# Tests, benchmarks, fuzzing and the package: GoogleTest and Google Benchmark
# (zlib and Xlib for the benchmarks);
# Xvfb for the window tests, with XTest to press keys in them; a session bus
# for the keep-awake and accessibility tests; clang for the fuzzers; the
# package's icons, checks (dpkg-parsechangelog) and manual pages; a locale with a decimal comma for
# the version-text test; ccache, which keeps the compiled objects of every
# build tree between runs of the test command.
test_packages=(
  libgtest-dev libgmock-dev libbenchmark-dev zlib1g-dev libx11-dev libxtst-dev
  xvfb xauth xdotool dbus
  clang libclang-rt-14-dev
  librsvg2-bin lintian desktop-file-utils appstream man-db dpkg-dev
  at-spi2-core python3-pyatspi
  locales ccache
)

# The Windows build: MinGW-w64, Debian's sources of wxWidgets and the
# libraries it needs (apt-get source, dpkg-dev), the icon and the installer,
# GoogleTest's sources, and Wine with its fonts under Xvfb for the tests
# (xdotool drives the Windows window in them); msgfmt for the catalogues the
# program carries; ccache for the rebuilds; osslsigncode and openssl to sign
# the program and the installer (and to test that on a throwaway certificate).
windows_packages=(
  cmake ninja-build dpkg-dev g++-mingw-w64-x86-64-posix nsis icoutils librsvg2-bin gettext ccache
  googletest wine64 fonts-wine xvfb xauth xdotool osslsigncode openssl
)

case $set_name in
  --run) packages=("${run_packages[@]}") ;;
  --demo) packages=("${run_packages[@]}" "${demo_packages[@]}") ;;
  --windows) packages=("${windows_packages[@]}") ;;
  --test) packages=("${run_packages[@]}" "${demo_packages[@]}" "${test_packages[@]}" "${windows_packages[@]}") ;;
  *) echo "usage: scripts/install-deps.sh [--run|--demo|--windows|--test]" >&2; exit 2 ;;
esac

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# The Windows build fetches Debian's source packages: add the source list that
# matches the binary one when there is none.
if [ "$set_name" = "--windows" ] || [ "$set_name" = "--test" ]; then
  if ! grep -rqsE '^(Types:.*deb-src|deb-src )' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    echo "Adding Debian's source list"
    if [ -f /etc/apt/sources.list.d/debian.sources ]; then
      sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources |
        as_root tee /etc/apt/sources.list.d/debian-src.sources >/dev/null
    else
      sed -n 's/^deb /deb-src /p' /etc/apt/sources.list | as_root tee /etc/apt/sources.list.d/debian-src.list >/dev/null
    fi
    refresh_sources=1
  fi
fi

installed=$(dpkg-query -W -f='${Package} ${db:Status-Abbrev}\n' "${packages[@]}" 2>/dev/null | awk '$2 == "ii" {print $1}' || true)
missing=()
for p in "${packages[@]}"; do
  grep -qx "$p" <<<"$installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  as_root apt-get update -qq
  as_root apt-get install -y -qq --no-install-recommends "${missing[@]}"
elif [ -n "${refresh_sources:-}" ]; then
  as_root apt-get update -qq
fi

# The version-text test needs a locale whose decimal separator is a comma;
# the installer's language test starts it in German and in French.
if [ "$set_name" = "--test" ]; then
  generate=
  for name in de_DE fr_FR; do
    locale -a 2>/dev/null | grep -qix "$name\.utf-\?8" && continue
    echo "Generating the $name.UTF-8 locale"
    as_root sed -i "s/^# *\($name\.UTF-8 UTF-8\)/\1/" /etc/locale.gen
    grep -qx "$name.UTF-8 UTF-8" /etc/locale.gen || echo "$name.UTF-8 UTF-8" | as_root tee -a /etc/locale.gen >/dev/null
    generate=1
  done
  [ -z "$generate" ] || as_root locale-gen >/dev/null
fi
