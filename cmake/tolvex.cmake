# Precompiled headers: the standard library, JSON, fmt and Asio/Beast are parsed once per build, not once per
# file; on a 2-core CI machine they are most of the compile time.
set(TOLVEX_PCH_HEADERS
  <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <deque> <expected> <filesystem> <functional>
  <map> <memory> <mutex> <optional> <string> <string_view> <thread> <variant> <vector>
  <nlohmann/json.hpp> <fmt/format.h>
  <boost/asio.hpp> <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp> <boost/asio/io_context.hpp>
  <boost/asio/post.hpp> <boost/asio/steady_timer.hpp> <boost/asio/use_awaitable.hpp> <boost/asio/thread_pool.hpp>
  <boost/asio/ip/tcp.hpp> <boost/beast/core.hpp> <boost/beast/http.hpp> <boost/beast/websocket.hpp>)
# The TLS headers instantiate OpenSSL calls in every file that sees them, so only modules that link OpenSSL
# take them, through PCH_EXTRA.

function(tolvex_pch_targets)
  add_library(tolvex_pch STATIC ${PROJECT_SOURCE_DIR}/cmake/pch.cpp)
  target_link_libraries(tolvex_pch PUBLIC fmt::fmt spdlog::spdlog nlohmann_json::nlohmann_json Boost::headers Threads::Threads)
  target_precompile_headers(tolvex_pch PRIVATE ${TOLVEX_PCH_HEADERS})
endfunction()

function(tolvex_test_pch_target)
  add_library(tolvex_test_pch STATIC ${PROJECT_SOURCE_DIR}/cmake/pch.cpp)
  target_link_libraries(tolvex_test_pch PUBLIC fmt::fmt spdlog::spdlog nlohmann_json::nlohmann_json Boost::headers
                        Threads::Threads GTest::gmock GTest::gtest)
  target_precompile_headers(tolvex_test_pch PRIVATE ${TOLVEX_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)
endfunction()

# tolvex_module(NAME SOURCES ... DEPS ... [PCH_EXTRA headers...]): one static library per module, named
# tolvex_<NAME>. With PCH_EXTRA the module builds its own precompiled header with those headers added.
function(tolvex_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;PCH_EXTRA" ${ARGN})
  add_library(tolvex_${name} STATIC ${M_SOURCES})
  target_include_directories(tolvex_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(tolvex_${name} PUBLIC ${M_DEPS})
  if(M_PCH_EXTRA)
    target_precompile_headers(tolvex_${name} PRIVATE ${TOLVEX_PCH_HEADERS} ${M_PCH_EXTRA})
  else()
    target_precompile_headers(tolvex_${name} REUSE_FROM tolvex_pch)
  endif()
endfunction()

# tolvex_test(NAME SOURCES ... DEPS ...): one GoogleTest program, registered with CTest.
function(tolvex_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${T_DEPS} tolvex_test_support GTest::gmock GTest::gtest)
  target_precompile_headers(${name} REUSE_FROM tolvex_test_pch)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "TOLVEX_HOME=${CMAKE_BINARY_DIR}/test-home/${name}" TIMEOUT 600)
endfunction()

# tolvex_bench(NAME SOURCES ... DEPS ...): one Google Benchmark program.
function(tolvex_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_DEPS} benchmark::benchmark)
  target_precompile_headers(${name} REUSE_FROM tolvex_pch)
endfunction()
