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

# ks_component(<target> [DEPS <libs...>] [TEST_DEPS <libs...>] [TEST_SHARDS <n>])
# Builds <target> from src/**.cpp of the current folder (an INTERFACE library when there are
# none) and <target>_tests from tests/*.cpp, registered with CTest in shards (ks_test_shards).
function(ks_component target)
  cmake_parse_arguments(ARG "" "TEST_SHARDS" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(srcs)
    add_library(${target} STATIC ${srcs})
    # Sources compile in batches: most of a source's compile time goes to the templates it shares
    # with its neighbours (fmt, Boost.JSON, the standard library), instantiated and compiled once per
    # batch this way. The price: names in a source's anonymous namespace must not repeat a name of
    # another source of the same library.
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 16)
    target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                               PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
    ks_warnings(${target})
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
    set_target_properties(${target}_tests PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    target_link_libraries(${target}_tests PRIVATE ${target} ${ARG_TEST_DEPS} ks_test_support GTest::gmock GTest::gtest_main)
    target_include_directories(${target}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    ks_warnings(${target}_tests)
    if(NOT ARG_TEST_SHARDS)
      set(ARG_TEST_SHARDS 2)
    endif()
    ks_test_shards(${target}_tests SHARDS ${ARG_TEST_SHARDS} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endif()
endfunction()
