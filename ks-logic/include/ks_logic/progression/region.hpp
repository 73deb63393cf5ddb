#pragma once
// Region locks as the seed describes them: the slot data's region tables read into one
// configuration, the built-in region table for seeds that carry lock items but no tables, the
// folding of the host's play-region ids, the lock-range test and the texts the player reads,
// among them the goal-approach warning and the capital gate line.

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace ks_logic::slot_data {
class ClientFlagGuard;
}

namespace ks_logic::region {

// The capital's lock; its gate is derived from the seed's natural keys and profile.
inline constexpr std::string_view kCapitalLock = "Ostmere Lock";
inline constexpr std::string_view kLockSuffix = " Lock";

// A play-region range of a sealed region; sealed while `flag` is off. Compared signed.
struct AreaLockRange {
    std::int32_t lo = 0;
    std::int32_t hi = 0;
    std::uint32_t flag = 0;
    bool operator==(const AreaLockRange&) const = default;
};

// One way a region opens without its lock item.
struct NaturalKeyTrigger {
    std::vector<std::string> items;
    std::vector<std::uint32_t> flags;
    std::vector<std::string> count_items;
    std::uint64_t count = 0;
    bool operator==(const NaturalKeyTrigger&) const = default;
};

struct CapitalGate {
    enum class Kind : std::uint8_t { Ordinary, GreatRunes, Automatic };
    Kind kind = Kind::Ordinary;
    std::uint64_t great_runes = 0;  // at least 1 for GreatRunes, else 0
    bool operator==(const CapitalGate&) const = default;
};

struct RandomStartConfig {
    std::uint32_t done_flag = 0;
    std::uint32_t warp_flag = 0;
    std::uint32_t area_id = 0;
    std::uint32_t grace_id = 0;
    bool operator==(const RandomStartConfig&) const = default;
};

struct GraceAttunement {
    std::uint32_t threshold = 0;
    std::vector<std::uint32_t> members;
    std::vector<std::uint32_t> bloom;  // never empty
    bool operator==(const GraceAttunement&) const = default;
};

// Regions the built-in table knows for a seed without region tables, kept cold until armed.
struct BakedFallback {
    std::vector<std::pair<std::string, std::uint32_t>> regions;  // lock name, open flag
    std::vector<AreaLockRange> ranges;
    std::vector<std::string> unmapped_names;
    std::vector<std::string> unflagged_names;
    bool operator==(const BakedFallback&) const = default;
};

using FlagTable = std::unordered_map<std::string, std::uint32_t>;
using FlagListTable = std::unordered_map<std::string, std::vector<std::uint32_t>>;

struct RegionLockConfig {
    FlagTable region_open_flags;
    std::vector<AreaLockRange> area_lock_ranges;
    std::unordered_map<std::string, std::vector<NaturalKeyTrigger>> natural_key_triggers;
    CapitalGate capital_gate;
    std::uint64_t great_runes_required = 0;
    FlagListTable lock_reveal_flags;
    FlagListTable region_graces;
    RandomStartConfig random_start;
    FlagTable grace_items;
    std::unordered_map<std::string, GraceAttunement> grace_attunement;
    FlagListTable lock_grant_items;
    std::optional<BakedFallback> baked_fallback;
};

// --- configuration ----------------------------------------------------------------------------

// Reads every region key of the slot-data object. Never fails: a missing key or a value of
// another kind gives an empty table or 0. Flags the client itself writes (open, reveal, grace,
// bloom and random-start flags) that fall in the client's reserved band are dropped (or read as
// 0) and recorded in `guard` when one is given.
RegionLockConfig read_config(const boost::json::value& slot, slot_data::ClientFlagGuard* guard = nullptr);

// The "regionOpenFlags" rule: members whose value is a non-negative integer, modulo 2^32.
FlagTable parse_open_flag_table(const boost::json::value* value, slot_data::ClientFlagGuard* guard = nullptr,
                                std::string_view key = {});
// The "lockRevealFlags" rule: members whose value is an array, its non-negative integers mod 2^32.
FlagListTable parse_flag_table(const boost::json::value* value, slot_data::ClientFlagGuard* guard = nullptr,
                               std::string_view key = {});

// The capital's gate from the natural keys already read and the slot data's own entries.
CapitalGate derive_capital_gate(const RegionLockConfig& config, const boost::json::value& slot);

// The key flag and every flag of the list (which may be empty) read set.
bool all_flags_set(std::uint32_t key_flag, std::span<const std::uint32_t> flags,
                   const std::function<bool(std::uint32_t)>& read);

// --- the built-in region table ----------------------------------------------------------------

struct BuiltinRegion {
    std::optional<std::uint32_t> open_flag;
    std::string_view region;
    std::string_view lock;
    std::span<const std::uint32_t> play_regions;
};

std::span<const BuiltinRegion> builtin_regions();
const BuiltinRegion* builtin_by_lock(std::string_view lock_name);
const BuiltinRegion* builtin_by_play_region(std::uint32_t folded);

// The seed's lock names (those ending in " Lock", sorted by bytes, without repeats) matched
// against the built-in table.
BakedFallback sorted_lock_names(std::span<const std::string> item_names);
// Whether any prepared region's lock name has been received (`received` answers whether a name is
// in the received-name set).
bool baked_lock_lookup(const BakedFallback& fallback, const std::function<bool(std::string_view)>& received);

// The log lines of a prepared fallback: the unknown and unflagged warnings, then PREPARED.
struct PrepareLines {
    std::optional<std::string> unmapped_warning;
    std::optional<std::string> unflagged_warning;
    std::string prepared;
};
PrepareLines prepare_lines(const BakedFallback& fallback);
std::string armed_line(std::size_t regions, std::size_t ranges);

// --- play regions -----------------------------------------------------------------------------

using FlagReader = std::function<bool(std::uint32_t)>;

// Step 1 of folding only: ids of a million and more (as signed 32-bit) divided by 100.
std::uint32_t plain_fold(std::uint32_t raw);
// The id the lock ranges are written in, aware of the map the player stands on.
std::uint32_t fold_play_region(std::uint32_t raw, std::uint8_t area, std::uint8_t block);

// The first range in list order that covers the (once more folded) id, open or not.
const AreaLockRange* first_covering_range(std::uint32_t folded, std::span<const AreaLockRange> ranges);
// True when the player must leave the area: the first covering range whose flag is off decides,
// through the start gate (0 = no gate).
bool locked_range_hit(std::uint32_t folded, std::span<const AreaLockRange> ranges, std::uint32_t gate_flag,
                      const FlagReader& flag_set);
// The lock that seals the area: by the first covering range's flag, else by the built-in table.
std::optional<std::string> lock_for_play_region(std::uint32_t folded, std::span<const AreaLockRange> ranges,
                                                const FlagTable& region_open_flags);

// --- texts --------------------------------------------------------------------------------------

// The region name of a lock name (the name itself when it does not end in " Lock").
std::string_view region_of_lock(std::string_view lock_name);
std::string sealed_region_text(std::uint32_t raw, const std::optional<std::string>& lock_name, bool killed);
std::string unlocked_text(std::string_view region, bool walk_in);


// The goal approach, once per visit: in the goal area with required " Lock" items not yet
// received, the first call sets `latch` and returns "{} Region Lock(s) outstanding -- the ending
// will not count yet."; later calls return nothing. Anywhere else, or with nothing outstanding,
// the latch falls.
std::optional<std::string> outstanding_locks_warning(bool in_goal_area, std::span<const std::string> required_items,
                                                     const std::function<bool(std::string_view)>& received,
                                                     bool& latch);

// The capital gate line; nothing for an empty lock name or a requirement of 0.
std::optional<std::string> door_state_name(std::string_view lock_name, bool lock_held, std::uint64_t runes_held,
                                           std::uint64_t runes_required);

}  // namespace ks_logic::region
