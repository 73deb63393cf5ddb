#include "kestrune_tessary/checks/scout_proof.hpp"

#include "shared/panic.hpp"
#include "shared/sync.hpp"

namespace kestrune_tessary::scout_proof {

namespace {

// The first goods row of the synthetic check goods: those stand for checks and are never sold.
constexpr std::uint32_t kFirstSyntheticGoodsRow = 3780001;

shared::Poisonable<std::optional<ItemMap>>& item_map() {  // lock A
    static shared::Poisonable<std::optional<ItemMap>> m;
    return m;
}
shared::Poisonable<std::optional<ScoutCache>>& cache() {  // lock B
    static shared::Poisonable<std::optional<ScoutCache>> c;
    return c;
}

template <class T>
auto lock_or_panic(shared::Poisonable<T>& p, const char* what) {
    auto guard = p.lock();
    if (!guard) shared::panic(std::string("scout_proof: the ") + what + " lock is poisoned");
    return std::move(*guard);
}

bool sellable(std::uint64_t full_id) {
    const auto low = static_cast<std::uint32_t>(full_id);
    switch (low >> 28) {
    case 0:
    case 1:
    case 2:
    case 8:
        return true;
    case 4:
        return (low & 0x0FFFFFFFu) < kFirstSyntheticGoodsRow;
    default:
        return false;
    }
}

}  // namespace

std::uint8_t classification_of(std::uint8_t flags) {
    if (flags & 0x04) return 3;
    if (flags & 0x01) return 0;
    if (flags & 0x02) return 1;
    return 2;
}

void configure_item_map(ItemMap map) { *lock_or_panic(item_map(), "item map") = std::move(map); }

void publish_cache(std::span<const tessary_rs::data::game::LocatedItem> items) {
    auto map = lock_or_panic(item_map(), "item map");
    ScoutCache fresh;
    fresh.reserve(items.size());
    for (const auto& item : items) {
        const std::uint32_t sender_slot = item.sender ? item.sender->slot : 0;
        const std::uint32_t receiver_slot = item.receiver ? item.receiver->slot : 0;
        const bool own = sender_slot == receiver_slot;
        ScoutEntry e;
        if (own && map->has_value() && !(*map)->empty()) {
            if (auto it = (*map)->find(item.item.id); it != (*map)->end() && sellable(it->second)) {
                e.ks_sell_id = it->second;
            }
        }
        e.item_name = item.item.name.str();
        if (item.receiver) {
            e.player_name = item.receiver->alias;
            e.player_game = item.receiver->game.str();
        }
        e.player_slot = receiver_slot;
        e.foreign = !own;
        e.classification = classification_of(item.flags);
        fresh.insert_or_assign(item.location.id, std::move(e));
    }
    *lock_or_panic(cache(), "scout cache") = std::move(fresh);
}

bool is_cache_ready() { return lock_or_panic(cache(), "scout cache")->has_value(); }

std::optional<ScoutEntry> lookup(std::int64_t location) {
    auto c = lock_or_panic(cache(), "scout cache");
    if (!c->has_value()) return std::nullopt;
    auto it = (*c)->find(location);
    if (it == (*c)->end()) return std::nullopt;
    return it->second;
}

namespace test_support {
void reset() {
    item_map().clear_poison();
    cache().clear_poison();
    *item_map().lock_ignore_poison() = std::nullopt;
    *cache().lock_ignore_poison() = std::nullopt;
}
}  // namespace test_support

}  // namespace kestrune_tessary::scout_proof
