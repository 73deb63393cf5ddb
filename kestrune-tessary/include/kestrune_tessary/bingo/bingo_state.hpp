#pragma once
// The bingo bookkeeping that follows the loaded character rather than the connection: the
// acquisition ledger of collection squares with the item sets it tracks, the board's guarded event
// flags (ids the client must neither set nor clear, because squares are judged by them), and the
// host reads squares are judged by (held item counts, player metrics, counter flags).
//
// The state lock is never held across a host read: the add-item hook may run on any thread the
// host calls it on, while the core tick and the reconciler run on the task thread.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ks_logic/bingo/acquisitions.hpp"
#include "ks_logic/bingo/board.hpp"
#include "ks_logic/bingo/squares.hpp"

namespace kestrune_tessary::bingo_state {

// `PlayerGameData` fields the bingo reads.
namespace player_data {
inline constexpr std::uintptr_t kIntelligence = 0x50;
inline constexpr std::uintptr_t kFaith = 0x54;
inline constexpr std::uintptr_t kArcane = 0x58;
inline constexpr std::uintptr_t kLevel = 0x68;
inline constexpr std::uintptr_t kReady = 0xE7;
inline constexpr std::uintptr_t kExpansionBlessing = 0xFC;
inline constexpr std::uintptr_t kSpiritAshBlessing = 0xFD;
inline constexpr std::uintptr_t kFlaskCharges = 0x101;  // and the other kind at 0x102
inline constexpr std::uintptr_t kMainCount = 0x414;
inline constexpr std::uintptr_t kMainEntries = 0x418;
inline constexpr std::uintptr_t kKeyListBlock = 0x410;
inline constexpr std::uintptr_t kThirdEntries = 0x438;
inline constexpr std::uintptr_t kThirdCount = 0x440;
inline constexpr std::uintptr_t kStorage = 0x8D0;
// Within the key-item list block.
inline constexpr std::uintptr_t kKeyCapacity = 0x14;
inline constexpr std::uintptr_t kKeyEntries = 0x18;
inline constexpr std::uintptr_t kKeyLength = 0x20;
// Within the storage list.
inline constexpr std::uintptr_t kStorageCount = 0x0C;
inline constexpr std::uintptr_t kStorageEntries = 0x10;
inline constexpr std::size_t kEntrySize = 24;
// No host list comes near this; a larger count is a record being rebuilt under us.
inline constexpr std::uint32_t kMaxEntries = 0x4000;
}  // namespace player_data

// True when `id` is on the board's flag list.
bool contains_id(std::uint32_t id);

// Drops the state, then replaces the board's flag list (empty without a board).
void rebuild_id_set(const ks_logic::bingo::Board* board);

// The board's flag list, cell by cell: a square's flag, then its counter members' flags.
std::vector<std::uint32_t> board_flag_ids(const ks_logic::bingo::Board& board);

// Installs the state for `key` (see the ledger rules): a state for the same key keeps its ledger
// and only takes the new placed items; another key starts from `stored`, with the current
// inventory as the baseline when none was taken yet. Boards of version 2 and below, and boards
// without collection squares, get no state.
void install(std::string key, std::uint32_t identity, const ks_logic::bingo::Board& board,
             ks_logic::bingo::Acquisitions stored, std::set<std::uint32_t> placed_items);
void clear();
// The ledger of `key` when it changed since the last call (and clears the mark), else nothing.
std::optional<ks_logic::bingo::Acquisitions> take_dirty_for_save(std::string_view key);

// Credits an item that entered the inventory; `before` is what `held_count` gave before it came.
void record_acquisition(std::uint32_t id, std::optional<std::uint32_t> before, bool has_index, std::int64_t index,
                        bool granted);
// The count held of the item's base id; nothing for an untracked item, another character or an
// unreadable inventory.
std::optional<std::uint32_t> held_count(std::uint32_t id);
// Base id -> count held: the largest per-list sum of the three carried lists, plus storage.
std::optional<ks_logic::bingo::CountMap> inventory_counts();
// The eight metrics of the state goals; nothing while the player data is not ready.
std::optional<ks_logic::bingo::Metrics> read_state_metrics();

// A counter group's credit from the event flags set now.
std::uint32_t counter_progress(const ks_logic::bingo::CounterGroup& group);

// Each counter group's (credit, target), in the square's order.
using CounterProgress = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// Whether a square is complete: a manual square claimed, a counter square whose every group
// reaches its target, a state or collection square earned, or a flag square whose flag is set.
// `progress`, when given, receives a counter square's groups as judged (left alone otherwise).
bool square_complete(const ks_logic::bingo::Cell& cell, const ks_logic::bingo::EarnedSet& earned,
                     CounterProgress* progress = nullptr);

// The flask potency that the goods held imply (the highest upgrade level of either flask kind).
std::uint32_t flask_potency(const std::vector<std::uint32_t>& goods_ids);

}  // namespace kestrune_tessary::bingo_state
