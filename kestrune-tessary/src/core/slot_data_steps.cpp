/*
 * Takes the slot data of a seed apart and hands the parts to the check, shop, delivery and goal
 * modules, cut into steps so that long tables can be worked off in shares. A step that returns
 * bool is called again until it returns true; the steps without a result do their work in one
 * call. What a reading step gathers waits in ShopSteps, and the step that passes it on mostly
 * takes it out with std::exchange, leaving the field empty for the next use. location_flags_step
 * fills config.location_flag_map, which the later walks, the lot scoping and the goal all read, so
 * it has to come before them. Several walks share one iterator and one `walking` mark, so a walk
 * must be finished before the next starts. A worker can reserve the big tables ahead of time, and
 * a step that finds no fitting room reserves in place instead.
 */
#include "core/slot_data_steps.hpp"

#include "kestrune_tessary/core/core_tick.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <unordered_set>
#include <utility>

#include <boost/json/value.hpp>

#include "kestrune_tessary/checks/check_lots.hpp"
#include "kestrune_tessary/checks/death_award_sweep.hpp"
#include "kestrune_tessary/checks/enemy_drops.hpp"
#include "kestrune_tessary/checks/esd_probe.hpp"
#include "kestrune_tessary/checks/mine_materials.hpp"
#include "kestrune_tessary/checks/minibaker.hpp"
#include "kestrune_tessary/checks/scout_proof.hpp"
#include "kestrune_tessary/runtime/file_jobs.hpp"
#include "kestrune_tessary/core/log_lines.hpp"
#include "kestrune_tessary/core/slot_data.hpp"
#include "kestrune_tessary/core/static_tables.hpp"
#include "kestrune_tessary/delivery/keyitems.hpp"
#include "kestrune_tessary/delivery/startgrants.hpp"
#include "kestrune_tessary/host/add_item.hpp"
#include "kestrune_tessary/progression/goal.hpp"
#include "kestrune_tessary/shops/merchant_bells.hpp"
#include "kestrune_tessary/shops/shop_flags.hpp"
#include "kestrune_tessary/shops/shop_hints.hpp"
#include "kestrune_tessary/shops/shop_icon.hpp"
#include "kestrune_tessary/shops/shop_preview.hpp"
#include "kestrune_tessary/shops/shop_prices.hpp"
#include "kestrune_tessary/shops/shop_repoint.hpp"
#include "kestrune_tessary/shops/shop_sell.hpp"
#include "kestrune_tessary/shops/shop_stock.hpp"
#include "ks_logic/core/slot_data.hpp"
#include "ks_logic/delivery/great_runes.hpp"
#include "shared/crash_registries.hpp"
#include "ks_base/log.hpp"

namespace kestrune_tessary::core::detail {

namespace {

namespace sd = ks_logic::slot_data;
using LocationFlags = std::unordered_map<std::int64_t, std::uint32_t>;

// Crash-report kinds of a rolled item id.
constexpr std::uint32_t kEnemyDropKind = 1;
constexpr std::uint32_t kShopWareKind = 2;
constexpr std::uint32_t kMineMaterialKind = 4;
// The value equip_category gives for equip type 3, OR-ed into ids that are registered for crash
// reports as goods.
constexpr std::uint32_t kGoodsCategory = 0x40000000;

// Null stands both for a slot that is no JSON object and for a missing key. The pointer leads into
// `slot`, so it is good only as long as that value is left alone.
const boost::json::value* member(const boost::json::value& slot, std::string_view key) {
    const auto* obj = slot.if_object();
    return obj == nullptr ? nullptr : obj->if_contains(key);
}

// Asks for presence alone: a member holding null or an empty object counts as there.
bool has_member(const boost::json::value& slot, std::string_view key) {
    const auto* obj = slot.if_object();
    return obj != nullptr && obj->contains(key);
}

// The caller must have made sure that `equip_type` is below 4, as the table has four entries and
// is indexed directly; configure_shop_stock tests this first.
std::uint32_t equip_category(std::uint8_t equip_type) {
    constexpr std::uint32_t kCategories[] = {0, 0x10000000, 0x20000000, 0x40000000};
    return kCategories[equip_type];
}

LocationFlags checked_location_flags(LocationFlags map, bool bedrock) {
    // The death-award sweep and the sweep flush write these flags: none may land in the
    // client's own band.
    // Only the entries in the band are dropped and named, in location order.
    sd::ClientFlagGuard guard;
    // The entries are collected first and erased in a second loop, since erasing from the map
    // while the range loop stands on that entry would invalidate its iterator. Sorting the pairs
    // orders them by location, so the guard's log does not depend on the hash order.
    std::vector<std::pair<std::int64_t, std::uint32_t>> sorted;
    for (const auto& entry : map) {
        if (sd::is_client_reserved_flag(entry.second)) sorted.push_back(entry);
    }
    std::sort(sorted.begin(), sorted.end());
    for (const auto& [location, flag] : sorted) {
        if (!guard.admit(bedrock ? "locationIdsToKeys" : "locationFlags", flag)) map.erase(location);
    }
    write_log_lines(guard.log_lines(kLogTarget));
    return map;
}

// A static table's search is logged where the application uses the table, as if it were searched
// there.
const ks_logic::check_lots::CheckLotsTable& check_lots_table(const ShopSteps& steps) {
    return load_check_lots_table(*steps.tables);
}

// Adds the locations that the static shop table can resolve to the seed's own. Without a usable
// table the map stays as it is, and the warning is given for bedrock seeds alone.
void merge_shop_locations(const boost::json::value& slot, SeedConfig& config, const ShopSteps& steps) {
    const auto& found = find_static_table(*steps.tables, kShoplineupFlagsFile);
    const auto& table = steps.tables->shoplineup_flags;
    if (table.empty()) {
        if (config.bedrock) {
            ks_base::log::warn(kLogTarget,
                              "shoplineup_flags: INERT -- no usable table at {} (foreign shop checks will never fire)",
                              found.path.string());
        }
        return;
    }
    const auto shops = slot_data::read_location_ids_to_targets(slot, table);
    if (config.bedrock) {
        // Counted for the log line only: several locations may share one stock flag. Three
        // locations with flags 10, 10 and 11 are logged as 3 locations and 2 distinct flags.
        std::unordered_set<std::uint32_t> distinct;
        for (const auto& [location, flag] : shops) distinct.insert(flag);
        ks_base::log::info(kLogTarget,
                          "shoplineup_flags: armed with {} rows -- {} shop location(s) resolved to {} DISTINCT stock "
                          "flag(s)",
                          table.size(), shops.size(), distinct.size());
    }
    // A location the seed resolved itself keeps its flag.
    for (const auto& [location, flag] : shops) config.location_flag_map.try_emplace(location, flag);
}

// The seed's check flags in ascending order: where two flags list the same lot, the later one's
// slots win, and a hash map's order would make that differ from run to run.
std::vector<std::uint32_t> sorted_flags(const LocationFlags& location_flags) {
    auto flags = sd::map_values_u32(location_flags);
    std::sort(flags.begin(), flags.end());
    return flags;
}

std::size_t lot_count(const sd::CheckLotTable& a, const sd::CheckLotTable& b) { return a.size() + b.size(); }

// Ends in one of three ways: with the seed's own lists cut down to its checks, with lots from the
// static table, or with an empty setup. The four lists are taken out of `steps` before anything is
// decided, so they are gone from there whichever way is taken.
void configure_check_lots(const boost::json::value& slot, const LocationFlags& location_flags, ShopSteps& steps) {
    const std::uint32_t placeholder = sd::read_u32_member(slot, "tyPlaceholderGoods");
    auto blank_map = std::exchange(steps.blank_map, {});
    auto blank_enemy = std::exchange(steps.blank_enemy, {});
    auto zero_map = std::exchange(steps.zero_map, {});
    auto zero_enemy = std::exchange(steps.zero_enemy, {});

    const bool slot_lists =
        !blank_map.empty() || !blank_enemy.empty() || !zero_map.empty() || !zero_enemy.empty();
    // Both are needed. A seed that sends lists but a placeholder of 0 goes on to the static table,
    // and its lists are dropped.
    if (placeholder != 0 && slot_lists) {
        const auto& table = check_lots_table(steps);
        // The flags gathered by check_flags_step, used for both calls below so that goods and
        // non-goods lots are scoped by the same checks.
        const auto flags = std::exchange(steps.check_flags, {});
        auto goods = sd::scope_lots_to_seed(table, flags, std::move(blank_map), std::move(blank_enemy));
        auto non_goods = sd::scope_lots_to_seed(table, flags, std::move(zero_map), std::move(zero_enemy));
        // The warning about the missing table is tied to nothing having been removed: with an
        // empty table there is nothing to scope by, and the lots go on to configure unfiltered.
        if (goods.removed != 0 || non_goods.removed != 0) {
            ks_base::log::info(kLogTarget,
                              "check-lots: SCOPED OUT {} goods + {} non-goods lot(s) whose check is not in this seed "
                              "-- rewriting them would leave a reachable pickup paying nothing (#329)",
                              goods.removed, non_goods.removed);
        } else if (table.map.empty() && table.enemy.empty()) {
            ks_base::log::warn(kLogTarget,
                              "check-lots: check_lots_table.json missing beside the DLL -- cannot tell which lots "
                              "belong to this seed, so every lot is rewritten as before. An out-of-scope check will "
                              "pay out nothing (#329).");
        }
        check_lots::configure(std::move(goods.map), std::move(goods.enemy), std::move(non_goods.map),
                              std::move(non_goods.enemy), placeholder);
        return;
    }

    const auto& table = check_lots_table(steps);
    // A table that has items but no lots is not reported as missing. It goes through the other
    // branch, finds a count of 0 and ends at the reset at the bottom.
    if (table.map.empty() && table.enemy.empty() && table.items.empty()) {
        ks_base::log::warn(kLogTarget,
                          "vanilla suppressor INERT: no checkLotBlank* in slot_data and no usable "
                          "check_lots_table.json beside the DLL. Every check will hand out its VANILLA item as well "
                          "as the TY item.");
    } else {
        const auto flags = sorted_flags(location_flags);
        auto lots = sd::static_lots_for_flags(table, flags);
        // Taken before the two maps are moved into configure, because the log line after it still
        // needs the number.
        const std::size_t count = lot_count(lots.map, lots.enemy);
        if (count != 0 && table.placeholder_goods != 0) {
            check_lots::configure(std::move(lots.map), std::move(lots.enemy), {}, {}, table.placeholder_goods);
            ks_base::log::info(kLogTarget,
                              "check-lots STATIC fallback: {} lot(s) blanked from check_lots_table.json, scoped to "
                              "this seed's {} check flag(s) (foreign tyworld -- it emits no checkLotBlank*)",
                              count, flags.size());
            return;
        }
    }
    // Neither path configured the lots: another seed's rewrites must not stay in force.
    check_lots::configure({}, {}, {}, {}, 0);
}

// One share of a walk over the seed's location flags that goes on where the last share stopped:
// `begin` runs before the first entry, `take` for each entry. True once the walk is through.
template <class Begin, class Take>
bool walk_location_flags(const SeedConfig& config, ShopSteps& steps, std::size_t count, Begin begin, Take take) {
    const auto& flags = config.location_flag_map;
    // Between two calls `steps.walk` points into config.location_flag_map, so the map must not be
    // changed or replaced until the walk has returned true. The iterator and the mark are shared
    // by all users of this function and by check_flags_step; starting a second walk halfway would
    // carry on from the first one's place without running its own `begin`.
    if (!steps.walking) {
        begin(flags.size());
        steps.walk = flags.begin();
        steps.walking = true;
    }
    // With 250 entries and a count of 100, the calls take 100, 100 and 50 entries and the third
    // returns true. With exactly 200 entries the second call already does, since the end is tested
    // after the loop. An empty map is through on the first call, with `begin` still run. A count
    // of 0 makes no headway on a map with entries.
    for (; steps.walk != flags.end() && count != 0; ++steps.walk, --count) take(*steps.walk);
    if (steps.walk != flags.end()) return false;
    steps.walking = false;
    return true;
}

// The room made ahead, once the worker has made it; nothing while it is still being made.
RoomAhead* room_ahead(ShopSteps& steps) {
    // The wait of zero seconds only polls, so the caller is not held up by the worker. get()
    // leaves the future invalid, hence the room is moved into `steps.room` once and served from
    // there afterwards.
    if (!steps.room && steps.room_ahead.valid() &&
        steps.room_ahead.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        steps.room = steps.room_ahead.get();
    }
    return steps.room.get();
}

// `table` emptied with room for `size` entries. A table that holds no room yet takes `ahead`
// instead when it has that room; either way it then walks as one reserved in place would.
template <class Table>
void make_room(Table& table, std::size_t size, const RoomAhead* room, Table* ahead) {
    table.clear();
    // The size must match exactly, because the bucket count decides the order in which a hash
    // table is walked, and room for another size could change that order. A bucket count of at
    // most 1 is read as holding no room: on `table` it means there is nothing worth keeping, on
    // `ahead` that its room has been taken or was not made.
    if (room != nullptr && ahead != nullptr && room->size == size && table.bucket_count() <= 1 &&
        ahead->bucket_count() > 1) {
        table = std::move(*ahead);
    }
    table.reserve(size);
}

}  // namespace

// `members` is the expected number of location entries and `surface` that of the progression
// surface. If both are below kRoomAheadFrom no job is started, and an earlier request stays as it
// was.
void ask_room_ahead(ShopSteps& steps, std::size_t members, bool location_read, std::size_t surface) {
    if (members < kRoomAheadFrom && surface < kRoomAheadFrom) return;
    // A promise cannot be copied; held through a shared pointer, it leaves the lambda copyable and
    // lives until the job is done with it.
    auto promise = std::make_shared<std::promise<std::unique_ptr<RoomAhead>>>();
    steps.room_ahead = promise->get_future();
    // room_ahead looks at the future only while `steps.room` is empty, so a room left from an
    // earlier request has to go or the new one would not be picked up.
    steps.room.reset();
    // The job captures plain values and the promise, and nothing of `steps`, so it can run on
    // while the steps go ahead without the room or a later request replaces the future.
    runtime::run_file_job([promise, members, location_read, surface] {
        auto room = std::make_unique<RoomAhead>();
        room->size = members;
        room->surface_size = surface;
        if (surface >= kRoomAheadFrom) {
            room->surface.reserve(surface);
            room->surface_copy.reserve(surface);
        }
        if (location_read) {
            // Below the threshold the table is left without room; make_room sees that from its
            // bucket count and reserves in place.
            if (members >= kRoomAheadFrom) room->location_read.reserve(members);
        } else {
            // Three copies, one for each use of `flags_copy`: shop_sell_step and shop_repoint_step
            // move theirs away, and turn_hint_flags_step works from the third.
            room->copies.resize(3);
            for (auto& copy : room->copies) copy.reserve(members);
            room->hint_flags.reserve(members);
            room->award_flags.reserve(members);
            // Resized rather than reserved, because sort_scout_ids_step and scout_and_goal_step
            // write through its iterators, which needs elements that exist.
            room->scout_scratch.resize(members);
        }
        promise->set_value(std::move(room));
    });
}

// Gathers the flag of each location, repeats included, for the stock clamp. It has to be through
// before shop_rows_step, which takes the list away.
bool clamp_flags_step(const SeedConfig& config, ShopSteps& steps, std::size_t count) {
    return walk_location_flags(
        config, steps, count,
        [&](std::size_t size) {
            steps.clamp_flags.clear();
            steps.clamp_flags.reserve(size);
        },
        [&](const auto& entry) { steps.clamp_flags.push_back(entry.second); });
}

bool progression_surface_step(const boost::json::value& slot, ShopSteps& steps, std::size_t count) {
    // No size means that the seed has no surface, and the optional is then left empty. A surface
    // of size 0 is different: it gives an optional that holds an empty set.
    const auto size = sd::progression_surface_size(slot);
    if (!size) {
        steps.surface.reset();
        return true;
    }
    // Position 0 marks the first share, the one time the set is created and given its room.
    // Clearing it on a later share would lose what was already read.
    if (steps.surface_next == 0) {
        steps.surface.emplace();
        auto* room = room_ahead(steps);
        if (room != nullptr && room->surface_size == *size) steps.surface = std::move(room->surface);
        steps.surface->clear();
        steps.surface->reserve(*size);
    }
    // Compares what is left with `count` instead of adding first, so a very large count cannot
    // overflow the sum. With a size of 250, a position of 200 and a count of 100, 50 entries are
    // left and the range ends at 250.
    const std::size_t last = *size - steps.surface_next > count ? steps.surface_next + count : *size;
    sd::read_progression_surface_range(slot, *steps.surface, steps.surface_next, last);
    steps.surface_next = last;
    return last >= *size;
}

// The place reached is kept in `stock_read` along with the rows, so configure_shop_stock must not
// take it before this has returned true.
bool read_shop_stock_step(const boost::json::value& slot, ShopSteps& steps, std::size_t count) {
    return sd::read_shop_infinite_stock_slice(slot, steps.stock_read, count);
}

void configure_shop_stock(ShopSteps& steps) {
    auto stock = std::exchange(steps.stock_read, {}).out;
    for (const auto& [row, ware] : stock) {
        // Filters only what is registered for crash reports: ids of 0, ids with the top bit set
        // (negative as signed) and equip types outside the category table are left out there, but
        // their rows still go to the shop. Goods 1000 with type 2 is registered as 0x200003E8.
        if (static_cast<std::int32_t>(ware.goods) >= 1 && ware.equip_type < 4) {
            shared::crash_handler::register_seed_id(ware.goods | equip_category(ware.equip_type), kShopWareKind);
        }
    }
    // Without an accepted row the module keeps the table it holds.
    if (!stock.empty()) shop_stock::configure(std::move(stock));
}

bool read_enemy_drops_step(const boost::json::value& slot, ShopSteps& steps, std::size_t count) {
    return sd::read_enemy_drop_roll_slice(slot, steps.drops_read, count);
}

void configure_enemy_drops(ShopSteps& steps) {
    auto drops = std::exchange(steps.drops_read, {}).out;
    // The ids are registered before configure, since the table is moved away there.
    for (const auto& [lot, pairs] : drops) {
        for (const auto& [s, goods] : pairs) {
            shared::crash_handler::register_seed_id(static_cast<std::uint32_t>(goods) | kGoodsCategory,
                                                    kEnemyDropKind);
        }
    }
    // A seed without drop rolls must not leave another seed's rolls in force.
    enemy_drops::configure(std::move(drops));
}

// Read in one call, without shares. An empty roll is handed on as well, as with the enemy drops.
void configure_mine_materials(const boost::json::value& slot) {
    auto rolls = sd::read_mine_material_roll(slot);
    for (const auto& [lot, goods] : rolls) {
        shared::crash_handler::register_seed_id(goods | kGoodsCategory, kMineMaterialKind);
    }
    mine_materials::configure(std::move(rolls));
}

bool location_flags_read_step(const boost::json::value& slot, const SeedConfig& config, ShopSteps& steps,
                              std::size_t count) {
    // For a bedrock seed the flags come from another member and are derived in one go, so `count`
    // plays no part and the first call finishes the read.
    if (config.bedrock) {
        steps.location_read.out = slot_data::read_location_ids_to_keys(slot);
        return true;
    }
    const auto* flags = member(slot, "locationFlags");
    // Room is made before the first share only, because make_room clears the table. A missing or
    // non-object member skips this and is passed to the slice reader as it is.
    if (steps.location_read.next == 0 && flags != nullptr && flags->is_object()) {
        auto* room = room_ahead(steps);
        make_room(steps.location_read.out, flags->as_object().size(), room, room ? &room->location_read : nullptr);
    }
    return sd::slot_object_to_map_slice(flags, steps.location_read, count);
}

void location_flags_step(const boost::json::value& slot, SeedConfig& config, ShopSteps& steps) {
    // 1-2. Location flags, then the shop locations the static stock table resolves.
    config.location_flag_map = checked_location_flags(std::exchange(steps.location_read, {}).out, config.bedrock);
    // Comes after the check of the client's band: a location whose own flag was dropped there is
    // absent from the map by now, so it can still get a flag from the shop table.
    merge_shop_locations(slot, config, steps);
    // Asked for here because the merge settles the number of locations, and make_room accepts a
    // room only if it was made for exactly the size of the map.
    ask_room_ahead(steps, config.location_flag_map.size(), false, sd::progression_surface_size(slot).value_or(0));
    if (esd_probe::hook_failed()) {
        ks_base::log::warn(kLogTarget,
                          "shop hints INACTIVE this session -- the ESD talk hook did not install (see the SHOP HINTS "
                          "INACTIVE line above). Opening a merchant will announce nothing to the multiworld; everything "
                          "else is unaffected.");
    }
}

// Needs clamp_flags_step to be through. The previews it leaves in `steps` are taken by
// shop_prices_and_previews_step.
void shop_rows_step(const boost::json::value& slot, const SeedConfig& config, ShopSteps& steps) {
    // 3. Preview goods of foreign shop wares, kept for step 17.
    steps.previews = sd::pairs_from_int_map(sd::slot_object_to_map_int(member(slot, "shopPreviewGoods")));
    std::sort(steps.previews.begin(), steps.previews.end());
    // Registered as they stand; unlike the shop stock and the drops, no category is added here.
    for (const auto& [location, goods] : steps.previews) shared::crash_handler::register_seed_id(goods, kShopWareKind);

    // 4. The scout cache names host items through the item map.
    scout_proof::ItemMap scout_items;
    for (const auto& [id, host] : config.item_map) scout_items.emplace(id, static_cast<std::uint64_t>(host));
    scout_proof::configure_item_map(std::move(scout_items));

    // 5-6. Shop row flags and the stock clamp.
    auto row_flags = sd::pairs_from_u32_map(sd::slot_object_to_map(member(slot, "shopRowFlags")));
    std::sort(row_flags.begin(), row_flags.end());
    merchant_bells::enable(config.merchant_bells_on_talk);
    // Asks for the member rather than for rows: an empty shopRowFlags is reported on, a seed
    // without the member is not. The report has to precede the next line, which moves the rows
    // away.
    if (has_member(slot, "shopRowFlags")) merchant_bells::report_unstocked(row_flags);
    shop_flags::configure(std::move(row_flags));
    shop_flags::configure_stock_clamp(std::exchange(steps.clamp_flags, {}));
}

// Fills `flags_copy` anew for one user at a time. It has to run again after each step that moves
// the copy away, or the next user gets an empty table.
bool copy_location_flags_step(const SeedConfig& config, ShopSteps& steps, std::size_t count) {
    return walk_location_flags(
        config, steps, count,
        [&](std::size_t size) {
            auto* room = room_ahead(steps);
            LocationFlags* ahead = nullptr;
            if (room != nullptr && !room->copies.empty()) ahead = &room->copies.back();
            make_room(steps.flags_copy, size, room, ahead);
            // An empty shell at the back shows that make_room took its room, so it is removed and
            // the next call finds a fresh copy there. A copy that was not taken stays in the list.
            if (ahead != nullptr && ahead->bucket_count() <= 1) room->copies.pop_back();
        },
        [&](const auto& entry) { steps.flags_copy.insert(entry); });
}

namespace {

// One share of the read of the slot list under `key`; once whole, the list goes to `into`.
bool read_lot_list(const boost::json::value& slot, std::string_view key, ShopSteps& steps, std::size_t count,
                   std::unordered_map<std::uint32_t, std::vector<std::uint8_t>>& into) {
    // All five slot lists are read through the one `lot_read`, so a list must be finished before
    // the next key is begun. `into` is not touched until the list is whole, and the exchange then
    // resets the reading position for the next key.
    if (!sd::read_lot_slot_lists(slot, key, steps.lot_read, count)) return false;
    into = std::exchange(steps.lot_read, {}).out;
    return true;
}

}  // namespace

bool read_blank_map_step(const boost::json::value& slot, ShopSteps& steps, std::size_t count) {
    return read_lot_list(slot, "checkLotBlankMap", steps, count, steps.blank_map);
}

bool read_blank_enemy_step(const boost::json::value& slot, ShopSteps& steps, std::size_t count) {
    return read_lot_list(slot, "checkLotBlankEnemy", steps, count, steps.blank_enemy);
}

// Must follow the two split lists, since it gives way if either holds a lot.
bool read_legacy_blank_step(const boost::json::value& slot, ShopSteps& steps, std::size_t count) {
    if (!steps.blank_map.empty() || !steps.blank_enemy.empty()) return true;
    // A local is enough even when the read takes several calls: the unfinished part stays in
    // `steps.lot_read`, and this is filled only on the last one.
    std::unordered_map<std::uint32_t, std::vector<std::uint8_t>> legacy;
    if (!read_lot_list(slot, "checkLotBlank", steps, count, legacy)) return false;
    if (legacy.empty()) return true;
    ks_base::log::warn(kLogTarget,
                      "check-lots: tyworld sent the LEGACY merged checkLotBlank (no map/enemy split). The "
                      "param table each lot belongs to is unknown, so bosses that are 'just an enemy' may "
                      "still hand out their vanilla drop. Regenerate the tyworld (run the tyworld data "
                      "generator).");
    // As the owning param table is unknown, each lot is entered in both lists.
    steps.blank_map = legacy;
    steps.blank_enemy = std::move(legacy);
    return true;
}

// The two zero lists reach check_lots::configure as its non-goods lots, separate from the blank
// lists, which are its goods lots.
bool read_zero_map_step(const boost::json::value& slot, ShopSteps& steps, std::size_t count) {
    return read_lot_list(slot, "checkLotZeroMap", steps, count, steps.zero_map);
}

bool read_zero_enemy_step(const boost::json::value& slot, ShopSteps& steps, std::size_t count) {
    return read_lot_list(slot, "checkLotZeroEnemy", steps, count, steps.zero_enemy);
}

bool check_flags_step(const SeedConfig& config, ShopSteps& steps, std::size_t count) {
    const auto& flags = config.location_flag_map;
    // Uses the same iterator and mark as walk_location_flags but not the function itself, because
    // seed_check_flags does the walking and moves `steps.walk` forward on its own.
    if (!steps.walking) {
        steps.check_flags.clear();
        steps.check_flags.reserve(flags.size() + 6);
        steps.walk = flags.begin();
        steps.walking = true;
    }
    if (!sd::seed_check_flags(flags, steps.walk, count, steps.check_flags)) return false;
    steps.walking = false;
    return true;
}

// Runs after the list reads and check_flags_step. A list still being read would look empty here,
// and its lots would be missing from the setup.
void check_lots_step(const boost::json::value& slot, const SeedConfig& config, ShopSteps& steps) {
    // 10.
    configure_check_lots(slot, config.location_flag_map, steps);
}

void shop_sell_step(const boost::json::value& slot, ShopSteps& steps) {
    // 11. The exempt flags are those the client's own grants set: a set flag there proves no sale.
    // Key items, great runes and every flag the start grants write (read here from the slot data:
    // the start configuration is applied later).
    std::unordered_set<std::uint32_t> exempt;
    for (const auto& row : keyitems::key_item_rows()) exempt.insert(row.flags.begin(), row.flags.end());
    for (const auto& rune : ks_logic::great_runes::kGreatRuneNames) exempt.insert(rune.possession_flag);
    {
        const auto grants = startgrants::read_slot_data(slot);
        exempt.insert(grants.start_graces.begin(), grants.start_graces.end());
        for (const auto flag : startgrants::start_flag_ids(grants)) exempt.insert(flag);
        // The map flags are exempt only if this seed has the client reveal the maps; otherwise a
        // set map flag is not put down to a start grant.
        if (grants.reveal_all_maps) {
            for (const auto flag : startgrants::map_reveal_flags(grants)) exempt.insert(flag);
        }
        for (const auto flag : startgrants::start_item_flags(grants)) exempt.insert(flag);
        for (const auto& [goods, flag] : grants.unique_start_grants) exempt.insert(flag);
    }
    // Moves the copy of the location flags away, so copy_location_flags_step has to fill it again
    // before shop_repoint_step.
    shop_sell::configure(std::exchange(steps.flags_copy, {}), std::move(exempt));
}

// Also uses up the copy; turn_hint_flags_step needs a new one.
void shop_repoint_step(ShopSteps& steps) { shop_repoint::configure(std::exchange(steps.flags_copy, {})); }

bool turn_hint_flags_step(ShopSteps& steps, std::size_t count) {
    // Done once for each table: make_room clears it, so repeating this on a later share would
    // throw away the entries already turned. `turning` is a mark of its own, apart from `walking`.
    if (!steps.turning) {
        auto* room = room_ahead(steps);
        make_room(steps.hint_flags, steps.flags_copy.size(), room, room ? &room->hint_flags : nullptr);
        steps.turning = true;
    }
    if (!shop_hints::turn_round(steps.flags_copy, steps.hint_flags, count)) return false;
    steps.turning = false;
    return true;
}

void shop_hints_step(ShopSteps& steps) { shop_hints::configure(std::exchange(steps.hint_flags, {})); }

bool death_award_flags_step(const SeedConfig& config, ShopSteps& steps, std::size_t count) {
    // 15. Checks the game awards on a boss's death: this seed's check flags, then the arming.
    return walk_location_flags(
        config, steps, count,
        [&](std::size_t size) {
            auto* room = room_ahead(steps);
            make_room(steps.award_flags, size, room, room ? &room->award_flags : nullptr);
        },
        [&](const auto& entry) { steps.award_flags.insert(entry.second); });
}

// Takes the flags that death_award_flags_step gathered, so that walk has to be through; arming
// earlier would leave out the checks not yet reached.
void death_award_step(ShopSteps& steps) {
    const auto& found = find_static_table(*steps.tables, kDeathAwardPairsFile);
    death_award_sweep::arm(found.path, steps.tables->death_award_table, std::exchange(steps.award_flags, {}));
}

void shop_prices_and_previews_step(const boost::json::value& slot, const SeedConfig& config, ShopSteps& steps) {
    // 16. Rune prices, ordered by row.
    const auto prices = sd::slot_object_to_map(member(slot, "shopRunePrices"));
    shop_prices::configure(std::map<std::int64_t, std::uint32_t>(prices.begin(), prices.end()));

    // 17. Preview and icon: real goods the seed grants keep their icon and texts; region-lock
    // items are marked as such.
    std::unordered_set<std::string> lock_names;
    // Only the names matter here, not the open flags. The set is copied into the icon module and
    // moved into the preview module, so the preview call must stay the last to use it.
    for (const auto& [name, flag] : config.region_locks.region_open_flags) lock_names.insert(name);
    shop_icon::configure_protected_rows(config.protected_goods_rows);
    shop_icon::configure_region_locks(lock_names);
    shop_preview::configure_protected_rows(config.protected_goods_rows);
    shop_preview::configure_region_locks(std::move(lock_names));
    // Filled by shop_rows_step. When empty, neither module gets a preview table from here;
    // otherwise the preview module is given a copy first and the icon module takes the list
    // itself.
    if (steps.previews.empty()) {
        ks_base::log::info(kLogTarget,
                          "shop-preview/icon: no shopPreviewGoods in slot_data -- deferring to the ShopLineupParam "
                          "fallback in shop_sell");
    } else {
        shop_preview::configure(steps.previews);
        shop_icon::configure(std::move(steps.previews));
    }
}

void apply_key_vendor_step(const boost::json::value& slot) {
    // A negative row is kept as its 32 bits; a float or anything else is no row.
    minibaker::configure(sd::read_u32_member(slot, "gatestoneVendorRow"));
}

bool read_item_flags_step(const boost::json::value& slot, ShopSteps& steps, std::size_t count) {
    return sd::read_check_item_flags_slice(slot, steps.item_flags_read, count);
}

// Walks the table that read_item_flags_step has built, in place, so that read must be complete and
// suppression_step must not take the table before this returns true. The separate mark and
// iterator keep it independent of the location walks.
bool item_flag_owners_step(ShopSteps& steps, std::size_t count) {
    const auto& table = steps.item_flags_read.out;
    if (!steps.owners_walking) {
        // Starts from empty owners, so that nothing noted for an earlier table counts towards
        // `shared_flag`.
        steps.item_flag_owners = {};
        steps.item_flags_walk = table.begin();
        steps.owners_walking = true;
    }
    for (; steps.item_flags_walk != table.end() && count != 0; ++steps.item_flags_walk, --count) {
        detour::note_item_flags(steps.item_flag_owners, steps.item_flags_walk->first, steps.item_flags_walk->second);
    }
    if (steps.item_flags_walk != table.end()) return false;
    steps.owners_walking = false;
    return true;
}

void suppression_step(const SeedConfig& config, ShopSteps& steps) {
    // 18. Item suppression: the seed's own table, else the static one scoped to this seed.
    auto item_flags = std::exchange(steps.item_flags_read, {}).out;
    if (!item_flags.empty()) {
        // Read before the owners' table is exchanged away below. The job there has an empty body
        // because holding the table is its whole purpose: the entries are freed when the job lets
        // go of them.
        const bool shared_flag = steps.item_flag_owners.shared_flag;
        // The owners' table goes on the worker: freeing its thousands of entries is a frame's work.
        runtime::run_file_job([owners = std::make_shared<detour::FlagOwners>(std::exchange(steps.item_flag_owners, {}))] {});
        detour::configure_vanilla_suppressor(std::move(item_flags), shared_flag);
        return;
    }
    {
        const auto& table = check_lots_table(steps);
        // The flags are sorted for the same reason as in the lot fallback: the result should not
        // hang on the hash order.
        item_flags = sd::static_item_flags_for_flags(table, sorted_flags(config.location_flag_map));
        if (!item_flags.empty()) {
            ks_base::log::info(kLogTarget,
                              "checkItemFlags STATIC fallback: {} weapon/armor item id(s) suppressed from "
                              "check_lots_table.json (foreign tyworld emits no checkItemFlags)",
                              item_flags.size());
        }
    }
    // Called with an empty table too, so the suppressor is configured for this seed even when
    // neither source lists an item.
    detour::configure_vanilla_suppressor(std::move(item_flags));
}

bool scout_ids_step(const SeedConfig& config, ShopSteps& steps, std::size_t count) {
    return walk_location_flags(
        config, steps, count,
        [&](std::size_t size) {
            steps.scout_ids.clear();
            steps.scout_ids.reserve(size);
            // A width of 0 tells sort_scout_ids_step that the first runs are still to be sorted.
            // Resetting both fields makes the sort begin afresh with each new list.
            steps.sort_width = 0;
            steps.sort_next = 0;
        },
        [&](const auto& entry) { steps.scout_ids.push_back(entry.first); });
}

// A merge sort from the bottom up, spread over calls by `sort_width` and `sort_next`. First, runs
// of kScoutSortRun ids are sorted, then neighbouring runs are merged at doubling widths. With R
// for the run length and 2.5R ids, three runs are sorted, width R merges the first two and leaves
// the third, width 2R merges the rest, and width 4R covers the list and ends the sort.
bool sort_scout_ids_step(ShopSteps& steps, std::size_t count) {
    auto& ids = steps.scout_ids;
    const std::size_t n = ids.size();
    // Clamped to the end, as the last run may be shorter than the others.
    const auto at = [&](std::size_t i) { return ids.begin() + static_cast<std::ptrdiff_t>(std::min(i, n)); };
    // `spent` counts ids handled and is tested only between pieces of work. A merge is not split,
    // so a call can go well past `count`; the widest merge alone handles the whole list. Changing
    // the width costs nothing.
    for (std::size_t spent = 0; spent < count;) {
        if (steps.sort_width == 0) {
            if (steps.sort_next >= n) {
                steps.sort_width = kScoutSortRun;
                steps.sort_next = 0;
                continue;
            }
            std::sort(at(steps.sort_next), at(steps.sort_next + kScoutSortRun));
            steps.sort_next += kScoutSortRun;
            spent += kScoutSortRun;
            continue;
        }
        // Also the way out for an empty list, which gets its first width without any sorting.
        if (steps.sort_width >= n) return true;
        const std::size_t mid = steps.sort_next + steps.sort_width;
        if (mid >= n) {
            // What is left is one run, already in order: the next width begins.
            steps.sort_width *= 2;
            steps.sort_next = 0;
            continue;
        }
        const std::size_t last = std::min(n, mid + steps.sort_width);
        // Merged through the room made ahead when there is one: a merge in place takes a buffer
        // of its own from the heap each time, fresh pages for the wide merges.
        const auto* room = room_ahead(steps);
        // A larger scratch would do here, since only the front part is used. std::merge may not
        // write over its inputs, so the result goes to the scratch first and is copied back.
        if (room != nullptr && room->scout_scratch.size() >= n) {
            auto& scratch = steps.room->scout_scratch;
            const auto end = std::merge(at(steps.sort_next), at(mid), at(mid), at(last), scratch.begin());
            std::copy(scratch.begin(), end, at(steps.sort_next));
        } else {
            std::inplace_merge(at(steps.sort_next), at(mid), at(last));
        }
        spent += last - steps.sort_next;
        steps.sort_next = last;
    }
    // Reached when the budget is spent. Right after the final merge this is still false; the next
    // call with a count above 0 doubles the width and returns true without moving an id.
    return steps.sort_width != 0 && steps.sort_width >= n;
}

void scout_and_goal_step(const boost::json::value& slot, SeedConfig& config, ShopSteps& steps,
                         const tessary_rs::data::game::GameIndex* own_game) {
    const auto& flags = config.location_flag_map;
    // 19. The connect-time scout of every location of this seed (the ids sorted by the steps
    // before), and the goal.
    auto ids = std::exchange(steps.scout_ids, {});
    // The second copy written into the room made ahead when there is one (fresh pages otherwise).
    std::vector<std::int64_t> copy;
    // Here the size must be equal, not just large enough, because the whole vector becomes the
    // list and any surplus elements would count as ids. This takes the scratch away from the sort,
    // which has to be finished by now.
    if (auto* room = room_ahead(steps); room != nullptr && room->scout_scratch.size() == ids.size()) {
        copy = std::move(room->scout_scratch);
        std::copy(ids.begin(), ids.end(), copy.begin());
    } else {
        copy = ids;
    }
    config.scout_request = ScoutRequest{std::move(copy), std::move(ids), false, 0, false, nullptr};
    config.goal = goal::configure(slot, flags);

    // 20.
    goal::describe_goal_locations(slot, own_game);
}

void apply_goal_approach_step(const boost::json::value& slot, SeedConfig& config) {
    const auto* object = slot.if_object();
    const auto goal_locations = sd::collect_json_ints(object ? object->if_contains("goalLocations") : nullptr);
    auto tables = sd::read_region_tables(slot);
    // The lock item of a region is its coarse key followed by " Lock": the name the open-flag
    // table and the received items use.
    std::optional<std::string> lock;
    if (auto key = sd::goal_region_lock(tables, goal_locations)) lock = *key + " Lock";
    const auto& open_flags = config.region_locks.region_open_flags;
    bool found = false;
    std::uint32_t flag = 0;
    // `found` is kept apart from the flag because a flag of 0 alone would not show whether the
    // table has an entry for the lock.
    if (lock) {
        if (auto it = open_flags.find(*lock); it != open_flags.end()) {
            found = true;
            flag = it->second;
        }
    }
    // The last argument is true only if the seed names goal locations and has open flags at all,
    // so a lock that was not found can be told from a seed that gave nothing to look up. The lock
    // is passed before the next line moves it into the config.
    region::configure_goal_approach(found, flag, lock, !goal_locations.empty() && !open_flags.empty());
    config.goal_region_lock = std::move(lock);
    config.location_regions = std::move(tables.location_regions);
}

}  // namespace kestrune_tessary::core::detail
