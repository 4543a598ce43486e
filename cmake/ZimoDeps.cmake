# Third-party libraries, the same target names in every build:
#   OpenSSL::Crypto        libcrypto 3 (static in the Windows builds, with the
#                          system libraries it needs)
#   GTest::gtest, GTest::gmock, GTest::gtest_main     (when ZIMO_TESTS)
#   benchmark::benchmark                              (when ZIMO_TESTS and ZIMO_BENCH)
#
# Windows (cross) builds take them from ZIMO_DEPS_PREFIX, which
# tools/build-deps.sh fills and prints; the native build uses Debian's
# (libssl-dev, libgtest-dev, libbenchmark-dev).

if(ZIMO_WINDOWS)
  set(ZIMO_DEPS_PREFIX "${ZIMO_DEPS_PREFIX}" CACHE PATH
      "Prefix with the cross-built OpenSSL, GoogleTest and Benchmark (tools/build-deps.sh prints it)")
  if(NOT ZIMO_DEPS_PREFIX OR NOT EXISTS "${ZIMO_DEPS_PREFIX}/.complete")
    message(FATAL_ERROR
      "ZIMO_DEPS_PREFIX ('${ZIMO_DEPS_PREFIX}') does not hold the cross-built dependencies.\n"
      "Build them with tools/build-deps.sh <x86_64-w64-mingw32|i686-w64-mingw32> and pass the "
      "folder it prints as -DZIMO_DEPS_PREFIX=..., or simply use tools/build.sh.")
  endif()

  # Statically linked: the DLLs and programs must import only Windows
  # system DLLs.
  set(OPENSSL_USE_STATIC_LIBS TRUE)
  set(OPENSSL_ROOT_DIR "${ZIMO_DEPS_PREFIX}")
  find_package(OpenSSL 3.0 REQUIRED COMPONENTS Crypto)

  # What libcrypto's own build links with on this target (ws2_32, gdi32,
  # crypt32), as recorded by build-deps.sh.
  file(READ "${ZIMO_DEPS_PREFIX}/lib/libcrypto-ex-libs.txt" _zimo_crypto_ex_libs)
  string(REGEX REPLACE "-l([A-Za-z0-9_]+)" "\\1" _zimo_crypto_ex_libs "${_zimo_crypto_ex_libs}")
  separate_arguments(_zimo_crypto_ex_libs UNIX_COMMAND "${_zimo_crypto_ex_libs}")
  set_property(TARGET OpenSSL::Crypto APPEND PROPERTY
               INTERFACE_LINK_LIBRARIES ws2_32 crypt32 ${_zimo_crypto_ex_libs})
  unset(_zimo_crypto_ex_libs)
else()
  find_package(OpenSSL 3.0 REQUIRED COMPONENTS Crypto)
endif()

if(ZIMO_TESTS)
  find_package(GTest CONFIG REQUIRED)
endif()
# The benchmarks live among the tests.
if(ZIMO_TESTS AND ZIMO_BENCH)
  find_package(benchmark CONFIG REQUIRED)
endif()
