#pragma once
// What the received-items phases keep between ticks: the receive cursors of the bound character,
// the progressive counters and the tallies and names counted on over the received stream.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kestrune_tessary/delivery/auto_equip.hpp"
#include "kestrune_tessary/delivery/keyitems.hpp"
#include "ks_logic/core/items.hpp"
#include "ks_logic/core/save_state.hpp"

namespace kestrune_tessary::core {

// Progressive item names, their counters and the highest stream index counted. The counts are
// the bound character's: each character has its own tiers. When another character is bound (or
// the first after the save file was read, whose counts may be another character's), they are
// counted afresh from the stream below that character's cursor, `recount_until`, before its walk
// goes on.
struct ProgressiveState {
    std::set<std::string> names;
    std::unordered_map<std::string, std::int32_t> counters;
    std::int64_t high_index = -1;
    std::optional<std::int32_t> character;
    bool recounting = false;
    std::int64_t recount_until = 0;
    std::int64_t counted_through = 0;

    explicit ProgressiveState(std::set<std::string> item_names = {}) : names(std::move(item_names)) {}
};

// A received-items stream shorter than the bound cursor, as first seen.
struct ReceiveRepair {
    std::uint64_t stream_length = 0;
    std::uint64_t first_seen_ms = 0;
};

// The received-item tallies of the history pass, counted on from where the last pass stopped:
// the stream only grows while one connection lasts, so a frame counts just the new items, and a
// long stream is counted over several frames. `stones`, `fragments` and `flask_upgrades` are the
// last complete count, what the steps read; a count still under way never lowers them.
struct ReceivedTallies {
    std::uint64_t connection = 0;  // the driver's connection of the count under way
    std::size_t through = 0;       // stream items counted
    bool stones_on = false;        // the stone switch they were counted under
    ks_logic::items::StoneTally stones;
    std::uint64_t fragments = 0;
    std::uint64_t flask_upgrades = 0;  // items named "Progressive Flask Upgrade"
    // The count under way; handed to the fields above once it reaches the stream's end.
    ks_logic::items::StoneTally counting_stones;
    std::uint64_t counting_fragments = 0;
    std::uint64_t counting_flask_upgrades = 0;
};

// Where the talismans and spells of the received stream stand, counted on like the tallies: the
// talisman walk runs always, the spell walk only while the player is in the world and the goods
// table is loaded (a spell is told from other goods by its row).
struct EquipStream {
    std::uint64_t connection = 0;
    std::size_t talismans_through = 0;
    std::uint64_t talismans = 0;
    std::uint8_t satchels = 0;
    std::unordered_map<std::size_t, auto_equip::StreamPosition> talisman_at;  // by receive index
    std::size_t spells_through = 0;
    std::uint64_t spells = 0;
    std::uint8_t pebbles = 0;
    std::unordered_map<std::size_t, auto_equip::SpellPosition> spell_at;
    // Every spell walked, in receive order, with its index (for the backfill list).
    std::vector<std::pair<std::size_t, auto_equip::BackfillEntry>> spell_list;
    // The backfill list handed over last: the receive cursor and the spells it covered.
    std::optional<std::pair<std::size_t, std::size_t>> pending_for;
    // What each goods row is to the walk (a row is looked up once).
    std::unordered_map<std::uint32_t, auto_equip::SpellClass> class_of_row;
};

// The names of the received items, counted on like the tallies above. Within one connection the
// set only grows; the stream of a new connection is walked into `rebuilt` while `names`, the last
// complete set, stays in use until the walk reaches the stream's end.
struct ReceivedNames {
    std::uint64_t connection = 0;
    std::size_t through = 0;
    keyitems::ReceivedNameSet names;
    std::optional<keyitems::ReceivedNameSet> rebuilt;
    // Changes whenever `names` does (0: the empty set it starts as), and is never reused in the
    // process: what was derived from the set stays good while it holds.
    std::uint64_t generation = 0;
};

// An armour bundle the grant loop is part-way through handing out itself: the character and
// receive index it belongs to and how many of its members the game already took, so that a
// member the game could not take is the only one tried again.
struct KeptBundle {
    std::optional<std::int32_t> character;
    std::int64_t index = -1;
    std::size_t placed = 0;
};

// The receive cursors and what the received-items phases count over the stream (written by
// received_items, the save-state binding and the reconciler's cursor step).
struct ReceiveState {
    // Receive and persistence cursors.
    ks_logic::save_state::ReceiveStatusTracker receive_status;
    std::int64_t granted_through = 0;
    std::int64_t hooks_through = 0;
    // The furthest the bound character's cursor has stood (its record's `reached`).
    std::int64_t cursor_reached = 0;
    // The bound character's stream positions below this one were passed while the reconciler
    // owned unique goods (its record's `goods_left`), and how far an older path that grants them
    // has looked at them again, with the copies of each progressive item counted on the way.
    std::int64_t goods_left = 0;
    struct GoodsSweep {
        std::int64_t at = 0;
        std::unordered_map<std::string, std::uint32_t> copies;
    } goods_sweep;
    KeptBundle kept_bundle;
    std::map<std::int32_t, ks_logic::save_state::ReceiveCursor> received_cursors;
    // The save slots the file held a cursor for when it was read: characters an earlier run of
    // the older path bound (a binding of this run adds its own entry above, not here).
    std::set<std::int32_t> cursors_in_file;
    std::int64_t legacy_received_index = 0;
    std::int64_t traps_received_through = 0;
    std::optional<std::int32_t> bound_character;
    std::optional<ReceiveRepair> receive_repair;
    ProgressiveState progressive;
    // The received-items phase of this tick: whether its history pass ran, the trap cursor when
    // the tick began, and the trap names it queued for a TrapLink broadcast.
    bool receive_history_ran = false;
    std::int64_t traps_through_at_tick_start = 0;
    std::vector<std::string> trap_link_names;
    ReceivedTallies received_tallies;
    EquipStream equip_stream;
    // The names of every item received so far on this connection (the region locks, key items and
    // the goal read them through received_name_set).
    ReceivedNames received_names;
};

}  // namespace kestrune_tessary::core
