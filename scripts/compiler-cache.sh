# Sourced by the scripts that configure a build tree. When ccache is
# installed, sets `launcher` to the CMake options that compile through it, so
# that a rebuild (a fresh clone, a second build tree of the same sources)
# takes its unchanged objects from the cache instead of compiling them again.
# Paths below the source tree are hashed relative to it and the build
# directory is left out of the hash, so clones at different places share the
# cache. The cache lives where ccache keeps it ($CCACHE_DIR, else
# $XDG_CACHE_HOME/ccache or ~/.cache/ccache).
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}"
  export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-true}"
fi
