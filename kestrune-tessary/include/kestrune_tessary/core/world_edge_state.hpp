#pragma once
// The world edge: whether the player is in the world, and what the entry has done once.

#include <cstdint>
#include <optional>

namespace kestrune_tessary::core {

// The delayed second look at the item-lot edits after a world entry.
struct SuppressionRearm {
    std::uint64_t entered_at_ms = 0;  // session clock at the entry
    std::uint8_t stage = 0;           // delays passed so far (0, 1 or 2)
    bool pending = false;
};

// The world edge (written by world_edge and the delivery phases' region step).
struct WorldEdgeState {
    // The player's folded play region for the tracker window (none while no player is present).
    std::optional<std::uint32_t> player_folded_region;
    // World edge. The in-world byte follows the player (set at entry, cleared at exit); a frame
    // without the player is noted even when the driver holds the tick back, so that the next
    // tick sees the exit. The world-entry toasts show once per process (this state lives as long
    // as the process) and survive the per-seed reset, as the in-world byte does.
    bool in_world = false;
    bool world_exit_noted = false;
    SuppressionRearm suppression_rearm;
    bool icon_toast_shown = false;
    bool backup_toast_shown = false;
};

}  // namespace kestrune_tessary::core
