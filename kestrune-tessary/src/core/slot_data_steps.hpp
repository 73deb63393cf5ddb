#pragma once
// The steps of the slot-data application that resolve the seed's locations to event flags and
// configure the shop, check-lot, suppression, scout and goal modules, and the per-seed tables read
// after them (boss locks, region attunement, progression surface).

#include <boost/json/fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kestrune_tessary/core/seed_config.hpp"
#include "kestrune_tessary/core/static_tables.hpp"
#include "kestrune_tessary/host/add_item.hpp"
#include "ks_logic/core/slot_data.hpp"

namespace tessary_rs::data::game {
struct GameIndex;
}

namespace kestrune_tessary::core::detail {

// Location flags, shop tables, enemy and mine rolls, check lots, shop modules and rune prices, one
// step at a time so that a large seed's can run on separate ticks. `ShopSteps` carries what an
// earlier step keeps for a later one.
// A table of tens of thousands of entries takes its room in one block, every page of which the
// table writes before it holds an entry; on the frame, a fresh block's pages cost the frame a
// fault each. A large seed's tables are therefore made empty, with the room they are about to
// take, on the file-jobs worker while the steps before them run; a step takes one if it is ready
// and the same size it would reserve (a table so made walks in the same order as one reserved in
// place), and reserves in place otherwise.
struct RoomAhead {
    std::size_t size = 0;
    // The location flags as read (its size the slot's member count).
    std::unordered_map<std::int64_t, std::uint32_t> location_read;
    // The sale, repoint and hint modules' copies, the hint module's table turned round and the
    // death-award sweep's flags (their size the seed's location flags once merged).
    std::vector<std::unordered_map<std::int64_t, std::uint32_t>> copies;
    std::unordered_map<std::uint32_t, std::int64_t> hint_flags;
    std::unordered_set<std::uint32_t> award_flags;
    // Room for the merges of the scout's ids and then for their second copy, written through.
    std::vector<std::int64_t> scout_scratch;
    // The progression surface (its size the slot's list).
    std::size_t surface_size = 0;
    std::unordered_set<std::int64_t> surface;
    std::unordered_set<std::int64_t> surface_copy;  // the session's copy of it
};
// Seeds with fewer location flags reserve in place: their tables take a few pages.
inline constexpr std::size_t kRoomAheadFrom = 4096;

struct ShopSteps {
    using LocationFlags = std::unordered_map<std::int64_t, std::uint32_t>;
    std::vector<std::pair<std::int64_t, std::uint32_t>> previews;
    std::unordered_set<std::uint32_t> award_flags;
    // The location flags as read, before the client's band is taken out of them.
    ks_logic::slot_data::SlicedObjectRead location_read;
    // The check-lot slot lists, read one list a step, each a slice at a time into `lot_read`.
    std::unordered_map<std::uint32_t, std::vector<std::uint8_t>> blank_map, blank_enemy, zero_map, zero_enemy;
    ks_logic::slot_data::LotSlotListsRead lot_read;
    // The shop-stock and enemy-drop rolls and the suppressor's item flags, each read a slice at a
    // time before its module takes it.
    ks_logic::slot_data::SlicedKeyedRead<ks_logic::slot_data::ShopStockEntry> stock_read;
    ks_logic::slot_data::SlicedKeyedRead<ks_logic::slot_data::DropPairs> drops_read;
    ks_logic::slot_data::SlicedKeyedRead<std::vector<std::uint32_t>> item_flags_read;
    // Whether a flag of the seed's item flags stands for two items, found a slice at a time.
    detour::FlagOwners item_flag_owners;
    std::unordered_map<std::uint32_t, std::vector<std::uint32_t>>::const_iterator item_flags_walk;
    bool owners_walking = false;
    // A copy of the location flags for the module that takes one, made a slice at a time, and the
    // walk over them that a slice resumes.
    LocationFlags flags_copy;
    LocationFlags::const_iterator walk;
    bool walking = false;
    // The hint module's copy turned round (check flag -> location), built a slice at a time from
    // `flags_copy`, which it empties as it goes.
    std::unordered_map<std::uint32_t, std::int64_t> hint_flags;
    bool turning = false;
    // The scout's ids (the location flags' keys), gathered a slice at a time and then sorted a
    // slice at a time: runs of `kScoutSortRun` sorted, then neighbouring runs merged, their width
    // doubling (0 while the runs are being sorted), `sort_next` the next run or pair.
    std::vector<std::int64_t> scout_ids;
    std::size_t sort_width = 0;
    std::size_t sort_next = 0;
    // The stock clamp's check flags, and the seed's check flags the check lots are scoped to,
    // each gathered a slice at a time.
    std::vector<std::uint32_t> clamp_flags;
    std::vector<std::uint32_t> check_flags;
    // The progression surface as read so far (nothing when the slot has no list), and the next
    // element of the list.
    std::optional<std::unordered_set<std::int64_t>> surface;
    std::size_t surface_next = 0;
    // The static tables of this application, read before it began.
    std::shared_ptr<const StaticTables> tables;
    // Empty tables with room for a large seed's location flags, made on the file-jobs worker
    // ahead of the steps that fill them (see `RoomAhead`), and those of them not yet taken.
    std::future<std::unique_ptr<RoomAhead>> room_ahead;
    std::unique_ptr<RoomAhead> room;
};

// Asks the worker for the room of the location flags as read (`members` the slot's count) or,
// `location_read` false, of the tables made from the merged location flags (`members` of them);
// either way also for the progression surface's (`surface` the slot's count). A table of fewer
// than `kRoomAheadFrom` entries is left to reserve in place.
void ask_room_ahead(ShopSteps& steps, std::size_t members, bool location_read, std::size_t surface = 0);

// Location flags: read a slice a step (a bedrock seed's keys on one), then checked and merged
// with the shop locations.
bool location_flags_read_step(const boost::json::value& slot, const SeedConfig& config, ShopSteps& steps,
                              std::size_t count);
void location_flags_step(const boost::json::value& slot, SeedConfig& config, ShopSteps& steps);
// Copies the location flags into `steps.flags_copy`, `count` entries a call; true once whole.
bool copy_location_flags_step(const SeedConfig& config, ShopSteps& steps, std::size_t count);
// The stock clamp's check flags (the location flags' values), `count` entries a call; true once all
// are in.
bool clamp_flags_step(const SeedConfig& config, ShopSteps& steps, std::size_t count);
void shop_rows_step(const boost::json::value& slot, const SeedConfig& config, ShopSteps& steps);
// The progression surface, `count` elements a call; true once read.
bool progression_surface_step(const boost::json::value& slot, ShopSteps& steps, std::size_t count);
// The shop stock and the enemy drops: read `count` members a call (true once whole), then
// registered and handed to their modules.
bool read_shop_stock_step(const boost::json::value& slot, ShopSteps& steps, std::size_t count);
void configure_shop_stock(ShopSteps& steps);
bool read_enemy_drops_step(const boost::json::value& slot, ShopSteps& steps, std::size_t count);
void configure_enemy_drops(ShopSteps& steps);
void configure_mine_materials(const boost::json::value& slot);
// The check-lot slot lists, one a step, in the order they are read, `count` members a call (true
// once the list is whole); then the check lots. The legacy merged list is read only when neither
// split list holds a lot.
bool read_blank_map_step(const boost::json::value& slot, ShopSteps& steps, std::size_t count);
bool read_blank_enemy_step(const boost::json::value& slot, ShopSteps& steps, std::size_t count);
bool read_legacy_blank_step(const boost::json::value& slot, ShopSteps& steps, std::size_t count);
bool read_zero_map_step(const boost::json::value& slot, ShopSteps& steps, std::size_t count);
bool read_zero_enemy_step(const boost::json::value& slot, ShopSteps& steps, std::size_t count);
// The seed's check flags (sd::seed_check_flags), `count` location entries a call; true once all are in.
bool check_flags_step(const SeedConfig& config, ShopSteps& steps, std::size_t count);
void check_lots_step(const boost::json::value& slot, const SeedConfig& config, ShopSteps& steps);
// The sale, repoint and hint modules each take the copy `copy_location_flags_step` made.
void shop_sell_step(const boost::json::value& slot, ShopSteps& steps);
void shop_repoint_step(ShopSteps& steps);
// The hint module's table: the copy turned round, `count` entries a call (true once whole), then
// handed over.
bool turn_hint_flags_step(ShopSteps& steps, std::size_t count);
void shop_hints_step(ShopSteps& steps);
// The seed's check flags, `count` location entries a call; true once all are in.
bool death_award_flags_step(const SeedConfig& config, ShopSteps& steps, std::size_t count);
void death_award_step(ShopSteps& steps);
void shop_prices_and_previews_step(const boost::json::value& slot, const SeedConfig& config, ShopSteps& steps);
// The Gatestone Key vendor row.
void apply_key_vendor_step(const boost::json::value& slot);
// Item suppression (the seed's item flags read `count` members a call); the scout's ids, gathered and sorted a slice at a time (`count` entries a
// call, true once done); the scout request with them, and the goal.
bool read_item_flags_step(const boost::json::value& slot, ShopSteps& steps, std::size_t count);
// The flags' owners among the seed's item flags, `count` items a call; true once all are in.
bool item_flag_owners_step(ShopSteps& steps, std::size_t count);
void suppression_step(const SeedConfig& config, ShopSteps& steps);
inline constexpr std::size_t kScoutSortRun = 512;
bool scout_ids_step(const SeedConfig& config, ShopSteps& steps, std::size_t count);
bool sort_scout_ids_step(ShopSteps& steps, std::size_t count);
void scout_and_goal_step(const boost::json::value& slot, SeedConfig& config, ShopSteps& steps,
                         const tessary_rs::data::game::GameIndex* own_game);

// The goal region's lock and the goal approach: the lock of the one region that holds every goal
// location, looked up among the region-open flags.
void apply_goal_approach_step(const boost::json::value& slot, SeedConfig& config);

}  // namespace kestrune_tessary::core::detail
