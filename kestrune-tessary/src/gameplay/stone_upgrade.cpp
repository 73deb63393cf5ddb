#include "kestrune_tessary/gameplay/stone_upgrade.hpp"

#include <algorithm>
#include <atomic>

#include "ks_logic/gameplay/stone_upgrade.hpp"
#include "ks_base/log.hpp"
#include "ks_base/panic.hpp"
#include "ks_base/sync.hpp"

namespace kestrune_tessary::stone_upgrade {

namespace {
std::atomic<bool> g_armed{false};
std::atomic<std::uint32_t> g_regular{0};
std::atomic<std::uint32_t> g_somber{0};
std::atomic<bool> g_held_level{false};
std::atomic<std::uint32_t> g_cost_cap{0};

ks_base::Poisonable<ks_logic::items::StoneTally>& tally_slot() {
    static ks_base::Poisonable<ks_logic::items::StoneTally> tally;
    return tally;
}
}  // namespace

void set_held_level_option(bool on) { g_held_level.store(on); }
bool held_level_option() { return g_held_level.load(); }
void set_regular_cost_cap(std::uint32_t cap) { g_cost_cap.store(std::min<std::uint32_t>(cap, 4)); }
std::uint32_t regular_cost_cap() { return g_cost_cap.load(); }

void set_armed(bool on) { g_armed.store(on); }
bool armed() { return g_armed.load(); }

void set_affordable_levels(std::uint32_t regular, std::uint32_t somber) {
    g_regular.store(std::min<std::uint32_t>(regular, 25));
    g_somber.store(std::min<std::uint32_t>(somber, 10));
}
std::uint32_t affordable_regular() { return g_regular.load(); }
std::uint32_t affordable_somber() { return g_somber.load(); }

void tick(const ks_logic::items::StoneTally& tally) {
    {
        auto guard = tally_slot().lock();
        if (!guard) ks_base::panic("stone upgrade: the stone tally is poisoned");
        **guard = tally;
    }
    if (!armed()) return;
    const std::uint32_t regular = ks_logic::stone_upgrade::affordable_regular_level(tally, regular_cost_cap());
    const std::uint32_t somber = ks_logic::stone_upgrade::affordable_somber_level(tally);
    const bool changed = regular != g_regular.load() || somber != g_somber.load();
    set_affordable_levels(regular, somber);
    if (changed) {
        ks_base::log::info("kestrune_tessary::stone_upgrade", "stone_auto_upgrade: TY history affords regular +{}, somber +{}",
                          regular, somber);
    }
}

namespace test_support {

ks_logic::items::StoneTally last_tally() {
    auto guard = tally_slot().lock();
    if (!guard) ks_base::panic("stone upgrade: the stone tally is poisoned");
    return **guard;
}

}  // namespace test_support

}  // namespace kestrune_tessary::stone_upgrade
