// The seed's progressive grants, the check-lot scoping against the static table, the shop and
// roll tables, boss locks, region attunement and the progression surface.

#include "ks_logic/core/slot_data.hpp"

#include "core/json_view.hpp"

#include <boost/json/value.hpp>

#include <algorithm>
#include <array>

namespace ks_logic::slot_data {

using boost::json::value;

namespace {

// Returns null both for a missing member and for one that is not an object, which lets the readers
// below treat the two alike as no data. The pointer refers into the slot value and is valid only
// as long as that is.
const boost::json::object* object_member(const value& slot, std::string_view key) {
    const auto* v = detail::member(slot, key);
    return v == nullptr ? nullptr : v->if_object();
}

// Non-negative integers as low 32 bits, in order, passing the guard under `key`.
std::vector<std::uint32_t> guarded_u32s(const value* array, ClientFlagGuard* guard, std::string_view key) {
    auto out = collect_u32_array(array);
    // With a null guard the list is returned exactly as collected.
    if (guard != nullptr) guard->filter(key, out);
    return out;
}

}  // namespace

// Builds the list of tiers for each item from the seed's data, keeping their order. Tiers with
// nothing to give are dropped and the later ones move up, so a list of A, empty, B becomes A, B. A
// tier marked as a no-op keeps its place instead. Items whose value is not an array are skipped.
ProgressiveGrantTable parse_progressive_grants(const value& slot, ClientFlagGuard* guard) {
    ProgressiveGrantTable table;
    const auto* obj = object_member(slot, "progressiveGrants");
    if (obj == nullptr) return table;
    for (const auto* kv : detail::sorted_members(*obj)) {
        const auto* tiers = kv->value().if_array();
        if (tiers == nullptr) continue;
        std::vector<ProgressiveGrantTier> kept;
        for (const auto& t : *tiers) {
            ProgressiveGrantTier tier;
            const auto* goods_list = detail::member(t, "goodsList");
            // An array here takes precedence even if it is empty; the single goods value is
            // consulted only when there is no such array.
            if (goods_list != nullptr && goods_list->is_array()) {
                tier.goods = collect_u32_array(goods_list);
            } else if (const auto* goods = detail::member(t, "goods")) {
                if (const auto n = detail::as_unsigned(*goods)) tier.goods.push_back(static_cast<std::uint32_t>(*n));
            }
            // Filtered before the emptiness test below, so a tier without goods whose flags are
            // all filtered out is dropped too.
            tier.flags = guarded_u32s(detail::member(t, "flags"), guard, "progressiveGrants");
            const auto* consumed = detail::member(t, "consumed");
            tier.consumed = consumed != nullptr && consumed->is_bool() && consumed->get_bool();
            const auto* noop = detail::member(t, "noop");
            const bool is_noop = noop != nullptr && noop->is_bool() && noop->get_bool();
            // A no-op tier advances the item without granting anything.
            if (is_noop) {
                // Clears whatever the tier listed but leaves its consumed mark as read.
                tier.goods.clear();
                tier.flags.clear();
                kept.push_back(std::move(tier));
            } else if (!tier.goods.empty() || !tier.flags.empty()) {
                kept.push_back(std::move(tier));
            }
        }
        // An item left without tiers gets no entry at all, so a lookup in the table misses rather
        // than finding an empty list.
        if (!kept.empty()) table[std::string(kv->key())] = std::move(kept);
    }
    return table;
}

// ---------------------------------------------------------------------------------------------

namespace {

// The six bosses whose checks the tyworld reports under pseudo-locations rather than flags.
constexpr std::array<std::pair<std::int64_t, std::uint32_t>, 6> kPseudoLocations{
    {{7770001, 171}, {7770002, 172}, {7770003, 173}, {7770004, 174}, {7770005, 175}, {7770006, 176}}};

}  // namespace

// Collects the seed's check flags in portions of at most count entries, resuming at next. The
// caller passes the same iterator and flag list until the result is true. Ten entries with a count
// of 4 take three calls, adding 4, 4 and 2. The map must not change in between, as an insertion
// can invalidate the iterator and alter the order of the walk.
bool seed_check_flags(const std::unordered_map<std::int64_t, std::uint32_t>& location_flags,
                      std::unordered_map<std::int64_t, std::uint32_t>::const_iterator& next, std::size_t count,
                      std::vector<std::uint32_t>& flags) {
    for (; next != location_flags.end() && count != 0; ++next, --count) flags.push_back(next->second);
    // Pseudo-locations wait for the final portion, because the duplicate test below needs the
    // complete list.
    if (next != location_flags.end()) return false;
    for (const auto& [location, flag] : kPseudoLocations) {
        // The flag is added beside the one the map holds for that location: if 7770003 is a key,
        // 173 joins the list unless it is there already.
        if (location_flags.contains(location) && std::find(flags.begin(), flags.end(), flag) == flags.end()) {
            flags.push_back(flag);
        }
    }
    return true;
}

// Drops the lots that the static table knows but the seed does not use. A lot the static table has
// never heard of is kept, since nothing shows it to be out of scope. The removed counter is added
// to, not reset, so one counter can serve several calls.
CheckLotTable retain_lots_in_scope(CheckLotTable table, const std::unordered_set<std::uint32_t>& known,
                                   const std::unordered_set<std::uint32_t>& in_scope, std::size_t& removed) {
    CheckLotTable out;
    out.reserve(table.size());
    for (auto& [lot, slots] : table) {
        if (known.contains(lot) && !in_scope.contains(lot)) {
            ++removed;
            continue;
        }
        // The slots are moved out of the by-value parameter, so a caller that moved its table in
        // pays for no copy of them.
        out.emplace(lot, std::move(slots));
    }
    return out;
}

// Scopes the map and enemy lots to the seed's flags. With known lots 100 and 200 and flags that
// lead only to 100, a table holding 100, 200 and 300 keeps 100 and 300 and counts one removal.
ScopedLots scope_lots_to_seed(const check_lots::CheckLotsTable& table, std::span<const std::uint32_t> flags,
                              CheckLotTable map, CheckLotTable enemy) {
    // Without either of the plain sections the tables go back untouched, whatever the v2 sections
    // hold.
    if (table.map.empty() && table.enemy.empty()) return {std::move(map), std::move(enemy), 0};
    // Lots from all four sections go into one set, so a lot listed only in an enemy section also
    // counts as known when the map table is filtered. The scope set below is pooled the same way.
    std::unordered_set<std::uint32_t> known;
    for (const auto* section : {&table.map, &table.enemy}) {
        for (const auto& [flag, entry] : *section) known.insert(entry.lot);
    }
    for (const auto* section : {&table.map_v2, &table.enemy_v2}) {
        for (const auto& [flag, entries] : *section) {
            for (const auto& entry : entries) known.insert(entry.lot);
        }
    }
    std::unordered_set<std::uint32_t> in_scope;
    for (const auto flag : flags) {
        // Both generations of the table are consulted for each flag and their lots united; a v2
        // hit does not suppress the plain one as it does in static_lots_for_flags.
        for (const auto* section : {&table.map_v2, &table.enemy_v2}) {
            if (const auto it = section->find(flag); it != section->end()) {
                for (const auto& entry : it->second) in_scope.insert(entry.lot);
            }
        }
        for (const auto* section : {&table.map, &table.enemy}) {
            if (const auto it = section->find(flag); it != section->end()) in_scope.insert(it->second.lot);
        }
    }
    ScopedLots out;
    // Both calls add to the same counter, so it ends as the total over the two tables.
    out.map = retain_lots_in_scope(std::move(map), known, in_scope, out.removed);
    out.enemy = retain_lots_in_scope(std::move(enemy), known, in_scope, out.removed);
    return out;
}

// Picks out of the static table the lots belonging to the given flags, with map and enemy lots
// kept apart. Flags unknown to the table are ignored.
StaticLots static_lots_for_flags(const check_lots::CheckLotsTable& table, std::span<const std::uint32_t> flags) {
    StaticLots out;
    const auto fill = [](CheckLotTable& into, const check_lots::LotMapV2& v2, const check_lots::LotMap& v1,
                         std::uint32_t flag) {
        // A v2 entry can name several lots for one flag and replaces the plain entry, which is
        // read only when v2 lacks the flag.
        if (const auto it = v2.find(flag); it != v2.end()) {
            // If two flags lead to the same lot, the slots of the later flag overwrite those of
            // the earlier one.
            for (const auto& entry : it->second) into[entry.lot] = entry.slots;
        } else if (const auto one = v1.find(flag); one != v1.end()) {
            into[one->second.lot] = one->second.slots;
        }
    };
    for (const auto flag : flags) {
        fill(out.map, table.map_v2, table.map, flag);
        fill(out.enemy, table.enemy_v2, table.enemy, flag);
    }
    return out;
}

// Turns the table's list of items per flag into a list of flags per item, limited to the given
// flags. If flag 5 has items 1 and 2 and flag 9 has item 2, the result is 1 with {5} and 2 with
// {5, 9}.
ItemFlags static_item_flags_for_flags(const check_lots::CheckLotsTable& table, std::span<const std::uint32_t> flags) {
    ItemFlags out;
    if (flags.empty() || table.items.empty()) return out;
    for (const auto flag : flags) {
        const auto it = table.items.find(flag);
        if (it == table.items.end()) continue;
        for (const auto item : it->second) {
            auto& list = out[item];
            // Guards against a flag that is passed twice or that lists the same item twice. The
            // flags of an item keep the order in which they were passed.
            if (std::find(list.begin(), list.end(), flag) == list.end()) list.push_back(flag);
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------------------

std::vector<std::uint32_t> collect_u32_array(const value* array) {
    std::vector<std::uint32_t> out;
    const auto* arr = array == nullptr ? nullptr : array->if_array();
    if (arr == nullptr) return out;
    for (const auto& e : *arr) {
        // Unsuitable elements are skipped without a placeholder, so positions in the result need
        // not match those in the array.
        if (const auto n = detail::as_unsigned(e)) out.push_back(static_cast<std::uint32_t>(*n));
    }
    return out;
}

// Gives nothing for an empty span as well as for one holding only zeros.
std::optional<std::uint32_t> first_nonzero_u32(std::span<const std::uint32_t> values) {
    const auto it = std::find_if(values.begin(), values.end(), [](std::uint32_t v) { return v != 0; });
    if (it == values.end()) return std::nullopt;
    return *it;
}

// Hands the walk over the object to the shared slice reader and supplies the conversion of one
// value, an array of goods, type and price in that order.
bool read_shop_infinite_stock_slice(const value& slot, SlicedKeyedRead<ShopStockEntry>& read, std::size_t count) {
    return detail::read_u32_keyed_slice(object_member(slot, "shopInfiniteStock"), read, count,
                                        [](const value& v) -> std::optional<ShopStockEntry> {
                                            const auto* arr = v.if_array();
                                            // Elements after the third are ignored, whereas a
                                            // shorter row is refused.
                                            if (arr == nullptr || arr->size() < 3) return std::nullopt;
                                            const auto goods = detail::as_i64((*arr)[0]);
                                            const auto type = detail::as_i64((*arr)[1]);
                                            const auto price = detail::as_i64((*arr)[2]);
                                            if (!goods || !type || !price) return std::nullopt;
                                            // The casts keep the low bits without a range check,
                                            // so a type of 257 would be stored as 1.
                                            return ShopStockEntry{static_cast<std::uint32_t>(*goods),
                                                                  static_cast<std::uint8_t>(*type),
                                                                  static_cast<std::int32_t>(*price)};
                                        });
}

bool read_enemy_drop_roll_slice(const value& slot, SlicedKeyedRead<DropPairs>& read, std::size_t count) {
    return detail::read_u32_keyed_slice(object_member(slot, "enemyDropRoll"), read, count,
                                        [](const value& v) -> std::optional<DropPairs> {
                                            const auto* arr = v.if_array();
                                            if (arr == nullptr) return std::nullopt;
                                            DropPairs pairs;
                                            // The array is a flat run of pairs. The bound drops an
                                            // unpaired last element, and a pair with a non-integer
                                            // half is skipped alone: [1, 50, 2, "x", 3, 70, 4]
                                            // gives (1, 50) and (3, 70).
                                            for (std::size_t i = 0; i + 1 < arr->size(); i += 2) {
                                                const auto s = detail::as_i64((*arr)[i]);
                                                const auto g = detail::as_i64((*arr)[i + 1]);
                                                if (s && g) {
                                                    pairs.emplace_back(static_cast<std::uint8_t>(*s),
                                                                       static_cast<std::int32_t>(*g));
                                                }
                                            }
                                            // A value without one usable pair is refused rather
                                            // than read as an empty list.
                                            if (pairs.empty()) return std::nullopt;
                                            return pairs;
                                        });
}

std::unordered_map<std::uint32_t, std::uint32_t> read_mine_material_roll(const value& slot) {
    std::unordered_map<std::uint32_t, std::uint32_t> out;
    const auto* obj = object_member(slot, "mineMaterialRoll");
    if (obj == nullptr) return out;
    for (const auto* kv : detail::sorted_members(*obj)) {
        const auto lot = detail::parse_u32_key(kv->key());
        const auto goods = detail::as_i64(kv->value());
        // Both halves must be readable for the entry to count. If two key texts give the same lot,
        // the one visited later stays.
        if (lot && goods) out[*lot] = static_cast<std::uint32_t>(*goods);
    }
    return out;
}

bool read_check_item_flags_slice(const value& slot, SlicedKeyedRead<std::vector<std::uint32_t>>& read,
                                 std::size_t count) {
    return detail::read_u32_keyed_slice(object_member(slot, "checkItemFlags"), read, count,
                                        [](const value& v) -> std::optional<std::vector<std::uint32_t>> {
                                            // Only a value that is not an array is refused; an
                                            // empty array still yields an empty list, unlike the
                                            // drop rolls above.
                                            if (!v.is_array()) return std::nullopt;
                                            return collect_u32_array(&v);
                                        });
}

// Returns 0 for a missing or unreadable member, which the caller cannot tell from a stored 0. A
// negative number wraps, so -1 comes back as 4294967295.
std::uint32_t read_u32_member(const value& slot, std::string_view key) {
    const auto* v = detail::member(slot, key);
    if (v == nullptr) return 0;
    return static_cast<std::uint32_t>(detail::as_i64(*v).value_or(0));
}

// ---------------------------------------------------------------------------------------------

std::uint32_t boss_lock_defeat_flag(std::uint32_t key) {
    constexpr std::array<std::uint32_t, 6> kFixed{10000800, 1252380800, 11000800, 16000800, 12050800, 15000800};
    // Keys 171 to 176 are translated by position, so 173 takes index 2 and gives 11000800. Other
    // keys already are the flag and pass through.
    if (key >= 171 && key <= 176) return kFixed[key - 171];
    return key;
}

// Reads one lock for each entry with a numeric key and an object value. Missing texts do not drop
// the lock; they are left empty.
std::vector<BossLock> read_boss_locks(const value& slot) {
    std::vector<BossLock> out;
    const auto* obj = object_member(slot, "bossLockItems");
    if (obj == nullptr) return out;
    const auto text = [](const value& v, std::string_view key) {
        const auto* m = detail::member(v, key);
        return m != nullptr && m->is_string() ? std::string(m->get_string()) : std::string();
    };
    for (const auto* kv : detail::sorted_members(*obj)) {
        const auto key = detail::parse_u32_key(kv->key());
        if (!key || !kv->value().is_object()) continue;
        BossLock lock;
        // Translated here, so users of the lock see the resulting flag and not the seed's key.
        lock.defeat_flag = boss_lock_defeat_flag(*key);
        lock.name = text(kv->value(), "name");
        lock.region = text(kv->value(), "region");
        // An unreadable id gives 0, while an absent one leaves the default of the lock.
        if (const auto* id = detail::member(kv->value(), "boss_ty_id")) lock.boss_location = detail::as_i64(*id).value_or(0);
        out.push_back(std::move(lock));
    }
    return out;
}

// Collects the attunement data by region name. Fields that are missing or unreadable leave the
// entry in place with its defaults or empty sets, and only a value that is not an object is
// skipped.
std::unordered_map<std::string, RegionAttunement> read_region_attunement(const value& slot, ClientFlagGuard* guard) {
    std::unordered_map<std::string, RegionAttunement> out;
    const auto* obj = object_member(slot, "regionAttunement");
    if (obj == nullptr) return out;
    for (const auto* kv : detail::sorted_members(*obj)) {
        const auto& v = kv->value();
        if (!v.is_object()) continue;
        RegionAttunement entry;
        if (const auto* t = detail::member(v, "threshold")) {
            if (const auto n = detail::as_unsigned(*t)) entry.threshold = static_cast<std::uint32_t>(*n);
        }
        for (const auto id : collect_json_ints(detail::member(v, "member_ty_ids"))) entry.members.insert(id);
        entry.bloom_flags = guarded_u32s(detail::member(v, "bloom_flags"), guard, "regionAttunement");
        out[std::string(kv->key())] = std::move(entry);
    }
    return out;
}

// Counts the raw elements, including any that read_progression_surface_range will skip, so it
// serves as the upper bound for ranges and not as the size of the final set. An empty array gives
// 0, which differs from the empty result for a missing one.
std::optional<std::size_t> progression_surface_size(const value& slot) {
    const auto* v = detail::member(slot, "progressionSurfaceLocations");
    if (v == nullptr || !v->is_array()) return std::nullopt;
    return v->get_array().size();
}

// Adds the ids at positions first up to but not including last to the caller's set, so a long
// array can be read in several calls. The end is capped at the array's size: with ten elements, a
// range of 8 to 12 reads positions 8 and 9.
void read_progression_surface_range(const value& slot, std::unordered_set<std::int64_t>& out, std::size_t first,
                                    std::size_t last) {
    const auto* v = detail::member(slot, "progressionSurfaceLocations");
    const auto* array = v == nullptr ? nullptr : v->if_array();
    if (array == nullptr) return;
    for (std::size_t i = first; i < last && i < array->size(); ++i) {
        if (const auto id = detail::as_i64((*array)[i]); id && *id >= 0) out.insert(*id);
    }
}

}  // namespace ks_logic::slot_data
