#pragma once
// Starting another program: the program's name and its arguments as a vector, handed to the new
// process as they are (no shell, no quoting or splitting). The caller neither waits for the
// process nor keeps a handle to it. The host process (or a test) can install its own launcher.

#include <expected>
#include <string>
#include <vector>

#include "platform/os/error.hpp"

namespace platform::os {

class ProcessLauncher {
public:
    virtual ~ProcessLauncher() = default;
    virtual std::expected<void, SystemError> start(const std::string& program, const std::vector<std::string>& args) = 0;
};

// The process-wide launcher (the installed one, else the default, which looks the program up on
// PATH and reaps it in the background once it ends).
ProcessLauncher& process_launcher();
// Installs `launcher` (not owned) in place of the default; nullptr restores the default.
void set_process_launcher(ProcessLauncher* launcher);

// Starts `program` with `args` through the process-wide launcher.
std::expected<void, SystemError> start_process(const std::string& program, const std::vector<std::string>& args);

}  // namespace platform::os
