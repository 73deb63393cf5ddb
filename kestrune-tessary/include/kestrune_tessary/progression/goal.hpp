#pragma once
// The seed's goal: which locations, flags, held items or bingo board finish the run. Read once
// per slot-data application into `GoalConditions`; the core tick tests it every fifteenth tick
// and sends the goal status once it holds.
//
// Log target: "kestrune_tessary::goal".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/json/fwd.hpp>

#include "kestrune_tessary/delivery/keyitems.hpp"
#include "ks_logic/bingo/board.hpp"
#include "ks_logic/bingo/squares.hpp"

namespace tessary_rs::data::game {
struct GameIndex;
}
namespace tessary_rs::client {
class Client;
}

namespace kestrune_tessary::goal {

inline constexpr std::string_view kLogTarget = "kestrune_tessary::goal";

struct GoalConditions {
    // Flags that must all be set: the goal locations' flags, or the foreign "goal" key's.
    std::vector<std::uint32_t> goal_flags;
    // Boss flags that must also be set in this world; a single 0 when the option is malformed.
    std::vector<std::uint32_t> required_boss_flags;
    // Goal locations without a flag: the server must list them as checked.
    std::vector<std::int64_t> fallback_locations;
    std::vector<std::string> required_items;
    std::vector<std::string> great_rune_items;
    std::uint64_t great_runes_required = 0;
    // When present every other field is empty or 0.
    std::optional<ks_logic::bingo::Board> bingo_board;

    bool operator==(const GoalConditions&) const = default;
};

// This slot's location ids, and the display names of every item received so far.
using KnownLocationSet = std::unordered_set<std::int64_t>;
using ReceivedNameSet = keyitems::ReceivedNameSet;

// Never fails: every problem is logged and leaves a documented state.
std::optional<GoalConditions> configure(const boost::json::value& slot,
                                        const std::unordered_map<std::int64_t, std::uint32_t>& location_flags);

// Logs the goal locations by name and whether they lie in one named region.
void describe_goal_locations(const boost::json::value& slot, const tessary_rs::data::game::GameIndex* own_game);

// Each id's name in the package, or "<unnamed id {}>".
std::vector<std::string> location_display_names(const std::vector<std::int64_t>& ids,
                                                const tessary_rs::data::game::GameIndex* own_game);

// Whether the goal holds. An empty known-location set counts as not ready. `square_marks`, when
// given for the goal's board (one per square), says which squares are complete instead of
// judging them again.
bool goal_reached(const GoalConditions& goal, const KnownLocationSet& known, const tessary_rs::client::Client& client,
                  const ReceivedNameSet& received, const ks_logic::bingo::EarnedSet* completed_squares,
                  const std::vector<std::uint8_t>* square_marks = nullptr);

}  // namespace kestrune_tessary::goal
