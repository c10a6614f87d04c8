# Warnings are errors on the project's own code (never on generated code).
function(nimbra_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror -Wformat=2 -Wno-format-nonliteral)
endfunction()

# nimbra_test(<target> SOURCES files... [DEPS libs...] [LABELS labels...] [PROPERTIES props...])
# One GoogleTest executable whose cases are registered with CTest (with the labels, for example
# "slow" for cases that take seconds, and further CTest properties as name-value pairs). Tests
# find the source tree through the environment variable NIMBRA_SOURCE_DIR (never baked into
# objects).
function(nimbra_test target)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS;LABELS;PROPERTIES" ${ARGN})
  add_executable(${target} ${T_SOURCES})
  target_link_libraries(${target} PRIVATE ${T_DEPS} GTest::gmock GTest::gtest_main)
  nimbra_warnings(${target})
  set(labels)
  if(T_LABELS)
    set(labels LABELS "${T_LABELS}")
  endif()
  # Listing the cases of a sanitized binary on a busy machine can take longer than CTest's
  # default of 5 s, which would fail the whole run.
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "NIMBRA_SOURCE_DIR=${CMAKE_SOURCE_DIR}" ${labels} ${T_PROPERTIES})
endfunction()

# nimbra_module(<target> [DEPS libs...] [TEST_DEPS libs...] [TEST_PROPERTIES props...])
# One static library from src/*.cpp with public headers in include/, and one nimbra_test
# executable from test/*.cpp.
function(nimbra_module target)
  cmake_parse_arguments(M "" "" "DEPS;TEST_DEPS;TEST_PROPERTIES" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${target} PUBLIC ${M_DEPS} Threads::Threads)
    nimbra_warnings(${target})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${target} INTERFACE ${M_DEPS} Threads::Threads)
  endif()

  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/test/*.cpp)
  if(tests AND NIMBRA_BUILD_TESTS)
    nimbra_test(${target}_test SOURCES ${tests} DEPS ${target} ${M_TEST_DEPS} PROPERTIES ${M_TEST_PROPERTIES})
  endif()
endfunction()
