#pragma once
// Readers that turn the seed's slot data into the tables and switches of the session: objects
// keyed by decimal numbers, integer lists, three-integer rows, lock-hint placements, the item map
// with its counts and armour bundles, the feature switches the slot-data application sets, the
// diagnostic dump of the slot data, and the guard that keeps seed data out of the client's own
// event-flag band. Readers never fail and never log: a malformed member is skipped, and the lines
// worth logging come back as LogLine values.
//
// Object members are read in ascending byte order of their keys; when two keys denote the same
// number ("12" and "+12"), the later one in that order wins.

#include "ks_logic/checks/check_lots.hpp"
#include "ks_logic/core/log_line.hpp"
#include "ks_logic/core/options.hpp"

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace ks_logic::slot_data {

// ---------------------------------------------------------------------------------------------
// Numeric-keyed objects and integer arrays

// Members keyed by a signed 64-bit decimal whose value is a non-negative integer, kept as its
// low 32 bits.
std::unordered_map<std::int64_t, std::uint32_t> slot_object_to_map(const boost::json::value* value);
// The same read spread over calls, `count` members a call, for an object too large to walk in one
// frame. True once every member is read: `out` then holds what slot_object_to_map returns. The
// object must stay unchanged between the calls.
struct SlicedObjectRead {
    std::unordered_map<std::int64_t, std::uint32_t> out;
    std::unordered_map<std::int64_t, std::string> odd_winners;
    std::size_t next = 0;
};
bool slot_object_to_map_slice(const boost::json::value* value, SlicedObjectRead& read, std::size_t count);
// A read of an object keyed by unsigned 32-bit decimals spread over calls, `count` members a call,
// for the tables below whose large seeds take more than a frame to read. Each call walks the next
// members in the order the object holds them; the winner of two keys naming the same number is
// still the later in byte order, so a read spread over any number of calls ends with the table
// the reader of the whole object returns. `odd_winners` keeps the keys of winners written other
// than as their number's own decimal ("+7", "007"). The object must stay unchanged between calls.
template <class V>
struct SlicedKeyedRead {
    std::unordered_map<std::uint32_t, V> out;
    std::unordered_map<std::uint32_t, std::string> odd_winners;
    std::size_t next = 0;
};
// Members keyed by a signed 64-bit decimal whose value is an integer in the signed 64-bit range.
std::unordered_map<std::int64_t, std::int64_t> slot_object_to_map_int(const boost::json::value* value);
// slot[key]: members keyed by an unsigned 32-bit decimal whose value is an array, kept as the
// low 8 bits of its integer elements; an entry whose list comes out empty is left out. Read
// `count` members a call (a seed's lists take more than a frame to read whole); true once every
// member is read, `read.out` then holding the lists.
using LotSlotListsRead = SlicedKeyedRead<std::vector<std::uint8_t>>;
bool read_lot_slot_lists(const boost::json::value& slot, std::string_view key, LotSlotListsRead& read,
                         std::size_t count);

// Integer elements that fit a signed 64-bit number, in order; everything else is skipped.
std::vector<std::int64_t> collect_json_ints(const boost::json::value* array);
// The string elements of an array, in order; everything else is skipped.
std::vector<std::string> collect_json_strings(const boost::json::value* array);
// Integer elements from 1 to 4294967295, in order. 0, negative numbers, floats and integers
// above 32 bits are skipped: cutting 4294967297 to its low bits would name flag 1.
std::vector<std::uint32_t> collect_nonzero_u32_array(const boost::json::value* array);
// Integer elements that fit a signed 32-bit number, in order.
std::vector<std::int32_t> collect_i32_array(const boost::json::value* array);
// Integer elements as their low 8 bits, in order.
std::vector<std::uint8_t> collect_slot_numbers(const boost::json::value* array);

std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs_from_u32_map(
    std::unordered_map<std::int64_t, std::uint32_t> map);
std::vector<std::pair<std::int64_t, std::uint32_t>> pairs_from_int_map(
    std::unordered_map<std::int64_t, std::int64_t> map);
std::vector<std::uint32_t> map_values_u32(const std::unordered_map<std::int64_t, std::uint32_t>& map);

// ---------------------------------------------------------------------------------------------
// The client's own event-flag band
//
// The client keeps its own records in event flags 75000..75119 of the save (save marker, session
// identity, bank select, watermark banks, armour-bundle receipt). Slot data is outside input, so
// every reader of flags the client will write passes them through this guard after converting
// them to 32 bits; a seed naming one of those flags would otherwise corrupt the client's records.

inline constexpr std::uint32_t kClientFlagBandFirst = 75000;
inline constexpr std::uint32_t kClientFlagBandLast = 75119;

bool is_client_reserved_flag(std::uint32_t flag);

// The flags one slot-data key named inside the band, for one warn line per key.
struct ReservedFlagDrop {
    std::string key;
    std::vector<std::uint32_t> flags;

    bool operator==(const ReservedFlagDrop&) const = default;
};

std::string reserved_flags_text(const ReservedFlagDrop& drop);

class ClientFlagGuard {
public:
    // True when the flag may be written; otherwise records it under `key` and returns false.
    bool admit(std::string_view key, std::uint32_t flag);
    // Removes the reserved flags from `flags` (order of the rest kept), recording them.
    void filter(std::string_view key, std::vector<std::uint32_t>& flags);

    // Keys in the order they first dropped a flag; each key's flags in the order met.
    const std::vector<ReservedFlagDrop>& drops() const { return drops_; }
    // One warn line per key that dropped a flag.
    std::vector<LogLine> log_lines(std::string_view target) const;

private:
    std::vector<ReservedFlagDrop> drops_;
};

// ---------------------------------------------------------------------------------------------
// Slot-data dump

// "slot_data dump (N keys):" then one "  key = value" line per top-level member in key order,
// long values cut, written a line at a time: the header for slot data of `keys` members, the
// top-level keys in the dump's order, and the line of one member with its value text.
LogLine dump_header_line(std::size_t keys);
std::vector<std::string> dump_keys(const boost::json::object& slot);
LogLine dump_member_line(std::string_view key, std::string_view value_text);
// The value text of one dump line: compact JSON, cut to 4000 characters for a flat array or
// object of at most 64 members and to 200 for any other, never for a scalar.
std::string dump_value_text(const boost::json::value& value);

// ---------------------------------------------------------------------------------------------
// Session banner and seed line

// The contract field of the banner: the whole "versions" text, or "(none)".
std::string banner_contract_field(const boost::json::value& slot);
LogLine banner_line(std::string_view client_version, std::string_view contract_field, std::string_view player_name);
LogLine seed_line(const std::optional<std::string>& prior_seed, std::string_view room_seed,
                  std::string_view player_name);

// ---------------------------------------------------------------------------------------------
// Feature switches the slot-data application sets before it reads any table

struct FeatureSwitches {
    bool death_link = false;
    options::DeathLinkAmnesty amnesty;
    bool trap_link = false;
    bool region_sync = false;
    options::NoEquipLoadMode no_equip_load;

    bool goal_unlock_by_regions = false;  // "/options/goal_region_unlock_policy" is exactly 1
    bool no_weapon_requirements = false;
    bool spell_slot_length = false;  // rides on "auto_equip"; it has no option of its own
    // Stone auto-upgrade: armed by "auto_upgrade_from_stones", with the regular stone cost cap.
    bool stone_upgrade_armed = false;
    bool held_level_option = false;  // "/options/auto_upgrade" is a non-zero integer
    std::uint32_t regular_stone_cost_cap = 0;  // upgrade cost cap clamped to 0..4
    std::int64_t upgrade_cost_cap = 0;         // unclamped, for the upgrade-cost flattening
    bool auto_upgrade_enabled = false;         // armed or held-level option
    std::uint32_t global_blessing_level = 0;   // 1..3, anything else 0
    std::int32_t lothe_blessing_cap = 0;       // "lotheBlessingCap", else 0

    bool operator==(const FeatureSwitches&) const = default;
};

FeatureSwitches read_feature_switches(const boost::json::value& slot);

// The decision lines of the switches, each under its module's target, in step order. The
// DeathLink line belongs before the options the application reads next (fall damage, abilities,
// flasks, auto-equip, merchant bells); the rest after them.
std::vector<LogLine> deathlink_switch_lines(const FeatureSwitches& switches);
std::vector<LogLine> progression_switch_lines(const FeatureSwitches& switches);

// ---------------------------------------------------------------------------------------------
// Item map, counts and bundles

using ItemMap = std::unordered_map<std::int64_t, std::int64_t>;

struct ItemTables {
    ItemMap item_map;     // framework item id -> full host item id, "tyIdsToItemIds"
    ItemMap item_counts;  // framework item id -> count, "itemCounts"
    std::unordered_map<std::int64_t, std::vector<std::int32_t>> armor_bundles;  // "armorBundles"
    std::unordered_set<std::uint32_t> protected_goods_rows;  // goods rows among the item map's values
};

ItemTables read_item_tables(const boost::json::value& slot);

// Adds the goods rows of the map's goods-category values (0x40000000..0x4FFFFFFF) to `rows`.
void goods_rows_of_item_map(const ItemMap& item_map, std::unordered_set<std::uint32_t>& rows);

// ---------------------------------------------------------------------------------------------
// Small tables

struct U32Triple {
    std::uint32_t a = 0;
    std::uint32_t b = 0;
    std::uint32_t c = 0;

    bool operator==(const U32Triple&) const = default;
};

// Elements that are arrays of exactly three integers in the signed 64-bit range, as low 32 bits.
std::vector<U32Triple> parse_u32_triples(const boost::json::value* value);

struct LockHintPlacement {
    std::int64_t location = 0;  // at least 1
    std::uint32_t player = 0;   // at least 1

    bool operator==(const LockHintPlacement&) const = default;
};

std::unordered_map<std::string, LockHintPlacement> parse_lock_hint_placements(const boost::json::value* value);

struct RegionTables {
    std::unordered_map<std::int64_t, std::string> location_regions;  // location id -> region name
    std::unordered_map<std::string, std::string> coarse_keys;        // region name -> coarse key
};

// "locationRegions" (region name -> location ids; non-negative integers only) and
// "regionCoarseKeys" (region name -> key text; a region without one is its own key).
RegionTables read_region_tables(const boost::json::value& slot);

// The coarse key of the one region that holds every goal location, or nothing.
std::optional<std::string> goal_region_lock(const RegionTables& regions, std::span<const std::int64_t> goal_locations);

using LocationSet = std::unordered_set<std::int64_t>;

bool region_has_outstanding(std::span<const std::int64_t> locations, const LocationSet& done1, const LocationSet& done2);

// Regions (sorted by bytes) that still hold a counted location in neither done set; the hub
// "Hearthall Hold" and the left-out region are never listed.
std::vector<std::string> outstanding_regions(const LocationSet& counted,
                                             const std::unordered_map<std::int64_t, std::string>& location_regions,
                                             const std::optional<std::string>& left_out, const LocationSet& done1,
                                             const LocationSet& done2);

// ---------------------------------------------------------------------------------------------
// Progressive grants: item name -> tiers in grant order ("progressiveGrants")

struct ProgressiveGrantTier {
    std::vector<std::uint32_t> goods;
    std::vector<std::uint32_t> flags;
    bool consumed = false;

    bool operator==(const ProgressiveGrantTier&) const = default;
};

using ProgressiveGrantTable = std::unordered_map<std::string, std::vector<ProgressiveGrantTier>>;

// Tier flags pass `guard` under the key "progressiveGrants" when one is given; a dropped flag
// does not count towards keeping its tier.
ProgressiveGrantTable parse_progressive_grants(const boost::json::value& slot, ClientFlagGuard* guard = nullptr);

// ---------------------------------------------------------------------------------------------
// Check-lot scoping against the static check-lots table

// Lot id -> slot numbers of that lot.
using CheckLotTable = std::unordered_map<std::uint32_t, std::vector<std::uint8_t>>;

// The location-to-flag map's values, then the flags of the six boss pseudo-locations
// 7770001..7770006 (flags 171..176) the map holds, each added once: appended to `flags` a share at
// a time (a large seed's map takes more than a frame to walk), the values of at most `count`
// entries from `next` on a call; true once the walk is through and the pseudo-locations' flags are
// in. The map must stay unchanged between the calls.
bool seed_check_flags(const std::unordered_map<std::int64_t, std::uint32_t>& location_flags,
                      std::unordered_map<std::int64_t, std::uint32_t>::const_iterator& next, std::size_t count,
                      std::vector<std::uint32_t>& flags);

struct ScopedLots {
    CheckLotTable map;
    CheckLotTable enemy;
    std::size_t removed = 0;
};

// Drops the lots the table knows but does not list under one of the flags; lots it does not
// know stay. A table whose map and enemy are both empty scopes nothing.
ScopedLots scope_lots_to_seed(const check_lots::CheckLotsTable& table, std::span<const std::uint32_t> flags,
                              CheckLotTable map, CheckLotTable enemy);
CheckLotTable retain_lots_in_scope(CheckLotTable table, const std::unordered_set<std::uint32_t>& known,
                                   const std::unordered_set<std::uint32_t>& in_scope, std::size_t& removed);

struct StaticLots {
    CheckLotTable map;
    CheckLotTable enemy;
};

StaticLots static_lots_for_flags(const check_lots::CheckLotsTable& table, std::span<const std::uint32_t> flags);

// Item id -> check flags, the shape of "checkItemFlags".
using ItemFlags = std::unordered_map<std::uint32_t, std::vector<std::uint32_t>>;

ItemFlags static_item_flags_for_flags(const check_lots::CheckLotsTable& table, std::span<const std::uint32_t> flags);

// ---------------------------------------------------------------------------------------------
// Seed tables of the location, shop and check-lot steps

// Non-negative integer elements as their low 32 bits, in order.
std::vector<std::uint32_t> collect_u32_array(const boost::json::value* array);
// The first element that is not 0.
std::optional<std::uint32_t> first_nonzero_u32(std::span<const std::uint32_t> values);

struct ShopStockEntry {
    std::uint32_t goods = 0;
    std::uint8_t equip_type = 0;
    std::int32_t price = 0;

    bool operator==(const ShopStockEntry&) const = default;
};

// "shopInfiniteStock": ShopLineupParam row -> [goods, equip type, price, ...], `count` members a
// call (see SlicedKeyedRead).
bool read_shop_infinite_stock_slice(const boost::json::value& slot, SlicedKeyedRead<ShopStockEntry>& read,
                                    std::size_t count);

using DropPairs = std::vector<std::pair<std::uint8_t, std::int32_t>>;
// "enemyDropRoll": enemy lot -> (slot, goods) pairs read two elements at a time, `count` members a
// call.
bool read_enemy_drop_roll_slice(const boost::json::value& slot, SlicedKeyedRead<DropPairs>& read, std::size_t count);
// "mineMaterialRoll": map lot -> goods row.
std::unordered_map<std::uint32_t, std::uint32_t> read_mine_material_roll(const boost::json::value& slot);

// "checkItemFlags": host item id -> check flags; entries whose value is no array are left out.
// `count` members a call.
bool read_check_item_flags_slice(const boost::json::value& slot, SlicedKeyedRead<std::vector<std::uint32_t>>& read,
                                 std::size_t count);

// "tyPlaceholderGoods" (or any integer member read the same way): low 32 bits, else 0.
std::uint32_t read_u32_member(const boost::json::value& slot, std::string_view key);

// ---------------------------------------------------------------------------------------------
// Boss locks, region attunement, progression surface

struct BossLock {
    std::uint32_t defeat_flag = 0;
    std::string name;
    std::string region;
    std::int64_t boss_location = 0;

    bool operator==(const BossLock&) const = default;
};

// Keys 171..176 stand for six fixed defeat flags.
std::uint32_t boss_lock_defeat_flag(std::uint32_t key);
std::vector<BossLock> read_boss_locks(const boost::json::value& slot);

struct RegionAttunement {
    std::uint32_t threshold = 0;
    std::unordered_set<std::int64_t> members;
    std::vector<std::uint32_t> bloom_flags;

    bool operator==(const RegionAttunement&) const = default;
};

// Bloom flags pass `guard` under the key "regionAttunement" when one is given.
std::unordered_map<std::string, RegionAttunement> read_region_attunement(const boost::json::value& slot,
                                                                         ClientFlagGuard* guard = nullptr);

// "progressionSurfaceLocations": its non-negative integer elements, read a share at a time: the
// list's length (nothing when it is no array), and its elements [first, last) added to `out`.
std::optional<std::size_t> progression_surface_size(const boost::json::value& slot);
void read_progression_surface_range(const boost::json::value& slot, std::unordered_set<std::int64_t>& out,
                                    std::size_t first, std::size_t last);

}  // namespace ks_logic::slot_data
