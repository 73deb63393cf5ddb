/*
 * Gathers what the tracker window shows, draws it and carries out what the player asked for in it.
 * draw_tracker_window runs once through a fixed order: build_tracker_view copies state into a
 * TrackerView, the window is sized from its text, the body is drawn and may set requests on the
 * view, and apply_tracker_actions writes switches and requests back. The location summary is the
 * costly part, so it is built in slices over several frames and kept in the overlay state between
 * them. Helpers turn map pins into candidate locations and work out the lock state of a region
 * row.
 */
#include "kestrune_tessary/overlay/tracker_window.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <imgui.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "kestrune_tessary/checks/scout_proof.hpp"
#include "kestrune_tessary/core/bingo_progress.hpp"
#include "kestrune_tessary/core/core_helpers.hpp"
#include "kestrune_tessary/core/save_persistence.hpp"
#include "kestrune_tessary/delivery/reconcile_switches.hpp"
#include "kestrune_tessary/delivery/save_identity.hpp"
#include "kestrune_tessary/gameplay/scaling.hpp"
#include "kestrune_tessary/host/event_flags.hpp"
#include "kestrune_tessary/host/game.hpp"
#include "kestrune_tessary/host/inventory_ptr.hpp"
#include "kestrune_tessary/integrations/map_checks.hpp"
#include "kestrune_tessary/overlay/hint_notices.hpp"
#include "kestrune_tessary/overlay/map_publishing.hpp"
#include "kestrune_tessary/overlay/overlay_frame.hpp"
#include "kestrune_tessary/overlay/tracker_regions.hpp"
#include "kestrune_tessary/progression/region.hpp"
#include "kestrune_tessary/progression/respec.hpp"
#include "ks_logic/checks/sweep_boss_names.hpp"
#include "ks_logic/overlay/map_colors.hpp"
#include "ks_logic/progression/region.hpp"
#include "platform/os/process.hpp"

namespace kestrune_tessary::core {

namespace lh = ks_logic::lock_hints;
namespace sv = ks_logic::sweep_view;
namespace tc = tessary_rs::client;

// Gives nothing when there is no placement table, no entry for the lock, or a player number above
// INT32_MAX. The last test keeps the cast to a signed number from turning a large player number
// negative.
std::optional<LockPlacement> lock_placement(const TrackerView& v, const std::string& lock_item) {
    if (v.lock_placements == nullptr) return std::nullopt;
    const auto p = v.lock_placements->find(lock_item);
    if (p == v.lock_placements->end() || p->second.player > static_cast<std::uint32_t>(INT32_MAX)) return std::nullopt;
    return LockPlacement{p->second.location, static_cast<std::int32_t>(p->second.player)};
}

namespace {

// NaN and infinity become 0, so a bad display or text measure falls back to the minimum sizes
// instead of spreading through the sums.
float finite_or_zero(float v) { return std::isfinite(v) ? v : 0.0f; }

// Stand-in rows of the host world's pin catalogues: (lot table, lot row, marker flag, location)
// sorted by (lot table, lot row); and (marker flag, location) for markers without a lot.
struct LotPinRow {
    std::uint32_t a = 0, b = 0, kind = 0;
    std::int64_t location = 0;
};
constexpr std::array<LotPinRow, 8> kLotPins{{
    {1, 10010, 1040010, 9001},
    {1, 10020, 1040020, 9002},
    {1, 10030, 1040030, 9003},
    {1, 10060, 1040060, 9002},
    {1, 10060, 1040060, 9003},
    {1, 10070, 1040070, 9100},
    {2, 20040, 1040040, 9004},
    {2, 20050, 1040050, 9005},
}};
struct FlagPinRow {
    std::uint32_t kind = 0;
    std::int64_t location = 0;
};
constexpr std::array<FlagPinRow, 3> kFlagPins{{
    {1040100, 9004},
    {1040100, 9005},
    {1040200, 9200},
}};

constexpr std::string_view kFelled = "Felled: ";

// Drops a leading "Felled: " and nothing else: "Felled: X" gives "X", while a name without the
// prefix comes back unchanged.
std::string without_felled(std::string_view name) {
    return std::string(name.starts_with(kFelled) ? name.substr(kFelled.size()) : name);
}

constexpr std::string_view kRecorderActive =
    "Recording for up to 30 seconds. Close F6, hide the client with F5 if open, then hover a map pin. Reopen F6 to "
    "read the result.";
constexpr std::string_view kRecorderIdle =
    "Record a map pin without keeping the client open. Nothing is submitted or changed.";

// A cheap fingerprint of the location table, the hints and the seed's tables: the summary is
// built again only when it changes.
std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
    // The old value feeds the shifts, so order counts: the same ids mixed in another order give
    // another key. That costs at most an extra rebuild.
    h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h;
}

}  // namespace

bool is_bingo_refusal(std::string_view refusal) { return refusal.starts_with(kBingoRefusedPrefix); }

// Before the first summary is finished this returns a shared, empty summary, so callers can read
// counts without a null check. Otherwise the reference points into the summary the view holds, and
// must not outlive it.
const TrackerSummary& TrackerView::counts() const {
    static const TrackerSummary none;
    return summary ? *summary : none;
}

// Plain mode fits the width to the widest measured line, between the minimum width and 85% of the
// display, with a fixed height. Bingo mode ignores the text: on a 1920x1080 display it gives 980
// by 918, with a maximum of 1824 by 1026. The maximum width never drops below the minimum, so the
// constraints set from it stay in order.
TrackerWindowSize tracker_window_size(float display_w, float display_h, float widest, float item_spacing,
                                      float window_padding, float scrollbar, bool bingo) {
    const float w = finite_or_zero(display_w);
    const float h = finite_or_zero(display_h);
    const float limit = std::max(0.85f * w, kTrackerMinWidth);
    const float content = std::max(kTrackerMinWidth, finite_or_zero(widest) + item_spacing + 2 * window_padding + scrollbar);
    TrackerWindowSize out;
    out.max_width = std::max(0.95f * w, kTrackerMinWidth);
    out.max_height = 0.95f * h;
    if (bingo) {
        out.width = std::min(out.max_width, 980.0f);
        out.height = 0.85f * h;
    } else {
        out.width = std::min(limit, content);
        out.height = kTrackerHeight;
    }
    return out;
}

// Adds a purchase only if it is neither queued nor bought. The queue is searched again for each
// entry, so a purchase listed twice in one call is also added once.
void queue_purchases(std::vector<lh::LockHintPurchase>& queue, const std::vector<lh::LockHintPurchase>& bought,
                     const std::vector<lh::LockHintPurchase>& purchases) {
    for (const auto& p : purchases) {
        const bool known = std::find(queue.begin(), queue.end(), p) != queue.end() ||
                           std::find(bought.begin(), bought.end(), p) != bought.end();
        if (!known) queue.push_back(p);
    }
}

// Falls back to the bare id when the names are not loaded or do not list it: 9001 becomes
// "(location 9001)".
std::string location_label(const TrackerView& view, std::int64_t id) {
    if (view.location_names) {
        if (auto it = view.location_names->find(id); it != view.location_names->end()) {
            return ks_logic::sweep_clause::clause_text(it->second, id, view.sweep_clauses);
        }
    }
    return fmt::format("(location {})", id);
}

// A build lives longer than the call that starts it, so the id lists and the open regions are
// copied and in_ is set to those copies. The other tables are still read through the caller's
// pointers and must stay alive until the build ends.
TrackerSummaryBuild::TrackerSummaryBuild(const TrackerSummaryInputs& in)
    : in_(in), checked_(in.checked.begin(), in.checked.end()), missing_(in.missing.begin(), in.missing.end()) {
    if (in.open_regions) open_ = *in.open_regions;
    in_.checked = checked_;
    in_.missing = missing_;
    in_.open_regions = &open_;
}

// Errs on the side of reachable: with no region table, no entry for the id or an empty region
// name, the location counts as in logic. Only a named region that is not open says no.
bool TrackerSummaryBuild::in_logic(std::int64_t id) const {
    if (!in_.location_regions) return true;
    auto it = in_.location_regions->find(id);
    return it == in_.location_regions->end() || it->second.empty() || open_.contains(it->second);
}

// Returns a reference into groups_, so the caller updates the stored group directly. A missing
// grouping table is replaced by an empty one.
TrackerSummaryBuild::Group& TrackerSummaryBuild::group_of(std::int64_t id) {
    static const ks_logic::tracker::LocationRegions no_groups;
    return ks_logic::tracker::coarse_key_of(groups_, in_.groups ? *in_.groups : no_groups, static_cast<std::uint64_t>(id));
}

// Handles up to budget locations and returns true once none are left. next_ runs over the checked
// ids first and then the missing ones. With 3 checked, 5 missing and a budget of 4, the first call
// takes the 3 checked and 1 missing and returns false; the second takes the other 4 and returns
// true.
bool TrackerSummaryBuild::step(std::size_t budget) {
    auto surface = [&](std::int64_t id) { return in_.surface != nullptr && in_.surface->contains(id); };
    for (; budget != 0 && next_ < checked_.size() + missing_.size(); --budget, ++next_) {
        if (next_ < checked_.size()) {
            const std::int64_t id = checked_[next_];
            auto& g = group_of(id);
            const bool l = in_logic(id);
            ++g.done;
            ++g.total;
            g.accessible = l;
            if (l) {
                ++out_.in_logic_done;
                ++out_.in_logic_total;
            }
            if (surface(id)) {
                ++out_.surface_done;
                ++out_.surface_total;
            }
            continue;
        }
        const std::int64_t id = missing_[next_ - checked_.size()];
        // Tested before group_of, so a group whose locations are all hidden gets no row. Checked
        // locations skip this test: one that was checked counts even if it is listed as
        // unobtainable.
        if (in_.unobtainable && in_.unobtainable->contains(static_cast<std::uint64_t>(id))) {
            ++out_.hidden;
            continue;
        }
        auto& g = group_of(id);
        const bool l = in_logic(id);
        const bool s = surface(id);
        ++g.total;
        g.accessible = l;
        if (l) ++out_.in_logic_total;
        if (s) ++out_.surface_total;
        // Only missing locations become members. Checked ones show up in the group's done and
        // total counts and in the completed list.
        g.members.push_back({id, in_.hinted != nullptr && in_.hinted->contains(id), s, l});
    }
    return next_ == checked_.size() + missing_.size();
}

// Call once, after step has returned true: it moves the lists and the result out and leaves the
// build spent. Hidden locations leave the total, so 3 checked and 5 missing with 1 hidden give 7.
TrackerSummary TrackerSummaryBuild::finish() {
    out_.checked = checked_.size();
    out_.total = checked_.size() + missing_.size() - out_.hidden;
    out_.regions.reserve(groups_.size());
    for (auto& [name, g] : groups_) {
        // Sorting by id makes the rows independent of the order the ids came in. It also fixes
        // which member is first, and row_lock_state takes the region's lock from that one.
        std::sort(g.members.begin(), g.members.end(),
                  [](const TrackerMember& a, const TrackerMember& b) { return a.location < b.location; });
        out_.regions.push_back({name, std::move(g.members), g.done, g.total, g.accessible});
    }
    groups_.clear();
    out_.completed = std::move(checked_);
    std::sort(out_.completed.begin(), out_.completed.end());
    return std::move(out_);
}

// An empty result means more slices are needed, so call again with the same build. Once a summary
// comes back the build must be dropped, since finish has emptied it.
std::optional<TrackerSummary> build_tracker_summary(TrackerSummaryBuild& build, std::size_t budget) {
    if (!build.step(budget)) return std::nullopt;
    return build.finish();
}

// Looks a pin up by its lot (a, b) when either part is set, and by its marker flag otherwise. For
// a=1, b=10060 and kind=0 two rows match, 9002 and 9003: if the seed names both the outcome is
// several, if it names one the outcome is one, and if it names neither it is not_in_seed.
PinCandidates pin_candidates(std::uint32_t kind, std::uint32_t a, std::uint32_t b,
                             const std::unordered_map<std::int64_t, std::string>& location_names) {
    PinCandidates out;
    if (a != 0 || b != 0) {
        // A half-filled pair or a table other than 1 and 2 cannot be looked up. It is reported as
        // conflicting rather than retried by marker flag, which could name an unrelated location.
        if (b == 0 || (a != 1 && a != 2)) {
            out.outcome = PinOutcome::conflicting;
            return out;
        }
        // The binary search relies on the table staying sorted by (a, b). The comparison ignores
        // the other two fields, so the zeros in the probe do not matter and all rows of one lot
        // are found together.
        auto range = std::equal_range(kLotPins.begin(), kLotPins.end(), LotPinRow{a, b, 0, 0},
                                      [](const LotPinRow& x, const LotPinRow& y) {
                                          return std::pair(x.a, x.b) < std::pair(y.a, y.b);
                                      });
        for (auto it = range.first; it != range.second; ++it) {
            // A kind of 0 means the pin carried no marker flag, so the lot alone decides. A
            // non-zero kind must agree as well: lot (1, 10010) with kind 1040020 leaves no
            // candidate.
            if (kind == 0 || it->kind == kind) out.all.push_back({it->location, it->kind});
        }
    } else {
        // With neither a lot nor a marker flag there is nothing to search by.
        if (kind == 0) {
            out.outcome = PinOutcome::not_enough;
            return out;
        }
        auto range = std::equal_range(kFlagPins.begin(), kFlagPins.end(), FlagPinRow{kind, 0},
                                      [](const FlagPinRow& x, const FlagPinRow& y) { return x.kind < y.kind; });
        for (auto it = range.first; it != range.second; ++it) out.all.push_back({it->location, it->kind});
    }
    std::sort(out.all.begin(), out.all.end());
    // std::unique removes only neighbours, so the sort must come first.
    out.all.erase(std::unique(out.all.begin(), out.all.end()), out.all.end());
    for (const auto& c : out.all) {
        if (c.location >= 0 && location_names.contains(c.location)) out.in_seed.push_back(c.location);
    }
    // An empty list is tested first, to tell a pin that matches no row from one whose locations
    // are not in this seed.
    if (out.all.empty()) {
        out.outcome = PinOutcome::no_match;
    } else if (out.in_seed.empty()) {
        out.outcome = PinOutcome::not_in_seed;
    } else {
        out.outcome = out.in_seed.size() == 1 ? PinOutcome::one : PinOutcome::several;
    }
    return out;
}

// Reads the built-in name table, not the names of the connected game, so the two can be compared.
std::optional<std::string_view> catalog_location_name(std::int64_t location) {
    const auto* name = ks_logic::map_colors::builtin_name(builtin_location_names(), location);
    if (name == nullptr) return std::nullopt;
    return *name;
}

std::string_view pin_outcome_text(PinOutcome outcome) {
    switch (outcome) {
        case PinOutcome::not_enough: return "This pin does not provide enough information to identify a location.";
        case PinOutcome::conflicting:
            return "This pin returned conflicting or unsupported information. No location selected.";
        case PinOutcome::no_match: return "We do not have a matching location for this pin yet.";
        case PinOutcome::not_in_seed: return "This pin has no matching location in your current seed.";
        case PinOutcome::one: return "Possible matching location in your seed:";
        case PinOutcome::several:
            return "This pin may represent several locations. We cannot tell which one from the pin alone:";
    }
    // Reached only by a value outside the enumeration; the switch covers the named outcomes.
    return "";
}

// Finds the row's lock through its first missing location: location to region, then region to lock
// item. The answer is None for an open row, while lock hints are not usable, when the row has no
// missing location left, and when its region has no entry in region_locks.
lh::RegionLockState row_lock_state(const TrackerView& v, const TrackerRegionRow& row) {
    if (row.accessible || !v.lock_hints_usable) return lh::region_state::None{};
    std::string lock_item;
    if (!row.members.empty() && v.location_regions) {
        if (auto r = v.location_regions->find(row.members.front().location); r != v.location_regions->end()) {
            if (auto lock = v.region_locks.find(r->second); lock != v.region_locks.end()) lock_item = lock->second;
        }
    }
    if (lock_item.empty()) return lh::region_state::None{};
    std::optional<std::int64_t> placement;
    lh::HintedSet placed_hint;
    const lh::HintedSet* hinted = &v.hinted;
    // With a known placement the hint must match both location and player. The general hinted set
    // holds bare location ids, so it is replaced by a set that is either empty or holds just this
    // location.
    if (const auto placed = lock_placement(v, lock_item)) {
        placement = placed->location;
        if (v.hint_pairs.contains({placed->location, placed->player})) placed_hint.insert(placed->location);
        hinted = &placed_hint;
    }
    return lh::region_lock_state(lock_item, v.scout_cache, placement, *hinted, v.price);
}

// The first value is 1 for a row whose name is withheld and 0 for a named row. ImGui takes the
// widget id from the part starting at "###", so a header stays open or closed while its counts
// change, and locked rows with the same visible text remain separate.
std::pair<int, std::string> row_header(const TrackerRegionRow& row, const lh::RegionLockState& state) {
    if (row.accessible) {
        return {0, fmt::format("{}  {}/{}{}###trk-region-{}", row.name, row.done, row.total, "", row.name)};
    }
    // A locked region is named only once its lock is hinted or known to be in another world;
    // otherwise the label withholds both the name and the counts.
    const bool known = std::holds_alternative<lh::region_state::Hinted>(state) ||
                       std::holds_alternative<lh::region_state::InAnotherWorld>(state);
    if (known) {
        return {0, fmt::format("{}  {}/{}{}###trk-region-{}", row.name, row.done, row.total, "  [locked]", row.name)};
    }
    return {1, fmt::format("Locked region  0/??{}###trk-region-{}", "  [locked]", row.name)};
}

void open_review_link(shared::core::ConnectionDriver& driver, const std::string& link) {
    // The link came from a click on this client's own buttons, but it carries a seed's location
    // name: only a web address is handed to the desktop, as one argument and never through a shell.
    const bool web = link.starts_with("https://") || link.starts_with("http://");
    if (!web) {
        shared::core::log_string(driver,
                                 fmt::format("Could not open player review: {}. Link: {}", "not a web address", link));
        return;
    }
    // A failed start is only logged, with the link in the message, so the player can still find it
    // there.
    auto started = platform::os::start_process("explorer.exe", {link});
    if (!started) {
        shared::core::log_string(driver,
                                 fmt::format("Could not open player review: {}. Link: {}", started.error(), link));
    }
}

// Marks a square as earned for the current save and writes the save at once. A refusal logs a
// line, returns false and leaves the card and the save as they were.
bool claim_bingo_square(shared::core::ConnectionDriver& driver, SaveFileState& save, ReceiveState& receive,
                        bingo_state::BingoCard& bingo, const CheckState& checks,
                        const SessionStartState& session_start, std::int64_t location) {
    const auto identity = reconcile_io::character_identity();
    const auto key = bingo_save_key(bingo, receive);
    // The order matters: identity, key and bound_character are tested before the last comparison
    // reads through them. The square is accepted only if the character in play sits in the save
    // slot this state is bound to, with no refusal latched and no respec requested or running.
    const bool settled = identity.has_value() && detour::inventory_ptr_usable() &&
                         !reconcile_io::refusal_latched() && !respec::RespecRequested.load() &&
                         !respec::RespecActive.load() && key.has_value() && receive.bound_character.has_value() &&
                         static_cast<std::int64_t>(identity->save_slot) == *receive.bound_character;
    if (!settled) {
        shared::core::log_string(driver, std::string(kBingoRefusedLine));
        return false;
    }
    // settled has already proved that key holds a value. The square is added before the save is
    // written, so that write includes it.
    bingo.bingo_earned[*key].insert(location);
    write_save_state(save, receive, bingo, checks, session_start);
    shared::core::log_string(driver, fmt::format("Bingo square marked; reward queued ({}).", location));
    return true;
}

namespace {

// Steps 1 and 7: names, the location lists and the summary, built again only on a change.
void gather_locations(const TickContext& ctx, const SeedTables& seed_tables, OverlayViewState& view, tc::Client& client,
                      const std::set<std::string>& open, TrackerView& v) {
    auto& names = view.tracker_names;
    // A new connection throws away the whole cache, including the summary and any build in
    // progress, so ids and names of the last connection cannot show up in this one.
    if (names.connection != ctx.driver.connections) {
        names = {};
        names.connection = ctx.driver.connections;
        names.locations.reserve(client.location_checked.size());
        collect_checked_ids(client.location_checked, client.own_game(), names.locations);
        collect_missing_ids(client.location_checked, client.own_game(), names.locations);
        names.sweep_clauses = ks_logic::sweep_clause::read_sweep_maps(client.slot_data);
    }
    // The item list is rebuilt when the number of received items changes. The set sorts the names
    // and keeps one of each, so three copies of an item give one entry.
    if (names.received != client.received_items.size()) {
        std::set<std::string> items;
        for (const auto& item : client.received_items) items.insert(item.item.item.name.str());
        names.items.assign(items.begin(), items.end());
        names.received = client.received_items.size();
    }
    v.location_names = &names.locations;
    v.items_received = &names.items;
    v.sweep_clauses = names.sweep_clauses ? &*names.sweep_clauses : nullptr;

    const auto* seed = seed_tables.seed_config ? &*seed_tables.seed_config : nullptr;
    v.lock_placements = seed ? &seed->lock_hint_placements : nullptr;
    // Checked and hinted ids go into the key one by one, while the seed and its tables count by
    // address and size. The open regions are not part of the key; they are compared in full below.
    std::uint64_t key = mix(0, client.location_checked.size());
    for (const auto& [id, checked] : client.location_checked) {
        if (checked) key = mix(key, static_cast<std::uint64_t>(id));
    }
    key = mix(key, view.hinted_locations.size());
    for (const auto& [id, h] : view.hinted_locations) key = mix(key, static_cast<std::uint64_t>(id));
    key = mix(key, reinterpret_cast<std::uintptr_t>(seed));
    key = mix(key, seed ? seed->location_regions.size() : 0);
    key = mix(key, seed ? seed->progression_surface.size() : 0);
    key = mix(key, view.tracker_regions.location_regions.size());
    key = mix(key, view.tracker_regions.hidden.size());
    const bool current = names.summary && names.summary_key == key && names.summary_open == open;
    // A build reads the seed's tables in place: one started over a seed that is gone is dropped.
    if (names.build && names.build->reads_seed() && seed == nullptr) names.build.reset();
    if (!current && !names.build) {
        // A seed's worth of locations is grouped over several frames; the rows built before stay
        // on show meanwhile. A change during a build waits for it to end (a burst of checks must
        // not restart it on every frame), then builds again.
        std::vector<std::int64_t> checked, missing;
        checked.reserve(client.location_checked.size());
        missing.reserve(client.location_checked.size());
        for (const auto& [id, is_checked] : client.location_checked) (is_checked ? checked : missing).push_back(id);
        TrackerSummaryInputs in;
        in.checked = checked;
        in.missing = missing;
        // Unlike the id lists, which the build copies, these are pointers to tables that it reads
        // again on later frames.
        in.unobtainable = &view.tracker_regions.hidden;
        in.location_regions = seed ? &seed->location_regions : nullptr;
        in.surface = seed ? &seed->progression_surface : nullptr;
        in.open_regions = &open;
        in.hinted = &view.hinted_locations;
        in.groups = &view.tracker_regions.location_regions;
        names.build = std::make_shared<TrackerSummaryBuild>(in);
        // Records the state the build started from, which may no longer be the current one when it
        // ends.
        names.build_key = key;
        names.build_open = open;
    }
    if (names.build) {
        // One slice per call, also on the frame that started the build, so a small game can have
        // its summary at once.
        if (auto built = build_tracker_summary(*names.build, kSummaryStep)) {
            names.summary = std::make_shared<const TrackerSummary>(std::move(*built));
            // Stores the key of the start, not the present one. If something changed during the
            // build, the comparison fails on the next frame and a new build begins; storing the
            // present key would hide that change.
            names.summary_key = names.build_key;
            names.summary_open = std::move(names.build_open);
            names.build.reset();
        }
    }
    v.summary = names.summary;
    // Progress is reported only while there is no earlier summary to show.
    if (!names.summary && names.build) v.counting = std::pair(names.build->grouped(), names.build->size());
}

// Step 8: one row per flag-keyed sweep.
void gather_sweeps(const SeedTables& seed_tables, const CheckState& checks, const tc::Client* client,
                   const std::set<std::string>& open, TrackerView& v) {
    // Builds one row for each sweep flag and its member locations, then sorts, sums up and groups
    // them. client may be null, in which case nothing counts as granted.
    const auto& sweeps = checks.flag_poll.flag_sweeps;
    if (sweeps.empty()) return;
    v.has_sweeps = true;
    const auto* seed = seed_tables.seed_config ? &*seed_tables.seed_config : nullptr;
    std::vector<sv::SweepBossRow> rows;
    rows.reserve(sweeps.size());
    for (const auto& [flag, members] : sweeps) {
        sv::SweepBossRow row;
        row.trigger_flag = flag;
        for (const auto& boss : checks.flag_poll.boss_locks) {
            if (boss.defeat_flag == flag) row.boss_name = without_felled(boss.name);
        }
        // The seed's own boss name comes first and the built-in table is the fallback. A sweep
        // known to neither keeps an empty name.
        if (!row.boss_name) {
            if (auto name = ks_logic::sweep_boss_names::boss_name(flag)) row.boss_name = std::string(*name);
        }
        row.total = members.size();
        for (std::int64_t m : members) {
            if (client && tc::is_location_checked(*client, m)) ++row.granted;
            // The row takes the region of the first member that has a named one; later members no
            // longer change it.
            if (!row.region && seed) {
                if (auto r = seed->location_regions.find(m); r != seed->location_regions.end() && !r->second.empty()) {
                    row.region = r->second;
                }
            }
        }
        // A sweep without a known region counts as reachable, in line with in_logic for locations.
        row.reachable = !row.region || open.contains(*row.region);
        // Either source is enough: the polled record of felled bosses or the flag read from the
        // game now.
        row.fired = checks.flag_poll.felled_bosses.contains(flag) || event_flags::get_flag(flag);
        rows.push_back(std::move(row));
    }
    std::sort(rows.begin(), rows.end(), [](const sv::SweepBossRow& a, const sv::SweepBossRow& b) {
        // An empty optional sorts before any name, so unnamed sweeps come first. The flag settles
        // ties and keeps the order steady between frames.
        return std::tie(a.boss_name, a.trigger_flag) < std::tie(b.boss_name, b.trigger_flag);
    });
    // The summary is taken from all rows, before boss_rows splits them into shown groups and a
    // hidden count.
    v.sweep_summary = sv::summary_text(rows);
    auto [groups, hidden] = sv::boss_rows(rows, seed && seed->reveal_sweep_boss_names);
    v.sweep_groups = std::move(groups);
    v.sweep_hidden_groups = hidden;
}

// Step 15: the newer of the recorded and the followed pin, and where it may point.
void gather_pin(const OverlayViewState& view, TrackerView& v) {
    const auto& recorder = view.map_pin_recorder;
    const auto& follower = view.map_pin_follower;
    const bool recorded = recorder.last_pin.has_value();
    const bool followed = follower.latest.has_value();
    if (!recorded && !followed) return;
    // Each pin carries a time, and the later one wins; on a tie the followed pin is used. The test
    // for recorded comes first because last_pin is read only when it exists.
    v.pin_is_followed = followed && (!recorded || follower.latest->at >= recorder.last_pin->recorded_at_ms);
    MapPinView pin;
    if (v.pin_is_followed) {
        const auto& p = *follower.latest;
        pin.kind = p.original_flag;
        pin.key_a = p.lot_table;
        pin.key_b = p.lot_row;
        pin.timing = std::pair(p.at, p.source_age);
    } else {
        const auto& p = recorder.last_pin->pin;
        pin.kind = p.original_flag;
        pin.key_a = p.lot_table;
        pin.key_b = p.lot_row;
    }
    // Without location names the lookup runs against an empty map, so matching pins come out as
    // not_in_seed.
    static const std::unordered_map<std::int64_t, std::string> no_names;
    const auto& names = v.location_names ? *v.location_names : no_names;
    pin.candidates = pin_candidates(pin.kind, pin.key_a, pin.key_b, names);
    for (std::int64_t id : pin.candidates.in_seed) {
        const auto catalogued = catalog_location_name(id);
        // names.at cannot throw here, because pin_candidates puts an id in in_seed only after
        // finding it in this same map.
        if (!catalogued || *catalogued != names.at(id)) v.pin_catalog_mismatch = true;
    }
    v.pin = std::move(pin);
}

}  // namespace

// Collects a fresh view on each call; the step numbers in the comments are not the order they run
// in. The open regions must come before the summary and the sweeps, which use them, and the
// summary before the lock hints, which need its counts.
TrackerView build_tracker_view(const TickContext& ctx, const SeedTables& seed_tables, OverlayViewState& view,
                               const CheckState& checks, const ProgressionState& progression,
                               const WorldEdgeState& world, const ReceivedNamesReader& received) {
    TrackerView v;
    // The switches are copied out here for the window to change and copied back by
    // apply_tracker_actions.
    v.in_logic_only = view.tracker_in_logic_only;
    v.surface_only = view.tracker_surface_only;
    v.help_verify = view.help_verify_locations;
    v.share_check_states = view.share_check_states;
    v.color_map_pins = view.color_map_pins;
    v.follow_map_pins = view.follow_map_pins;
    v.mismatch_acknowledged = seed_tables.version_mismatch_acknowledged;
    const auto* seed = seed_tables.seed_config ? &*seed_tables.seed_config : nullptr;
    // The kept refusal: a refused bingo board (no slot data is applied then) or the applied
    // seed's version refusal.
    v.mismatch_text = seed_tables.seed_refusal;
    if (!v.mismatch_text && seed) v.mismatch_text = seed->version_refusal;
    tc::Client* client = ctx.driver.connected_client();
    v.connected = client != nullptr;
    v.client = client;

    // 3-4. Scaling where the player stands; open regions.
    if (auto region = world.player_folded_region) {
        v.scaling_status = scaling::overlay_status(static_cast<std::int32_t>(*region));
    }
    const auto open = build_tracker_regions(seed_tables, view, received);

    // 1, 2, 7. Locations, names and the summary.
    if (client) {
        v.own_slot = static_cast<std::int32_t>(client->slot);
        gather_locations(ctx, seed_tables, view, *client, open, v);
    }

    // 5. Region summary: the built-in regions whose lock the seed has.
    lh::RegionLocks all_locks;
    if (seed) {
        constexpr std::string_view suffix = " Lock";
        for (const auto& [lock, flag] : seed->region_locks.region_open_flags) {
            // Turns "X Lock" into "X". Keys without the suffix, or made of nothing else, name no
            // region and are left out.
            if (!lock.ends_with(suffix) || lock.size() == suffix.size()) continue;
            all_locks.emplace(lock.substr(0, lock.size() - suffix.size()), lock);
        }
    }
    // The game's regions split by whether the seed has a lock key of that name; the seed's own
    // regions head the region rows below.
    auto split = ks_logic::tracker::regions_in_seed(view.tracker_regions.key_locks);
    v.included_regions = std::move(split.included);
    v.excluded_regions = std::move(split.excluded);
    v.region_summary_label = fmt::format("regions in seed: {}/{} (expand for included/excluded)", v.included_regions.size(),
                                         v.included_regions.size() + v.excluded_regions.size());

    // 6. Capital line.
    if (seed && all_locks.contains(std::string(kCapitalRegion))) {
        const auto lock = region_lock_item(kCapitalRegion);
        static const keyitems::ReceivedNameSet none;
        // A null set, or no connection, is treated as nothing received, so the line still appears.
        const auto* names = client ? received() : nullptr;
        const auto& received_names = names ? *names : none;
        v.capital_status = ks_logic::region::door_state_name(lock, received_names.contains(lock),
                                                             keyitems::great_rune_mask(received_names),
                                                             seed->region_locks.capital_gate.great_runes);
    }

    // 8. Boss sweeps.
    gather_sweeps(seed_tables, checks, client, open, v);

    // 9. Hints, by item name.
    for (const auto& [id, h] : view.hinted_locations) v.hints.push_back({h.item, h.receiver, id, h.mine, h.found});
    // The stable sort keeps hints for the same item in the order of hinted_locations, so they do
    // not swap places from frame to frame.
    std::stable_sort(v.hints.begin(), v.hints.end(), [](const auto& a, const auto& b) { return a.item < b.item; });

    // 10. Bosses.
    if (seed && !seed->boss_locks.empty()) {
        std::vector<map_checks::MapCheckDef> defs;
        defs.reserve(seed->boss_locks.size());
        for (const auto& b : seed->boss_locks) defs.push_back({b.name, b.region, b.boss_location, b.defeat_flag});
        const auto states = map_checks::collect_flag_states(defs);
        for (const auto& e : states.entries) v.bosses.push_back({e.first, e.second, e.done});
        v.bosses_felled = states.done;
    }

    // 11. Lock hints: priced over the seed's whole progression surface, as the notices are.
    const auto ledger = lock_hint_ledger_view(progression);
    const auto& counts = v.counts();
    // The total is 0 until the first summary is finished, so no price or offer is worked out from
    // unfinished counts.
    if (client && seed && counts.total != 0) {
        lh::PriceInputs& price = v.price;
        // Taken from the seed and not from counts.surface_total, which leaves out the unobtainable
        // locations and would give a different price base.
        price.surface_total = seed->progression_surface.size();
        price.surface_done = counts.surface_done;
        price.bought = ledger ? ledger->bought : 0;
        price.hint_points = lh::hint_points(client->hint_cost, client->location_checked.size());
        price.total_locations = client->location_checked.size();
        v.credits = lh::credits(price);
        v.lock_hints_usable = ledger && ledger->loaded && !ledger->purchases_disabled;
        const auto goal = region::goal_region_name();
        for (const auto& [region, lock] : all_locks) {
            // The goal region's lock is kept out of region_locks. That table feeds both the next
            // offer and row_lock_state, so neither offers a hint for it.
            if (!goal || region != *goal) v.region_locks.emplace(region, lock);
        }
        v.location_regions = &seed->location_regions;
        for (const auto& [id, entry] : scout_proof::cache_copy()) {
            // Location ids are the only key here, so entries of other slots are dropped before
            // they could be mistaken for this player's.
            if (entry.player_slot == client->slot) v.scout_cache.emplace(id, entry.item_name);
        }
        for (const auto& [id, h] : view.hinted_locations) v.hinted.insert(id);
        for (const auto& [location, slot] : view.hinted_for_me) {
            v.hint_pairs.insert({location, static_cast<std::int32_t>(slot)});
        }
        if (ledger) {
            for (const auto& b : ledger->bought_hints) {
                // hinted holds bare ids and therefore takes only purchases in this player's own
                // world. hint_pairs carries the player too and takes them all.
                if (b.player == v.own_slot) v.hinted.insert(b.location);
                v.hint_pairs.insert({b.location, b.player});
            }
        }
        if (v.lock_hints_usable) {
            // Must follow the loops above: the offer depends on the finished region_locks,
            // scout_cache and hinted sets.
            v.next_lock = lh::next_lock_offer(v.region_locks, open, seed->location_regions, v.scout_cache, v.hinted, price);
        }
    }

    // 12-14. Goal, map and recorder lines.
    v.goal_status = region::goal_gate_status_text();
    v.sharing_status = view.check_state_state.status.value_or(std::string(kChecksDefaultStatus));
    v.colors_status = view.lot_style_state.status.value_or(std::string(kColorsDefaultStatus));
    v.follower_status = static_cast<std::uint8_t>(view.map_pin_follower.status);
    v.recording_active = view.map_pin_recorder.active;
    v.recorder_status = view.map_pin_recorder.status.value_or(
        std::string(view.map_pin_recorder.active ? kRecorderActive : kRecorderIdle));

    // 15. The pin.
    gather_pin(view, v);
    return v;
}

// Writes back what the drawn window changed or asked for. Runs after drawing, since the body fills
// in the requests on tracker.
void apply_tracker_actions(const TickContext& ctx, SeedTables& seed, OverlayViewState& view,
                           ProgressionState& progression, TrackerView& tracker, bool still_open) {
    // 18. Purchases, once each.
    const auto ledger = lock_hint_ledger_view(progression);
    // Purchases already in the ledger are filtered out here. If there is no ledger view, an empty
    // list stands for it and only the queue itself is checked for repeats.
    queue_purchases(view.lock_hint_purchase_queue, ledger ? ledger->bought_hints : std::vector<lh::LockHintPurchase>{},
                    tracker.purchases);
    // The ledger carries the purchases out; it refuses a pair already bought or queued.
    for (const auto& purchase : view.lock_hint_purchase_queue) {
        progression.lock_hint_ledger.queue_purchase({purchase.location, static_cast<std::uint32_t>(purchase.player)});
    }
    // Emptied once the ledger has been given the entries; otherwise the next frame would hand them
    // over again.
    view.lock_hint_purchase_queue.clear();

    // 19-20. Close button and switches.
    if (!still_open) view.tracker_open = false;
    view.tracker_in_logic_only = tracker.in_logic_only;
    view.tracker_surface_only = tracker.surface_only;
    view.help_verify_locations = tracker.help_verify;
    view.share_check_states = tracker.share_check_states;
    view.color_map_pins = tracker.color_map_pins;
    view.follow_map_pins = tracker.follow_map_pins;
    // The new switch values must be in view before this call, which works from view alone.
    apply_map_switches(view);
    auto& follower = view.map_pin_follower;
    // Reset only when the switch really changes. Doing it on each call would lose the followed pin
    // every frame.
    if (follower.enabled != view.follow_map_pins) {
        follower.enabled = view.follow_map_pins;
        follower.reset();
    }

    // 21. Recorder: Clear wins over Record.
    const std::uint64_t now = core_clock_ms(ctx);
    // Clear also resets the follower, so its pin goes away together with the running recording.
    if (tracker.clear_requested) {
        view.map_pin_recorder.stop();
        follower.reset();
    } else if (tracker.record_requested) {
        view.map_pin_recorder.start(now);
    }

    // 22. Review link.
    if (tracker.review_link) open_review_link(ctx.driver, *tracker.review_link);

    // 23. Acknowledgement, once per raised warning.
    if (tracker.mismatch_acknowledged && !seed.version_mismatch_acknowledged) {
        seed.acknowledge_refusal();
        if (tracker.mismatch_text) ctx.toasts.remove(*tracker.mismatch_text);
        // The text shown in the window was copied when the view was built. If the seed's refusal
        // differs from it, there are two toasts to take down; if they are equal, the first removal
        // was enough.
        if (seed.seed_refusal && (!tracker.mismatch_text || *seed.seed_refusal != *tracker.mismatch_text)) {
            ctx.toasts.remove(*seed.seed_refusal);
        }
        const bool bingo = tracker.mismatch_text && is_bingo_refusal(*tracker.mismatch_text);
        shared::core::log_string(ctx.driver, std::string(bingo ? kBingoRefusalAckLogLine : kAckLogLine));
    }
}

// Order of a frame: build the view, measure its text, draw, apply. The view is a local value, so
// anything that must last goes back through apply_tracker_actions.
void draw_tracker_window(const TickContext& ctx, SeedTables& seed, OverlayViewState& view, const CheckState& checks,
                         ProgressionState& progression, const WorldEdgeState& world,
                         const ReceivedNamesReader& received, TrackerBingo bingo_card, platform::gfx::Frame& frame) {
    TrackerView tracker = build_tracker_view(ctx, seed, view, checks, progression, world, received);
    tracker.bingo = std::move(bingo_card);
    tracker.ui = &frame;
    // Bingo layout needs both a card and a board on it; a card without a board gets the plain
    // window.
    const bool bingo = tracker.bingo.card != nullptr && tracker.bingo.card->bingo_board.has_value();
    const ImGuiIO& io = ImGui::GetIO();
    const ImGuiStyle& style = ImGui::GetStyle();
    // Measured from a sample with three-digit numbers, so the width does not jump as the real
    // amounts change.
    const float button = ImGui::CalcTextSize("Hint next lock (999 -- have 999)").x + style.ItemSpacing.x;
    float widest = 0.0f;
    // Keeps the largest width seen so far; extra is the room taken by whatever stands beside the
    // text on the same line.
    auto measure = [&](const std::string& line, float extra = 0.0f) {
        widest = std::max(widest, ImGui::CalcTextSize(line.c_str()).x + extra);
    };
    const auto& c = tracker.counts();
    measure(fmt::format("checks: {}/{}", c.checked, c.total));
    if (c.hidden != 0) measure(fmt::format("hidden: {} unobtainable in this seed", c.hidden));
    measure(tracker.region_summary_label);
    measure(fmt::format("in-logic: {}/{}   surface: {}/{}", c.in_logic_done, c.in_logic_total, c.surface_done,
                        c.surface_total));
    if (tracker.credits) measure(fmt::format("lock hints: {}/{} surface checks", tracker.credits->have, tracker.credits->cost), button);
    if (tracker.capital_status) measure(*tracker.capital_status);
    if (tracker.scaling_status) measure(*tracker.scaling_status);
    if (tracker.has_sweeps) measure(tracker.sweep_summary);
    for (const auto& group : tracker.sweep_groups) {
        measure(fmt::format("  {}", sv::group_heading(group)));
        for (const auto& [label, detail] : group.lines) measure(fmt::format("    {} -- {}", label, detail));
    }
    if (tracker.sweep_hidden_groups != 0) measure(fmt::format("  {}", sv::locked_groups_text(tracker.sweep_hidden_groups)));
    // A region row: the header's arrow and frame before its label, and beside it in the next column
    // the widest of the actions a row shows.
    const float row_action = std::max(ImGui::CalcTextSize("lock is in another world -- use !hint").x,
                                      ImGui::CalcTextSize("hint lock (999 -- have 999)").x + 2 * style.FramePadding.x);
    const float row_extra = ImGui::GetTreeNodeToLabelSpacing() + 2 * style.FramePadding.x + 4 * style.CellPadding.x +
                            style.ItemSpacing.x + row_action;
    // Both forms of a row are measured, since row_header may show the name or the masked label,
    // and learning a hint should not change the width needed.
    for (const auto& row : c.regions) {
        measure(fmt::format("{}  {}/{}  [locked]", row.name, row.done, row.total), row_extra);
        measure(fmt::format("Locked region  0/??  [locked]"), row_extra);
    }

    const auto size = tracker_window_size(io.DisplaySize.x, io.DisplaySize.y, widest, style.ItemSpacing.x,
                                          style.WindowPadding.x, style.ScrollbarSize, bingo);
    // ImGui uses this size only if it has none stored for the window, so a size the player chose
    // is kept. The constraints below apply on every frame.
    ImGui::SetNextWindowSize(ImVec2(size.width, size.height), ImGuiCond_FirstUseEver);
    ImGui::SetNextWindowSizeConstraints(ImVec2(kTrackerMinWidth, 240.0f), ImVec2(size.max_width, size.max_height));
    bool open = true;
    const std::string_view title = bingo ? kBingoTitle : kTrackerTitle;
    // ImGui takes a C string, so both titles must end in a null character. End follows whatever
    // Begin returns, as ImGui requires, even when the body is skipped.
    if (ImGui::Begin(title.data(), &open, ImGuiWindowFlags_HorizontalScrollbar)) draw_tracker_body(tracker);
    ImGui::End();
    // Runs even when the window is collapsed, because the close button is reported through open.
    apply_tracker_actions(ctx, seed, view, progression, tracker, open);
}

}  // namespace kestrune_tessary::core
