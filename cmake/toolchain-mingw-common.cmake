# Shared part of the mingw-w64 toolchain files; they set ZIMO_MINGW_TRIPLE and
# CMAKE_SYSTEM_PROCESSOR, then include this.
#
# ZIMO_DEPS_PREFIX (cache variable or environment variable) is the folder
# tools/build-deps.sh prints: static OpenSSL, GoogleTest and Benchmark built
# for this target.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_VERSION 6.1)

# Debian ships both thread models; the posix one is what gives std::thread and
# friends, and its winpthreads is linked statically (ZimoCommon.cmake: -static).
set(CMAKE_C_COMPILER   ${ZIMO_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZIMO_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER  ${ZIMO_MINGW_TRIPLE}-windres)
set(CMAKE_AR           ${ZIMO_MINGW_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB       ${ZIMO_MINGW_TRIPLE}-ranlib CACHE FILEPATH "")

if(NOT ZIMO_DEPS_PREFIX AND DEFINED ENV{ZIMO_DEPS_PREFIX})
  set(ZIMO_DEPS_PREFIX "$ENV{ZIMO_DEPS_PREFIX}")
endif()
# try_compile projects re-read this file without the caller's cache.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZIMO_DEPS_PREFIX)

# Look for libraries, headers and packages only in the mingw sysroot and the
# deps prefix, never in the build machine's /usr; programs only on the host.
set(CMAKE_FIND_ROOT_PATH /usr/${ZIMO_MINGW_TRIPLE})
if(ZIMO_DEPS_PREFIX)
  list(PREPEND CMAKE_FIND_ROOT_PATH "${ZIMO_DEPS_PREFIX}")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# CTest (and try_run) start cross-built programs through Wine. The build
# folder tells the wrapper which Wine prefix belongs to this build.
get_filename_component(_zimo_repo_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR "${_zimo_repo_root}/tools/wine-run.sh;--build-dir;${CMAKE_BINARY_DIR}")
unset(_zimo_repo_root)
