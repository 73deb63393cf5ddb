#include "kestrune_tessary/delivery/auto_equip.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "kestrune_tessary/host/game.hpp"
#include "platform/host/memory.hpp"

namespace kestrune_tessary::auto_equip {

namespace {
std::mutex g_mutex;
std::vector<std::uint32_t> g_queue;
std::atomic<bool> g_boss_fight{false};

bool is_weapon(std::uint32_t id) { return (id >> 28) == 0; }
}  // namespace

void on_received(std::uint32_t full_item_id, std::uint8_t /*talisman_position*/, bool /*no_upgrade*/) {
    std::lock_guard lock(g_mutex);
    g_queue.push_back(full_item_id);
}

bool queue_has_weapon() {
    std::lock_guard lock(g_mutex);
    return std::any_of(g_queue.begin(), g_queue.end(), is_weapon);
}

bool queue_is_empty() {
    std::lock_guard lock(g_mutex);
    return g_queue.empty();
}

void set_boss_fight(bool on) { g_boss_fight = on; }
bool boss_fight() { return g_boss_fight.load(); }

std::optional<std::uint32_t> read_player_field(std::uintptr_t offset) {
    const std::uintptr_t pgd = game::player_game_data();
    if (pgd == 0) return std::nullopt;
    return platform::host::memory::read<std::uint32_t>(pgd + offset);
}

namespace test_support {
std::vector<std::uint32_t> queued() {
    std::lock_guard lock(g_mutex);
    return g_queue;
}
void drain() {
    std::lock_guard lock(g_mutex);
    g_queue.clear();
}
void reset() {
    drain();
    g_boss_fight = false;
}
}  // namespace test_support

}  // namespace kestrune_tessary::auto_equip
