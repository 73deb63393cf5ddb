/*
 * Reads what the player carries straight from host memory and answers questions about it: the
 * entries, their summed quantity, the count of one goods row and the best copy of a weapon. The
 * queries rest on one walk over the normal and key lists, and an empty optional means the player
 * game data was absent, which is different from an empty bag. Nothing is cached, so each call
 * walks the lists again.
 */
#include "kestrune_tessary/host/inventory.hpp"
#include "kestrune_tessary/host/weapons.hpp"

#include <limits>

#include "kestrune_tessary/host/game.hpp"
#include "platform/host/memory.hpp"

namespace kestrune_tessary::inventory {

namespace {

namespace mem = platform::host::memory;

// No list of the host comes near this; a larger count is a record being rebuilt under us.
constexpr std::uint32_t kMaxEntries = 0x4000;

template <class Visit>
void walk_list(std::uintptr_t entries, std::uint32_t count, Visit&& visit) {
    if (!mem::plausible_pointer(entries) || count > kMaxEntries) return;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uintptr_t e = entries + std::uintptr_t{i} * kEntrySize;
        // An entry keeps its id at +4 and its quantity at +8; slots whose id has an unlisted
        // category are skipped.
        const Entry entry{mem::read<std::uint32_t>(e + 4), mem::read<std::uint32_t>(e + 8)};
        if (valid_category(entry.id)) visit(entry);
    }
}

// Both lists, normal first; false while the player game data is absent.
template <class Visit>
bool walk_carried(Visit&& visit) {
    const std::uintptr_t data = game::player_game_data();
    if (data == 0) return false;
    walk_list(mem::read_pointer(data + kNormalEntries), mem::read<std::uint32_t>(data + kNormalCount), visit);
    walk_list(mem::read_pointer(data + kKeyEntries), mem::read<std::uint32_t>(data + kKeyLength), visit);
    return true;
}

}  // namespace

// The category is the top four bits of the id: 0x40000001 >> 28 is 4 and passes, while 0xFFFFFFFF
// gives 15 and is rejected.
bool valid_category(std::uint32_t id) {
    switch (id >> 28) {
        case 0: case 1: case 2: case 4: case 8: return true;
        default: return false;
    }
}

std::optional<std::vector<Entry>> carried_entries() {
    std::vector<Entry> out;
    if (!walk_carried([&](const Entry& e) { out.push_back(e); })) return std::nullopt;
    return out;
}

std::optional<std::uint64_t> carried_quantity() {
    std::uint64_t total = 0;
    if (!walk_carried([&](const Entry& e) { total += e.quantity; })) return std::nullopt;
    return total;
}

std::optional<std::uint32_t> held_goods(std::uint32_t goods_row) {
    auto entries = carried_entries();
    if (!entries) return std::nullopt;
    std::uint64_t total = 0;
    for (const auto& e : *entries) {
        if ((e.id >> 28) == 4 && (e.id & 0x0FFFFFFFu) == goods_row) total += e.quantity;
    }
    // Clamped to 2147483647, so the result also fits a signed 32-bit quantity.
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(total, std::numeric_limits<std::int32_t>::max()));
}

HeldWeapon best_held_weapon(std::uint32_t base) {
    const auto entries = carried_entries();
    if (!entries) return {};
    HeldWeapon best{Holding::NotHeld, 0};
    std::uint32_t best_level = 0;
    for (const auto& e : *entries) {
        if ((e.id >> 28) != 0) continue;
        const auto split = param_guard::split_weapon_level(e.id);
        if (!split || split->base != base) continue;
        // With >= the later entry wins a tie: levels 3, 7, 7 end on the third entry. The NotHeld
        // test lets the first match in whatever its level.
        if (best.holding == Holding::NotHeld || split->level >= best_level) {
            best = {Holding::Held, e.id};
            best_level = split->level;
        }
    }
    return best;
}

}  // namespace kestrune_tessary::inventory
