# Build conventions shared by every directory.
#
# A library directory calls vek_library(<target> DEPS ...): every *.cc in the
# directory that is not a *_test.cc or *_fuzz.cc becomes part of the static
# library; every *_test.cc becomes part of one GoogleTest binary
# <target>_tests; every *_fuzz.cc becomes a libFuzzer target when VEK_FUZZ is
# on, run briefly by ctest over its seed corpus in fuzz_corpus/<name>/.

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

function(vek_library target)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  set(lib_sources "")
  set(test_sources "")
  set(fuzz_sources "")
  foreach(src IN LISTS all_sources)
    if(src MATCHES "_test\\.cc$")
      list(APPEND test_sources ${src})
    elseif(src MATCHES "_fuzz\\.cc$")
      list(APPEND fuzz_sources ${src})
    else()
      list(APPEND lib_sources ${src})
    endif()
  endforeach()
  add_library(${target} STATIC ${lib_sources})
  target_link_libraries(${target} PUBLIC vek_build_options ${ARG_DEPS})

  if(test_sources)
    add_executable(${target}_tests ${test_sources})
    target_link_libraries(${target}_tests PRIVATE ${target} ${ARG_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${target}_tests DISCOVERY_TIMEOUT 60
      PROPERTIES ENVIRONMENT "VEK_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  endif()

  if(VEK_FUZZ)
    foreach(src IN LISTS fuzz_sources)
      get_filename_component(name ${src} NAME_WE)
      vek_fuzzer(${name} ${src} ${target})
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
