/*
 * Reads and overwrites the rune count in the player's game data, logging each outcome as info or
 * as a warning. held is the shared read, and gives nothing while the game data address is 0.
 */
#include "kestrune_tessary/gameplay/runes.hpp"

#include "kestrune_tessary/host/game.hpp"
#include "ks_logic/gameplay/runes.hpp"
#include "platform/host/memory.hpp"
#include "ks_base/log.hpp"

namespace kestrune_tessary::runes {

namespace {
constexpr std::string_view kTarget = "kestrune_tessary::runes";
namespace mem = platform::host::memory;
}  // namespace

std::optional<std::uint32_t> held() {
    const std::uintptr_t data = game::player_game_data();
    if (data == 0) return std::nullopt;
    return mem::read<std::uint32_t>(data + game::kPlayerDataRunes);
}

void read_held(std::string_view context) {
    const auto count = held();
    const auto line = ks_logic::runes::held_log_line(context, count.has_value(), count.value_or(0));
    if (count) {
        ks_base::log::info(kTarget, "{}", line);
    } else {
        ks_base::log::warn(kTarget, "{}", line);
    }
}

bool write(std::uint32_t target, std::string_view context) {
    // The earlier count goes into the log line alone; it does not decide whether the write takes
    // place.
    const auto before = held();
    std::optional<std::uint32_t> readback;
    // Without game data nothing is written and readback stays empty, which write_log_line is told
    // through its has_value flag. Otherwise the same address is read again, so the verdict rests
    // on what memory holds after the write.
    if (const std::uintptr_t data = game::player_game_data()) {
        mem::write<std::uint32_t>(data + game::kPlayerDataRunes, target);
        readback = mem::read<std::uint32_t>(data + game::kPlayerDataRunes);
    }
    auto [line, landed] = ks_logic::runes::write_log_line(context, before.has_value(), before.value_or(0), target,
                                                          readback.has_value(), readback.value_or(0));
    if (landed) {
        ks_base::log::info(kTarget, "{}", line);
    } else {
        ks_base::log::warn(kTarget, "{}", line);
    }
    return landed;
}

}  // namespace kestrune_tessary::runes
