#!/usr/bin/env bash
# Builds what the Windows program links, for MinGW-w64, from Debian's own
# source packages: zlib, libpng, libjpeg and expat, then wxMSW 3.2 as static
# libraries with only the parts the tool uses. The result is cached outside
# the source tree, in a directory named after the versions of the sources and
# of the compiler, so only the first run on a machine builds it (about nine
# minutes on two cores); later runs print the directory at once.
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

# The newest source of each package that the source list offers.
source_version() {
  local v
  v=$(apt-cache showsrc --only-source "$1" 2>/dev/null | sed -n 's/^Version: //p' | sort -V | tail -n 1)
  [ -n "$v" ] || { echo "windows-deps: no source package $1 (is Debian's deb-src list set up?)" >&2; exit 1; }
  echo "$v"
}
wx_version=$(source_version wxwidgets3.2)
zlib_version=$(source_version zlib)
png_version=$(source_version libpng1.6)
expat_version=$(source_version expat)
jpeg_version=$(source_version libjpeg-turbo)
gcc_version=$($host-gcc-posix -dumpfullversion)
key="wx-${wx_version}_zlib-${zlib_version}_png-${png_version}_jpeg-${jpeg_version}_expat-${expat_version}_gcc-${gcc_version}"
key=$(echo "$key" | tr ':+~' '___')
prefix=$cache/mingw-w64/$key

if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

started=$SECONDS
work=$(mktemp -d "${TMPDIR:-/tmp}/velmo-windows-deps.XXXXXX")
trap 'rm -rf "$work"' EXIT
rm -rf "$prefix"
mkdir -p "$prefix/include" "$prefix/lib"
log=$prefix.log
: >"$log"
step() { echo "windows-deps: $*" >&2; }
run() { "$@" >>"$log" 2>&1 || { echo "windows-deps: failed: $* (see $log)" >&2; tail -n 30 "$log" >&2; exit 1; }; }

cd "$work"
step "fetching the sources of wxwidgets3.2 $wx_version, zlib $zlib_version, libpng1.6 $png_version," \
  "libjpeg-turbo $jpeg_version, expat $expat_version"
run apt-get source -q "wxwidgets3.2=$wx_version" "zlib=$zlib_version" "libpng1.6=$png_version" \
  "libjpeg-turbo=$jpeg_version" "expat=$expat_version"

export CPPFLAGS="-I$prefix/include"
export LDFLAGS="-L$prefix/lib"

step "zlib"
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

step "libpng"
(
  cd libpng1.6-*/
  run ./configure --host=$host --prefix="$prefix" CC=$host-gcc-posix --disable-shared --enable-static
  run make -j"$jobs" install
)

step "libjpeg"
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

step "expat"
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

step "wxMSW (the longest step)"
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
