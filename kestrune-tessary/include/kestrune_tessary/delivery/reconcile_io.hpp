#pragma once
// The item reconciler's process-wide refusal latch, as the core reads it. While the reconciler
// refuses the loaded save for this connection, the core reports no checks and grants nothing; the
// latch is released when the player is back at the main menu.
//
// Only the latch itself lives here so far: nothing sets it until the reconciler's session start
// does, so it reads clear.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrune_tessary::reconcile_io {

// True while the loaded save is refused.
bool refusal_latched();

// The reconciler's go-ahead for the start-item backfill. Until the reconciler's modes are built
// it has no delivery of its own in progress, so it never holds the backfill back.
bool log_mode();

// The reconciler's own switch of the latch (set when it refuses the save, cleared at the menu).
void set_refusal_latched(bool latched);

// At the title menu: releases a refusal in force. True when one was released, so that the
// reconciler's session start runs again for the next character.
bool release_refusal_at_menu();

// At a change of room: disarms the reconciler when the identity it was armed for belongs to
// another room. The reconciler's store is not built yet, so nothing is armed to disarm.
void disarm_on_room_change(std::string_view room_seed);

// One entry of the inventory as the reconciler lists it.
struct InventoryEntry {
    std::string name;
    std::uint32_t kind = 0;  // 2: goods
    std::uint32_t id = 0;
};

// Whether a goods row is one of the great runes. The great-rune table is not built yet; its
// lookup knows the rows 191 to 196 and their second variants 8148 to 8153.
using GreatRuneLookup = std::function<bool(std::uint32_t goods_row)>;
bool great_rune_row(std::uint32_t goods_row);

// (name, id) of the goods entries whose id without its top four bits is a great rune.
std::vector<std::pair<std::string, std::uint32_t>> collect_great_runes(const std::vector<InventoryEntry>& entries,
                                                                       const GreatRuneLookup& lookup = great_rune_row);

}  // namespace kestrune_tessary::reconcile_io
