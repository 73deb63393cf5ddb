#pragma once
// Writes the log lines that pure logic decided on, each at its level and under its target.

#include <span>

#include "ks_logic/core/log_line.hpp"
#include "shared/log.hpp"

namespace kestrune_tessary::core {

inline shared::log::Level to_log_level(ks_logic::LogLevel level) {
    switch (level) {
        case ks_logic::LogLevel::Debug: return shared::log::Level::Debug;
        case ks_logic::LogLevel::Info: return shared::log::Level::Info;
        case ks_logic::LogLevel::Warn: return shared::log::Level::Warn;
        case ks_logic::LogLevel::Error: return shared::log::Level::Error;
    }
    return shared::log::Level::Info;
}

inline void write_log_line(const ks_logic::LogLine& line) {
    shared::log::log(to_log_level(line.level), line.target, "{}", line.text);
}

inline void write_log_lines(std::span<const ks_logic::LogLine> lines) {
    for (const auto& line : lines) write_log_line(line);
}

}  // namespace kestrune_tessary::core
