#!/usr/bin/env bash
# Builds what the Windows program links, for MinGW-w64, from Debian's own
# source packages: zlib, libpng, libjpeg and expat, then wxMSW 3.2 as static
# libraries with only the parts the tool uses. The result is cached outside
# the source tree, in a directory named after the versions of the sources and
# of the compiler, so only the first run on a machine builds it (about nine
# minutes on two idle cores); later runs print the directory at once. Each
# package is taken at the newest version whose sources the mirror serves.
# A failed fetch or build says so in one line and leaves no build behind.
#
#   scripts/windows-deps.sh        prints the prefix (building it when missing)
#
# VELMO_CACHE_DIR overrides the cache root (default ~/.cache/velmo-update).
# Needs the MinGW-w64 compiler and Debian's source list (scripts/install-deps.sh
# --windows sets both up).
set -euo pipefail

host=x86_64-w64-mingw32
jobs=$(nproc)
cache=${VELMO_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/velmo-update}

step() { echo "windows-deps: $*" >&2; }
# One line that says what failed and what to do, then stop.
fail() { echo "windows-deps: $*" >&2; exit 1; }

packages=(wxwidgets3.2 zlib libpng1.6 libjpeg-turbo expat)

# The source versions of a package that the source list offers, newest first.
offered_versions() {
  apt-cache showsrc --only-source "$1" 2>/dev/null | sed -n 's/^Version: //p' | sort -uVr
}

# The source list may offer a version whose files the mirror does not serve
# (a security update whose sources were not mirrored, say). The versions to
# build are the newest of each package that actually download; the choice is
# remembered per set of offered versions, so a warm run downloads nothing and
# a new upload to the source list is tried again.
offered=""
for p in "${packages[@]}"; do
  v=$(offered_versions "$p" | tr '\n' ' ')
  [ -n "$v" ] || fail "no source package $p is offered; set up Debian's deb-src list and run apt-get update" \
    "(scripts/install-deps.sh --windows does both), then run again"
  offered+="$p: $v"$'\n'
done
gcc_version=$($host-gcc-posix -dumpfullversion)
mkdir -p "$cache/mingw-w64"
choice=$cache/mingw-w64/choice-$(printf '%s' "$offered" | sha256sum | cut -c1-16)

work=$(mktemp -d "${TMPDIR:-/tmp}/velmo-windows-deps.XXXXXX")
prefix=
# On any failure, nothing half-built stays behind under the key of a build.
cleanup() {
  local rc=$?
  rm -rf "$work"
  if [ "$rc" -ne 0 ] && [ -n "$prefix" ] && [ ! -f "$prefix/.complete" ]; then rm -rf "$prefix"; fi
}
trap cleanup EXIT

declare -A version
if [ -f "$choice" ]; then
  while read -r p v; do version[$p]=$v; done <"$choice"
fi
fetched=
resolve() {
  local p=$1 v skipped=()
  while read -r v; do
    if (cd "$work" && apt-get source -q --download-only "$p=$v" >"$work/fetch-$p.log" 2>&1); then
      version[$p]=$v
      if [ ${#skipped[@]} -gt 0 ]; then
        step "$p: using $v; ${skipped[*]} offered but its source files could not be downloaded"
      fi
      return 0
    fi
    skipped+=("$v")
  done < <(offered_versions "$p")
  fail "none of the offered sources of $p (${skipped[*]}) could be downloaded" \
    "($(grep -m1 -E '^(E|Err):' "$work/fetch-$p.log" || echo 'no reason given')); check the network and the deb-src list" \
    "(apt-get update), then run again"
}
for p in "${packages[@]}"; do
  [ -n "${version[$p]:-}" ] || { resolve "$p"; fetched=1; }
done
if [ -n "$fetched" ]; then
  for p in "${packages[@]}"; do echo "$p ${version[$p]}"; done >"$choice"
fi

key="wx-${version[wxwidgets3.2]}_zlib-${version[zlib]}_png-${version[libpng1.6]}_jpeg-${version[libjpeg-turbo]}"
key+="_expat-${version[expat]}_gcc-${gcc_version}"
key=$(echo "$key" | tr ':+~' '___')
prefix=$cache/mingw-w64/$key

if [ -f "$prefix/.complete" ]; then
  step "cached: $key"
  echo "$prefix"
  exit 0
fi

started=$SECONDS
rm -rf "$prefix"
mkdir -p "$prefix/include" "$prefix/lib"
log=$prefix.log
: >"$log"
current=
stage() { current=$1; step "$1"; }
run() { "$@" >>"$log" 2>&1 || fail "building $current failed at: $* (log: $log); fix the cause, then run again"; }

cd "$work"
current="the sources"
missing=()
for p in "${packages[@]}"; do
  [ -f "${p}_${version[$p]#*:}.dsc" ] || missing+=("$p=${version[$p]}")
done
step "sources: $(for p in "${packages[@]}"; do printf '%s %s, ' "$p" "${version[$p]}"; done | sed 's/, $//')"
if [ ${#missing[@]} -gt 0 ]; then
  # A remembered choice that no longer downloads is chosen afresh next time.
  apt-get source -q --download-only "${missing[@]}" >>"$log" 2>&1 || { rm -f "$choice"; false; } ||
    fail "could not download the sources of ${missing[*]} (log: $log); check the network and the deb-src list" \
      "(apt-get update), then run again"
fi
# apt checked the files against the signed source index.
for dsc in ./*.dsc; do run dpkg-source --no-check -x "$dsc"; done

export CPPFLAGS="-I$prefix/include"
export LDFLAGS="-L$prefix/lib"

stage "zlib"
(
  cd zlib-*/
  objects=()
  for c in adler32 compress crc32 deflate gzclose gzlib gzread gzwrite infback inffast inflate inftrees trees \
           uncompr zutil; do
    run $host-gcc-posix -O2 -c "$c.c" -o "$c.o"
    objects+=("$c.o")
  done
  run $host-gcc-ar-posix rcs "$prefix/lib/libz.a" "${objects[@]}"
  cp zlib.h zconf.h "$prefix/include/"
)

stage "libpng"
(
  cd libpng1.6-*/
  run ./configure --host=$host --prefix="$prefix" CC=$host-gcc-posix --disable-shared --enable-static
  run make -j"$jobs" install
)

stage "libjpeg"
(
  # The portable C code only: no SIMD (it would need NASM), no TurboJPEG API.
  cd libjpeg-turbo-*/
  run cmake -S . -B build -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_SYSTEM_PROCESSOR=AMD64 \
    -DCMAKE_C_COMPILER=$host-gcc-posix -DCMAKE_RC_COMPILER=$host-windres -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DENABLE_SHARED=OFF -DWITH_SIMD=OFF -DWITH_TURBOJPEG=OFF -DWITH_JAVA=OFF
  run cmake --build build -j"$jobs" --target jpeg-static
  cp build/libjpeg.a "$prefix/lib/"
  cp jpeglib.h jerror.h jmorecfg.h build/jconfig.h "$prefix/include/"
)

stage "expat"
(
  cd expat-*/expat
  run cmake -S . -B build -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_C_COMPILER=$host-gcc-posix \
    -DCMAKE_CXX_COMPILER=$host-g++-posix -DCMAKE_RC_COMPILER=$host-windres -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DEXPAT_SHARED_LIBS=OFF -DEXPAT_BUILD_TOOLS=OFF \
    -DEXPAT_BUILD_EXAMPLES=OFF -DEXPAT_BUILD_TESTS=OFF -DEXPAT_BUILD_DOCS=OFF -DEXPAT_BUILD_PKGCONFIG=OFF \
    -DEXPAT_BUILD_FUZZERS=OFF
  # Debian's security patches test "XML_DTD == 1", as the autotools header
  # defines it; the CMake header defines it empty.
  sed -i 's/^#define XML_DTD$/#define XML_DTD 1/' build/expat_config.h
  run cmake --build build -j"$jobs"
  run cmake --install build
)

stage "wxMSW (the longest step)"
(
  cd wxwidgets3.2-*/
  mkdir build-msw
  cd build-msw
  # A static expat is declared without dllimport only with XML_STATIC.
  run ../configure --host=$host --build="$(../config.guess)" --prefix="$prefix" \
    CC=$host-gcc-posix CXX=$host-g++-posix \
    CPPFLAGS="$CPPFLAGS -DXML_STATIC" CXXFLAGS="-O2" CFLAGS="-O2" \
    --with-msw --disable-shared --enable-unicode --disable-precomp-headers \
    --with-zlib=sys --with-libpng=sys --with-libjpeg=sys --with-expat=sys --with-regex=builtin \
    --without-libtiff --without-liblzma --without-libcurl --without-opengl --without-nanosvg \
    --enable-xrc --enable-accessibility \
    --disable-html --disable-webview --disable-mediactrl --disable-stc --disable-richtext --disable-ribbon \
    --disable-propgrid --disable-aui --disable-webrequest --disable-debugreport --disable-svg \
    --disable-sound --disable-joystick --disable-gif --disable-pcx --disable-iff --disable-pnm --disable-tga \
    --disable-sockets --disable-ipc --disable-protocols --disable-url --disable-fs_inet
  run make -j"$jobs"
  run make install
)

touch "$prefix/.complete"
step "built in $((SECONDS - started)) s: $prefix"
echo "$prefix"
