# zk_package(<name> [DEPS <targets>...] [SHARDS <n>] [SERVER_SHARDS <n>]
#            [DIRS <sub-folders>...])
# Builds src/<name>/*.cpp (tests excluded) into the static library zk_<name>
# (alias zk::<name>) and src/<name>/*_test.cpp into one test executable
# <name>_test registered with CTest as <name>. The randomised tests,
# *_fuzz_test.cpp, form <name>_fuzz_test instead, registered as <name>_fuzz
# with the label slow, so that `ctest -LE slow` is the quick run. The
# SERVER_TESTS files, tests against real servers that skip when a server is
# not installed, form <name>_server_test instead, registered as SERVER_TEST
# (<name>_server by default), which ctest reports as Skipped when GoogleTest
# skipped its tests. SHARDS and SERVER_SHARDS split the package's tests and
# its server tests into entries that run side by side (zk_add_test). Sources are
# globbed so that adding a file needs no edit here. DIRS names sub-folders of
# src/<name> whose files join the package's as if they were in its own folder
# (SERVER_TESTS names them with the sub-folder).
function(zk_package name)
  cmake_parse_arguments(ARG "" "SERVER_TEST;SHARDS;SERVER_SHARDS" "DEPS;TEST_DEPS;SERVER_TESTS;DIRS"
                        ${ARGN})
  set(dirs ${CMAKE_CURRENT_SOURCE_DIR})
  foreach(dir IN LISTS ARG_DIRS)
    list(APPEND dirs ${CMAKE_CURRENT_SOURCE_DIR}/${dir})
  endforeach()
  list(TRANSFORM dirs APPEND /*.cpp OUTPUT_VARIABLE src_globs)
  list(TRANSFORM dirs APPEND /*_test.cpp OUTPUT_VARIABLE test_globs)
  list(TRANSFORM dirs APPEND /*_fuzz_test.cpp OUTPUT_VARIABLE fuzz_globs)
  file(GLOB srcs CONFIGURE_DEPENDS ${src_globs})
  file(GLOB tests CONFIGURE_DEPENDS ${test_globs})
  file(GLOB fuzz_tests CONFIGURE_DEPENDS ${fuzz_globs})
  if(tests)
    list(REMOVE_ITEM srcs ${tests})
  endif()
  if(fuzz_tests)
    list(REMOVE_ITEM tests ${fuzz_tests})
  endif()
  if(ARG_SERVER_TESTS)
    list(TRANSFORM ARG_SERVER_TESTS PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
    list(REMOVE_ITEM tests ${ARG_SERVER_TESTS})
    if(NOT ARG_SERVER_TEST)
      set(ARG_SERVER_TEST ${name}_server)
    endif()
  endif()
  if(NOT srcs)
    # A package still being written: headers only for now.
    add_library(zk_${name} INTERFACE)
    add_library(zk::${name} ALIAS zk_${name})
    target_include_directories(zk_${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(zk_${name} INTERFACE ${ARG_DEPS})
  else()
    add_library(zk_${name} STATIC ${srcs})
    add_library(zk::${name} ALIAS zk_${name})
    target_include_directories(zk_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(zk_${name} PUBLIC ${ARG_DEPS})
    zk_unity(zk_${name})
  endif()
  if(tests)
    zk_package_test(${name} ${name} SOURCES ${tests} DEPS ${ARG_TEST_DEPS} SHARDS ${ARG_SHARDS})
  endif()
  if(fuzz_tests)
    zk_package_test(${name} ${name}_fuzz SOURCES ${fuzz_tests} DEPS ${ARG_TEST_DEPS})
    set_tests_properties(${zk_test_entries} PROPERTIES LABELS slow)
  endif()
  if(ARG_SERVER_TESTS)
    zk_package_test(${name} ${ARG_SERVER_TEST} SOURCES ${ARG_SERVER_TESTS} DEPS ${ARG_TEST_DEPS}
                    SHARDS ${ARG_SERVER_SHARDS})
    set_tests_properties(${zk_test_entries} PROPERTIES SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
  endif()
endfunction()

# zk_unity(<target>): the target's files compile in batches of twenty, the
# libraries' as well as the tests'. Most of a file's time is the headers it
# reads (GoogleTest's and GoogleMock's above all in a test) and the inline code
# they make it generate, which a batch reads and generates once: the store's
# 59 files took 264 CPU-s apart, 108 in batches of eight and 83 in batches of
# sixteen. Touching one file rebuilds its batch alone (about 20 s for one of
# the store's); larger batches would save a little more and cost every edit
# more. Names in a file's anonymous namespace must therefore be unique within
# its target, and a file-scope alias or using-directive reaches the files
# after it.
# -DZK_UNITY=OFF compiles every file on its own, which shows a file that
# builds only with the includes of the files batched before it.
option(ZK_UNITY "Compile each target's files in batches" ON)
function(zk_unity target)
  if(NOT ZK_UNITY)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 20)
endfunction()

# zk_test_code(<target>): tests compile without optimisation. Most of a test
# file's time goes to generating its code, GoogleTest's macros and templates
# above all, and a test runs that code once; the libraries under test keep
# the build type's flags. The tests' precompiled header has the same flags,
# as GCC takes it only then.
function(zk_test_code target)
  target_compile_options(${target} PRIVATE -O0)
endfunction()

# Tests find their package's testdata/ through ZK_TESTDATA_DIR, a constant
# (not a string literal) defined in one generated file per test executable
# and declared in zk_testdata.h, which every file using it includes (the
# tests' precompiled header holds it too, so a build without one works).
# Were the absolute path in the compile flags, every test file would miss
# ccache in a clone at another path, and the test executables' flags would
# differ from each other.
set(zk_testdata_h ${CMAKE_BINARY_DIR}/zk_testdata.h)
file(CONFIGURE OUTPUT ${zk_testdata_h} CONTENT "#pragma once\nextern const char ZkTestdataDir[];\n")

# zk_package_test(<name> <test> SOURCES <files>... [DEPS <targets>...] [SHARDS <n>])
# The test executable <test>_test of package <name>, registered as <test>
# (zk_add_test; its entries in zk_test_entries).
function(zk_package_test name test)
  cmake_parse_arguments(ARG "" "SHARDS" "SOURCES;DEPS" ${ARGN})
  set(testdata_cpp ${CMAKE_CURRENT_BINARY_DIR}/${test}_testdata.cpp)
  file(CONFIGURE OUTPUT ${testdata_cpp}
    CONTENT "extern const char ZkTestdataDir[] = \"${CMAKE_CURRENT_SOURCE_DIR}/testdata\";\n")
  add_executable(${test}_test ${ARG_SOURCES} ${testdata_cpp})
  # Out of the batches: its text holds this clone's path, and the batch with
  # it would miss ccache in every other clone.
  set_source_files_properties(${testdata_cpp} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  zk_unity(${test}_test)
  zk_test_code(${test}_test)
  target_link_libraries(${test}_test PRIVATE zk_${name} ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  target_include_directories(${test}_test PRIVATE ${CMAKE_BINARY_DIR})
  target_compile_definitions(${test}_test PRIVATE ZK_TESTDATA_DIR=ZkTestdataDir)
  # The declaration comes with the precompiled header: an -include before it
  # would make GCC refuse the header.
  target_precompile_headers(${test}_test REUSE_FROM zk_test_pch)
  zk_add_test(${test} SHARDS ${ARG_SHARDS} COMMAND ${test}_test --gtest_brief=1)
  set(zk_test_entries ${zk_test_entries} PARENT_SCOPE)
endfunction()

# The tests' precompiled header, private to each test so that nothing else
# needs it. GCC takes a precompiled header only when the flags that shape it
# match, so it is built once by a donor target and reused (REUSE_FROM) by
# every test alike: the standard headers with GoogleTest, GoogleMock and
# nlohmann/json. Only third-party and standard headers go in: touching one of
# ours still rebuilds its dependents alone. The libraries have none: with one,
# GCC 12 reports its -Warray-bounds false positives on std::string from inside
# the standard headers in the store's files.
set(zk_std_headers
  <algorithm> <array> <atomic> <chrono> <cstdint> <cstdlib> <expected> <filesystem> <functional> <map>
  <memory> <mutex> <optional> <set> <sstream> <string> <string_view> <thread> <utility> <vector>)
set(zk_pch_dir ${CMAKE_BINARY_DIR}/pch)
file(CONFIGURE OUTPUT ${zk_pch_dir}/empty.cpp CONTENT "// The donor of a precompiled header.\n")

add_library(zk_test_pch OBJECT ${zk_pch_dir}/empty.cpp)
target_link_libraries(zk_test_pch PRIVATE GTest::gmock GTest::gtest nlohmann_json::nlohmann_json)
target_compile_options(zk_test_pch PRIVATE -pthread)
zk_test_code(zk_test_pch)
# By name on the include path, not by absolute path, so that the header's
# text, which ccache hashes, is the same in every clone.
target_include_directories(zk_test_pch PUBLIC ${CMAKE_BINARY_DIR})
target_precompile_headers(zk_test_pch PRIVATE
  ${zk_std_headers} <gmock/gmock.h> <gtest/gtest.h> <nlohmann/json.hpp> <zk_testdata.h>)
