/*
 * Raises the flask charges in the player's game data to what a ladder asks for at the number of
 * upgrades received. enable stores the ladder behind a lock; tick picks the rung, compares it with
 * the charges read from memory and writes only when they fall short. No grant is recorded, so the
 * memory itself decides: a repeated tick adds nothing once the target is reached, and a total that
 * has dropped is raised again.
 */
#include "kestrune_tessary/delivery/flask.hpp"

#include <algorithm>
#include <atomic>

#include "kestrune_tessary/host/game.hpp"
#include "platform/host/memory.hpp"
#include "ks_base/log.hpp"
#include "ks_base/panic.hpp"
#include "ks_base/sync.hpp"

namespace kestrune_tessary::flask {

namespace {

namespace mem = platform::host::memory;

struct State {
    // Empty means no ladder. enable turns an empty vector into nullopt, so a ladder found here has
    // at least one rung.
    std::optional<std::vector<ks_logic::flask::Rung>> ladder;
    bool no_ladder_logged = false;
};

ks_base::Poisonable<State>& state() {
    static ks_base::Poisonable<State> s;
    return s;
}

// Keeps the "nothing to add" line from repeating while the rung's charges stay the same.
std::atomic<std::uint32_t> g_last_announced{0};

}  // namespace

void enable(std::vector<ks_logic::flask::Rung> ladder) {
    // Taken before the move below, since the log line after the lock still needs it.
    const std::size_t rungs = ladder.size();
    {
        auto locked = state().lock();
        if (!locked) ks_base::panic("flask: the ladder lock is poisoned");
        (*locked)->ladder = ladder.empty() ? std::nullopt : std::optional(std::move(ladder));
    }
    if (rungs > 0) ks_base::log::info(kLogTarget, "flask: enabled (flaskLadder reconcile; {} rungs)", rungs);
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> tick(std::uint64_t received) {
    if (game::main_player() == 0) return std::nullopt;
    std::uint32_t target = 0;
    {
        auto locked = state().lock();
        if (!locked) ks_base::panic("flask: the ladder lock is poisoned");
        State& s = **locked;
        if (!s.ladder) {
            if (received > 0 && !s.no_ladder_logged) {
                s.no_ladder_logged = true;
                ks_base::log::info(kLogTarget,
                                  "flask: received {} Progressive Flask Upgrade(s), but this seed has no flask ladder "
                                  "(progressive_flasks is off) -- they grant nothing.",
                                  received);
            }
            return std::nullopt;
        }
        if (received == 0) return std::nullopt;
        // Counts beyond the ladder stay on its last rung: with three rungs, 5 received gives
        // min(5, 3) - 1 = 2. The zero check above keeps the subtraction from wrapping.
        const std::size_t rung = static_cast<std::size_t>(std::min<std::uint64_t>(received, s.ladder->size())) - 1;
        target = (*s.ladder)[rung].charges;
    }
    const std::uintptr_t pgd = game::player_game_data();
    if (pgd == 0) return std::nullopt;
    const std::uint32_t healing = mem::read<std::uint8_t>(pgd + kHealingCharges);
    const std::uint32_t other = mem::read<std::uint8_t>(pgd + kOtherCharges);
    const std::uint32_t total = healing + other;
    // Taking the larger of target and total means charges are not lowered. With 3 healing, 1 other
    // and a target of 8 within the cap, add is 4, healing becomes 7 and the result is {4, 8}.
    const std::uint32_t wanted = std::min(std::max(target, total), ks_logic::flask::kMaxCharges);
    if (total < wanted) {
        // The whole increase goes to the healing count, which is one byte, hence the limit of 255
        // - healing.
        const std::uint32_t add = std::min(wanted - total, 255 - healing);
        if (add > 0) {
            mem::write<std::uint8_t>(pgd + kHealingCharges, static_cast<std::uint8_t>(healing + add));
            ks_base::log::info(kLogTarget, "flask: charges {} -> {} (max_hp_flask += {}; ladder rung charges={})", total,
                              total + add, add, target);
            return std::pair{total, total + add};
        }
    }
    if (g_last_announced.exchange(target) != target) {
        ks_base::log::info(kLogTarget,
                          "flask: rung {} asks for {} charge(s); you already have                  {} -- nothing to "
                          "add (charges are upward-only). The Blessed Droplet you                  received is the "
                          "POTENCY axis; charges move once a rung exceeds your allocation.",
                          received, target, total);
    }
    return std::nullopt;
}

namespace test_support {
void reset() {
    auto locked = state().lock();
    if (locked) **locked = State{};
    g_last_announced = 0;
}
}  // namespace test_support

}  // namespace kestrune_tessary::flask
