# Compiler settings shared by every target, and the helpers that declare
# libraries and tests the same way everywhere.

if(ZIMO_WINDOWS)
  # Self-contained binaries: only Windows system DLLs may be imported.
  add_compile_definitions(WIN32_LEAN_AND_MEAN NOMINMAX UNICODE _UNICODE _WIN32_WINNT=0x0601)
  add_link_options(-static -static-libgcc -static-libstdc++)
  add_compile_options(-Wall -Wextra -Wno-unused-parameter -Wno-cast-function-type)
else()
  add_compile_options(-Wall -Wextra -Wno-unused-parameter)
  if(ZIMO_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
  endif()
  # The fuzz build instruments the product's libraries for coverage (the
  # tests' own code opts out: tests/CMakeLists.txt); only the fuzz targets
  # themselves link libFuzzer's main.
  if(ZIMO_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    add_compile_options(-fsanitize=fuzzer-no-link)
  endif()
endif()

# zimo_no_compiler_cache(target): compiles the target without the compiler
# cache (tools/build.sh). The cache checks the whole 170 MB precompiled
# header of the Windows libraries on every lookup, hit or miss, which costs
# more than compiling such a source with it.
function(zimo_no_compiler_cache name)
  set_target_properties(${name} PROPERTIES C_COMPILER_LAUNCHER "" CXX_COMPILER_LAUNCHER "")
endfunction()

# Most of a Windows source's compile time is spent parsing the platform's and
# the standard library's headers, which nearly every source includes: they
# are parsed once per build into one precompiled header that the libraries
# reuse (force-included; no source defines anything those headers read
# before including them). The donor compiles with the libraries' own options.
if(ZIMO_WINDOWS)
  add_library(zimo_windows_pch OBJECT ${CMAKE_CURRENT_LIST_DIR}/ZimoPch.cpp)
  zimo_no_compiler_cache(zimo_windows_pch)
  target_precompile_headers(zimo_windows_pch PRIVATE
    <windows.h> <objbase.h> <wincrypt.h>
    <algorithm> <array> <atomic> <cstdint> <cstring> <functional> <map> <memory>
    <mutex> <span> <string> <string_view> <utility> <vector>)
endif()

# zimo_use_windows_pch(target): the shared precompiled header, in the
# Windows builds, for a target compiled with the libraries' options.
function(zimo_use_windows_pch name)
  if(ZIMO_WINDOWS)
    target_precompile_headers(${name} REUSE_FROM zimo_windows_pch)
    zimo_no_compiler_cache(${name})
  endif()
endfunction()

# zimo_add_library(name [STATIC|SHARED|OBJECT] SOURCES ... [LIBS ...] [PRIVATE_LIBS ...]
#                   [WINDOWS_LIBS ...])
# LIBS are what the target's public headers include: whoever links the target
# sees them too. PRIVATE_LIBS serve only its sources, so a caller that
# includes one of their headers without linking them itself fails to build.
# Each target's headers live in include/zimo/; targets added from now on put
# theirs in a sub-folder naming their layer (include/zimo/pkcs11/..., so
# <zimo/pkcs11/...>). WINDOWS_LIBS are the system libraries the Windows builds
# link.
function(zimo_add_library name kind)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;PRIVATE_LIBS;WINDOWS_LIBS" ${ARGN})
  add_library(${name} ${kind} ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  zimo_use_windows_pch(${name})
  if(ARG_LIBS)
    target_link_libraries(${name} PUBLIC ${ARG_LIBS})
  endif()
  if(ARG_PRIVATE_LIBS)
    target_link_libraries(${name} PRIVATE ${ARG_PRIVATE_LIBS})
  endif()
  if(ZIMO_WINDOWS AND ARG_WINDOWS_LIBS)
    target_link_libraries(${name} PUBLIC ${ARG_WINDOWS_LIBS})
  endif()
endfunction()

# Test code is mostly test-framework macro expansion: optimising it costs
# most of the build's time and finds nothing the product's own -O2 does not.
# Whatever shares the test programs' precompiled header compiles with these.
# Line tables only, and only in builds that carry debug information at all.
set(ZIMO_TEST_COMPILE_OPTIONS -O0)
if(CMAKE_BUILD_TYPE MATCHES "^(Debug|RelWithDebInfo)$")
  list(APPEND ZIMO_TEST_COMPILE_OPTIONS -g1)
endif()

# zimo_add_test(name SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s])
# A GoogleTest program registered as one CTest test. Cross builds run it
# through the Wine wrapper (CMAKE_CROSSCOMPILING_EMULATOR).
# PROGRAM_ONLY builds the program without a test of its own, for one a
# script test runs with arguments or an environment it needs.
function(zimo_add_test name)
  cmake_parse_arguments(ARG "PROGRAM_ONLY" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${ZIMO_TEST_COMPILE_OPTIONS})
  # The compiler of the test main's precompiled header (tests/CMakeLists.txt).
  if(ZIMO_TEST_CXX_LAUNCHER)
    set_target_properties(${name} PROPERTIES CXX_COMPILER_LAUNCHER "${ZIMO_TEST_CXX_LAUNCHER}")
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} zimo_gtest_main)
  # GoogleTest and GoogleMock, parsed once for all test programs (the test
  # main's target holds the precompiled header, built with these options).
  if(TARGET zimo_gtest_main)
    get_target_property(_zimo_pch zimo_gtest_main PRECOMPILE_HEADERS)
    if(_zimo_pch)
      target_precompile_headers(${name} REUSE_FROM zimo_gtest_main)
    endif()
  endif()
  # The compiler's own default for programs on both sides of the shared
  # header (-fPIE here against -fPIC there would make it unusable).
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${ZIMO_TEST_BIN_DIR}
                                           POSITION_INDEPENDENT_CODE OFF)
  if(ARG_PROGRAM_ONLY)
    return()
  endif()
  add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  if(CMAKE_CROSSCOMPILING)
    # tools/wine-run.sh exits 77 when the host cannot run the program at all
    # (32-bit programs on a host without 32-bit support): skipped, not failed.
    set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77)
  endif()
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
  zimo_finish_tests_later()
endfunction()

# Once the calling directory's tests are all defined (some are added as
# variants of a program with add_test), they get what they share
# (zimo_finish_tests). Every directory that adds a test calls it, through
# zimo_add_test or itself: a test left without it has no COST and starts
# after every other, and a test serving the delegation port would take no
# host lock.
function(zimo_finish_tests_later)
  get_property(_zimo_deferred DIRECTORY PROPERTY ZIMO_TESTS_DEFERRED)
  if(NOT _zimo_deferred)
    set_property(DIRECTORY PROPERTY ZIMO_TESTS_DEFERRED TRUE)
    cmake_language(DEFER CALL zimo_finish_tests)
  endif()
endfunction()

# Tests labelled "gui" run in a Wine prefix with the X11 driver (the rest
# use the null driver, with no display at all), one at a time per X display:
# they capture the screen and send it real input, so two on one display
# would photograph and type into each other's windows. There are two such
# displays, each with a prefix of its own (label "second_display" picks the
# second), so the picture tests run in two lanes: they mostly wait for
# windows to settle, and one lane alone was the longest part of a run. A
# lock on the display rather than RUN_SERIAL lets the rest of the suite run
# beside them in one CTest run. Each X11 prefix has a loopback of its own
# (tools/wine-prefix.sh), so its delegation port is not the other tests'
# one, and its manager's objects are its own; where the host cannot give
# them a loopback, tools/test.sh runs the picture tests after the rest, one
# at a time, on one display. The tests of one program stay in one lane: they
# keep their captures under the same names. Appended after the directory's
# own settings, so a test's own ENVIRONMENT is kept.
#
# Every test also starts in the order of its time-out, the longest first
# (its COST), the picture tests before all others: a fresh clone has no
# times of CTest's own, and would start the long ones, defined last, last
# and end on them alone.
#
# Every Wine prefix has a loopback of its own where the host allows a
# network namespace (tools/wine-prefix.sh), and a server of its own for its
# manager's objects: a test in a tagged prefix (ZIMO_WINE_PREFIX_TAG in its
# ENVIRONMENT) takes its prefix's delegation port and manager locks, and
# runs beside the other prefixes' tests that serve the port, not after
# them. Where the host allows none, the locks stay the shared ones.
if(CMAKE_CROSSCOMPILING)
  execute_process(COMMAND unshare --net sh -c "ip link set lo up"
                  RESULT_VARIABLE _zimo_netns_rc OUTPUT_QUIET ERROR_QUIET)
  if(_zimo_netns_rc EQUAL 0)
    set(ZIMO_PREFIX_LOOPBACKS ON)
  else()
    set(ZIMO_PREFIX_LOOPBACKS OFF)
  endif()
endif()
function(zimo_finish_tests)
  get_property(tests DIRECTORY PROPERTY TESTS)
  foreach(test IN LISTS tests)
    get_test_property(${test} TIMEOUT timeout)
    get_test_property(${test} LABELS labels)
    if(timeout)
      set(cost ${timeout})
      if("gui" IN_LIST labels)
        # Each picture lane is a chain of tests one after the other, the
        # longest part of a run: they start before the rest, whatever their
        # time-outs.
        math(EXPR cost "${timeout} + 100000")
      endif()
      set_tests_properties(${test} PROPERTIES COST ${cost})
    endif()
    # The delegation port is host-wide: CTest's lock keeps one prefix's
    # tests apart, the host lock (tools/wine-run.sh, for a prefix without a
    # loopback of its own) keeps them from another worktree's run or a
    # benchmark on the same network.
    get_test_property(${test} RESOURCE_LOCK port_locks)
    if(port_locks AND "delegation_port" IN_LIST port_locks)
      set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT ZIMO_LOOPBACK_LOCK=/tmp/zimo-loopback.lock)
    endif()
    get_test_property(${test} ENVIRONMENT environment)
    set(tag "")
    if(environment MATCHES "(^|;)ZIMO_WINE_PREFIX_TAG=([^;]+)")
      set(tag ${CMAKE_MATCH_2})
    endif()
    if(port_locks AND tag AND ZIMO_PREFIX_LOOPBACKS AND NOT "gui" IN_LIST labels)
      list(TRANSFORM port_locks REPLACE "^(delegation_port|vemo_manager)$" "\\1_${tag}")
      set_tests_properties(${test} PROPERTIES RESOURCE_LOCK "${port_locks}")
    endif()
    if("gui" IN_LIST labels)
      if("second_display" IN_LIST labels)
        set(display xvfb2)
        set(lane x11b)
      else()
        set(display xvfb)
        set(lane x11)
      endif()
      set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT ZIMO_WINE_DISPLAY=${display})
      get_test_property(${test} RESOURCE_LOCK locks)
      if(NOT locks)
        set(locks "")
      endif()
      list(TRANSFORM locks REPLACE "^(delegation_port|vemo_manager)$" "\\1_${lane}")
      list(APPEND locks display_${lane})
      set_tests_properties(${test} PROPERTIES RESOURCE_LOCK "${locks}")
    endif()
  endforeach()
endfunction()

# All test programs, shims and the simulated token server land in one folder,
# so Wine finds the shim DLLs beside the programs that load them.
set(ZIMO_TEST_BIN_DIR ${CMAKE_BINARY_DIR}/bin)
