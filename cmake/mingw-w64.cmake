# Cross-build for 64-bit Windows with Debian's MinGW-w64 (the posix-threads
# flavour, whose C++ runtime has std::thread). Use with
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DVELMO_MINGW_PREFIX=<deps>
# where <deps> holds wxMSW and the libraries it needs (scripts/windows-deps.sh).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(VELMO_MINGW_HOST x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${VELMO_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VELMO_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${VELMO_MINGW_HOST}-windres)
set(CMAKE_AR ${VELMO_MINGW_HOST}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${VELMO_MINGW_HOST}-gcc-ranlib-posix CACHE FILEPATH "")

# Programs that need no runtime files beside them: the C, C++ and thread
# runtimes linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# Release programs without their symbol tables.
set(CMAKE_EXE_LINKER_FLAGS_RELEASE_INIT "-s")

set(CMAKE_FIND_ROOT_PATH /usr/${VELMO_MINGW_HOST} ${VELMO_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Passed on to try_compile projects, which read the toolchain file again.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VELMO_MINGW_PREFIX)

# Windows programs run here under Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)
