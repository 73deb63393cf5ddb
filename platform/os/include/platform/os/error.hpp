#pragma once
#include <fmt/core.h>

#include <string>

namespace platform::os {

// An operating-system error: its code and the system's own text for it.
struct SystemError {
    int code = 0;
    std::string message;
    std::string to_string() const { return fmt::format("{} (os error {})", message, code); }
};

// The current errno as a SystemError.
SystemError last_error();

}  // namespace platform::os

template <>
struct fmt::formatter<platform::os::SystemError> : fmt::formatter<std::string> {
    auto format(const platform::os::SystemError& e, format_context& ctx) const {
        return fmt::formatter<std::string>::format(e.to_string(), ctx);
    }
};
