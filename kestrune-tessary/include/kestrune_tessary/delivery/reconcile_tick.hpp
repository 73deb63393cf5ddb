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

// Test support: the gate watch and the census epoch as a new process has them.
void reset_tick_watch();

}  // namespace kestrune_tessary::reconcile_io
