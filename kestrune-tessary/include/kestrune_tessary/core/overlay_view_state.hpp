#pragma once
// The overlay's view state: the tracker window's choices and caches, the hint notices and the
// map publishing. The core holds it for the overlay (it includes no overlay header), clears its
// per-seed parts in the per-seed reset and invalidates its views.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kestrune_tessary/core/map_pin_follower.hpp"
#include "kestrune_tessary/integrations/map_engine.hpp"
#include "ks_logic/checks/sweep_clause.hpp"
#include "ks_logic/overlay/lock_hints.hpp"
#include "ks_logic/overlay/map_colors.hpp"
#include "ks_logic/overlay/toast.hpp"
#include "ks_logic/progression/tracker.hpp"

namespace kestrune_tessary::core {

// The lock-hint progress the Settings menu shows: surface checks made against the price of the
// next hint.
struct LockHintStats {
    std::uint64_t progress = 0;
    std::uint64_t cost = 0;
};

// A hint that names a location of the own world (or a watched one), as the tracker and the map
// colours read it.
struct HintedLocation {
    std::string item;
    std::string receiver;
    std::int64_t location = 0;
    bool mine = false;  // the own player is the finder
    bool found = false;
};

// The tracker's distinct region names, kept until the seed's location regions change.
struct TrackerRegionNames {
    const void* source = nullptr;
    std::size_t size = 0;
    std::vector<std::string> names;
};

// One map-engine publication (lot styles or check states).
struct MapPublishState {
    std::optional<std::string> status;  // none shows the default text
    std::uint64_t next_due = 0;         // ms
    bool switch_applied = true;
    bool published = false;             // a non-empty list is live in the engine
};

// The tracker's counts and region rows (overlay/tracker_window.hpp).
struct TrackerSummary;
class TrackerSummaryBuild;

// A generation counter of an overlay view that a seed change invalidates.
struct OverlayView {
    std::uint64_t generation = 0;
};

// What the overlay shows and remembers between frames (written by the overlay's files).
struct OverlayViewState {
    OverlayView tracker_cache;
    OverlayView probe_panel;
    bool tracker_open = false;
    bool hint_toasts_enabled = true;
    std::optional<LockHintStats> lock_hint_stats;
    // Hint notices: log entries scanned (counted as the driver counts appended lines), the hints
    // seen, the own world's hinted locations and the (location, finding slot) pairs of the own
    // items' hints elsewhere.
    std::uint64_t hint_scan_cursor = 0;
    ks_logic::toast::HintToastSeen hint_toast_seen;
    std::map<std::int64_t, HintedLocation> hinted_locations;
    std::set<std::pair<std::int64_t, std::uint32_t>> hinted_for_me;
    std::uint64_t lock_hint_computed_at = 0;
    bool lock_hint_intro_shown = false;
    std::optional<bool> lock_hint_affordable;  // unknown until the first evaluation
    TrackerRegionNames tracker_region_names;
    // The tracker's region grouping, rebuilt by every slot-data application.
    ks_logic::tracker::TrackerRegions tracker_regions;
    // The slot-data application hands its grouping over here (the overlay owns it).
    void install_tracker_regions(ks_logic::tracker::TrackerRegions regions) { tracker_regions = std::move(regions); }
    MapPublishState lot_style_state;
    MapPublishState check_state_state;
    std::string map_pins_summary;
    // The lots the colours can ring, worked out once per connection (the names do not change).
    std::optional<std::uint64_t> colourable_connection;
    std::vector<ks_logic::map_colors::ColourableLot> colourable_lots;
    bool follow_map_pins = false;
    bool color_map_pins = true;
    bool share_check_states = true;
    map_engine::MapPinRecorder map_pin_recorder;
    MapPinFollower map_pin_follower;
    std::optional<bool> map_recorder_connected;  // the connection state the recorder last saw
    // The tracker's names, worked out again only when the connection or the received list changes.
    struct TrackerNames {
        std::optional<std::uint64_t> connection;
        std::size_t received = 0;
        std::unordered_map<std::int64_t, std::string> locations;
        std::vector<std::string> items;
        // The counts and region rows, and a fingerprint of what they were built from.
        std::shared_ptr<const TrackerSummary> summary;
        std::uint64_t summary_key = 0;
        std::set<std::string> summary_open;
        // A summary being built over several frames, and what it is built from.
        std::shared_ptr<TrackerSummaryBuild> build;
        std::uint64_t build_key = 0;
        std::set<std::string> build_open;
        // The seed's sweep members (location labels) and lock placements, read once per connection.
        std::optional<ks_logic::sweep_clause::SweepIndex> sweep_clauses;
    } tracker_names;
    bool help_verify_locations = false;
    bool tracker_in_logic_only = false;
    bool tracker_surface_only = false;
    // Lock hints the tracker chose, waiting for the lock-hint feature to buy them.
    std::vector<ks_logic::lock_hints::LockHintPurchase> lock_hint_purchase_queue;
    bool tracker_notes = true;
};

}  // namespace kestrune_tessary::core
