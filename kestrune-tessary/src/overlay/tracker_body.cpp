// The tracker window's body: every panel in its order, drawn from the view. Actions go back into
// the view for the window to apply; only a bingo claim is recorded here.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <imgui.h>

#include <algorithm>
#include <array>

#include "kestrune_tessary/bingo/bingo_ui.hpp"
#include "kestrune_tessary/host/event_flags.hpp"
#include "kestrune_tessary/overlay/tracker_window.hpp"
#include "ks_logic/checks/log_location.hpp"
#include "ks_logic/overlay/player_review.hpp"

namespace kestrune_tessary::core {

namespace lh = ks_logic::lock_hints;
namespace sv = ks_logic::sweep_view;
namespace tc = tessary_rs::client;

namespace {

const ImVec4 kBanner(1.0f, 0.35f, 0.2f, 1.0f);
const ImVec4 kYellow(0.9882f, 0.9137f, 0.3098f, 1.0f);
const ImVec4 kOrange(0.9882f, 0.6863f, 0.2431f, 1.0f);
const ImVec4 kGrey(0.5f, 0.5f, 0.5f, 1.0f);

// The end pointer is passed because a string_view need not be null-terminated; the text is also
// drawn without format parsing.
void text(std::string_view s) { ImGui::TextUnformatted(s.data(), s.data() + s.size()); }

// The push and pop must stay paired, or the colour would leak into whatever is drawn next.
void coloured(const ImVec4& colour, std::string_view s) {
    ImGui::PushStyleColor(ImGuiCol_Text, colour);
    text(s);
    ImGui::PopStyleColor();
}

void dim(std::string_view s) { coloured(ImGui::GetStyle().Colors[ImGuiCol_TextDisabled], s); }

// Literal: names come from the seed and may hold format characters.
void wrapped(std::string_view s) { ImGui::TextWrapped("%s", std::string(s).c_str()); }

// A line the window's width is not measured for: one drawn whole would widen the content past the
// window, and every wrapped line would then wrap at that width, cut off at the window's edge.
void dim_wrapped(std::string_view s) {
    ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyle().Colors[ImGuiCol_TextDisabled]);
    wrapped(s);
    ImGui::PopStyleColor();
}

// Belongs to the item drawn last, so it must be called directly after the text or button it
// explains.
void tooltip(const char* s) {
    if (ImGui::IsItemHovered()) {
        ImGui::BeginTooltip();
        ImGui::TextUnformatted(s);
        ImGui::EndTooltip();
    }
}

bool small_button(const std::string& label) { return ImGui::SmallButton(label.c_str()); }

void disabled_button(const std::string& label) {
    ImGui::BeginDisabled();
    ImGui::SmallButton(label.c_str());
    ImGui::EndDisabled();
}

// The static empty map gives callers a reference that outlives the call when the view has no
// names; lookups in it simply find nothing.
const std::unordered_map<std::int64_t, std::string>& names_of(const TrackerView& v) {
    static const std::unordered_map<std::int64_t, std::string> none;
    return v.location_names ? *v.location_names : none;
}

// Acknowledging replaces the button with a note, while the banner and its text stay in the window
// for as long as mismatch_text is set.
void mismatch_banner(TrackerView& v) {
    if (!v.mismatch_text) return;
    coloured(kBanner, is_bingo_refusal(*v.mismatch_text) ? kBingoRefusalBanner : "VERSION MISMATCH -- UNSAFE PAIRING");
    wrapped(*v.mismatch_text);
    if (v.mismatch_acknowledged) {
        dim("Warning acknowledged for this connection; reconnecting will show it again.");
    } else if (ImGui::SmallButton("I understand -- collapse on-screen warning###ack-version-mismatch")) {
        v.mismatch_acknowledged = true;
    }
    ImGui::Separator();
}

// The per-square completion of a card frame: the claims and earned squares from the earned set,
// counter squares from the core's last finished pass (never every member's flag on a frame).
std::vector<std::uint8_t> pending_bytes(const TrackerBingo& bingo, const ks_logic::bingo::Board& board,
                                        const ks_logic::bingo::EarnedSet& earned) {
    const auto* progress = bingo.progress;
    const auto& pass = bingo.card->bingo_pass;
    // Marks from a pass over another board, or with a different number of squares, are ignored.
    // This check also keeps the index into pass.marks within range below.
    const bool pass_marks = pass.board == board.hash && pass.marks.size() == board.cells.size();
    std::vector<std::uint8_t> out(board.cells.size(), 0);
    for (std::size_t i = 0; i < board.cells.size(); ++i) {
        const auto& cell = board.cells[i];
        bool complete = false;
        // A manual square that is not earned falls through to the tests below, so it can still
        // complete by its counter, earned state or flag.
        if (cell.manual && earned.contains(cell.location)) {
            complete = true;
        } else if (!cell.counter.empty()) {
            if (progress) {
                // Live progress takes precedence over the finished pass. It is indexed by square,
                // so it must hold an entry for each counter square's index.
                const auto& pairs = (*progress)[i];
                // all_of is true for an empty list, so a square without pairs is excluded first.
                // Pairs {3,3} and {1,2} leave the square incomplete because 1 is below 2.
                complete = !pairs.empty() && std::all_of(pairs.begin(), pairs.end(),
                                                         [](const auto& p) { return p.first >= p.second; });
            } else {
                complete = pass_marks && pass.marks[i] != 0;
            }
        } else if (cell.state || !cell.collection.empty()) {
            complete = earned.contains(cell.location);
        } else if (cell.flag != 0) {
            // Reached by squares with a flag but no counter, state or collection: this one is read
            // directly on each frame. A square with none of these stays incomplete.
            complete = event_flags::get_flag(cell.flag);
        }
        out[i] = complete ? 1 : 0;
    }
    return out;
}

// Two byte lists go to the card, both indexed like board.cells: pending says the square's
// condition holds, marks says the client also has its location checked. Without a key the earned
// set is empty and no acquisitions are passed, but the board is still drawn.
void bingo_panel(TrackerView& v) {
    if (v.bingo.card == nullptr || v.ui == nullptr || !v.bingo.card->bingo_board) return;
    const bingo_state::BingoCard& card = *v.bingo.card;
    const auto& board = *card.bingo_board;
    const auto& key = v.bingo.key;
    ks_logic::bingo::EarnedSet earned;
    if (key) {
        if (auto it = card.bingo_earned.find(*key); it != card.bingo_earned.end()) earned = it->second;
    }
    const auto pending = pending_bytes(v.bingo, board, earned);
    std::vector<std::uint8_t> marks(board.cells.size(), 0);
    if (const tc::Client* client = v.client) {
        for (std::size_t i = 0; i < board.cells.size(); ++i) {
            // A mark needs both conditions. A square that is complete while its location is still
            // unchecked has pending 1 and mark 0; with no client all marks stay 0.
            marks[i] = pending[i] != 0 && tc::is_location_checked(*client, board.cells[i].location) ? 1 : 0;
        }
    }
    const ks_logic::bingo::Acquisitions* acquisitions = nullptr;
    if (key) {
        if (auto it = card.bingo_acquired.find(*key); it != card.bingo_acquired.end()) acquisitions = &it->second;
    }
    const auto [claimed, location] = bingo_ui::draw_card(*v.ui, board, marks, pending, acquisitions, v.bingo.progress);
    // A click reported by the card is dropped when the view carries no claim callback.
    if (claimed && v.bingo.claim) v.bingo.claim(location);
}

// The checkboxes write straight into the view, and the buttons leave request flags in it. A closed
// header returns early, so its settings keep their values while nothing below is drawn.
void map_integration(TrackerView& v) {
    if (!ImGui::CollapsingHeader("Map integration")) return;
    ImGui::Checkbox("Share check states (this session)", &v.share_check_states);
    wrapped("Check sharing and colors start automatically. Press F10 for optional map filters. Sharing also stays "
            "active while colors or follow-pins are enabled. In-logic filtering uses tracker region access; extra "
            "quest/puzzle conditions are not evaluated. Unknown regions are excluded.");
    // The status also shows when sharing itself is unticked, because colouring and following keep
    // it active.
    if (v.share_check_states || v.color_map_pins || v.follow_map_pins) wrapped(v.sharing_status);
    ImGui::Checkbox("Color map pins (this session)", &v.color_map_pins);
    wrapped("Yellow rings: known hints. Orange rings: progression targets; active sweep bosses replace their member "
            "pickups. Colors do not reveal what an unhinted check contains.");
    if (v.color_map_pins) wrapped(v.colors_status);
    ImGui::Checkbox("Follow map pins (this session)", &v.follow_map_pins);
    wrapped("With F6 closed and client input released, remembers the latest fresh map pin. It does not track a live "
            "hover or change anything.");
    if (v.follow_map_pins) {
        static constexpr std::array<std::string_view, 4> kFollower{
            "Following map pins will start when this window closes.",
            "Following map pins: waiting for a fresh pin.",
            "Following map pins pauses while the client is using input.",
            "Map pins are unavailable. Use the source-built map engine with tracker support.",
        };
        // A status past the table uses the last text: 7 is clamped to 3, the unavailable message.
        dim(kFollower[std::min<std::size_t>(v.follower_status, kFollower.size() - 1)]);
    }

    // Without a pin the recorder's status takes its place. With one, the catalog comparison
    // decides whether candidates may be listed, since ids from a differing catalog could name the
    // wrong locations.
    if (!v.pin) {
        wrapped(v.recorder_status);
    } else {
        const auto& pin = *v.pin;
        wrapped(v.pin_is_followed ? "Latest followed map pin. This is a saved observation, not your current hover."
                                  : "Recorded map pin. This is a saved observation, not your current hover.");
        if (v.pin_catalog_mismatch) {
            wrapped("The location catalog differs from your seed. No match selected; update the client and world "
                    "together.");
        } else {
            wrapped(pin_outcome_text(pin.candidates.outcome));
        }
        // The same location can also have Review and Map buttons in the lists further down. This
        // ID scope keeps their ImGui IDs apart, as those buttons are otherwise identified by
        // location alone.
        ImGui::PushID("recorded-map-pin");
        if (!v.pin_catalog_mismatch) {
            const auto& names = names_of(v);
            for (std::int64_t id : pin.candidates.in_seed) {
                wrapped(ks_logic::log_location::overlay_label(location_label(v, id)));
                // binary_search needs completed in ascending order. Without a summary the location
                // reads as not yet completed.
                const bool done = v.summary && std::binary_search(v.summary->completed.begin(),
                                                                  v.summary->completed.end(), id);
                dim(done ? "Completed in Tessary" : "Not yet completed in Tessary");
                if (v.help_verify) draw_review_buttons(names, v.ui, id, v.review_link);
            }
        }
        ImGui::PopID();
        if (!v.pin_catalog_mismatch && !pin.candidates.in_seed.empty()) {
            // Compares sizes to tell whether some matches were left out: 3 in all and 2 in the
            // seed brings up the note.
            if (pin.candidates.all.size() > pin.candidates.in_seed.size()) {
                wrapped("This pin also has possible matches outside your seed. Only your seed's locations are listed.");
            }
            wrapped("A completed check may have been awarded by a boss. Report only what you saw at this location.");
            if (!v.help_verify) wrapped("Enable Help verify locations below to open Review or Map for a candidate.");
        }
        if (ImGui::CollapsingHeader("Technical pin details")) {
            if (pin.timing) {
                wrapped(fmt::format("Latest pin received at client +{} ms; source snapshot age {} ms.",
                                    pin.timing->first, pin.timing->second));
            } else {
                wrapped(v.recorder_status);
            }
        }
    }
    if (small_button(v.recording_active ? "Restart 30-second recording" : "Record a map pin for 30 seconds")) {
        v.record_requested = true;
    }
    ImGui::SameLine();
    if (ImGui::SmallButton("Clear recorded / followed pin")) v.clear_requested = true;
    wrapped("Close F6 and hide the client with F5 if open; Escape releases its cursor if needed. After 3 seconds "
            "without client input capture, the first fresh pin is recorded. Results remain here until cleared or "
            "your session changes.");
}

void help_verify(TrackerView& v) {
    ImGui::Checkbox("Help verify locations (this session)", &v.help_verify);
    if (!v.help_verify) return;
    wrapped("Review and Map open the player review page in your browser. Nothing is submitted automatically. The map "
            "includes locations outside your seed and may reveal unexplored places.");
    if (ImGui::CollapsingHeader("Review completed locations")) {
        wrapped("Completed does not necessarily mean visited: boss rewards can complete nearby pickups. Report only "
                "what you actually observed.");
        const auto& names = names_of(v);
        // The list follows the summary's completed locations and ignores the row filters. A
        // location with no known name gets its label but no buttons.
        for (std::int64_t id : v.counts().completed) {
            text(location_label(v, id));
            draw_review_buttons(names, v.ui, id, v.review_link);
        }
    }
}

// The caller must have checked credits, which is dereferenced here. The visit then picks one
// ending for the line from next_lock; an alternative without a branch adds nothing.
void lock_hint_line(TrackerView& v) {
    text(fmt::format("lock hints: {}/{} surface checks", v.credits->have, v.credits->cost));
    tooltip("You earn 1 per progression-surface check -- the * rows below.\n"
            "Spend them to publish a real Tessary hint for a region lock.");
    std::visit(
        [&](const auto& o) {
            using T = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<T, lh::offer::Offer>) {
                ImGui::SameLine();
                // Only the part from ### on forms the button's ID, so a changing cost does not
                // turn it into a different button. The disabled form below uses the same ID.
                if (small_button(fmt::format("Hint next lock ({})###trk-buy-next", o.cost))) {
                    // The click queues a purchase and leaves the credits as they are; the location
                    // comes from the offer and the slot is the player's own.
                    v.purchases.push_back({o.location, v.own_slot});
                }
                tooltip("Hints the next lock you can actually reach, whichever it is.\n"
                        "Which region that turns out to be is what you are paying to find out.");
            } else if constexpr (std::is_same_v<T, lh::offer::CannotAfford>) {
                ImGui::SameLine();
                disabled_button(fmt::format("Hint next lock ({} -- have {})###trk-buy-next", o.cost, o.have));
            } else if constexpr (std::is_same_v<T, lh::offer::AlreadyHinted>) {
                ImGui::SameLine();
                coloured(kYellow, "next lock already hinted");
            } else if constexpr (std::is_same_v<T, lh::offer::InAnotherWorld>) {
                // Starts a line of its own, without SameLine, because the joined region list can
                // be long.
                dim(fmt::format("next lock is in another world ({}) -- use !hint", fmt::join(o.regions, ", ")));
            } else if constexpr (std::is_same_v<T, lh::offer::NoLockInReach>) {
                ImGui::SameLine();
                dim("no lock within reach -- you are gated on something else");
            }
        },
        v.next_lock);
}

void sweeps_panel(TrackerView& v) {
    // A nonzero hidden count is enough to show the panel, so locked groups are mentioned even when
    // there is no group to list.
    if (v.sweep_groups.empty() && v.sweep_hidden_groups == 0) return;
    if (!ImGui::CollapsingHeader(fmt::format("{}###trk-sweeps", v.sweep_summary).c_str())) return;
    for (const auto& group : v.sweep_groups) {
        const std::string region = group.region_key ? *group.region_key : std::string("unplaced");
        // The ID uses the region key rather than the heading, so a header stays open when its
        // heading text changes. Groups without a region share the "unplaced" ID.
        const auto label = fmt::format("  {}###trk-sweep-region-{}", sv::group_heading(group), region);
        if (!ImGui::CollapsingHeader(label.c_str())) continue;
        for (const auto& [line, detail] : group.lines) {
            text(fmt::format("    {}", line));
            ImGui::SameLine();
            dim(fmt::format("-- {}", detail));
        }
    }
    if (v.sweep_hidden_groups != 0) dim(fmt::format("  {}", sv::locked_groups_text(v.sweep_hidden_groups)));
    ImGui::Separator();
}

// Measures what region_action will draw, so the action column can be fixed before its content
// exists. The wording here and there must change together, or the action gets clipped or leaves a
// gap.
float action_width(const lh::RegionLockState& state) {
    const float pad = 2 * ImGui::GetStyle().FramePadding.x;
    return std::visit(
        [&](const auto& s) -> float {
            using T = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<T, lh::region_state::Offer>) {
                // The ### suffix is left out because CalcTextSize would measure it by default. The
                // padding is added for buttons, which have a frame on both sides; plain text has
                // none.
                return ImGui::CalcTextSize(fmt::format("hint lock ({})", s.cost).c_str()).x + pad;
            } else if constexpr (std::is_same_v<T, lh::region_state::CannotAfford>) {
                return ImGui::CalcTextSize(fmt::format("hint lock ({} -- have {})", s.cost, s.have).c_str()).x + pad;
            } else if constexpr (std::is_same_v<T, lh::region_state::Hinted>) {
                return ImGui::CalcTextSize("hinted").x;
            } else if constexpr (std::is_same_v<T, lh::region_state::InAnotherWorld>) {
                return ImGui::CalcTextSize("lock is in another world -- use !hint").x;
            } else {
                return 0.0f;
            }
        },
        state);
}

// Draws the right-hand cell of a region row. The state must be the one given to action_width for
// that row.
void region_action(TrackerView& v, const TrackerRegionRow& row, const lh::RegionLockState& state) {
    std::visit(
        [&](const auto& s) {
            using T = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<T, lh::region_state::Offer>) {
                if (small_button(fmt::format("hint lock ({})###trk-buy-{}", s.cost, row.name))) {
                    std::optional<LockPlacement> placed;
                    // Finds the lock's real placement through the row's first member: location to
                    // region, region to lock, lock to placement. One member speaks for the whole
                    // row.
                    if (!row.members.empty() && v.location_regions) {
                        auto r = v.location_regions->find(row.members.front().location);
                        if (r != v.location_regions->end()) {
                            if (auto lock = v.region_locks.find(r->second); lock != v.region_locks.end()) {
                                placed = lock_placement(v, lock->second);
                            }
                        }
                    }
                    // If any lookup step failed, the state's own location and the player's slot
                    // are used. A lock placed at location 500 for player 3 is queued as {500, 3},
                    // not under the own slot.
                    v.purchases.push_back(placed ? lh::LockHintPurchase{placed->location, placed->player}
                                                 : lh::LockHintPurchase{s.location, v.own_slot});
                }
            } else if constexpr (std::is_same_v<T, lh::region_state::CannotAfford>) {
                disabled_button(fmt::format("hint lock ({} -- have {})###trk-buy-{}", s.cost, s.have, row.name));
            } else if constexpr (std::is_same_v<T, lh::region_state::Hinted>) {
                coloured(kYellow, "hinted");
            } else if constexpr (std::is_same_v<T, lh::region_state::InAnotherWorld>) {
                dim("lock is in another world -- use !hint");
            }
        },
        state);
}

// Filters that are on must both pass: with both ticked, a member in logic but off the surface is
// not shown.
bool member_shown(const TrackerView& v, const TrackerMember& m) {
    return (!v.in_logic_only || m.in_logic) && (!v.surface_only || m.surface);
}

// Rows are drawn in two passes over the same list: first those whose header carries 0, then those
// carrying 1, whose contents stay hidden. The order within each pass is the summary's.
void region_rows(TrackerView& v) {
    const auto& rows = v.counts().regions;
    // The rows' states are needed in both passes; worked out once.
    std::vector<std::pair<int, std::string>> headers;
    // Both lists are filled in row order, so index i means the same region in rows, headers and
    // states.
    std::vector<lh::RegionLockState> states;
    headers.reserve(rows.size());
    states.reserve(rows.size());
    for (const auto& row : rows) {
        states.push_back(row_lock_state(v, row));
        headers.push_back(row_header(row, states.back()));
    }
    const auto& names = names_of(v);
    const bool filtered = v.in_logic_only || v.surface_only;
    for (int pass = 0; pass < 2; ++pass) {
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const auto& row = rows[i];
            if (headers[i].first != pass) continue;
            std::size_t shown = 0;
            for (const auto& m : row.members) shown += member_shown(v, m) ? 1 : 0;
            // With a filter on, a row with nothing to show disappears: four members, none in
            // logic, leaves no row under "in-logic only".
            if (filtered && shown == 0) continue;
            const bool hidden_name = headers[i].first == 1;
            // EndTable may be called only when BeginTable returned true, hence the skip. The
            // region name in the ID keeps the rows' tables distinct.
            if (!ImGui::BeginTable(fmt::format("trk-region-row-{}", row.name).c_str(), 2,
                                   ImGuiTableFlags_NoPadOuterX | ImGuiTableFlags_SizingStretchProp)) {
                continue;
            }
            ImGui::TableSetupColumn("region", ImGuiTableColumnFlags_WidthStretch, 1.0f);
            ImGui::TableSetupColumn("action", ImGuiTableColumnFlags_WidthFixed, action_width(states[i]));
            ImGui::TableNextRow();
            ImGui::TableNextColumn();
            if (!row.accessible) ImGui::PushStyleColor(ImGuiCol_Text, kGrey);
            const bool open = ImGui::CollapsingHeader(headers[i].second.c_str());
            // Popped before the next column, so the grey covers the region header and not its
            // action.
            if (!row.accessible) ImGui::PopStyleColor();
            ImGui::TableNextColumn();
            region_action(v, row, states[i]);
            ImGui::EndTable();
            // The table is closed before this test, so members are drawn below the row at full
            // width and a closed header still leaves the table properly ended.
            if (!open) continue;
            // Comes before the member loop so that an open header does not reveal locations of a
            // region whose name is hidden.
            if (hidden_name) {
                dim("  hidden until this region is unlocked or hinted");
                continue;
            }
            // With a filter on, such a row was already skipped, so this is reached when the row
            // has no members at all.
            if (shown == 0) dim("  complete");
            for (const auto& m : row.members) {
                if (!member_shown(v, m)) continue;
                const std::string_view mark = m.surface ? "* " : "";
                const std::string label = location_label(v, m.location);
                // The first match sets the colour: hinted, then surface, then in logic, then dim.
                // A hinted surface member reads "  * [hint] name" in yellow, and a surface member
                // out of logic is still orange.
                if (m.hinted) {
                    coloured(kYellow, fmt::format("  {}[hint] {}", mark, label));
                } else if (m.surface) {
                    coloured(kOrange, fmt::format("  {}{}", mark, label));
                } else if (m.in_logic) {
                    text(fmt::format("  {}{}", mark, label));
                } else {
                    dim(fmt::format("  {}{}", mark, label));
                }
                if (v.help_verify) draw_review_buttons(names, v.ui, m.location, v.review_link);
            }
        }
    }
}

}  // namespace

// Continues the line of the item drawn just before it, so the caller draws the label first. A
// location without a name returns before SameLine and leaves the layout untouched. A click
// overwrites link, which the caller passes on through the view; the last argument of review_link
// selects the map.
void draw_review_buttons(const std::unordered_map<std::int64_t, std::string>& names, platform::gfx::Frame*,
                         std::int64_t location, std::optional<std::string>& link) {
    const auto it = names.find(location);
    if (it == names.end()) return;
    ImGui::SameLine();
    // Many rows show the same words, so the location in the ID is what tells their buttons apart.
    if (small_button(fmt::format("Review###review-{}", location))) {
        link = ks_logic::player_review::review_link(location, it->second, false);
    }
    ImGui::SameLine();
    if (small_button(fmt::format("Map###review-map-{}", location))) {
        link = ks_logic::player_review::review_link(location, it->second, true);
    }
}

// Draws the whole body for one frame. Panels run in order and change v as they go, so a filter
// ticked in step 11 already applies to the region rows of step 12.
void draw_tracker_body(TrackerView& v) {
    const TrackerSummary& c = v.counts();
    // 1-2. Version mismatch, bingo card.
    mismatch_banner(v);
    bingo_panel(v);

    // 3. Counters; until the first summary is done they would read as an empty seed.
    if (v.counting) {
        dim(fmt::format("checks: counting locations... {}/{}", v.counting->first, v.counting->second));
    } else {
        text(fmt::format("checks: {}/{}", c.checked, c.total));
    }
    if (c.hidden != 0) dim(fmt::format("hidden: {} unobtainable in this seed (quest starts in a dropped region)", c.hidden));

    // 4-5. Map integration, help verify.
    map_integration(v);
    help_verify(v);

    // 6. Region summary.
    if (ImGui::CollapsingHeader(v.region_summary_label.c_str())) {
        wrapped(fmt::format("Included (their Locks exist): {}", fmt::join(v.included_regions, ", ")));
        if (!v.excluded_regions.empty()) {
            wrapped(
                fmt::format("Excluded (no Lock; intentionally inaccessible): {}", fmt::join(v.excluded_regions, ", ")));
        } else {
            wrapped("Excluded: none");
        }
        dim_wrapped(
            "An included Lock may still be remote or unhinted. An excluded Lock does not exist in this multiworld.");
    }

    // 7. Logic line.
    if (!v.counting) {
        text(fmt::format("in-logic: {}/{}   surface: {}/{}", c.in_logic_done, c.in_logic_total, c.surface_done,
                         c.surface_total));
    }

    // 8. Goal, capital, lock hints.
    if (v.goal_status) wrapped(fmt::format("goal: {}", *v.goal_status));
    if (v.capital_status) text(*v.capital_status);
    if (v.credits) lock_hint_line(v);
    // One separator closes the group, and none is drawn when all three parts are absent.
    if (v.credits || v.goal_status || v.capital_status) ImGui::Separator();

    // 9. Scaling.
    if (v.scaling_status) {
        text(*v.scaling_status);
        tooltip("Enemy scaling where you are standing right now.\n"
                "The tier is this seed's own band, not the full ladder -- tier 0 is your easiest region, not "
                "'unscaled'.");
        ImGui::Separator();
    }

    // 10. Boss sweeps.
    sweeps_panel(v);

    // 11. Row filters.
    ImGui::Checkbox("in-logic only", &v.in_logic_only);
    ImGui::SameLine();
    ImGui::Checkbox("progression surface only", &v.surface_only);
    ImGui::Separator();
    // A zero total during counting just means the count is unfinished, so the message waits for
    // it.
    if (c.total == 0 && !v.counting) dim("No location data yet -- connect to a session.");

    // 12. Region rows.
    region_rows(v);

    // 13. Bosses.
    if (!v.bosses.empty()) {
        ImGui::Separator();
        if (ImGui::CollapsingHeader(
                fmt::format("Bosses  {}/{}###trk-bosses", v.bosses_felled, v.bosses.size()).c_str())) {
            for (const auto& boss : v.bosses) {
                // The felled state is shown after the name, so the eight characters of "Felled: "
                // are cut off: "Felled: Guard" becomes "Guard". Other names are kept whole.
                const std::string name(boss.name.starts_with("Felled: ") ? boss.name.substr(8) : boss.name);
                if (boss.felled) {
                    coloured(kOrange, fmt::format("  {}  felled", name));
                } else {
                    dim(fmt::format("  {}  [{}]", name, boss.label));
                }
            }
        }
    }

    // 14. Items received.
    ImGui::Separator();
    // A missing list counts as zero, which also keeps the loop below from dereferencing it.
    const std::size_t received = v.items_received ? v.items_received->size() : 0;
    if (ImGui::CollapsingHeader(fmt::format("Items received ({})###trk-items", received).c_str())) {
        for (std::size_t i = 0; i < received; ++i) text(fmt::format("  {}", (*v.items_received)[i]));
    }

    // 15. Hints: the count is of those not found yet.
    const auto open_hints = std::count_if(v.hints.begin(), v.hints.end(), [](const auto& h) { return !h.found; });
    if (ImGui::CollapsingHeader(fmt::format("Hints ({})###trk-hints", open_hints).c_str())) {
        // Tests the whole list, not the open count: five hints with two found give "Hints (3)"
        // above five lines, and if all are found the header says 0 while the lines remain, dimmed.
        if (v.hints.empty()) dim("  none yet");
        for (const auto& h : v.hints) {
            const std::string who = h.mine ? fmt::format("for {}", h.player) : fmt::format("hinted by {}", h.player);
            const std::string line = fmt::format("  {} @ {} ({})", h.item, location_label(v, h.location), who);
            if (h.found) {
                dim(line);
            } else {
                coloured(kYellow, line);
            }
        }
    }
}

}  // namespace kestrune_tessary::core
