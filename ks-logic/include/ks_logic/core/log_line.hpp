#pragma once
// A log line that pure logic decided on but does not write: the caller logs `text` at `level`
// under `target`. Keeps the decision (and its exact wording) testable without a logger.

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace ks_logic {

enum class LogLevel { Debug, Info, Warn, Error };

constexpr std::string_view to_string(LogLevel level) {
    switch (level) {
        case LogLevel::Debug: return "debug";
        case LogLevel::Info: return "info";
        case LogLevel::Warn: return "warn";
        case LogLevel::Error: return "error";
    }
    return "?";
}

struct LogLine {
    LogLevel level = LogLevel::Info;
    std::string target;
    std::string text;

    bool operator==(const LogLine&) const = default;
};

}  // namespace ks_logic

template <>
struct fmt::formatter<ks_logic::LogLevel> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(ks_logic::LogLevel level, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(ks_logic::to_string(level), ctx);
    }
};
