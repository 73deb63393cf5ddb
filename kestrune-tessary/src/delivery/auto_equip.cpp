#include "kestrune_tessary/delivery/auto_equip.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "kestrune_tessary/host/game.hpp"
#include "platform/host/memory.hpp"

namespace kestrune_tessary::auto_equip {

namespace {

struct Queue {
    std::mutex mutex;
    std::vector<std::uint32_t> ids;
};
Queue& queue() {
    static Queue q;
    return q;
}
std::atomic<bool> g_boss_fight{false};

bool is_weapon(std::uint32_t id) { return (id >> 28) == 0; }

}  // namespace

void on_received(std::uint32_t full_item_id, std::optional<StreamPosition>, bool) {
    std::lock_guard lock(queue().mutex);
    queue().ids.push_back(full_item_id);
}

bool queue_has_weapon() {
    std::lock_guard lock(queue().mutex);
    return std::any_of(queue().ids.begin(), queue().ids.end(), is_weapon);
}

bool queue_is_empty() {
    std::lock_guard lock(queue().mutex);
    return queue().ids.empty();
}

void set_boss_fight(bool on) { g_boss_fight = on; }
bool boss_fight() { return g_boss_fight.load(); }

std::optional<std::uint32_t> read_player_field(std::uintptr_t offset) {
    const std::uintptr_t pgd = game::player_game_data();
    if (pgd == 0) return std::nullopt;
    return platform::host::memory::read<std::uint32_t>(pgd + offset);
}

namespace test_support {

std::vector<std::uint32_t> received() {
    std::lock_guard lock(queue().mutex);
    return queue().ids;
}

void drain() {
    std::lock_guard lock(queue().mutex);
    queue().ids.clear();
}

void reset() {
    drain();
    g_boss_fight = false;
}

}  // namespace test_support

}  // namespace kestrune_tessary::auto_equip
