/*
 * Sets two companion event flags when the arena defeat flag is set and either of them is missing.
 * tick() does nothing without a player present, and a flag that does not stick is tried again on
 * the next tick, with one warning per run of failures.
 */
#include "kestrune_tessary/progression/velkor_festival.hpp"

#include <atomic>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kestrune_tessary/host/event_flags.hpp"
#include "kestrune_tessary/host/game.hpp"
#include "kestrune_tessary/progression/region.hpp"
#include "ks_base/log.hpp"

namespace kestrune_tessary::velkor_festival {

namespace {
// One bit per companion flag, 1 for the first and 2 for the second, set while its failure has
// already been warned about.
std::atomic<std::uint8_t>& warned() {
    static std::atomic<std::uint8_t> bits{0};
    return bits;
}
}  // namespace

void write_companion_flag(std::uint32_t flag, std::uint8_t warning_bit, std::vector<std::uint32_t>& repaired) {
    // Only logged; the read-back below decides whether the write worked.
    const bool accepted = event_flags::set_flag(flag, true);
    if (event_flags::get_flag(flag)) {
        // Clears the bit so that a later failure warns again.
        warned().fetch_and(static_cast<std::uint8_t>(~warning_bit));
        repaired.push_back(flag);
        return;
    }
    // fetch_or returns the bits from before, so only the first failure finds its bit clear.
    if ((warned().fetch_or(warning_bit) & warning_bit) == 0) {
        ks_base::log::warn(kLogTarget,
                          "Velkor festival: companion flag {} did not stick (write accepted={}); retrying every "
                          "in-world tick",
                          flag, accepted);
    }
}

void tick() {
    if (!region::tick_player_present()) return;
    if (!event_flags::get_flag(kArenaDefeat)) return;
    std::vector<std::uint32_t> repaired;
    if (!event_flags::get_flag(kFirstCompanion)) write_companion_flag(kFirstCompanion, 1, repaired);
    if (!event_flags::get_flag(kSecondCompanion)) write_companion_flag(kSecondCompanion, 2, repaired);
    if (repaired.empty()) return;
    ks_base::log::info(kLogTarget,
                      "Velkor festival: arena defeat flag {} set; repaired companion flag(s) [{}]. Vanilla event 3040 "
                      "still owns the safe transition to 9413",
                      kArenaDefeat, fmt::join(repaired, ", "));
}

namespace test_support {
void reset_latches() { warned().store(0); }
}  // namespace test_support

}  // namespace kestrune_tessary::velkor_festival
