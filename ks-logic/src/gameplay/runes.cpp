/*
 * Formats log lines for reading and writing the rune count, and reports whether a write took
 * effect.
 */
#include "ks_logic/gameplay/runes.hpp"

#include <fmt/format.h>

namespace ks_logic::runes {

std::string held_log_line(std::string_view context, bool readable, std::uint32_t held) {
    if (!readable) return fmt::format("runes: UNREADABLE {} -- GameDataMan is down (main menu or mid-load)", context);
    return fmt::format("runes: {} held {}", held, context);
}

std::pair<std::string, bool> write_log_line(std::string_view context, bool before_readable, std::uint32_t before,
                                            std::uint32_t target, bool readback_available, std::uint32_t readback) {
    // An unreadable earlier count is shown as a word, so it can't be mistaken for a real count of
    // zero.
    const std::string was = before_readable ? std::to_string(before) : std::string("UNREADABLE");
    if (!readback_available) {
        return {fmt::format("runes: write {} -> {} REFUSED -- GameDataMan is down, rune count UNCHANGED ({})", was,
                            target, context),
                false};
    }
    // The flag is true only when the value read back equals the target; a missing read-back and a
    // different value both give false, each with its own text.
    if (readback == target) return {fmt::format("runes: write {} -> {} ({})", was, readback, context), true};
    return {fmt::format("runes: write {} -> {} requested, read-back says {} -- WRITE DID NOT LAND ({})", was, target,
                        readback, context),
            false};
}

}  // namespace ks_logic::runes
