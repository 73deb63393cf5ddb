/*
 * Checks that a captured backtrace names the calling function and its source file.
 */
#include <gtest/gtest.h>

#include "shared/backtrace.hpp"

namespace backtrace_test {

// Must stay a real call: inlined into the test, it might have no frame of its own.
[[gnu::noinline]] std::string distinctive_caller_for_backtrace() { return shared::capture_backtrace(); }

TEST(Backtrace, NamesTheCallingFunctionsWithTheirSourceFile) {
    std::string trace = distinctive_caller_for_backtrace();
    EXPECT_NE(trace.find("distinctive_caller_for_backtrace"), std::string::npos) << trace;
    EXPECT_NE(trace.find("backtrace_test.cpp:"), std::string::npos) << trace;
}  // namespace backtrace_test

}  // namespace
