#pragma once
// The reconciler's per-frame step: one planner pass over the live game (or, in a dry run, what a
// pass would do), then the owed sets, the save marker's watermark and the store file, and the
// lines that say why a grant or a flag write stopped being repeated. A small watch on the goods
// gate notes the talk-script menus that shuffle the inventory.
//
// Log target: "kestrune_tessary::reconcile_io".

#include <cstdint>
#include <optional>
#include <string>

namespace kestrune_tessary::reconcile_io {

// The key list's length, and its non-empty slots within the length.
struct KeyListCensus {
    std::uint32_t len = 0;
    std::uint32_t non_empty_in_len = 0;

    bool operator==(const KeyListCensus&) const = default;
};
std::optional<KeyListCensus> key_list_census();
// "key len={} cap={} non_empty_in_len={} hidden_model={} rows_beyond={} | normal len={} cap={} |
// multiplay_key len={} cap={}"; nothing while the player game data cannot be read.
std::optional<std::string> key_list_description();

// The inventory report of a goods id that was parked (see the INERT line).
std::string inert_report(std::uint32_t goods_full_id);

void reconcile_tick();

// A session in which the older grant path delivers the ledger (the ledger class off, or a dry
// run) on a save that carries the armed session's marker: the marker's watermark, which is where
// the save stands whatever the older path's own cursor says (that cursor ran on while an earlier
// session's reconciler owned the ledger, or ahead of a save the game rolled back). On a save
// without a marker, the reconciler's record of the character stands in for it. Nothing in any
// other session, or while another save slot's character is loaded.
std::optional<std::int64_t> older_path_marker();
// In such a session the older path's grants move the marker (or the record) along with them
// (never back), so that a later session in which the reconciler owns the ledger resumes past
// them; a save with neither gets a record once its start items are held.
void older_path_delivered(std::int64_t granted_through);
// In such a session, whether the marker still owes start items the bag does not hold: the marker
// cannot pass them, so the older path's grants wait until the backfill has placed them (a grant
// before would be handed out again by a later session of the reconciler).
bool older_path_owes_start_items();
// Whether the armed reconciler, on the loaded save, left the character's start items to the
// backfill (a character played before in runs that left neither marker nor record).
bool start_items_left_to_backfill();

// Test support: the gate watch and the census epoch as a new process has them.
void reset_tick_watch();

}  // namespace kestrune_tessary::reconcile_io
