#pragma once
// What the client tells the optional map engine, once a second per kind while connected and in
// the world: which lots to ring (map colours) and which lots and flags still hide an unchecked
// location of the seed (check states). Also the map-pin follower's hover filter and the overlay
// frame's map steps (connection transitions, withdrawals, switches, recording and following).

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kestrune_tessary/core/check_state.hpp"
#include "kestrune_tessary/core/map_pin_follower.hpp"
#include "kestrune_tessary/core/overlay_steps.hpp"
#include "kestrune_tessary/core/overlay_view_state.hpp"
#include "kestrune_tessary/core/seed_tables.hpp"
#include "kestrune_tessary/core/tick_context.hpp"
#include "kestrune_tessary/integrations/map_engine.hpp"
#include "kestrune_tessary/overlay/progression_marks.hpp"
#include "kestrune_tessary/overlay/tracker_regions.hpp"
#include "ks_logic/overlay/map_colors.hpp"

namespace kestrune_tessary::core {

inline constexpr std::string_view kColorsDefaultStatus = "Map colors will start when connected and in the world.";
inline constexpr std::string_view kChecksDefaultStatus = "Map check filters will start when connected and in the world.";
inline constexpr std::string_view kColorsActiveStatus = "Map colors active. Yellow: hinted; orange: progression targets.";
inline constexpr std::string_view kChecksExtraStatus =
    "Check data is available to map filters. Uses tracker region access, not extra quest conditions.";
inline constexpr std::string_view kChecksBasicStatus =
    "Item-pin filters active. Update the map engine to enable boss filters and highlights.";
inline constexpr std::uint64_t kPublishInterval = 1000;  // ms
inline constexpr std::uint64_t kFollowInterval = 100;    // ms
inline constexpr std::uint32_t kMaxSourceAge = 300;      // ms

// The host world's item-lot and location-name tables the map engine numbers lots by.
std::span<const ks_logic::map_colors::LotRow> builtin_lot_table();
std::span<const ks_logic::map_colors::LocationNameRow> builtin_location_names();

// ---- The map-pin follower.

enum class HoverResult : std::uint8_t { none = 0, pin = 1, unavailable = 3, invalid = 4, stale = 5 };

HoverResult observe_hover(MapPinFollower& follower, const map_engine::HoverRecord& record, std::uint64_t now);

// ---- Publishing.

// The region test: the location has a region and it is empty or open.
bool in_logic(const std::unordered_map<std::int64_t, std::string>& location_regions,
              const std::set<std::string>& open_regions, std::int64_t location);

// The sorted open region names.
std::vector<std::string> sorted_open_regions(const std::set<std::string>& open_regions);

// The tracker's map switches against the values last applied: a switch turned off withdraws
// what its kind has live, and publishing starts afresh.
void apply_map_switches(OverlayViewState& view);

// Inputs of the check states that no slot-data key carries, so they are empty: the map-scope
// set, the second flag-group map and the progression-target records.
const std::unordered_set<std::int64_t>& map_scope_locations(const SeedTables& seed);
const std::unordered_map<std::uint32_t, std::vector<std::int64_t>>& second_flag_groups(const SeedTables& seed);
const std::vector<ProgressionTarget>& progression_target_records(const SeedTables& seed);
const std::vector<SweepMarker>& sweep_marker_table(const SeedTables& seed);

// One publication of each kind (the caller decides when it is due).
void publish_map_colors(const TickContext& ctx, const SeedTables& seed, OverlayViewState& view);
void publish_check_states(const TickContext& ctx, const SeedTables& seed, const CheckState& checks,
                          OverlayViewState& view, const ReceivedNamesReader& received);
// Empty lists for what is live; the states' status texts and due times cleared.
void withdraw_map_colors(OverlayViewState& view);
void withdraw_check_states(OverlayViewState& view);

// The check-state list before it is sent (for the summary and the benchmark).
struct CheckStateBuild {
    std::vector<ks_logic::map_colors::MapEntry> entries;
    std::size_t unchecked = 0;
    std::size_t checked = 0;
    std::size_t in_logic = 0;
    std::vector<std::string> open_regions;
};
CheckStateBuild build_check_states(const TickContext& ctx, const SeedTables& seed, const CheckState& checks,
                                   OverlayViewState& view, const ReceivedNamesReader& received);

// "map pins: published ..." for the summary line.
std::string map_pins_summary_text(const CheckStateBuild& build, std::string_view status);

// Whether any switch asks for the check states (the colours and the follower read them too).
bool sharing_switch(const OverlayViewState& view);

// The overlay frame's map steps, one per slot.
void map_connection_step(OverlayViewState& view, bool connected);
void pin_following_step(OverlayViewState& view, const OverlayStepInput& input);
void map_colors_step(const TickContext& ctx, const SeedTables& seed, OverlayViewState& view,
                     bool in_world, const OverlayStepInput& input);
void check_states_step(const TickContext& ctx, const SeedTables& seed, const CheckState& checks,
                       OverlayViewState& view, const ReceivedNamesReader& received, bool in_world,
                       const OverlayStepInput& input);

}  // namespace kestrune_tessary::core
