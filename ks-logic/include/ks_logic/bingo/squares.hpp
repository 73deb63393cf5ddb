#pragma once
// The rules that judge a board's squares from numbers the caller read: which items the board
// tracks, which squares the player's metrics or acquisitions earned, how much a counter group has
// credited and which event flags the board watches.

#include "ks_logic/bingo/acquisitions.hpp"
#include "ks_logic/bingo/board.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace ks_logic::bingo {

using EarnedSet = std::set<std::int64_t>;
using Metrics = std::map<std::string, std::uint32_t, std::less<>>;
// Answers whether an event flag is set.
using FlagReader = std::function<bool(std::uint32_t)>;

// Base ids of every item of every collection member of the board.
std::set<std::uint32_t> collection_item_ids(const Board& board);
// Base ids of the items of the collection members that count gains (`monotone`).
std::set<std::uint32_t> monotone_item_ids(const Board& board);

// A member is satisfied when each of its item slots holds an item acquired at least `count`
// times; a member without slots is satisfied, an empty slot never is.
bool collection_member_satisfied(const CollectionMember& member, const Acquisitions& ledger);
// One (progress, target) pair per group; a group of one member of one slot and target 1 shows
// the count itself. Without a ledger nothing is satisfied.
std::vector<std::pair<std::uint32_t, std::uint32_t>> collection_progress(std::span<const CollectionGroup> groups,
                                                                         const Acquisitions* ledger);
bool collection_groups_satisfied(std::span<const CollectionGroup> groups, const Acquisitions& ledger);

// The credit of a counter group: members whose flag is set credit their key (the `unit`, else
// their own flag) once, with the largest weight seen for it.
std::uint32_t counter_credit(const CounterGroup& group, const FlagReader& flag_set);

// Adds the locations of squares whose state goal the metrics reach; true when the set grew.
bool earn_state_squares(const Board& board, const Metrics& metrics, EarnedSet& earned);
// Adds the locations of collection squares whose every group is satisfied; true when the set grew.
bool earn_collection_squares(const Board& board, const Acquisitions& ledger, EarnedSet& earned);

// Whether a square's flag or a counter member's flag is `flag` (never for flag 0).
bool uses_flag(const Board& board, std::uint32_t flag);
// The event flags the board watches, cell by cell: its flag, then its counter members' flags.
std::vector<std::uint32_t> board_flag_ids(const Board& board);

}  // namespace ks_logic::bingo
