#pragma once
// Pickups announced by the ticker alone: every item row's showDialogCondType is cleared, once per
// world entry, across the goods, weapon, protector, accessory and gem tables.
//
// Log target: "kestrune_tessary::notif_ticker".

namespace kestrune_tessary::notif_ticker {

// The per-frame step: walks the next slice of rows (a few thousand a frame) and latches after the
// last table; nothing once latched or with the player out of the world; a table not loaded leaves
// it unlatched, to go on from where it stood on a later frame.
void apply();
// Cleared at every world entry, so the rows are written again after a load.
void clear_latch();

namespace test_support {
bool latched();
}  // namespace test_support

}  // namespace kestrune_tessary::notif_ticker
