#pragma once
// The item tracker (F6): how far the run has come, the region rows with their lock-hint buttons,
// the map switches with the recorded pin, the review links, the bosses, items and hints, and on a
// bingo seed the card. The view is gathered from the session each frame, drawn, and the user's
// choices applied after; the body never talks to the server (a bingo claim is the one thing it
// records and saves itself).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kestrune_tessary/bingo/bingo_card.hpp"
#include "kestrune_tessary/core/check_state.hpp"
#include "kestrune_tessary/core/overlay_view_state.hpp"
#include "kestrune_tessary/core/progression_state.hpp"
#include "kestrune_tessary/core/receive_state.hpp"
#include "kestrune_tessary/core/save_file_state.hpp"
#include "kestrune_tessary/core/seed_tables.hpp"
#include "kestrune_tessary/core/session_start_state.hpp"
#include "kestrune_tessary/core/tick_context.hpp"
#include "kestrune_tessary/core/world_edge_state.hpp"
#include "kestrune_tessary/overlay/tracker_regions.hpp"
#include "ks_logic/checks/sweep_clause.hpp"
#include "ks_logic/checks/sweep_view.hpp"
#include "ks_logic/overlay/lock_hints.hpp"
#include "ks_logic/progression/tracker.hpp"

namespace platform::gfx {
class Frame;
}

namespace kestrune_tessary::core {

inline constexpr std::string_view kTrackerTitle = "Item Tracker###ty-tracker";
inline constexpr std::string_view kBingoTitle = "Bingo Card###ty-bingo-card";
inline constexpr float kTrackerMinWidth = 560.0f;
inline constexpr float kTrackerHeight = 560.0f;

inline constexpr std::string_view kAckLogLine =
    "Version mismatch warning acknowledged for this connection; pairing remains unsafe";
// A refused bingo board is kept and acknowledged in the same place as a version refusal; its
// banner and its lines say which refusal it is.
inline constexpr std::string_view kBingoRefusalBanner = "BINGO SEED REFUSED -- SLOT DATA NOT APPLIED";
inline constexpr std::string_view kBingoRefusalAckLogLine =
    "Bingo seed refusal acknowledged for this connection; the seed stays refused";
// Whether the kept refusal is a refused bingo board (rather than a version refusal).
bool is_bingo_refusal(std::string_view refusal);
inline constexpr std::string_view kBingoRefusedLine =
    "Bingo mark unavailable: character is loading, changing saves, or item delivery is paused.";

struct TrackerHintRow {
    std::string item;
    std::string player;
    std::int64_t location = 0;
    bool mine = false;
    bool found = false;
};

struct TrackerMember {
    std::int64_t location = 0;
    bool hinted = false;
    bool surface = false;
    bool in_logic = false;
    bool operator==(const TrackerMember&) const = default;
};

struct TrackerRegionRow {
    std::string name;
    std::vector<TrackerMember> members;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    bool accessible = false;
    bool operator==(const TrackerRegionRow&) const = default;
};

struct TrackerBossRow {
    std::string name;
    std::string label;
    bool felled = false;
};

// The counts and region rows of the seed's locations.
struct TrackerSummary {
    std::vector<TrackerRegionRow> regions;
    std::uint64_t checked = 0;
    std::uint64_t total = 0;
    std::uint64_t hidden = 0;
    std::uint64_t in_logic_done = 0, in_logic_total = 0, surface_done = 0, surface_total = 0;
    std::vector<std::int64_t> completed;  // the checked ids, ascending
};

// Inputs of the summary: the location lists and the seed's tables.
struct TrackerSummaryInputs {
    std::span<const std::int64_t> checked;
    std::span<const std::int64_t> missing;
    const std::unordered_set<std::uint64_t>* unobtainable = nullptr;
    const std::unordered_map<std::int64_t, std::string>* location_regions = nullptr;  // in-logic test
    const std::unordered_set<std::int64_t>* surface = nullptr;
    const std::set<std::string>* open_regions = nullptr;
    const std::map<std::int64_t, HintedLocation>* hinted = nullptr;
    const ks_logic::tracker::LocationRegions* groups = nullptr;  // the region each row stands for
};

// The summary built a slice at a time (the inputs' lists and open regions are copied; the maps
// must outlive the build).
class TrackerSummaryBuild {
public:
    explicit TrackerSummaryBuild(const TrackerSummaryInputs& in);
    // Locations grouped so far, and in all.
    std::size_t grouped() const { return next_; }
    std::size_t size() const { return checked_.size() + missing_.size(); }
    // Whether it reads a seed's location regions (which must outlive it).
    bool reads_seed() const { return in_.location_regions != nullptr; }

private:
    friend std::optional<TrackerSummary> build_tracker_summary(TrackerSummaryBuild& build, std::size_t budget);

    struct Group {
        std::vector<TrackerMember> members;
        std::uint64_t done = 0, total = 0;
        bool accessible = false;
    };
    // Groups up to `budget` more locations; true when every location is grouped.
    bool step(std::size_t budget);
    // Hands the summary of a build whose every location is grouped over.
    TrackerSummary finish();
    bool in_logic(std::int64_t id) const;
    Group& group_of(std::int64_t id);

    TrackerSummaryInputs in_;
    std::vector<std::int64_t> checked_, missing_;
    std::set<std::string> open_;
    std::map<std::string, Group, std::less<>> groups_;
    std::size_t next_ = 0;
    TrackerSummary out_;
};

// The row data of the tracker (its summary of the seed's locations), a slice at a time: groups up
// to `budget` more locations of `build` and, once every location is grouped, hands the summary
// over (nothing before). A seed's worth of locations is grouped over several frames.
std::optional<TrackerSummary> build_tracker_summary(TrackerSummaryBuild& build, std::size_t budget);

// Locations a tracker frame groups.
inline constexpr std::size_t kSummaryStep = 500;

// Where a pin may point: the candidates the built-in catalogues give for it, and those of them
// the seed holds.
enum class PinOutcome : std::uint8_t {
    not_enough = 0,
    conflicting = 1,
    no_match = 2,
    not_in_seed = 3,
    one = 4,
    several = 5,
};
struct PinCandidate {
    std::int64_t location = 0;
    std::uint32_t kind = 0;
    auto operator<=>(const PinCandidate&) const = default;
};
struct PinCandidates {
    PinOutcome outcome = PinOutcome::not_enough;
    std::vector<PinCandidate> all;
    std::vector<std::int64_t> in_seed;
};
// A pin names a lot by (key a = lot table, key b = lot row) and its marker's flag as the kind; a
// kind of 0 takes every kind.
PinCandidates pin_candidates(std::uint32_t kind, std::uint32_t key_a, std::uint32_t key_b,
                             const std::unordered_map<std::int64_t, std::string>& location_names);
// The built-in location catalogue's name of an id (bisection), or nothing.
std::optional<std::string_view> catalog_location_name(std::int64_t location);
// The outcome's text under the pin.
std::string_view pin_outcome_text(PinOutcome outcome);

struct MapPinView {
    std::uint32_t kind = 0, key_a = 0, key_b = 0;
    PinCandidates candidates;
    // A followed pin's timing: when it arrived (client ms) and the snapshot's age.
    std::optional<std::pair<std::uint64_t, std::uint32_t>> timing;
};

using ks_logic::lock_hints::LockPlacement;

// What the bingo card reads besides the view: the card, its save key, the counter progress of the
// last finished pass, and the claim of a square (which records it and saves at once).
struct TrackerBingo {
    const bingo_state::BingoCard* card = nullptr;
    std::optional<std::string> key;
    const std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>>* progress = nullptr;
    std::function<bool(std::int64_t location)> claim;
};

struct TrackerView {
    // Version mismatch.
    std::optional<std::string> mismatch_text;
    bool mismatch_acknowledged = false;
    // The bingo card (none in a view that has no card).
    TrackerBingo bingo;
    platform::gfx::Frame* ui = nullptr;

    bool connected = false;
    // The connected client (null while there is none), for the card's marks.
    const tessary_rs::client::Client* client = nullptr;
    // The summary (an empty one when nothing is known); the view lives for one frame.
    std::shared_ptr<const TrackerSummary> summary;
    // While the first summary of a connection is still being built: locations grouped so far and
    // in all. Its counters would read as an empty seed until it is done.
    std::optional<std::pair<std::size_t, std::size_t>> counting;
    const std::vector<std::string>* items_received = nullptr;

    // Map integration.
    bool share_check_states = true, color_map_pins = true, follow_map_pins = false;
    std::string sharing_status, colors_status;
    std::uint8_t follower_status = 0;
    std::optional<MapPinView> pin;
    bool pin_is_followed = false;
    bool pin_catalog_mismatch = false;
    std::string recorder_status;
    bool recording_active = false;
    bool record_requested = false, clear_requested = false;

    // Location names and labels.
    const std::unordered_map<std::int64_t, std::string>* location_names = nullptr;
    const ks_logic::sweep_clause::SweepIndex* sweep_clauses = nullptr;
    bool help_verify = false;
    std::optional<std::string> review_link;

    // Region summary, goal and capital.
    std::string region_summary_label;
    std::vector<std::string> included_regions, excluded_regions;
    std::optional<std::string> goal_status, capital_status, scaling_status;

    // Lock hints.
    std::optional<ks_logic::lock_hints::Credits> credits;
    ks_logic::lock_hints::LockHintOffer next_lock = ks_logic::lock_hints::offer::None{};
    std::vector<ks_logic::lock_hints::LockHintPurchase> purchases;  // chosen this frame
    std::int32_t own_slot = 0;
    bool lock_hints_usable = false;
    const std::unordered_map<std::int64_t, std::string>* location_regions = nullptr;
    ks_logic::lock_hints::RegionLocks region_locks;
    // The seed's lock placements (none before its slot data is applied).
    const std::unordered_map<std::string, ks_logic::slot_data::LockHintPlacement>* lock_placements = nullptr;
    std::set<std::pair<std::int64_t, std::int32_t>> hint_pairs;
    ks_logic::lock_hints::ScoutNames scout_cache;
    ks_logic::lock_hints::HintedSet hinted;
    ks_logic::lock_hints::PriceInputs price;

    // Boss sweeps.
    bool has_sweeps = false;
    std::vector<ks_logic::sweep_view::SweepRegionBucket> sweep_groups;
    std::uint64_t sweep_hidden_groups = 0;
    std::string sweep_summary;

    bool in_logic_only = false;
    bool surface_only = false;
    std::vector<TrackerBossRow> bosses;
    std::uint64_t bosses_felled = 0;
    std::vector<TrackerHintRow> hints;

    const TrackerSummary& counts() const;
};

// Where the seed placed a lock item, as a lock hint names it; nothing without a placement (or for
// a player number no hint can carry).
std::optional<LockPlacement> lock_placement(const TrackerView& v, const std::string& lock_item);

// The window's first-use size and limits for a display of W x H whose widest measured line is
// `widest`; a display size that is not a number counts as 0 (the minimums hold).
struct TrackerWindowSize {
    float width = 0, height = 0;
    float max_width = 0, max_height = 0;
};
TrackerWindowSize tracker_window_size(float display_w, float display_h, float widest, float item_spacing,
                                      float window_padding, float scrollbar, bool bingo);

// Appends each purchase unless the same {location, player} is queued or bought already.
void queue_purchases(std::vector<ks_logic::lock_hints::LockHintPurchase>& queue,
                     const std::vector<ks_logic::lock_hints::LockHintPurchase>& bought,
                     const std::vector<ks_logic::lock_hints::LockHintPurchase>& purchases);

// The location's name with its sweep clause, or "(location {})" when the seed cannot name it.
std::string location_label(const TrackerView& view, std::int64_t id);

// One region row's lock-hint button.
ks_logic::lock_hints::RegionLockState row_lock_state(const TrackerView& view, const TrackerRegionRow& row);
// The row's pass (0 or 1) and header label.
std::pair<int, std::string> row_header(const TrackerRegionRow& row, const ks_logic::lock_hints::RegionLockState& state);

// "Review" and "Map" after a location the seed names; a click replaces `link`.
void draw_review_buttons(const std::unordered_map<std::int64_t, std::string>& names, platform::gfx::Frame* ui,
                         std::int64_t location, std::optional<std::string>& link);

// Opens a player-review link in the browser through the desktop; only an http or https link is
// handed over. A failure is a line of the connection log.
void open_review_link(shared::core::ConnectionDriver& driver, const std::string& link);

// A bingo claim: recorded under the bingo save key and saved at once when the character is
// settled; otherwise the refusal line. True when recorded.
bool claim_bingo_square(shared::core::ConnectionDriver& driver, SaveFileState& save, ReceiveState& receive,
                        bingo_state::BingoCard& bingo, const CheckState& checks,
                        const SessionStartState& session_start, std::int64_t location);

TrackerView build_tracker_view(const TickContext& ctx, const SeedTables& seed, OverlayViewState& view,
                               const CheckState& checks, const ProgressionState& progression,
                               const WorldEdgeState& world, const ReceivedNamesReader& received);
void draw_tracker_body(TrackerView& view);
void draw_tracker_window(const TickContext& ctx, SeedTables& seed, OverlayViewState& view, const CheckState& checks,
                         ProgressionState& progression, const WorldEdgeState& world,
                         const ReceivedNamesReader& received, TrackerBingo bingo, platform::gfx::Frame& frame);
// Step 17 on: what the body chose, applied to the session.
void apply_tracker_actions(const TickContext& ctx, SeedTables& seed, OverlayViewState& view,
                           ProgressionState& progression, TrackerView& tracker, bool still_open);

}  // namespace kestrune_tessary::core
