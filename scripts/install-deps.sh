#!/usr/bin/env bash
# Installs the Debian packages that are missing for one use of the tree:
#   scripts/install-deps.sh --run    build and run the tool (scripts/run.sh)
#   scripts/install-deps.sh --demo   the same, plus the emulated USB bus of the demo
#   scripts/install-deps.sh [--test] everything: the tests, sanitizers, fuzzing,
#                                    benchmarks and the package checks (scripts/test.sh)
# One dpkg-query call tells what is missing, so a run with nothing to install
# costs a fraction of a second.
set -euo pipefail

set_name=${1:---test}

# Building and running the window program.
run_packages=(
  build-essential cmake ninja-build pkg-config
  libwxgtk3.2-dev libgtk-3-dev libglib2.0-dev libusb-1.0-0-dev
)
# The demo's emulated USB bus.
demo_packages=(umockdev libumockdev-dev)
# Tests, benchmarks, fuzzing and the package: GoogleTest and Google Benchmark
# (zlib and Xlib for the benchmarks);
# Xvfb for the window tests; a session bus for the keep-awake and
# accessibility tests; clang for the fuzzers; the package's icons, checks and
# manual pages; a locale with a decimal comma for the version-text test.
test_packages=(
  libgtest-dev libgmock-dev libbenchmark-dev zlib1g-dev libx11-dev
  xvfb xauth xdotool dbus
  clang libclang-rt-14-dev
  librsvg2-bin lintian desktop-file-utils appstream man-db
  at-spi2-core python3-pyatspi
  locales
)

case $set_name in
  --run) packages=("${run_packages[@]}") ;;
  --demo) packages=("${run_packages[@]}" "${demo_packages[@]}") ;;
  --test) packages=("${run_packages[@]}" "${demo_packages[@]}" "${test_packages[@]}") ;;
  *) echo "usage: scripts/install-deps.sh [--run|--demo|--test]" >&2; exit 2 ;;
esac

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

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
fi

# The version-text test needs a locale whose decimal separator is a comma.
if [ "$set_name" = "--test" ] && ! locale -a 2>/dev/null | grep -qix 'de_DE\.utf-\?8'; then
  echo "Generating the de_DE.UTF-8 locale"
  as_root sed -i 's/^# *\(de_DE\.UTF-8 UTF-8\)/\1/' /etc/locale.gen
  grep -qx 'de_DE.UTF-8 UTF-8' /etc/locale.gen || echo 'de_DE.UTF-8 UTF-8' | as_root tee -a /etc/locale.gen >/dev/null
  as_root locale-gen >/dev/null
fi
