/*
 * Works out which board squares are earned, and how far along others are, from acquired items,
 * metrics and event flags. For collections the rule nests: any id fills a slot, all slots satisfy
 * a member, enough members satisfy a group, and all groups earn the cell. The two earn functions
 * add locations to the caller's set, never remove any, and report whether it grew. Counter groups
 * are only given a credit here; comparing it with a goal is left to the caller.
 */
#include "ks_logic/bingo/squares.hpp"

#include <algorithm>
#include <unordered_map>

namespace ks_logic::bingo {

namespace {

template <typename Visit>
void for_each_collection_member(const Board& board, Visit&& visit) {
    for (const auto& cell : board.cells) {
        for (const auto& group : cell.collection) {
            for (const auto& member : group.members) {
                visit(member);
            }
        }
    }
}

void add_member_items(const CollectionMember& member, std::set<std::uint32_t>& out) {
    for (const auto& slot : member.items) {
        for (const auto id : slot) {
            // The set holds base_id(id) rather than the raw id, so a caller has to convert an id
            // the same way before looking it up.
            out.insert(base_id(id));
        }
    }
}

}  // namespace

std::set<std::uint32_t> collection_item_ids(const Board& board) {
    std::set<std::uint32_t> ids;
    for_each_collection_member(board, [&](const CollectionMember& member) { add_member_items(member, ids); });
    return ids;
}

// Same walk as collection_item_ids but limited to monotone members, so the result is a subset of
// that set. An id stays in if at least one monotone member lists it.
std::set<std::uint32_t> monotone_item_ids(const Board& board) {
    std::set<std::uint32_t> ids;
    for_each_collection_member(board, [&](const CollectionMember& member) {
        if (member.monotone) {
            add_member_items(member, ids);
        }
    });
    return ids;
}

// Counts are not added up across the ids of a slot: with count 3, holding 2 of one id and 1 of
// another does not fill it. A member with no slots passes, while an empty slot can never be
// filled.
bool collection_member_satisfied(const CollectionMember& member, const Acquisitions& ledger) {
    return std::all_of(member.items.begin(), member.items.end(), [&](const std::vector<std::uint32_t>& slot) {
        return std::any_of(slot.begin(), slot.end(),
                           [&](std::uint32_t id) { return acquired_count(ledger, id) >= member.count; });
    });
}

// Returns one (have, need) pair per group, in group order. A null ledger gives 0 for each "have"
// but keeps the real "need".
std::vector<std::pair<std::uint32_t, std::uint32_t>> collection_progress(std::span<const CollectionGroup> groups,
                                                                         const Acquisitions* ledger) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
    pairs.reserve(groups.size());
    for (const auto& group : groups) {
        // A group that comes down to one slot shows item counts instead of 0 or 1: holding 3 of 5
        // reads (3, 5), not (0, 1). The count is not capped, so holding 7 reads (7, 5).
        if (group.target == 1 && group.members.size() == 1 && group.members.front().items.size() == 1) {
            const auto& member = group.members.front();
            std::uint32_t best = 0;
            if (ledger != nullptr) {
                for (const auto id : member.items.front()) {
                    best = std::max(best, acquired_count(*ledger, id));
                }
            }
            pairs.emplace_back(best, member.count);
            continue;
        }
        std::uint32_t satisfied = 0;
        if (ledger != nullptr) {
            for (const auto& member : group.members) {
                satisfied += collection_member_satisfied(member, *ledger) ? 1 : 0;
            }
        }
        pairs.emplace_back(satisfied, group.target);
    }
    return pairs;
}

// An empty list of groups counts as satisfied, so callers must rule that out themselves, as
// earn_collection_squares does.
bool collection_groups_satisfied(std::span<const CollectionGroup> groups, const Acquisitions& ledger) {
    return std::all_of(groups.begin(), groups.end(), [&](const CollectionGroup& group) {
        std::uint32_t satisfied = 0;
        for (const auto& member : group.members) {
            satisfied += collection_member_satisfied(member, ledger) ? 1 : 0;
        }
        return satisfied >= group.target;
    });
}

std::uint32_t counter_credit(const CounterGroup& group, const FlagReader& flag_set) {
    // Members of one unit share a credit; a member without a unit is keyed by its flag. The two
    // key spaces are kept apart so a unit number never collides with a flag id.
    std::unordered_map<std::uint64_t, std::uint32_t> best;
    for (const auto& member : group.members) {
        if (member.flag == 0 || !flag_set(member.flag)) {
            continue;
        }
        // Bit 32 marks a unit key: unit 5 becomes 4294967301 while flag 5 stays 5. The shift is
        // done on a 64-bit one because a 32-bit value has no such bit.
        const std::uint64_t key =
            member.unit != 0 ? (std::uint64_t{1} << 32) | member.unit : std::uint64_t{member.flag};
        // A new key starts at weight 0, and the largest weight wins. Two set members of one unit
        // with weights 2 and 3 give 3, not 5.
        auto& weight = best[key];
        weight = std::max(weight, member.weight);
    }
    std::uint64_t sum = 0;
    for (const auto& [key, weight] : best) {
        sum += weight;
    }
    // The sum is kept in 64 bits and capped here, so a huge total stays at the maximum instead of
    // wrapping to a small credit.
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, 0xFFFFFFFFu));
}

bool earn_state_squares(const Board& board, const Metrics& metrics, EarnedSet& earned) {
    bool grew = false;
    for (const auto& cell : board.cells) {
        if (!cell.state) {
            continue;
        }
        const auto found = metrics.find(cell.state->metric);
        // A metric that is absent earns nothing, even when the target is 0.
        if (found != metrics.end() && found->second >= cell.state->target) {
            // Only a first insertion counts as growth, and |= keeps an earlier true when a later
            // cell was already earned.
            grew |= earned.insert(cell.location).second;
        }
    }
    return grew;
}

bool earn_collection_squares(const Board& board, const Acquisitions& ledger, EarnedSet& earned) {
    bool grew = false;
    for (const auto& cell : board.cells) {
        if (!cell.collection.empty() && collection_groups_satisfied(cell.collection, ledger)) {
            grew |= earned.insert(cell.location).second;
        }
    }
    return grew;
}

bool uses_flag(const Board& board, std::uint32_t flag) {
    // Zero stands for "no flag" in cells and members, so without this test a query for 0 would
    // match each cell that has none.
    if (flag == 0) {
        return false;
    }
    return std::any_of(board.cells.begin(), board.cells.end(), [&](const Cell& cell) {
        if (cell.flag == flag) {
            return true;
        }
        return std::any_of(cell.counter.begin(), cell.counter.end(), [&](const CounterGroup& group) {
            return std::any_of(group.members.begin(), group.members.end(),
                               [&](const CounterMember& member) { return member.flag == flag; });
        });
    });
}

// Lists a cell's own flag before those of its counter members. Duplicates are kept, so a flag used
// by two cells appears twice.
std::vector<std::uint32_t> board_flag_ids(const Board& board) {
    std::vector<std::uint32_t> ids;
    for (const auto& cell : board.cells) {
        if (cell.flag != 0) {
            ids.push_back(cell.flag);
        }
        for (const auto& group : cell.counter) {
            for (const auto& member : group.members) {
                if (member.flag != 0) {
                    ids.push_back(member.flag);
                }
            }
        }
    }
    return ids;
}

}  // namespace ks_logic::bingo
