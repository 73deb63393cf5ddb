#pragma once
// What a merchant's check slot shows: the goods row a check slot sells gets the name and caption
// of what the slot really holds. A global pass publishes one padded name and caption per preview
// goods row in the goods message tables (the padded baseline); when the player opens a buy menu
// the shelf's rows are repainted in place inside those blocks, so a goods row shared by slots of
// several shops names the slot of the shop that is open.
//
// `note_shop_open` runs on the host's talk-script thread; everything else on the task thread.
// The repaint writes only into text slots that the pass itself published and read back.
//
// Log target: "kestrune_tessary::shop_preview".

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace kestrune_tessary::shop_preview {

using PreviewTable = std::vector<std::pair<std::int64_t, std::uint32_t>>;  // (location, goods full id)

struct PreviewOverride {
    std::int64_t location = 0;
    std::uint32_t goods_row = 0;
    std::string name;
    std::string caption;
    friend bool operator==(const PreviewOverride&, const PreviewOverride&) = default;
};

// Replaces the preview table; clears the latch and the zero-write counter.
void configure(PreviewTable entries);
bool configured();
// A copy of the table; nothing while it was never configured.
std::optional<PreviewTable> table_copy();

void configure_protected_rows(std::optional<std::unordered_set<std::uint32_t>> rows);
void configure_region_locks(std::optional<std::unordered_set<std::string>> names);

// The world-entry reset: latch, counter, published blocks and the repainted shelf.
void reset();
// A new seed: the world-entry reset, and the table, its protected rows, region-lock names and
// overrides gone (unconfigured until the next seed configures them).
void reset_for_seed();

// The global pass: true once latched.
bool tick();

// The span of the buy menu just opened; handled on the next frame.
void note_shop_open(std::int32_t start, std::int32_t end);
// Repaints the pending shelf in place; a large shelf over a few frames, each within the frame
// budget. Another shelf opened meanwhile starts it again; a replaced block re-arms the pass and
// the shelf is repainted whole after it.
void repaint_on_shop_open();

namespace test_support {
std::vector<PreviewOverride> overrides();
bool latched();
// The block the pass published for a category (10, 20 or 24).
std::optional<std::uintptr_t> published_block(std::uint32_t category);
bool shelf_pending();
// The work one frame's slice of the repaint may do (a row walked: 1, a shelf slot written: 8).
void set_repaint_units(std::size_t units);
// Whether the pass is still building its texts over frames.
bool building();
void reset();
}  // namespace test_support

}  // namespace kestrune_tessary::shop_preview
