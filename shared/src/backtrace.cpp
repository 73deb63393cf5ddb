// The only translation unit that includes the stack-trace library: it is header-heavy.
#define BOOST_STACKTRACE_USE_BACKTRACE
#include "shared/backtrace.hpp"

#include <boost/stacktrace.hpp>
#include <fmt/format.h>

namespace shared {

// Walks the calling thread's stack and returns it as text, innermost frame first, numbered from 0
// after the skipped ones.
std::string capture_backtrace(int skip) {
    // The added 1 drops this function's own frame, so skip 0 starts at the caller; -1 converts to
    // the largest size, so depth is unlimited.
    boost::stacktrace::stacktrace trace(static_cast<std::size_t>(skip + 1), static_cast<std::size_t>(-1));
    std::string out;
    std::size_t index = 0;
    for (const auto& frame : trace) {
        std::string name = frame.name();
        std::string file = frame.source_file();
        if (name.empty()) name = fmt::format("{}", frame.address());
        if (!file.empty()) {
            out += fmt::format("  {:>2}: {}\n             at {}:{}\n", index, name, file, frame.source_line());
        } else {
            out += fmt::format("  {:>2}: {}\n", index, name);
        }
        ++index;
    }
    return out;
}

}  // namespace shared
