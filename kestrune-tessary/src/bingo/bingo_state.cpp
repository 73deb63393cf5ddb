/*
 * Keeps a ledger of the items a bingo card counts and works out whether a square is done, from the
 * character's lists and event flags in game memory. rebuild_id_set has to come before install for
 * a board, because it drops the ledger that install builds from a stored copy and the items held
 * now. record_acquisition is then given the count from before an item came in and compares it with
 * held_count's answer after, and take_dirty_for_save hands out a changed ledger. The ledger and
 * the flag ids have a lock each, and game memory is read with neither held.
 */
#include "kestrune_tessary/delivery/live_backend.hpp"
#include "kestrune_tessary/bingo/bingo_state.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <shared_mutex>

#include "kestrune_tessary/delivery/save_identity.hpp"
#include "kestrune_tessary/host/event_flags.hpp"
#include "kestrune_tessary/host/game.hpp"
#include "kestrune_tessary/progression/respec.hpp"
#include "platform/host/memory.hpp"
#include "ks_base/log.hpp"
#include "ks_base/panic.hpp"
#include "ks_base/sync.hpp"

namespace kestrune_tessary::bingo_state {

namespace {

namespace bingo = ks_logic::bingo;
namespace mem = platform::host::memory;
namespace pd = player_data;

// The event flag ids of the current board. contains_id shares the lock with other readers;
// rebuild_id_set takes it alone to swap the list.
struct FlagList {
    std::shared_mutex mutex;
    std::vector<std::uint32_t> ids;
};

FlagList& flag_list() {
    static auto* list = new FlagList;  // flag writers may run during exit
    return *list;
}

// The ledger of one board and character. It exists only after install found items to track and a
// readable inventory; until then the functions that need it find an empty optional and give
// nothing.
struct State {
    // An install with the same key keeps the ledger, and take_dirty_for_save answers only to this
    // key.
    std::string key;
    bingo::Acquisitions acquisitions;
    // Base ids held_count answers for. For another item it returns nothing, so record_acquisition
    // stops there.
    std::set<std::uint32_t> tracked;
    std::set<std::uint32_t> monotone;
    // Base ids for which a grant without an index is recorded; a repeated install refreshes them.
    std::set<std::uint32_t> placed;
    // The save slot the ledger belongs to; held_count gives nothing while another character is
    // loaded.
    std::uint32_t identity = 0;
    bool dirty = false;
};

using Slot = ks_base::Poisonable<std::optional<State>>;

Slot& slot() {
    static auto* s = new Slot;  // the add-item hook may run during exit
    return *s;
}

// The lock lasts as long as the returned guard, so callers end its scope before they read game
// memory or call held_count, which locks by itself.
Slot::Guard locked() {
    auto guard = slot().lock();
    if (!guard) {
        ks_base::panic("bingo state: poisoned lock");
    }
    return std::move(*guard);
}

// Adds in 64 bits before capping: 0xFFFFFFFF + 1 stays 0xFFFFFFFF instead of wrapping to 0.
std::uint32_t saturating_add(std::uint32_t a, std::uint64_t b) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(a + b, std::numeric_limits<std::uint32_t>::max()));
}

struct List {
    std::uintptr_t entries = 0;
    std::uint32_t count = 0;
};

// A list whose count is past the cap or whose entries pointer is wild makes the whole read fail:
// the record is being rebuilt or is not what we think it is.
bool sum_list(List list, bingo::CountMap& sums, std::vector<std::uint32_t>* ids = nullptr) {
    // A zero count succeeds before the pointer is looked at, so an empty list with a null pointer
    // does not fail the whole read.
    if (list.count == 0) {
        return true;
    }
    if (list.count > pd::kMaxEntries || !mem::plausible_pointer(list.entries)) {
        return false;
    }
    for (std::uint32_t i = 0; i < list.count; ++i) {
        const std::uintptr_t e = list.entries + std::uintptr_t{i} * pd::kEntrySize;
        const auto id = mem::read<std::uint32_t>(e + 4);
        // Slots without a valid id are passed over, which also lets a list be walked past its
        // filled entries.
        if (!bingo::is_valid_full_item_id(id)) {
            continue;
        }
        // Entries that share a base id add up to one sum within the list.
        auto& sum = sums[bingo::base_id(id)];
        sum = saturating_add(sum, mem::read<std::uint32_t>(e + 8));
        if (ids != nullptr) {
            ids->push_back(id);
        }
    }
    return true;
}

// The key-item list: walked up to its capacity when that is sane, else up to its length.
// The reconciler's bounded walk, with its once-per-process warning.
List key_list_walk(std::uintptr_t block) {
    const auto walk = reconcile_io::key_list_walk(reconcile_io::read_key_list(block));
    return {walk.entries, walk.slots};
}

// Health that cannot be read counts as not alive.
bool player_alive() {
    const auto hp = game::GameAccess{}.player_hp();
    return hp && *hp > 0;
}

// The player game data when it is present and its ready byte passes.
std::uintptr_t ready_player_data(bool exactly_one) {
    const std::uintptr_t data = game::player_game_data();
    if (!mem::plausible_pointer(data)) {
        return 0;
    }
    const auto ready = mem::read<std::uint8_t>(data + pd::kReady);
    // The metrics accept only a ready byte of 1, the inventory count any value but 0. A result of
    // 0 means there is nothing to read.
    return (exactly_one ? ready == 1 : ready != 0) ? data : 0;
}

// Keeps the ids whose top four bits are 4 and strips those bits: 0x400003E8 becomes goods row
// 1000.
std::vector<std::uint32_t> goods_rows(const std::vector<std::uint32_t>& ids) {
    std::vector<std::uint32_t> rows;
    for (const auto id : ids) {
        if ((id >> 28) == 4) {
            rows.push_back(id & 0x0FFFFFFFu);
        }
    }
    return rows;
}

}  // namespace

bool contains_id(std::uint32_t id) {
    auto& list = flag_list();
    std::shared_lock l(list.mutex);
    return std::find(list.ids.begin(), list.ids.end(), id) != list.ids.end();
}

std::vector<std::uint32_t> board_flag_ids(const bingo::Board& board) {
    return bingo::board_flag_ids(board);
}

// Drops the ledger as well as replacing the flag ids, so calling it after install loses what
// install built. A null board leaves no ids. The list is built before the lock is taken, which
// then covers only the swap.
void rebuild_id_set(const bingo::Board* board) {
    clear();
    std::vector<std::uint32_t> ids = board != nullptr ? bingo_state::board_flag_ids(*board) : std::vector<std::uint32_t>{};
    auto& list = flag_list();
    std::unique_lock l(list.mutex);
    list.ids = std::move(ids);
}

// Starts the ledger for a board above version 2 that has collection items. If the inventory cannot
// be read, nothing is installed and a later call can try again; for a key already installed only
// the placed items change.
void install(std::string key, std::uint32_t identity, const bingo::Board& board, bingo::Acquisitions stored,
             std::set<std::uint32_t> placed_items) {
    if (board.version <= 2) {
        return;
    }
    std::set<std::uint32_t> tracked = bingo::collection_item_ids(board);
    if (tracked.empty()) {
        return;
    }
    {
        auto state = locked();
        if (state->has_value() && (*state)->key == key) {
            (*state)->placed = std::move(placed_items);
            return;
        }
    }
    const auto counts = inventory_counts();
    if (!counts) {
        return;
    }
    // The lock was released while the inventory was read, so the key is checked again: another
    // thread may have installed the same ledger meanwhile, and its records must not be
    // overwritten.
    auto state = locked();
    if (state->has_value() && (*state)->key == key) {
        return;
    }
    State fresh;
    fresh.key = std::move(key);
    fresh.acquisitions = std::move(stored);
    // Read before ensure_initialized works on the ledger, so that a ledger stored without its
    // starting counts is marked for saving.
    fresh.dirty = !fresh.acquisitions.initialized;
    bingo::ensure_initialized(fresh.acquisitions, *counts);
    fresh.tracked = std::move(tracked);
    fresh.monotone = bingo::monotone_item_ids(board);
    fresh.placed = std::move(placed_items);
    fresh.identity = identity;
    *state = std::move(fresh);
}

void clear() {
    locked()->reset();
}

// Clears the mark as it hands out the copy, so a second call returns nothing until another change.
// A caller that fails to store the copy has to keep it.
std::optional<bingo::Acquisitions> take_dirty_for_save(std::string_view key) {
    auto state = locked();
    if (!state->has_value() || (*state)->key != key || !(*state)->dirty) {
        return std::nullopt;
    }
    (*state)->dirty = false;
    return (*state)->acquisitions;
}

// Records an item that came in, but only if the held count really rose above `before`. No earlier
// count, no count now or an equal count leaves the ledger as it was.
void record_acquisition(std::uint32_t id, std::optional<std::uint32_t> before, bool has_index, std::int64_t index,
                        bool granted) {
    if (!before) {
        return;
    }
    const auto now = held_count(id);
    if (!now || *now <= *before) {
        return;
    }
    auto state = locked();
    if (!state->has_value()) {
        return;
    }
    State& s = **state;
    const std::uint32_t key = bingo::base_id(id);
    const bingo::Acquisitions copy = s.acquisitions;
    // An item not granted by the client is recorded with its new total and whether it is monotone.
    // A grant with an index is recorded under that index; one without counts only for placed
    // items, and any other is ignored.
    if (!granted) {
        bingo::record_native_acquisition(s.acquisitions, key, *now, s.monotone.contains(key));
    } else if (has_index) {
        bingo::record_remote_acquisition(s.acquisitions, index, key, *before, *now);
    } else if (s.placed.contains(key)) {
        bingo::record_unindexed_grant(s.acquisitions, key, *before, *now);
    }
    // Compared with the copy because a record call may leave the ledger unchanged; a mark set
    // earlier stays until it is taken.
    s.dirty = s.dirty || !(s.acquisitions == copy);
}

// Nothing means the count is unknown (item not tracked, other character, unreadable inventory),
// while 0 means the item is tracked and not held.
std::optional<std::uint32_t> held_count(std::uint32_t id) {
    const std::uint32_t key = bingo::base_id(id);
    std::uint32_t identity = 0;
    {
        auto state = locked();
        if (!state->has_value() || !(*state)->tracked.contains(key)) {
            return std::nullopt;
        }
        identity = (*state)->identity;
    }
    const auto character = reconcile_io::character_identity();
    if (!character || character->save_slot != identity) {
        return std::nullopt;
    }
    const auto counts = inventory_counts();
    if (!counts) {
        return std::nullopt;
    }
    const auto found = counts->find(key);
    return found == counts->end() ? 0 : found->second;
}

std::optional<bingo::CountMap> inventory_counts() {
    // A respec that is requested or held also gives no count, so no acquisition is recorded and no
    // ledger started from the lists during it.
    if (!player_alive() || respec::RespecRequested.load() || respec::RespecHold.load()) {
        return std::nullopt;
    }
    const std::uintptr_t data = ready_player_data(false);
    if (data == 0) {
        return std::nullopt;
    }
    const List lists[] = {
        {mem::read_pointer(data + pd::kMainEntries), mem::read<std::uint32_t>(data + pd::kMainCount)},
        key_list_walk(data + pd::kKeyListBlock),
        {mem::read_pointer(data + pd::kThirdEntries), mem::read<std::uint32_t>(data + pd::kThirdCount)},
    };
    bingo::CountMap counts;
    // The three carried lists are merged by the largest sum, not added, and storage is added on
    // top. With 3 of an item in the main list, 3 in the key list and 2 in storage, the count is 5.
    for (const auto& list : lists) {
        bingo::CountMap sums;
        if (!sum_list(list, sums)) {
            return std::nullopt;
        }
        for (const auto& [key, sum] : sums) {
            auto& best = counts[key];
            best = std::max(best, sum);
        }
    }
    // A null storage pointer means no storage and is fine; a wild one fails the read, so that a
    // partial count is not returned.
    if (const std::uintptr_t storage = mem::read_pointer(data + pd::kStorage); storage != 0) {
        if (!mem::plausible_pointer(storage)) {
            return std::nullopt;
        }
        bingo::CountMap sums;
        if (!sum_list({mem::read_pointer(storage + pd::kStorageEntries),
                       mem::read<std::uint32_t>(storage + pd::kStorageCount)},
                      sums)) {
            return std::nullopt;
        }
        for (const auto& [key, sum] : sums) {
            auto& total = counts[key];
            total = saturating_add(total, sum);
        }
    }
    return counts;
}

// The level is half the row's offset in its range, rounded down: row 1007 gives (1007 - 1000) / 2
// = 3, and row 1025 gives 12. The best over all ids wins; without a matching row it is 0.
std::uint32_t flask_potency(const std::vector<std::uint32_t>& goods_ids) {
    struct Range {
        std::uint32_t first;
        std::uint32_t last;
    };
    constexpr Range kRanges[] = {{1000, 1025}, {1050, 1075}, {200, 215}, {220, 235}};
    std::uint32_t best = 0;
    for (const auto row : goods_rows(goods_ids)) {
        for (const auto& range : kRanges) {
            if (row >= range.first && row <= range.last) {
                best = std::max(best, (row - range.first) / 2);
            }
        }
    }
    return best;
}

std::optional<bingo::Metrics> read_state_metrics() {
    if (!player_alive()) {
        return std::nullopt;
    }
    const std::uintptr_t data = ready_player_data(true);
    if (data == 0) {
        return std::nullopt;
    }
    std::vector<std::uint32_t> ids;
    bingo::CountMap unused;
    // Only the item ids are wanted here, for the flask rows; the sums are thrown away. The key
    // list and storage are left out.
    const List carried[] = {
        {mem::read_pointer(data + pd::kMainEntries), mem::read<std::uint32_t>(data + pd::kMainCount)},
        {mem::read_pointer(data + pd::kThirdEntries), mem::read<std::uint32_t>(data + pd::kThirdCount)},
    };
    for (const auto& list : carried) {
        if (!sum_list(list, unused, &ids)) {
            return std::nullopt;
        }
    }
    bingo::Metrics metrics;
    metrics["level"] = mem::read<std::uint32_t>(data + pd::kLevel);
    metrics["faith"] = mem::read<std::uint32_t>(data + pd::kFaith);
    metrics["arcane"] = mem::read<std::uint32_t>(data + pd::kArcane);
    metrics["intelligence"] = mem::read<std::uint32_t>(data + pd::kIntelligence);
    metrics["lothewood"] = mem::read<std::uint8_t>(data + pd::kExpansionBlessing);
    metrics["spirit_ash"] = mem::read<std::uint8_t>(data + pd::kSpiritAshBlessing);
    metrics["flask_charges"] = std::uint32_t{mem::read<std::uint8_t>(data + pd::kFlaskCharges)} +
                               mem::read<std::uint8_t>(data + pd::kFlaskCharges + 1);
    metrics["flask_potency"] = flask_potency(ids);
    return metrics;
}

std::uint32_t counter_progress(const bingo::CounterGroup& group) {
    return bingo::counter_credit(group, [](std::uint32_t flag) { return event_flags::get_flag(flag); });
}

// The kinds are tried in order: a manual claim, counters, then state or collection squares, which
// rely on the earned set, and last a single flag. A claimed manual square returns before
// `progress` is touched, so the caller's old pairs stay in it.
bool square_complete(const bingo::Cell& cell, const bingo::EarnedSet& earned, CounterProgress* progress) {
    if (cell.manual && earned.contains(cell.location)) {
        return true;
    }
    if (!cell.counter.empty()) {
        // Without a place for the progress the check may stop at the first group short of its
        // target, which saves flag reads.
        if (progress == nullptr) {
            return std::all_of(cell.counter.begin(), cell.counter.end(), [](const bingo::CounterGroup& group) {
                return counter_progress(group) >= group.target;
            });
        }
        // Every group is read: the card shows each one's credit.
        progress->clear();
        bool complete = true;
        for (const auto& group : cell.counter) {
            const std::uint32_t credit = counter_progress(group);
            progress->emplace_back(credit, group.target);
            complete = complete && credit >= group.target;
        }
        return complete;
    }
    if (cell.state || !cell.collection.empty()) {
        return earned.contains(cell.location);
    }
    if (cell.flag != 0) {
        return event_flags::get_flag(cell.flag);
    }
    return false;
}

}  // namespace kestrune_tessary::bingo_state
