#pragma once
// Checks found by event flags, as steps of the core tick: the flag-poll tables installed with the
// slot data (phase 11), the baseline taken as the player enters the world (phase 19, or a frame of
// the driver's world-entry hold), shop and offline discovery of placeholder goods in the inventory
// (phase 28) and the flag-poll block (phase 30): new checks from guarding flags, sweeps with their
// banners and the flush of swept members' flags, region attunement and the "felled" lines.
//
// Everything runs on the host's task thread, with the session locked.
// Log target: "kestrune_tessary::core".

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/json/fwd.hpp>

#include "kestrune_tessary/bingo/bingo_card.hpp"
#include "kestrune_tessary/core/check_state.hpp"
#include "kestrune_tessary/core/save_file_state.hpp"
#include "kestrune_tessary/core/seed_config.hpp"
#include "kestrune_tessary/core/seed_tables.hpp"
#include "kestrune_tessary/core/tick_context.hpp"
#include "ks_logic/checks/flagpoll.hpp"
#include "ks_logic/core/items.hpp"

namespace kestrune_tessary::core {

// What the slot data gives the poll besides the configuration file. Tables whose readers belong
// to other modules stay empty until those modules hand them in; their steps then do nothing.
struct FlagPollInputs {
    ks_logic::flagpoll::LocationFlagTable location_flags;  // the seed's location-flag map
    ks_logic::flagpoll::FlagSweepGroups flag_sweeps;       // "dungeonSweepFlags"
    ks_logic::flagpoll::LocationSweepGroups location_sweeps;  // "dungeonSweeps"
    std::unordered_set<std::uint32_t> key_item_flags;      // obtained flags of the key-item table
    std::vector<BossLockDef> boss_locks;
    std::map<std::string, AttunementGate> attunement_gates;
    std::map<std::string, std::vector<std::uint32_t>> bloom_flags;
    std::unordered_map<std::int64_t, std::string> location_regions;
};

// The seed's part of the inputs, as the slot-data application left them in the seed's
// configuration: both sweep tables, boss locks, attunement gates, location regions and the flags
// the client's own key-item and great-rune passes set, with the seed's location flags handed in (a
// copy of them made beforehand).
FlagPollInputs flag_poll_inputs(const SeedConfig& config, std::unordered_map<std::int64_t, std::uint32_t> location_flags);

// The merged tables `install_flag_poll_tables` puts in place, built apart from the session so that
// a large seed's tables can be built on one tick and put in place on a later one. The table is
// the one the honeblade split left; everything here is derived from it as such.
struct FlagPollTables {
    ks_logic::flagpoll::LocationFlagTable table;
    // The honeblade lots that follow their checks onto the split flags.
    std::vector<ks_logic::items::HonebladeRepoint> honeblade_repoints;
    ks_logic::flagpoll::FlagSweepGroups sweeps;
    std::unordered_map<std::int64_t, std::uint32_t> key_item_guard;
    std::unordered_set<std::int64_t> sweep_group_locations;
    FlagPollInputs seed;  // the rest of the seed's inputs, moved as they are
    // The table's entries as a list, what every poll and the baseline walk: copied from the table
    // once (`copy_flag_poll_entries`, a share a tick) instead of at the start of every poll.
    std::vector<std::pair<std::int64_t, std::uint32_t>> entries;
    std::optional<ks_logic::flagpoll::LocationFlagTable::const_iterator> entries_next;
    bool entries_copied = false;
};
// Copies up to `count` more of the table's entries into `entries`; true once all are in.
bool copy_flag_poll_entries(FlagPollTables& tables, std::size_t count);
// The merged tables: the seed's location flags over the file's with the honeblade checks split
// off their affinity flags, the seed's flag-keyed groups over the file's (whole lists replaced),
// the key-item poll guard.
FlagPollTables build_flag_poll_tables(ks_logic::flagpoll::FlagPollConfig file, FlagPollInputs seed);
// Installs them for the session; the honeblade lot pass gets its repoints.
void install_flag_poll_tables(CheckState& checks, SeedTables& seed, FlagPollTables tables);

// What the poll asks of modules outside the core; an unset one answers empty (the board's own
// answer stands in for an unset `board_watches_flag`).
struct FlagPollLookups {
    // The key-item flags the client's own grants have just set.
    std::function<std::set<std::uint32_t>()> newly_set_snapshot;
    // Whether the seed's bingo board watches the flag (such flags are never asserted by a sweep).
    std::function<bool(const bingo_state::BingoCard&, std::uint32_t)> board_watches_flag;
};
FlagPollLookups& flag_poll_lookups();

// Takes the flag poll's baseline (the location flags already set, the bosses already felled) when
// it is still owed, the seed's save state is loaded and the player is in the world: the whole
// table on this frame, before the player's first input can set a flag. True when taken now; the
// save state is then written (`write_save`), as it keeps the baseline.
bool take_flag_poll_baseline(CheckState& checks, const SeedTables& seed, const SaveFileState& save,
                             const std::function<void()>& write_save);

// The tick's phases. The flag poll is due every fifteenth tick; it reads at most `kFlagPollSlice`
// table entries and sweep-group members a tick, going on over the next ticks where a large table
// needs it, and acts on what it found (lines, flush, reports) on the tick it has read everything.
PhaseResult discovery_phase(const TickContext& ctx, const SeedTables& seed, CheckState& checks,
                            TickFrame& frame);  // 28
// 30; `write_save` writes the session's save state (when the poll takes the baseline).
PhaseResult flag_poll_phase(const TickContext& ctx, SeedTables& seed, CheckState& checks, const SaveFileState& save,
                            bingo_state::BingoCard& card, const std::function<void()>& write_save);
// A share of 1,024 took a poll's first ticks past the frame's goal on a large seed; 512 still reads a
// table of 5,000 within the fifteen ticks between two polls.
inline constexpr std::size_t kFlagPollSlice = 512;

// The trigger flags read as another flag, and the implied terminal flags of one group.
inline constexpr std::uint32_t kAliasedTriggerFirst = 2050480810;
inline constexpr std::uint32_t kAliasedTriggerTarget = 2050480800;
inline constexpr std::uint32_t kImpliedGroupFlag = 20010850;
inline constexpr std::uint32_t kImpliedTerminalFlags[2] = {7625, 20010800};

}  // namespace kestrune_tessary::core
