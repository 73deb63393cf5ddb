#pragma once
#include <string>

namespace shared {

// The calling thread's backtrace, one frame per line with symbol names and, where the debug
// information has them, file and line. `skip` leaves out the innermost frames.
std::string capture_backtrace(int skip = 0);

}  // namespace shared
