# zk_package(<name> [DEPS <targets>...])
# Builds src/<name>/*.cpp (tests excluded) into the static library zk_<name>
# (alias zk::<name>) and src/<name>/*_test.cpp into one test executable
# <name>_test registered with CTest. Sources are globbed so that adding a
# file needs no edit here.
function(zk_package name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(tests)
    list(REMOVE_ITEM srcs ${tests})
  endif()
  add_library(zk_${name} STATIC ${srcs})
  add_library(zk::${name} ALIAS zk_${name})
  target_include_directories(zk_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(zk_${name} PUBLIC ${ARG_DEPS})
  if(tests)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE zk_${name} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest_main)
    target_compile_definitions(${name}_test PRIVATE ZK_TESTDATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/testdata")
    add_test(NAME ${name} COMMAND ${name}_test --gtest_brief=1)
    set_tests_properties(${name} PROPERTIES TIMEOUT 600)
  endif()
endfunction()
