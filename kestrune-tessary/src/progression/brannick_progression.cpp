/*
 * Repairs one event flag after the arena is won: if neither the approach flag nor the seal
 * transition is set, tick sets the approach flag and reads it back. A write that does not hold is
 * retried on the next tick with the player present, and a shared latch limits the warning to one
 * per run of failures.
 */
#include "kestrune_tessary/progression/brannick_progression.hpp"

#include <atomic>

#include "kestrune_tessary/host/event_flags.hpp"
#include "kestrune_tessary/host/game.hpp"
#include "kestrune_tessary/progression/region.hpp"
#include "ks_base/log.hpp"

namespace kestrune_tessary::brannick_progression {

namespace {
std::atomic<bool>& warned() {
    static std::atomic<bool> latch{false};
    return latch;
}
}  // namespace

void tick() {
    if (!region::tick_player_present()) return;
    // Until the arena is won the other two flags decide nothing: they are not read.
    const bool defeated = event_flags::get_flag(kArenaDefeat);
    // With nothing to repair the latch is re-armed, so a later failure warns again.
    if (!defeated || event_flags::get_flag(kApproachFlag) || event_flags::get_flag(kSealTransition)) {
        warned().store(false);
        return;
    }
    const bool accepted = event_flags::set_flag(kApproachFlag, true);
    // The read-back decides success; the setter's own result only appears in the warning.
    if (event_flags::get_flag(kApproachFlag)) {
        ks_base::log::info(kLogTarget,
                          "Brannick progression: arena defeat {} set; repaired Solwood approach flag {}. Vanilla event "
                          "11002501 owns final seal transition {}",
                          kArenaDefeat, kApproachFlag, kSealTransition);
        return;
    }
    if (!warned().exchange(true)) {
        ks_base::log::warn(kLogTarget,
                          "Brannick progression: Solwood approach flag {} did not stick (write accepted={}); retrying "
                          "while in world",
                          kApproachFlag, accepted);
    }
}

namespace test_support {
void reset_latch() { warned().store(false); }
}  // namespace test_support

}  // namespace kestrune_tessary::brannick_progression
