/*
 * Publishes lot colours and check states to the map engine and follows the pin under the player's
 * cursor. apply_map_switches withdraws what a changed switch affects; map_colors_step and
 * check_states_step then publish at intervals while the player is connected and in the world.
 * build_check_states gathers the server's checks, open regions and flag groups into one list for
 * the engine. Published flags, due times and status texts are kept in OverlayViewState, and the
 * withdraw functions clear them so that the next publish is due at once.
 */
#include "kestrune_tessary/overlay/map_publishing.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <unordered_set>

#include "kestrune_tessary/host/event_flags.hpp"
#include "kestrune_tessary/integrations/map_colors.hpp"
#include "kestrune_tessary/overlay/overlay_frame.hpp"
#include "kestrune_tessary/overlay/tracker_regions.hpp"
#include "ks_logic/overlay/map_checks.hpp"
#include "ks_base/log.hpp"

namespace kestrune_tessary::core {

namespace mcol = ks_logic::map_colors;
namespace mchk = ks_logic::map_checks;
namespace tc = tessary_rs::client;

namespace {

constexpr std::string_view kMapLogTarget = "kestrune_tessary::core";

// Stand-in rows of the host world's tables for the locations this build's worlds name; the
// engine numbers lots by these.
constexpr std::array<mcol::LotRow, 5> kLotTable{{
    {1, 10010, 1040010, 0, 9001},
    {1, 10020, 1040020, 0, 9002},
    {1, 10030, 1040030, 0, 9003},
    {2, 20040, 1040040, 0, 9004},
    {2, 20050, 1040050, 0, 9005},
}};
// The ids are those in the last field of the kLotTable rows, one name for each lot, so the two
// tables must be changed together.
constexpr std::array<mcol::LocationNameRow, 5> kLocationNames{{
    {9001, "Old Chapel - Chest"},
    {9002, "Old Chapel - Altar"},
    {9003, "Broken Gate - Cellar"},
    {9004, "Broken Gate - Wagon"},
    {9005, "Windy Hill - Shack"},
}};

std::vector<map_engine::LotStyleEntry> as_lot_styles(const std::vector<mcol::MapEntry>& entries) {
    std::vector<map_engine::LotStyleEntry> out;
    out.reserve(entries.size());
    for (const auto& e : entries) out.push_back({e.kind, e.id, e.value});
    return out;
}

std::vector<map_engine::CheckStateEntry> as_check_states(const std::vector<mcol::MapEntry>& entries) {
    std::vector<map_engine::CheckStateEntry> out;
    out.reserve(entries.size());
    for (const auto& e : entries) out.push_back({e.kind, e.id, e.value});
    return out;
}

std::string location_text(const tc::Client& client, std::int64_t id) {
    // The package is expected to name every own location; a gap shows the id.
    auto entry = tessary_rs::data::game::location_name_or_placeholder(client.own_game(), id);
    return entry ? entry->name.str() : fmt::format("(location {})", id);
}

}  // namespace

// Colouring or following pins needs the check states too, so either one shares them even with
// share_check_states off.
bool sharing_switch(const OverlayViewState& view) {
    return view.share_check_states || view.color_map_pins || view.follow_map_pins;
}

std::span<const mcol::LotRow> builtin_lot_table() { return kLotTable; }
std::span<const mcol::LocationNameRow> builtin_location_names() { return kLocationNames; }

// Copies enabled into armed, which observe_hover tests, so a change of enabled needs a reset to
// take full effect. The new generation sets later pins apart from those taken before, and the
// zeroed marker generation lets the engine's numbering start over.
void MapPinFollower::reset() {
    armed = enabled;
    ++generation;
    polled = false;
    fresh = false;
    last_marker_generation = 0;
    latest.reset();
    status = enabled ? FollowerStatus::active : FollowerStatus::off;
}

// Checks a hover record and stores it as the latest pin if it passes. Any result other than pin
// leaves latest as it was, so a reader must look at fresh to know whether it comes from this poll.
HoverResult observe_hover(MapPinFollower& f, const map_engine::HoverRecord& r, std::uint64_t now) {
    if (!f.enabled) {
        f.polled = false;
        return HoverResult::unavailable;
    }
    f.polled = true;
    f.fresh = false;
    if (!f.armed) return HoverResult::unavailable;
    // The size must match before the other fields mean anything; state is 0 for no pin or 1 for a
    // pin, and generation 0 is refused.
    if (r.size != sizeof(map_engine::HoverRecord) || r.state > 1 || r.generation == 0) return HoverResult::invalid;
    // An equal generation passes, so a pin that stays hovered is refreshed. After generation 7, a
    // record with 6 is stale and one with 7 is accepted.
    if (r.generation < f.last_marker_generation) return HoverResult::stale;
    // Recorded before the pin's own fields are checked, so an empty or invalid hover also makes
    // older records stale.
    f.last_marker_generation = r.generation;
    if (r.state == 0) return HoverResult::none;
    if (r.source_age > kMaxSourceAge || r.handle == 0 || r.lot_table > 2) return HoverResult::invalid;
    f.latest = FollowedPin{f.generation, r.generation, r.handle, r.original_flag, r.lot_table, r.lot_row, r.source_age, now};
    f.fresh = true;
    return HoverResult::pin;
}

// A location without an entry is out of logic, while one with an empty region name is always in
// logic. Otherwise its region must be in the open set.
bool in_logic(const std::unordered_map<std::int64_t, std::string>& location_regions,
              const std::set<std::string>& open_regions, std::int64_t location) {
    auto it = location_regions.find(location);
    return it != location_regions.end() && (it->second.empty() || open_regions.contains(it->second));
}

std::vector<std::string> sorted_open_regions(const std::set<std::string>& open_regions) {
    return {open_regions.begin(), open_regions.end()};  // a std::set is sorted already
}

void publish_map_colors(const TickContext& ctx, const SeedTables& seed, OverlayViewState& view) {
    tc::Client* client = ctx.driver.connected_client();
    if (client == nullptr) return;
    // The names and colourable lots are worked out once per connection, since this function runs
    // at every publish interval.
    if (view.colourable_connection != ctx.driver.connections) {
        std::unordered_map<std::int64_t, std::string> own_names;
        own_names.reserve(client->location_checked.size());
        for (const auto& [id, is_checked] : client->location_checked) own_names.emplace(id, location_text(*client, id));
        view.colourable_lots = mcol::colourable_lots(builtin_lot_table(), builtin_location_names(), own_names);
        view.colourable_connection = ctx.driver.connections;
    }
    mcol::IdSet checked, hinted;
    for (const auto& [id, is_checked] : client->location_checked) {
        if (is_checked) checked.insert(id);
    }
    for (const auto& [id, h] : view.hinted_locations) {
        // A hint colours a lot while the item is still to be found in the player's own world;
        // hinted_locations can hold other entries as well.
        if (h.mine && !h.found) hinted.insert(id);
    }
    const mcol::IdSet targets(seed.progression_targets.begin(), seed.progression_targets.end());
    const auto entries = as_lot_styles(mcol::lot_styles(view.colourable_lots, checked, hinted, targets));
    // A returned text means the engine refused. published then keeps its old value, so colours
    // sent earlier can still be withdrawn.
    if (auto refusal = map_colors::send_lot_styles(entries.empty() ? nullptr : entries.data(), entries.size())) {
        view.lot_style_state.status = std::move(*refusal);
        return;
    }
    // An empty list is the same call that withdraw_map_colors makes, so nothing remains to be
    // withdrawn after it.
    view.lot_style_state.published = !entries.empty();
    view.lot_style_state.status = std::string(kColorsActiveStatus);
}

// Returns an empty build without a client or seed config. Otherwise it splits the server's
// locations into checked and unchecked, narrows the unchecked ones to those in logic, and derives
// the entries from lots and then flag groups.
CheckStateBuild build_check_states(const TickContext& ctx, const SeedTables& seed_tables,
                                   const CheckState& checks, OverlayViewState& view,
                                   const ReceivedNamesReader& received) {
    CheckStateBuild out;
    tc::Client* client = ctx.driver.connected_client();
    if (client == nullptr || !seed_tables.seed_config) return out;
    const auto& seed = *seed_tables.seed_config;
    mcol::IdSet unchecked;
    unchecked.reserve(client->location_checked.size());
    for (const auto& [id, is_checked] : client->location_checked) {
        if (is_checked) {
            ++out.checked;
        } else {
            unchecked.insert(id);
        }
    }
    out.unchecked = unchecked.size();
    const auto open = build_tracker_regions(seed_tables, view, received);
    mcol::IdSet logic;
    for (std::int64_t id : unchecked) {
        if (in_logic(seed.location_regions, open, id)) logic.insert(id);
    }
    out.in_logic = logic.size();
    const mcol::IdSet targets(seed_tables.progression_targets.begin(), seed_tables.progression_targets.end());
    out.entries = mchk::lot_states(seed.location_flag_map, builtin_lot_table(), unchecked, targets, logic);
    const mchk::FlagGroups groups(checks.flag_poll.flag_sweeps.begin(), checks.flag_poll.flag_sweeps.end());
    auto group_entries = mchk::flag_group_states(groups, unchecked, targets, logic);
    out.entries.insert(out.entries.end(), group_entries.begin(), group_entries.end());
    if (const auto& second = second_flag_groups(seed_tables); !second.empty()) {
        const auto& scope = map_scope_locations(seed_tables);
        mcol::IdSet scoped;
        for (std::int64_t id : unchecked) {
            if (scope.contains(id)) scoped.insert(id);
        }
        // This pass gives the progression surface in the place where the first pass gives the
        // progression targets.
        const mcol::IdSet surface(seed.progression_surface.begin(), seed.progression_surface.end());
        std::unordered_set<std::uint32_t> listed;
        for (const auto& [flag, members] : groups) {
            // A flag whose group has no members is not listed, so it is not reported to the second
            // pass as already covered.
            if (!members.empty()) listed.insert(flag);
        }
        const mchk::FlagGroups second_groups(second.begin(), second.end());
        auto extra = mchk::flag_group_states(second_groups, scoped, surface, logic, &listed);
        out.entries.insert(out.entries.end(), extra.begin(), extra.end());
        // Merges the appended passes into one order by kind, then id: (1, 500), (2, 100), (1, 700)
        // becomes (1, 500), (1, 700), (2, 100). Being stable, it keeps entries with equal keys in
        // the order they were added.
        std::stable_sort(out.entries.begin(), out.entries.end(), [](const auto& a, const auto& b) {
            return std::pair(a.kind, a.id) < std::pair(b.kind, b.id);
        });
    }
    if (const auto& records = progression_target_records(seed_tables); !records.empty()) {
        add_progression_targets(records, out.entries, map_scope_locations(seed_tables), open, sweep_marker_table(seed_tables),
                                [](std::uint32_t f) { return event_flags::get_flag(f); });
    }
    // The fixed order matters for the summary: the same regions must give the same text, or
    // publish_check_states would log it again.
    out.open_regions = sorted_open_regions(open);
    return out;
}

std::string map_pins_summary_text(const CheckStateBuild& b, std::string_view status) {
    return fmt::format(
        "map pins: published {} lot state(s) from {} unchecked location(s) ({} checked on the server, excluded); {} in "
        "logic; open regions ({}): {}; engine: {}",
        b.entries.size(), b.unchecked, b.checked, b.in_logic, b.open_regions.size(), fmt::join(b.open_regions, ", "),
        status);
}

// The set is static because callers receive a reference that must outlive the call; the three
// functions below do the same.
const std::unordered_set<std::int64_t>& map_scope_locations(const SeedTables&) {
    static const std::unordered_set<std::int64_t> none;
    return none;
}

// An empty map makes build_check_states skip the second pass together with its sort.
const std::unordered_map<std::uint32_t, std::vector<std::int64_t>>& second_flag_groups(const SeedTables&) {
    static const std::unordered_map<std::uint32_t, std::vector<std::int64_t>> none;
    return none;
}

const std::vector<ProgressionTarget>& progression_target_records(const SeedTables&) {
    static const std::vector<ProgressionTarget> none;
    return none;
}

const std::vector<SweepMarker>& sweep_marker_table(const SeedTables&) {
    static const std::vector<SweepMarker> none;
    return none;
}

// Must run before the publish steps of the same frame. A withdrawal sets next_due to 0, so a
// switch just turned on is published in that frame instead of after the interval.
void apply_map_switches(OverlayViewState& view) {
    if (view.color_map_pins != view.lot_style_state.switch_applied) {
        withdraw_map_colors(view);
        view.lot_style_state.switch_applied = view.color_map_pins;
    }
    const bool sharing = sharing_switch(view);
    // Compares the combined switch: turning colours off while pins are still followed leaves the
    // check states in place.
    if (sharing != view.check_state_state.switch_applied) {
        withdraw_check_states(view);
        view.check_state_state.switch_applied = sharing;
    }
}

void publish_check_states(const TickContext& ctx, const SeedTables& seed, const CheckState& checks,
                          OverlayViewState& view, const ReceivedNamesReader& received) {
    if (!ctx.driver.connected()) return;
    const CheckStateBuild build = build_check_states(ctx, seed, checks, view, received);
    const auto entries = as_check_states(build.entries);
    auto sent = map_engine::send_check_states(entries.empty() ? nullptr : entries.data(), entries.size(), true);
    // Success carries a flag that picks the extra or the basic status. Unlike lot colours, an
    // empty list also counts as published, so a later withdrawal still reaches the engine.
    if (sent) {
        view.check_state_state.published = true;
        view.check_state_state.status = std::string(*sent ? kChecksExtraStatus : kChecksBasicStatus);
    } else {
        view.check_state_state.status = sent.error();
    }
    auto summary =
        map_pins_summary_text(build, view.check_state_state.status.value_or(std::string(kChecksDefaultStatus)));
    // This runs at every interval, so the line is logged when its counts, regions or engine status
    // differ from the last one.
    if (summary != view.map_pins_summary) {
        ks_base::log::info(kMapLogTarget, "{}", summary);
        view.map_pins_summary = std::move(summary);
    }
}

void withdraw_map_colors(OverlayViewState& view) {
    // The published test keeps repeated calls, such as those in each frame without a connection,
    // from reaching the engine. A refusal is ignored and not tried again, as published is cleared
    // either way.
    if (view.lot_style_state.published) (void)map_colors::send_lot_styles(nullptr, 0);
    view.lot_style_state.published = false;
    view.lot_style_state.next_due = 0;
    view.lot_style_state.status.reset();
}

void withdraw_check_states(OverlayViewState& view) {
    if (view.check_state_state.published) (void)map_engine::send_check_states(nullptr, 0, false);
    view.check_state_state.published = false;
    view.check_state_state.next_due = 0;
    view.check_state_state.status.reset();
}

void map_connection_step(OverlayViewState& view, bool connected) {
    // The first call has no earlier state to compare with, so it records the connection without
    // starting a new epoch.
    if (view.map_recorder_connected && *view.map_recorder_connected != connected) {
        view.map_pin_recorder.last_observation.reset();
        view.map_pin_recorder.seen_generation.reset();
        ++view.map_pin_recorder.epoch;
    }
    view.map_recorder_connected = connected;
    auto& f = view.map_pin_follower;
    // Resetting drops a pin taken under the previous connection state, and the zeroed next_poll
    // lets polling resume without a wait.
    if (f.last_connected != connected) {
        f.reset();
        f.next_poll = 0;
    }
    f.last_connected = connected;
}

void pin_following_step(OverlayViewState& view, const OverlayStepInput& in) {
    auto& f = view.map_pin_follower;
    if (!f.enabled) {
        f.status = FollowerStatus::off;
        return;
    }
    if (!in.input_free) {
        // Unavailable is kept, so that opening the tracker does not hide a failed poll behind
        // paused.
        if (f.status != FollowerStatus::unavailable) f.status = FollowerStatus::paused;
        return;
    }
    if (in.now < f.next_poll) return;
    f.status = FollowerStatus::active;
    // Set before the poll and left alone by reset, so a failed poll is also retried after the
    // interval and not in the next frame.
    f.next_poll = due_after(in.now, kFollowInterval);
    auto hover = map_engine::copy_hover();
    if (!hover) {
        f.reset();
        // Has to follow reset, which would otherwise leave the status active.
        f.status = FollowerStatus::unavailable;
        return;
    }
    (void)observe_hover(f, *hover, in.now);
}

void map_colors_step(const TickContext& ctx, const SeedTables& seed, OverlayViewState& view,
                     bool in_world, const OverlayStepInput& in) {
    if (in_world && in.connected && view.color_map_pins && in.now >= view.lot_style_state.next_due) {
        publish_map_colors(ctx, seed, view);
        // Moved on even after a refusal, so the engine is asked again at the next interval.
        view.lot_style_state.next_due = due_after(in.now, kPublishInterval);
    }
}

void check_states_step(const TickContext& ctx, const SeedTables& seed, const CheckState& checks,
                       OverlayViewState& view, const ReceivedNamesReader& received, bool in_world,
                       const OverlayStepInput& in) {
    if (in_world && in.connected && sharing_switch(view) && in.now >= view.check_state_state.next_due) {
        publish_check_states(ctx, seed, checks, view, received);
        view.check_state_state.next_due = due_after(in.now, kPublishInterval);
    }
}

}  // namespace kestrune_tessary::core
