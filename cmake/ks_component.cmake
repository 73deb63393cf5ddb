# One component = one library with include/, src/ and tests/.
# Sources are globbed so that adding a module is adding a file pair.

function(ks_warnings target)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    return()
  endif()
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow=local
                         -Wno-missing-field-initializers)
  # g++ 12 reports false maybe-uninitialized warnings inside libstdc++ (std::regex, std::function,
  # std::variant of fully initialised members) once the sanitizers' instrumentation or -O2
  # changes inlining; the optimised build of the tests would not compile otherwise.
  if(KS_SANITIZE)
    target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized)
  else()
    target_compile_options(${target} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-Wno-maybe-uninitialized>)
  endif()
  if(KS_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# The library headers nearly every source of the client's libraries and test programs includes,
# parsed once per build instead of once per batch (a batch spends seconds on them at -O0 with the
# sanitizers). One target of each kind builds the precompiled header and the others reuse it, so
# every target that asks for it must compile with the same flags and the same definitions these
# headers read: those that link Boost.JSON and fmt (LIBRARY: the static libraries; TESTS: the test
# programs, which add GoogleTest). CMake compiles them with -Winvalid-pch, so that with -Werror a
# header that no longer fits stops the build instead of being parsed again in silence. Only g++:
# the fuzz preset's clang builds without.
set(KS_PCH_LIBRARY_HEADERS <boost/json.hpp> <fmt/format.h>
    <algorithm> <array> <atomic> <chrono> <cstdint> <cstring> <deque> <expected> <filesystem>
    <fstream> <functional> <map> <memory> <mutex> <optional> <set> <span> <string> <string_view>
    <thread> <unordered_map> <unordered_set> <utility> <variant> <vector>)
set(KS_PCH_TESTS_HEADERS <gtest/gtest.h> <gmock/gmock.h> ${KS_PCH_LIBRARY_HEADERS})

function(ks_precompiled_headers target kind)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    return()
  endif()
  get_property(owner GLOBAL PROPERTY KS_PCH_${kind}_OWNER)
  if(owner)
    target_precompile_headers(${target} REUSE_FROM ${owner})
  else()
    set_property(GLOBAL PROPERTY KS_PCH_${kind}_OWNER ${target})
    target_precompile_headers(${target} PRIVATE ${KS_PCH_${kind}_HEADERS})
  endif()
endfunction()

# ks_test_shards(<test binary> [SHARDS <n>] [COST <c>] [TIMEOUT <s>] [WORKING_DIRECTORY <dir>])
# Registers a GoogleTest binary with CTest as <n> entries, each one process running every n-th test
# (googletest's own sharding). A process of a large sanitized test binary costs seconds to start, so
# one process per test spent most of a test run starting processes; a few shards per binary still
# spread the long binaries over the cores. A failing shard's output names the failing tests in
# googletest's summary. COST (the shard count when not given) makes CTest start the long binaries'
# shards first, so that none of them is left to run alone at the end.
function(ks_test_shards binary)
  cmake_parse_arguments(ARG "" "SHARDS;COST;TIMEOUT;WORKING_DIRECTORY" "" ${ARGN})
  set(shards 2)
  if(ARG_SHARDS)
    set(shards ${ARG_SHARDS})
  endif()
  set(cost ${shards})
  if(ARG_COST)
    set(cost ${ARG_COST})
  endif()
  set(timeout 1800)
  if(ARG_TIMEOUT)
    set(timeout ${ARG_TIMEOUT})
  endif()
  set(dir ${CMAKE_CURRENT_BINARY_DIR})
  if(ARG_WORKING_DIRECTORY)
    set(dir ${ARG_WORKING_DIRECTORY})
  endif()
  math(EXPR last "${shards} - 1")
  foreach(i RANGE ${last})
    math(EXPR n "${i} + 1")
    set(name ${binary}/shard-${n}-of-${shards})
    add_test(NAME ${name} COMMAND ${binary} --gtest_color=no WORKING_DIRECTORY ${dir})
    set_tests_properties(${name} PROPERTIES TIMEOUT ${timeout} COST ${cost}
                         ENVIRONMENT "GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${i}")
  endforeach()
endfunction()

# ks_component(<target> [DEPS <libs...>] [TEST_DEPS <libs...>] [TEST_SHARDS <n>] [PRECOMPILED_HEADERS])
# Builds <target> from src/**.cpp of the current folder (an INTERFACE library when there are
# none) and <target>_tests from tests/*.cpp, registered with CTest in shards (ks_test_shards).
# PRECOMPILED_HEADERS (for a component that links Boost.JSON and fmt) gives both the shared
# precompiled headers (ks_precompiled_headers).
function(ks_component target)
  cmake_parse_arguments(ARG "PRECOMPILED_HEADERS" "TEST_SHARDS" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(srcs)
    add_library(${target} STATIC ${srcs})
    # Sources compile in batches: most of a source's compile time goes to the templates it shares
    # with its neighbours (fmt, Boost.JSON, the standard library), instantiated and compiled once per
    # batch this way. The price: names in a source's anonymous namespace must not repeat a name of
    # another source of the same library.
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 48)
    target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                               PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
    ks_warnings(${target})
    if(ARG_PRECOMPILED_HEADERS)
      ks_precompiled_headers(${target} LIBRARY)
    endif()
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(tests)
    add_executable(${target}_tests ${tests})
    # Test sources compile in batches: each of them pays for GoogleTest's and the component's
    # headers once per batch rather than once per file.
    set_target_properties(${target}_tests PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 48)
    target_link_libraries(${target}_tests PRIVATE ${target} ${ARG_TEST_DEPS} ks_test_support GTest::gmock GTest::gtest_main)
    target_include_directories(${target}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    ks_warnings(${target}_tests)
    if(ARG_PRECOMPILED_HEADERS)
      ks_precompiled_headers(${target}_tests TESTS)
    endif()
    if(NOT ARG_TEST_SHARDS)
      set(ARG_TEST_SHARDS 2)
    endif()
    ks_test_shards(${target}_tests SHARDS ${ARG_TEST_SHARDS} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endif()
endfunction()
