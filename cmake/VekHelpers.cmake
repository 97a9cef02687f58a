# Build conventions shared by every directory.
#
# A library directory calls
#   vek_library(<target> SOURCES <lib .cc...> [TESTS <*_test.cc...>]
#               [FUZZERS <*_fuzz.cc...>] [DEPS <libs...>] [TEST_DEPS <libs...>])
# Every source is named: a file that is not listed is not built, so a stray
# file can never join a library unnoticed. SOURCES make the static library;
# TESTS make one GoogleTest binary <target>_tests; each of FUZZERS becomes a
# libFuzzer target when VEK_FUZZ is on, run briefly by ctest over its seed
# corpus in fuzz_corpus/<name>/. TEST_DEPS are linked into the tests and the
# fuzzers (test support code), never into the library.
#
# The other way round, a .cc file in the directory that no list names stops
# the configuration (vek_require_listed), so a file is never left out
# silently either.

set(VEK_WARNINGS -Wall -Wextra -Wno-unused-parameter)
if(VEK_WERROR)
  list(APPEND VEK_WARNINGS -Werror)
endif()
# gcc 12 reports impossible overlapping copies inside libstdc++ for plain
# string concatenation ("x" + std::to_string(i)) at -O2; the warning is wrong
# there and cannot be silenced at the call site.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND VEK_WARNINGS -Wno-restrict)
endif()

add_library(vek_build_options INTERFACE)
target_compile_options(vek_build_options INTERFACE ${VEK_WARNINGS})
target_include_directories(vek_build_options INTERFACE ${PROJECT_SOURCE_DIR})
if(VEK_SANITIZE)
  target_compile_options(vek_build_options INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(vek_build_options INTERFACE -fsanitize=address,undefined)
endif()
if(VEK_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "VEK_FUZZ needs clang (CXX=clang++)")
  endif()
  target_compile_options(vek_build_options INTERFACE -fsanitize=fuzzer-no-link)
endif()

# vek_require_listed(<files...>): fails the configuration when a .cc file of
# the current source directory is not among files.
function(vek_require_listed)
  file(GLOB present RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  foreach(f IN LISTS present)
    if(NOT f IN_LIST ARGN)
      message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR}/${f} is not listed in its CMakeLists.txt")
    endif()
  endforeach()
endfunction()

function(vek_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES;TESTS;FUZZERS;DEPS;TEST_DEPS" ${ARGN})
  if(NOT ARG_SOURCES)
    message(FATAL_ERROR "vek_library(${target}): no SOURCES")
  endif()
  vek_require_listed(${ARG_SOURCES} ${ARG_TESTS} ${ARG_FUZZERS})
  add_library(${target} STATIC ${ARG_SOURCES})
  target_link_libraries(${target} PUBLIC vek_build_options ${ARG_DEPS})

  if(ARG_TESTS)
    add_executable(${target}_tests ${ARG_TESTS})
    target_link_libraries(${target}_tests PRIVATE ${target} ${ARG_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${target}_tests DISCOVERY_TIMEOUT 60
      PROPERTIES ENVIRONMENT "VEK_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  endif()

  if(VEK_FUZZ)
    foreach(src IN LISTS ARG_FUZZERS)
      get_filename_component(name ${src} NAME_WE)
      vek_fuzzer(${name} ${src} ${target} ${ARG_TEST_DEPS})
    endforeach()
  endif()
endfunction()

# vek_fuzzer(<name> <source> <libs...>): a libFuzzer binary and a ctest entry
# that runs it for VEK_FUZZ_SECONDS over a scratch copy of its seed corpus.
function(vek_fuzzer name src)
  add_executable(${name} ${src})
  target_link_libraries(${name} PRIVATE ${ARGN} vek_build_options)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set(seeds ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_corpus/${name})
  add_test(NAME fuzz.${name}
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/run-fuzzer.sh $<TARGET_FILE:${name}> ${seeds} ${VEK_FUZZ_SECONDS})
  set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz)
endfunction()
