/*
 * Formats one watch reading with its value and elapsed milliseconds, marking restore watches
 * apart.
 */
#include "ks_logic/integrations/downstate_probe.hpp"

#include <fmt/format.h>

namespace ks_logic::downstate_probe {

std::string watch_text(std::uint32_t read, bool restore, std::uint64_t ms) {
    return fmt::format("{} read {} (+{}ms)", restore ? "RESTORE WATCH" : "WATCH", read, ms);
}

}  // namespace ks_logic::downstate_probe
