# tolvex_module(NAME SOURCES ... DEPS ...): one static library per module, named tolvex_<NAME>.
function(tolvex_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(tolvex_${name} STATIC ${M_SOURCES})
  target_include_directories(tolvex_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(tolvex_${name} PUBLIC ${M_DEPS})
endfunction()

# tolvex_test(NAME SOURCES ... DEPS ...): one GoogleTest program, registered with CTest.
function(tolvex_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${T_DEPS} tolvex_test_support GTest::gmock GTest::gtest)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "TOLVEX_HOME=${CMAKE_BINARY_DIR}/test-home/${name}" TIMEOUT 600)
endfunction()

# tolvex_bench(NAME SOURCES ... DEPS ...): one Google Benchmark program.
function(tolvex_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_DEPS} benchmark::benchmark)
endfunction()
