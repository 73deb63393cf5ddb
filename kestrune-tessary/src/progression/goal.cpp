/*
 * Turns a slot's JSON data into goal conditions and later decides whether they are met. configure
 * fills a GoalConditions value from the slot: either a bingo board by itself, or a mix of event
 * flags, checked locations, item names and a rune count. goal_reached then tests that value
 * against the live event flags, the client's checked locations and the received names, and the
 * conditions present must hold together. The functions keep no progress of their own between
 * calls, so goal_reached can be asked repeatedly. Describing the goal locations only writes to the
 * log and has no effect on the decision.
 */
#include "kestrune_tessary/progression/goal.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include <boost/json/value.hpp>

#include "kestrune_tessary/bingo/bingo_state.hpp"
#include "kestrune_tessary/host/event_flags.hpp"
#include "ks_logic/bingo/lines.hpp"
#include "ks_logic/core/slot_data.hpp"
#include "ks_logic/progression/goal.hpp"
#include "ks_base/log.hpp"
#include "tessary_rs/client/client.hpp"
#include "tessary_rs/data/game.hpp"

namespace kestrune_tessary::goal {

namespace {

namespace sd = ks_logic::slot_data;

// Null means that the slot is not an object or that the key is absent. A key whose value is JSON
// null still gives a non-null pointer, which is how configure notices a null board.
const boost::json::value* member(const boost::json::value& slot, std::string_view key) {
    const auto* object = slot.if_object();
    return object ? object->if_contains(key) : nullptr;
}

// Flag 0 counts as unset whatever the game says, so a list holding a 0 can't pass. An empty list
// does pass, so callers must decide separately whether there is a goal at all.
bool all_set(const std::vector<std::uint32_t>& flags) {
    return std::all_of(flags.begin(), flags.end(),
                       [](std::uint32_t f) { return f != 0 && event_flags::get_flag(f); });
}

bool checked(const KnownLocationSet& known, const tessary_rs::client::Client& client, std::int64_t location) {
    // Membership first: the client treats a question about another slot's location as a fault.
    return known.contains(location) && tessary_rs::client::is_location_checked(client, location);
}

// A square counts when its location is checked and its own condition is complete; the board's goal
// word then decides how many marks, or which, are enough.
bool bingo_met(const ks_logic::bingo::Board& board, const KnownLocationSet& known,
               const tessary_rs::client::Client& client, const ks_logic::bingo::EarnedSet* completed,
               const std::vector<std::uint8_t>* square_marks) {
    // A null completed set is read as nothing earned. The static empty set gives the reference
    // something that outlives the call.
    static const ks_logic::bingo::EarnedSet kNone;
    const auto& earned = completed ? *completed : kNone;
    // The core's bingo pass judges the squares a slice per tick; judging a large board's counter
    // squares again here would take a whole evaluation into one frame.
    const bool judged = square_marks != nullptr && square_marks->size() == board.cells.size();
    std::vector<std::uint8_t> marks;
    marks.reserve(board.cells.size());
    std::uint64_t marked = 0;
    for (std::size_t i = 0; i < board.cells.size(); ++i) {
        const auto& cell = board.cells[i];
        // Marks made elsewhere are used by index, so they must be in the order of board.cells.
        // When their number differs from the cell count they are ignored and each square is judged
        // here.
        const bool complete = judged ? (*square_marks)[i] != 0 : bingo_state::square_complete(cell, earned);
        const bool mark = checked(known, client, cell.location) && complete;
        marks.push_back(mark ? 1 : 0);
        if (mark) ++marked;
    }
    if (board.goal == "blackout") return marked == board.cells.size();
    if (board.goal == "count") return marked >= board.count;
    if (board.goal == "line") return ks_logic::bingo::has_complete_line(marks, board.size);
    // A goal word other than these three is not met, however many squares are marked.
    return false;
}

}  // namespace

// Reads the slot in a fixed order: board, runes, required items, goal locations, then boss flags.
// Later steps depend on what the earlier ones found, so they can't be freely swapped.
std::optional<GoalConditions> configure(const boost::json::value& slot,
                                        const std::unordered_map<std::int64_t, std::uint32_t>& location_flags) {
    GoalConditions goal;

    // A board, even a null one, is the whole goal; a board that does not parse leaves no goal that
    // can be met (the core's bingo step reports the refusal).
    if (const auto* board = member(slot, "bingoBoard")) {
        if (auto parsed = ks_logic::bingo::parse_board(*board)) goal.bingo_board = std::move(*parsed);
        return goal;
    }

    goal.great_rune_items = sd::collect_json_strings(member(slot, "great_rune_items"));
    const std::uint64_t listed = goal.great_rune_items.size();
    // All listed runes are required unless the slot gives a usable number. A negative or
    // non-integer value leaves this default standing.
    goal.great_runes_required = listed;
    if (const auto* required = member(slot, "great_runes_required")) {
        if (required->is_int64() && required->get_int64() >= 0) {
            // Capped at the number listed, because goal_reached can't count more than that: 7
            // required out of 5 listed becomes 5.
            goal.great_runes_required = std::min<std::uint64_t>(static_cast<std::uint64_t>(required->get_int64()), listed);
        } else if (required->is_uint64()) {
            // Boost.JSON stores a parsed integer as unsigned when it is too large for a signed
            // one, so such a value takes this branch and is capped too.
            goal.great_runes_required = std::min<std::uint64_t>(required->get_uint64(), listed);
        }
    }
    if (goal.great_runes_required != 0) {
        ks_base::log::info(kLogTarget, "goal: hold any {} of these {} Great Runes: {}", goal.great_runes_required, listed,
                          fmt::join(goal.great_rune_items, ", "));
    }

    goal.required_items = sd::collect_json_strings(member(slot, "goalRequiredItems"));
    if (!goal.required_items.empty()) {
        ks_base::log::info(kLogTarget,
                          "goal: {} Region Lock(s) must also be HELD before Goal is sent (the world's own completion "
                          "condition; pre-0.2.18 seeds omit this key and behave as before)",
                          goal.required_items.size());
    }

    for (const auto id : sd::collect_json_ints(member(slot, "goalLocations"))) {
        // A location with a known flag is detected from the game's own state. One without a flag
        // waits until the client lists it as checked.
        if (auto it = location_flags.find(id); it != location_flags.end()) {
            goal.goal_flags.push_back(it->second);
        } else {
            goal.fallback_locations.push_back(id);
        }
    }

    // The other key is read only when goalLocations gave nothing, so the two sources are not
    // mixed.
    if (goal.goal_flags.empty() && goal.fallback_locations.empty()) {
        auto foreign = sd::collect_nonzero_u32_array(member(slot, "goal"));
        if (!foreign.empty()) {
            ks_base::log::info(kLogTarget,
                              "goal: no `goalLocations` -- using the foreign `goal` key ({} boss defeat flag(s)). This "
                              "is the Bedrock-tyworld shape: flags, not location ids.",
                              foreign.size());
            goal.goal_flags = std::move(foreign);
        } else {
            ks_base::log::warn(kLogTarget,
                              "goal: goalLocations empty -- this slot can NEVER send Goal (ending_condition 0/1 "
                              "pre-patch, or contract drift)");
        }
    }

    // Boss flags are an addition to a location or flag goal. A goal made of items or runes alone
    // skips them.
    if (!goal.goal_flags.empty() || !goal.fallback_locations.empty()) {
        ks_base::log::info(kLogTarget, "goal: {} location(s) -- {} flag-detected, {} checked-fallback",
                          goal.goal_flags.size() + goal.fallback_locations.size(), goal.goal_flags.size(),
                          goal.fallback_locations.size());
        auto bosses = ks_logic::goal::parse_required_boss_flags(slot);
        if (!bosses) {
            ks_base::log::error(kLogTarget, "goal: {}; completion disabled until slot data is corrected", bosses.error());
            // all_set refuses flag 0, so this one entry keeps goal_reached false even when the
            // other conditions hold.
            goal.required_boss_flags = {0};
        } else {
            for (const auto flag : *bosses) {
                ks_base::log::info(kLogTarget, "goal: also defeat {} locally", ks_logic::goal::boss_display_name(flag));
                goal.required_boss_flags.push_back(flag);
            }
        }
    }
    return goal;
}

std::vector<std::string> location_display_names(const std::vector<std::int64_t>& ids,
                                                const tessary_rs::data::game::GameIndex* own_game) {
    std::vector<std::string> out;
    out.reserve(ids.size());
    for (const auto id : ids) {
        std::optional<std::string_view> name;
        if (own_game != nullptr && own_game->tables) name = own_game->tables->location_name(id);
        // An id without a name still gets an entry, so the result has the same length and order as
        // ids.
        out.push_back(name ? std::string(*name) : fmt::format("<unnamed id {}>", id));
    }
    return out;
}

void describe_goal_locations(const boost::json::value& slot, const tessary_rs::data::game::GameIndex* own_game) {
    const auto ids = sd::collect_json_ints(member(slot, "goalLocations"));
    if (ids.empty()) return;
    const auto names = location_display_names(ids, own_game);
    // The region is the text before the first separator: \"North :: Gate\" and \"North :: Tower\"
    // share North, while one name without a separator ends the search. The view points into names,
    // which must stay unchanged while region is used.
    std::optional<std::string_view> region;
    bool one_region = true;
    for (const auto& name : names) {
        const auto cut = name.find(" :: ");
        if (cut == std::string::npos) {
            one_region = false;
            break;
        }
        const std::string_view here = std::string_view(name).substr(0, cut);
        if (region && *region != here) {
            one_region = false;
            break;
        }
        region = here;
    }
    if (one_region && region) {
        ks_base::log::info(kLogTarget, "goal: region {} -- {} location(s) end this run: {}", *region, names.size(),
                          fmt::join(names, ", "));
    } else {
        ks_base::log::info(kLogTarget, "goal: {} location(s) end this run, not all in one named region: {}",
                          names.size(), fmt::join(names, ", "));
    }
}

// The cheap flag tests come before the walks over locations and names, and the first condition
// that fails ends the check.
bool goal_reached(const GoalConditions& goal, const KnownLocationSet& known, const tessary_rs::client::Client& client,
                  const ReceivedNameSet& received, const ks_logic::bingo::EarnedSet* completed_squares,
                  const std::vector<std::uint8_t>* square_marks) {
    if (goal.bingo_board) return bingo_met(*goal.bingo_board, known, client, completed_squares, square_marks);
    // With nothing configured the tests below would pass on empty lists and on 0 >= 0, so this
    // case is refused first. Boss flags need no mention, as configure fills them only beside flags
    // or locations.
    if (goal.goal_flags.empty() && goal.fallback_locations.empty() && goal.required_items.empty() &&
        goal.great_runes_required == 0) {
        return false;
    }
    if (!all_set(goal.goal_flags) || !all_set(goal.required_boss_flags)) return false;
    for (const auto location : goal.fallback_locations) {
        if (!checked(known, client, location)) return false;
    }
    for (const auto& name : goal.required_items) {
        if (!received.contains(name)) return false;
    }
    // Which runes are held doesn't matter, only how many of the listed names were received: with 5
    // listed and 2 required, any 2 will do. A requirement of 0 passes here.
    const auto held = static_cast<std::uint64_t>(std::count_if(
        goal.great_rune_items.begin(), goal.great_rune_items.end(), [&](const std::string& n) { return received.contains(n); }));
    return held >= goal.great_runes_required;
}

}  // namespace kestrune_tessary::goal
