#pragma once
// Writes the log lines that pure logic decided on, each at its level and under its target.

#include <span>

#include "ks_logic/core/log_line.hpp"
#include "ks_base/log.hpp"

namespace kestrune_tessary::core {

inline ks_base::log::Level to_log_level(ks_logic::LogLevel level) {
    switch (level) {
        case ks_logic::LogLevel::Debug: return ks_base::log::Level::Debug;
        case ks_logic::LogLevel::Info: return ks_base::log::Level::Info;
        case ks_logic::LogLevel::Warn: return ks_base::log::Level::Warn;
        case ks_logic::LogLevel::Error: return ks_base::log::Level::Error;
    }
    return ks_base::log::Level::Info;
}

inline void write_log_line(const ks_logic::LogLine& line) {
    ks_base::log::log(to_log_level(line.level), line.target, "{}", line.text);
}

inline void write_log_lines(std::span<const ks_logic::LogLine> lines) {
    for (const auto& line : lines) write_log_line(line);
}

}  // namespace kestrune_tessary::core
