# zk_package(<name> [LIGHT <files>... LIGHT_DEPS <targets>...] [DEPS <targets>...])
# Builds src/<name>/*.cpp (tests excluded) into the static library zk_<name>
# (alias zk::<name>) and src/<name>/*_test.cpp into one test executable
# <name>_test registered with CTest as <name>. The randomised tests,
# *_fuzz_test.cpp, form <name>_fuzz_test instead, registered as <name>_fuzz
# with the label slow, so that `ctest -LE slow` is the quick run. Sources are
# globbed so that adding a file needs no edit here. LIGHT files form
# zk_<name>_light (alias zk::<name>_light), the part of the package that
# programs can link without the package's heavier dependencies; zk_<name>
# includes it.
function(zk_package name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS;LIGHT;LIGHT_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  file(GLOB fuzz_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_fuzz_test.cpp)
  if(tests)
    list(REMOVE_ITEM srcs ${tests})
  endif()
  if(fuzz_tests)
    list(REMOVE_ITEM tests ${fuzz_tests})
  endif()
  if(ARG_LIGHT)
    list(TRANSFORM ARG_LIGHT PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
    list(REMOVE_ITEM srcs ${ARG_LIGHT})
    add_library(zk_${name}_light STATIC ${ARG_LIGHT})
    add_library(zk::${name}_light ALIAS zk_${name}_light)
    target_include_directories(zk_${name}_light PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(zk_${name}_light PUBLIC ${ARG_LIGHT_DEPS})
    list(APPEND ARG_DEPS zk_${name}_light)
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
  endif()
  if(tests)
    zk_package_test(${name} ${name} SOURCES ${tests} DEPS ${ARG_TEST_DEPS})
  endif()
  if(fuzz_tests)
    zk_package_test(${name} ${name}_fuzz SOURCES ${fuzz_tests} DEPS ${ARG_TEST_DEPS})
    set_tests_properties(${name}_fuzz PROPERTIES LABELS slow)
  endif()
endfunction()

# Tests find their package's testdata/ through ZK_TESTDATA_DIR, a constant
# (not a string literal) defined in one generated file per test executable.
# Were the absolute path in the compile flags, every test file would miss
# ccache in a clone at another path, and the test executables' flags would
# differ from each other.
set(zk_testdata_h ${CMAKE_BINARY_DIR}/zk_testdata.h)
file(CONFIGURE OUTPUT ${zk_testdata_h} CONTENT "#pragma once\nextern const char ZkTestdataDir[];\n")

# zk_package_test(<name> <test> SOURCES <files>... [DEPS <targets>...])
# The test executable <test>_test of package <name>, registered as <test>.
function(zk_package_test name test)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  set(testdata_cpp ${CMAKE_CURRENT_BINARY_DIR}/${test}_testdata.cpp)
  file(CONFIGURE OUTPUT ${testdata_cpp}
    CONTENT "extern const char ZkTestdataDir[] = \"${CMAKE_CURRENT_SOURCE_DIR}/testdata\";\n")
  add_executable(${test}_test ${ARG_SOURCES} ${testdata_cpp})
  target_link_libraries(${test}_test PRIVATE zk_${name} ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${test}_test PRIVATE ZK_TESTDATA_DIR=ZkTestdataDir)
  target_compile_options(${test}_test PRIVATE -include ${zk_testdata_h})
  add_test(NAME ${test} COMMAND ${test}_test --gtest_brief=1)
  set_tests_properties(${test} PROPERTIES TIMEOUT 600)
endfunction()
