// The rules a bingo board must pass, in the order they are checked, and the derivation of the
// manual schema's known objectives.
#include "ks_logic/bingo/board.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

namespace bingo_board_validation_test {

using namespace ks_logic::bingo;
namespace json = boost::json;

// Indexed by schema version, so the empty string at index 0 keeps versions 1 to 5 lined up with
// their names. There is no index 6, which is why the version_6 case starts from a version 5 board
// and then changes the field.
const char* const kCatalogues[] = {"", "ty-boss-board-v1", "ty-e1-board-v1", "ty-e2-board-v1", "ty-e3-board-v1",
                                   "ty-manual-board-v1"};

// A valid 5x5 board of plain flag squares: locations 1001.., flags 5001.., goal "line".
json::object board_fixture(std::uint32_t version) {
    // The ranges are kept apart on purpose: locations run 1001 to 1025, flags 5001 to 5025, and
    // the sweep ids below start at 9001. Several cases rely on these numbers, for example 1025 as
    // the last cell's location.
    json::array cells;
    for (int i = 0; i < 25; ++i) {
        cells.push_back(json::object{{"location", 1001 + i}, {"flag", 5001 + i}, {"region", "Mirefen"},
                                     {"label", "Square " + std::to_string(i)}});
    }
    // The size key is left out, and the unchanged board is still accepted with its 25 cells. Cases
    // that test the size add the key themselves.
    return json::object{{"version", version},
                        {"catalogue", kCatalogues[version]},
                        {"hash", std::string(64, 'a')},
                        {"cells", std::move(cells)},
                        {"goal", "line"},
                        {"count", 1},
                        {"line_sweep", json::array{9001, 9002}}};
}

// Returns a reference into the board, so edits land in the caller's object. It needs "cells" to be
// an array that still holds index i.
json::object& cell(json::object& board, std::size_t i) {
    return board["cells"].as_array()[i].as_object();
}

// A counter predicate on cell `i`: the flag goes, the groups come.
void set_counter(json::object& board, std::size_t i, const char* groups) {
    // A counter square with a non-zero flag is refused, so the flag is cleared first. A case that
    // wants that clash must write the flag again after this call.
    cell(board, i)["flag"] = 0;
    cell(board, i)["counter"] = json::parse(groups);
}

// The groups arrive as JSON text and are parsed before the call returns, so callers can pass
// c_str() of a temporary string.
void set_collection(json::object& board, std::size_t i, const char* groups) {
    cell(board, i)["flag"] = 0;
    cell(board, i)["collection"] = json::parse(groups);
}

// Touches just the flag and the "state" key. Calling set_counter or set_collection on the same
// cell afterwards therefore leaves two predicates side by side, which the state_and_... cases use.
void set_state(json::object& board, std::size_t i, const char* metric, int target) {
    cell(board, i)["flag"] = 0;
    cell(board, i)["state"] = json::object{{"metric", metric}, {"target", target}};
}

// The doubled braces are fmt escapes for literal JSON braces. With unit 0 a member is credited
// under its own flag; a non-zero unit makes it share one credit with other members of that unit.
std::string member(int flag, int weight = 1, int unit = 0) {
    return fmt::format(R"({{"flag": {}, "region": "r", "label": "m", "weight": {}, "unit": {}}})", flag, weight, unit);
}

// Builds a list holding a single group. An empty vector gives "members": [], which the no_members
// case needs; cases with several groups assemble their text by hand.
std::string counter(int target, const std::vector<std::string>& members) {
    return fmt::format(R"([{{"target": {}, "members": [{}]}}])", target, fmt::join(members, ", "));
}

// The items argument is raw JSON: the outer list holds slots and each inner list holds the ids
// that can fill that slot. "[[1, 2], [3]]" is two slots, the first filled by either 1 or 2.
std::string collection_member(const char* items, int count = 1) {
    return fmt::format(R"({{"items": {}, "count": {}}})", items, count);
}

std::string collection(int target, const std::vector<std::string>& members) {
    return fmt::format(R"([{{"target": {}, "members": [{}]}}])", target, fmt::join(members, ", "));
}

// Compared with the parser's text character for character, so rewording a message there means
// changing it here too. One message covers many rules; the case label is what tells which rule was
// meant to break.
constexpr const char* kSchema = "unsupported bingo schema or catalogue";
constexpr const char* kShape = "invalid bingo board size, goal, count or identity";
constexpr const char* kManual = "invalid manual bingo predicate";
constexpr const char* kE2 = "invalid E2 counter or acquisition predicate";
constexpr const char* kIdentity = "invalid or duplicate bingo cell identity";
constexpr const char* kSweep = "invalid first-line sweep membership";

// The version picks both the version number and the matching catalogue of the starting board, and
// change then edits that board in place. Since the starting board passes by itself, a refusal
// comes from the edit.
struct RuleCase {
    const char* label;
    std::uint32_t version;
    std::function<void(json::object&)> change;
    const char* expected;  // "" when the board is accepted
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// RuleCase. Without it a failing case would be printed as raw bytes instead of its label.
void PrintTo(const RuleCase& c, std::ostream* os) {
    *os << c.label;
}

// One test body serves the six groups instantiated below. Labels become test names, so they may
// hold only letters, digits and underscores and must be unique within a group; target_0 and
// id_zero can each appear in two groups.
class BingoBoardRules : public ::testing::TestWithParam<RuleCase> {};

TEST_P(BingoBoardRules, RefusesWithTheFirstBrokenRule) {
    json::object board = board_fixture(GetParam().version);
    GetParam().change(board);
    // A separate copy is parsed while board keeps the edited document, so the last check can
    // compare the two and notice if parsing changed its input.
    const json::value value = board;
    const auto parsed = parse_board(value);
    // Acceptance is mapped to the empty string, so one comparison covers both outcomes. On a
    // mismatch the whole document is printed.
    EXPECT_EQ(parsed ? std::string() : to_string(parsed.error()), GetParam().expected) << json::serialize(value);
    if (!parsed) {
        // The fmt formatter and to_string must give the same text for an error.
        EXPECT_EQ(fmt::format("{}", parsed.error()), GetParam().expected);
    }
    EXPECT_EQ(value, json::value(board)) << "the caller's value is left untouched";
}

const auto kUnchanged = [](json::object&) {};

// The reader_fault_first case breaks two things at once, version 0 and null cells, and expects the
// reader's message. Reading the document into its types therefore comes before the schema rule.
// The version and catalogue must also match as a pair: a known catalogue under the wrong version
// is refused.
INSTANTIATE_TEST_SUITE_P(
    Schema, BingoBoardRules,
    ::testing::Values(
        RuleCase{"v1_accepted", 1, kUnchanged, ""},
        RuleCase{"v5_accepted", 5, kUnchanged, ""},
        RuleCase{"reader_fault_first", 1, [](auto& b) { b["version"] = 0; b["cells"] = nullptr; },
                 "invalid type: null, expected a sequence"},
        RuleCase{"version_0", 1, [](auto& b) { b["version"] = 0; }, kSchema},
        RuleCase{"version_6", 5, [](auto& b) { b["version"] = 6; }, kSchema},
        RuleCase{"v5_with_boss_catalogue", 5, [](auto& b) { b["catalogue"] = "ty-boss-board-v1"; }, kSchema},
        RuleCase{"catalogue_case", 3, [](auto& b) { b["catalogue"] = "TY-E2-BOARD-V1"; }, kSchema},
        // The schema is checked before the shape.
        RuleCase{"schema_before_shape", 2, [](auto& b) { b["catalogue"] = "x"; b["size"] = 4; }, kSchema}),
    [](const auto& case_info) { return std::string(case_info.param.label); });

// Count must lie between 1 and the number of cells: 25 passes and 26 fails. The count_0 and
// count_26 cases keep the goal "line", so the range applies even when the goal is not "count". The
// hash needs exactly 64 hex digits, in either letter case.
INSTANTIATE_TEST_SUITE_P(
    Shape, BingoBoardRules,
    ::testing::Values(
        RuleCase{"size_4", 1, [](auto& b) { b["size"] = 4; }, kShape},
        RuleCase{"size_13", 1, [](auto& b) { b["size"] = 13; }, kShape},
        RuleCase{"size_6_with_25_cells", 1, [](auto& b) { b["size"] = 6; }, kShape},
        RuleCase{"cells_24", 1, [](auto& b) { b["cells"].as_array().pop_back(); }, kShape},
        RuleCase{"count_0", 1, [](auto& b) { b["count"] = 0; }, kShape},
        RuleCase{"count_26", 1, [](auto& b) { b["count"] = 26; }, kShape},
        RuleCase{"count_25_accepted", 1, [](auto& b) { b["count"] = 25; b["goal"] = "count"; }, ""},
        RuleCase{"goal_blackout_accepted", 1, [](auto& b) { b["goal"] = "blackout"; }, ""},
        RuleCase{"goal_capitalised", 1, [](auto& b) { b["goal"] = "Line"; }, kShape},
        RuleCase{"hash_63", 1, [](auto& b) { b["hash"] = std::string(63, 'a'); }, kShape},
        RuleCase{"hash_65", 1, [](auto& b) { b["hash"] = std::string(65, 'a'); }, kShape},
        RuleCase{"hash_not_hex", 1, [](auto& b) { b["hash"] = std::string(63, 'a') + "g"; }, kShape},
        RuleCase{"hash_upper_case_accepted", 1, [](auto& b) { b["hash"] = std::string(32, 'F') + std::string(32, '9'); },
                 ""},
        // The shape is checked before any cell.
        RuleCase{"shape_before_cells", 1, [](auto& b) { b["goal"] = "x"; cell(b, 0)["manual"] = true; }, kShape}),
    [](const auto& case_info) { return std::string(case_info.param.label); });

// Within one cell the order is the manual rule, then the counter and collection rules, then
// identity. The cases that break two or more rules in a cell pin this order, because just the
// first message is reported.
INSTANTIATE_TEST_SUITE_P(
    Cells, BingoBoardRules,
    ::testing::Values(
        RuleCase{"manual_on_v1", 1, [](auto& b) { cell(b, 3)["manual"] = true; }, kManual},
        RuleCase{"manual_on_v1_wins_over_later_rules", 1,
                 [](auto& b) {
                     // One cell breaks several rules here: manual on version 1, location 0 and a
                     // state predicate on version 1. The manual message must win, so that check
                     // has to stay first.
                     cell(b, 3)["manual"] = true;
                     cell(b, 3)["location"] = 0;
                     set_state(b, 3, "level", 60);
                     set_counter(b, 3, "[]");
                 },
                 kManual},
        RuleCase{"manual_on_v4", 4, [](auto& b) { cell(b, 3)["manual"] = true; }, kManual},
        RuleCase{"manual_on_v5_any_flag", 5,
                 [](auto& b) {
                     // On version 5 a manual square may keep a flag. The equal flags, 5001 + 3 =
                     // 5004 on both cells, would be refused on plain squares, as
                     // plain_flag_duplicate shows.
                     cell(b, 3)["manual"] = true;
                     cell(b, 4)["manual"] = true;
                     cell(b, 4)["flag"] = 5004;  // the same flag as cell 3's, which is not a plain square
                 },
                 ""},
        RuleCase{"state_on_v1", 1, [](auto& b) { set_state(b, 2, "level", 60); }, kIdentity},
        RuleCase{"state_on_v2", 2, [](auto& b) { set_state(b, 2, "level", 60); }, ""},
        RuleCase{"state_with_flag", 2,
                 [](auto& b) {
                     // The order matters: set_state clears the flag, so writing 7 first would lose
                     // it and leave an acceptable square.
                     set_state(b, 2, "level", 60);
                     cell(b, 2)["flag"] = 7;
                 },
                 kIdentity},
        RuleCase{"state_level_70", 2, [](auto& b) { set_state(b, 2, "level", 70); }, kIdentity},
        RuleCase{"state_flask_charges_9", 2, [](auto& b) { set_state(b, 2, "flask_charges", 9); }, kIdentity},
        RuleCase{"state_unknown_metric", 2, [](auto& b) { set_state(b, 2, "strength", 30); }, kIdentity},
        RuleCase{"counter_on_v2", 2, [](auto& b) { set_counter(b, 1, counter(1, {member(7)}).c_str()); }, kE2},
        RuleCase{"counter_on_v1_wins_over_identity", 1,
                 [](auto& b) {
                     // The counter is not allowed on version 1 and the region is empty as well.
                     // Expecting the E2 message shows that predicates are judged before identity.
                     set_counter(b, 1, counter(1, {member(7)}).c_str());
                     cell(b, 1)["region"] = "";
                 },
                 kE2},
        RuleCase{"counter_on_v3", 3, [](auto& b) { set_counter(b, 1, counter(1, {member(7)}).c_str()); }, ""},
        RuleCase{"counter_with_flag", 3,
                 [](auto& b) {
                     // As with the state case, the flag has to be written after the helper, which
                     // would otherwise reset it to 0.
                     set_counter(b, 1, counter(1, {member(7)}).c_str());
                     cell(b, 1)["flag"] = 9;
                 },
                 kE2},
        RuleCase{"state_and_counter_v5", 5,
                 [](auto& b) {
                     // Version 5 accepts a state or a counter by itself, so the pairing is what
                     // gets refused.
                     set_state(b, 1, "level", 60);
                     set_counter(b, 1, counter(1, {member(7)}).c_str());
                 },
                 kE2},
        RuleCase{"state_and_collection_v1", 1,
                 [](auto& b) {
                     // A state alone on version 1 gives the identity message. Together with a
                     // collection it gives the E2 message, because the predicate check runs
                     // earlier.
                     set_state(b, 1, "level", 60);
                     set_collection(b, 1, collection(1, {collection_member("[[1]]")}).c_str());
                 },
                 kE2},
        RuleCase{"location_zero", 1, [](auto& b) { cell(b, 6)["location"] = 0; }, kIdentity},
        RuleCase{"location_negative", 1, [](auto& b) { cell(b, 6)["location"] = -5; }, kIdentity},
        RuleCase{"location_duplicate", 1, [](auto& b) { cell(b, 6)["location"] = 1001; }, kIdentity},
        RuleCase{"region_empty", 1, [](auto& b) { cell(b, 6)["region"] = ""; }, kIdentity},
        RuleCase{"label_empty", 1, [](auto& b) { cell(b, 6)["label"] = ""; }, kIdentity},
        RuleCase{"plain_flag_zero", 1, [](auto& b) { cell(b, 6)["flag"] = 0; }, kIdentity},
        RuleCase{"plain_flag_duplicate", 1, [](auto& b) { cell(b, 6)["flag"] = 5001; }, kIdentity},
        RuleCase{"plain_flag_shared_with_counter_member", 3,
                 [](auto& b) { set_counter(b, 1, counter(1, {member(5001)}).c_str()); }, ""},
        // The first cell in board order decides: cell 2's E2 fault before cell 7's identity fault.
        RuleCase{"first_cell_in_order_decides", 2,
                 [](auto& b) {
                     // Cell 7 is edited first so that the order of the edits cannot explain the
                     // result: the parser walks cells by index and stops at cell 2.
                     cell(b, 7)["location"] = 0;
                     set_counter(b, 2, counter(1, {member(7)}).c_str());
                 },
                 kE2}),
    [](const auto& case_info) { return std::string(case_info.param.label); });

// A group is refused when its target cannot be reached. Each key credits once: flags 7 and 8
// sharing unit 4 give 1, flags 7 and 8 without a unit give 1 + 1 = 2, and a single member of
// weight 2 gives 2. A flag 4 and a unit 4 are separate keys, so together they reach 2.
INSTANTIATE_TEST_SUITE_P(
    Counters, BingoBoardRules,
    ::testing::Values(
        RuleCase{"target_0", 3, [](auto& b) { set_counter(b, 0, counter(0, {member(7)}).c_str()); }, kE2},
        RuleCase{"no_members", 3, [](auto& b) { set_counter(b, 0, counter(1, {}).c_str()); }, kE2},
        RuleCase{"four_groups", 3,
                 [](auto& b) {
                     // The group text is passed as an argument, so its braces are not read as
                     // format fields, and {0} repeats the same argument four times.
                     const std::string g = fmt::format(R"({{"target": 1, "members": [{}]}})", member(7));
                     set_counter(b, 0, fmt::format("[{0}, {0}, {0}, {0}]", g).c_str());
                 },
                 kE2},
        RuleCase{"three_groups", 3,
                 [](auto& b) {
                     // Three groups is the most that passes. They are identical here, so the
                     // duplicate rule for members works inside a group and not across groups.
                     const std::string g = fmt::format(R"({{"target": 1, "members": [{}]}})", member(7));
                     set_counter(b, 0, fmt::format("[{0}, {0}, {0}]", g).c_str());
                 },
                 ""},
        RuleCase{"member_flag_0", 3, [](auto& b) { set_counter(b, 0, counter(1, {member(0)}).c_str()); }, kE2},
        RuleCase{"member_weight_0", 3, [](auto& b) { set_counter(b, 0, counter(1, {member(7, 0)}).c_str()); }, kE2},
        RuleCase{"member_weight_3", 3, [](auto& b) { set_counter(b, 0, counter(1, {member(7, 3)}).c_str()); }, kE2},
        RuleCase{"member_weight_2_with_unit", 3,
                 [](auto& b) { set_counter(b, 0, counter(1, {member(7, 2, 4)}).c_str()); }, kE2},
        RuleCase{"member_empty_label", 3,
                 [](auto& b) {
                     // Written out because member() fixes the label to "m". The unit is left out
                     // too, and the expected message is the predicate one, not a reader error, so
                     // a missing unit can be read.
                     set_counter(b, 0, R"([{"target": 1, "members": [{"flag": 7, "region": "r", "label": "", "weight": 1}]}])");
                 },
                 kE2},
        RuleCase{"members_same_flag_and_unit", 3,
                 [](auto& b) { set_counter(b, 0, counter(1, {member(7, 1, 4), member(7, 1, 4)}).c_str()); }, kE2},
        RuleCase{"members_same_flag_other_unit", 3,
                 [](auto& b) { set_counter(b, 0, counter(2, {member(7, 1, 4), member(7, 1, 5)}).c_str()); }, ""},
        // Reachability: members sharing a unit credit it once.
        RuleCase{"shared_unit_credits_once", 3,
                 [](auto& b) { set_counter(b, 0, counter(3, {member(7, 1, 4), member(8, 1, 4)}).c_str()); }, kE2},
        RuleCase{"two_flags_short_of_3", 3,
                 [](auto& b) { set_counter(b, 0, counter(3, {member(7), member(8)}).c_str()); }, kE2},
        RuleCase{"two_flags_reach_2", 3, [](auto& b) { set_counter(b, 0, counter(2, {member(7), member(8)}).c_str()); },
                 ""},
        RuleCase{"weight_2_reaches_2", 3, [](auto& b) { set_counter(b, 0, counter(2, {member(7, 2)}).c_str()); }, ""},
        // A unit key and a flag key with the same number are two keys.
        RuleCase{"unit_and_flag_keys_apart", 3,
                 [](auto& b) { set_counter(b, 0, counter(2, {member(4), member(9, 1, 4)}).c_str()); }, ""},
        RuleCase{"members_1000_accepted", 3,
                 [](auto& b) {
                     std::vector<std::string> members;
                     // Flags 1 to 1000 are distinct and weigh 1 each, so a target of 1000 is just
                     // reachable. This case sits on the limits of both the size rule and the
                     // reachability rule.
                     for (int i = 1; i <= 1000; ++i) members.push_back(member(i));
                     set_counter(b, 0, counter(1000, members).c_str());
                 },
                 ""},
        RuleCase{"members_1001", 3,
                 [](auto& b) {
                     std::vector<std::string> members;
                     // The target is 1 so that it is easily reached, which leaves the member count
                     // as the broken rule.
                     for (int i = 1; i <= 1001; ++i) members.push_back(member(i));
                     set_counter(b, 0, counter(1, members).c_str());
                 },
                 kE2}),
    [](const auto& case_info) { return std::string(case_info.param.label); });

// Unlike a counter, a collection measures its target against the number of members: target 2 with
// one member is refused. The count of a member runs from 1 to 20. The top four bits of an id are
// its category, so 805306368 (0x30000000) is refused for category 3, while 2415919103 (0x8FFFFFFF)
// is the last id below the refused 0x90000000.
INSTANTIATE_TEST_SUITE_P(
    Collections, BingoBoardRules,
    ::testing::Values(
        RuleCase{"accepted", 3,
                 [](auto& b) {
                     // JSON has no hex numbers, so the ids are decimal: 268435456 is 0x10000000,
                     // 536870912 is 0x20000000, 1073741824 is 0x40000000 and 2147483648 is
                     // 0x80000000. With 1000 in category 0, this one board covers the five
                     // accepted categories, and its first member uses the highest count, 20.
                     set_collection(b, 0, collection(2, {collection_member("[[1000]]", 20),
                                                        collection_member("[[268435456, 536870912]]"),
                                                        collection_member("[[1073741824], [2147483648]]")})
                                              .c_str());
                 },
                 ""},
        RuleCase{"target_0", 3, [](auto& b) { set_collection(b, 0, collection(0, {collection_member("[[1]]")}).c_str()); },
                 kE2},
        RuleCase{"target_above_members", 3,
                 [](auto& b) { set_collection(b, 0, collection(2, {collection_member("[[1]]")}).c_str()); }, kE2},
        RuleCase{"count_0", 3,
                 [](auto& b) { set_collection(b, 0, collection(1, {collection_member("[[1]]", 0)}).c_str()); }, kE2},
        RuleCase{"count_21", 3,
                 [](auto& b) { set_collection(b, 0, collection(1, {collection_member("[[1]]", 21)}).c_str()); }, kE2},
        RuleCase{"no_slots", 3, [](auto& b) { set_collection(b, 0, collection(1, {collection_member("[]")}).c_str()); },
                 kE2},
        RuleCase{"nine_slots", 3,
                 [](auto& b) {
                     set_collection(
                         b, 0, collection(1, {collection_member("[[1], [2], [3], [4], [5], [6], [7], [8], [9]]")}).c_str());
                 },
                 kE2},
        RuleCase{"empty_slot", 3,
                 [](auto& b) { set_collection(b, 0, collection(1, {collection_member("[[1], []]")}).c_str()); }, kE2},
        RuleCase{"slot_of_five", 3,
                 [](auto& b) { set_collection(b, 0, collection(1, {collection_member("[[1, 2, 3, 4, 5]]")}).c_str()); },
                 kE2},
        RuleCase{"id_zero", 3, [](auto& b) { set_collection(b, 0, collection(1, {collection_member("[[0]]")}).c_str()); },
                 kE2},
        RuleCase{"id_category_3", 3,
                 [](auto& b) { set_collection(b, 0, collection(1, {collection_member("[[805306368]]")}).c_str()); }, kE2},
        RuleCase{"id_0x90000000", 3,
                 [](auto& b) { set_collection(b, 0, collection(1, {collection_member("[[2415919104]]")}).c_str()); },
                 kE2},
        RuleCase{"id_largest_gem", 3,
                 [](auto& b) { set_collection(b, 0, collection(1, {collection_member("[[2415919103]]")}).c_str()); },
                 ""},
        RuleCase{"five_groups", 3,
                 [](auto& b) {
                     // The group passes by itself on its target and member count, so repeating it
                     // five times puts the number of groups over the limit.
                     const std::string g = fmt::format(R"({{"target": 1, "members": [{}]}})", collection_member("[[1]]"));
                     set_collection(b, 0, fmt::format("[{0}, {0}, {0}, {0}, {0}]", g).c_str());
                 },
                 kE2},
        RuleCase{"members_500_accepted", 3,
                 [](auto& b) {
                     std::vector<std::string> members;
                     // Ids from 0x40000000 up are not reduced by base_id, so the 500 members stay
                     // different items. Small ids such as 1 to 500 would be reduced to a common
                     // base and count as duplicates.
                     for (int i = 1; i <= 500; ++i) members.push_back(collection_member(fmt::format("[[{}]]", 0x40000000 + i).c_str()));
                     set_collection(b, 0, collection(1, members).c_str());
                 },
                 ""},
        RuleCase{"members_501", 3,
                 [](auto& b) {
                     std::vector<std::string> members;
                     // The same ids with one more member. Target 1 stays within the member count,
                     // so the size limit is what decides.
                     for (int i = 1; i <= 501; ++i) members.push_back(collection_member(fmt::format("[[{}]]", 0x40000000 + i).c_str()));
                     set_collection(b, 0, collection(1, members).c_str());
                 },
                 kE2},
        RuleCase{"duplicate_slots_in_other_order", 3,
                 [](auto& b) {
                     // The slots are swapped, and so are the two ids inside the longer slot. The
                     // members still count as equal, so the comparison must ignore order at both
                     // levels.
                     set_collection(b, 0, collection(1, {collection_member("[[1073741825, 1073741824], [7]]"),
                                                        collection_member("[[7], [1073741824, 1073741825]]")})
                                              .c_str());
                 },
                 kE2},
        // A reinforced weapon counts as its base weapon: 1001234 and 1000000 are the same item.
        RuleCase{"duplicate_after_base_id", 3,
                 [](auto& b) {
                     set_collection(b, 0, collection(1, {collection_member("[[1001234]]"), collection_member("[[1000000]]")})
                                              .c_str());
                 },
                 kE2},
        RuleCase{"goods_not_reduced", 3,
                 [](auto& b) {
                     // The two ids differ by 10000 and belong to the category starting at
                     // 0x40000000, where base_id returns the id as it is, so they are two items.
                     set_collection(
                         b, 0, collection(1, {collection_member("[[1073751824]]"), collection_member("[[1073741824]]")})
                                   .c_str());
                 },
                 ""}),
    [](const auto& case_info) { return std::string(case_info.param.label); });

// The list may be empty and may hold up to 50 ids. Each must be positive, appear once and differ
// from the cell locations; 1025 is refused because it is 1001 + 24, the location of the last cell.
INSTANTIATE_TEST_SUITE_P(
    LineSweep, BingoBoardRules,
    ::testing::Values(
        RuleCase{"empty_accepted", 1, [](auto& b) { b["line_sweep"] = json::array{}; }, ""},
        RuleCase{"fifty_accepted", 1,
                 [](auto& b) {
                     json::array ids;
                     // Ids 9001 to 9050 are distinct and clear of the cell locations, so this case
                     // and the next differ just in length, 50 against 51.
                     for (int i = 1; i <= 50; ++i) ids.push_back(9000 + i);
                     b["line_sweep"] = std::move(ids);
                 },
                 ""},
        RuleCase{"fifty_one", 1,
                 [](auto& b) {
                     json::array ids;
                     for (int i = 1; i <= 51; ++i) ids.push_back(9000 + i);
                     b["line_sweep"] = std::move(ids);
                 },
                 kSweep},
        RuleCase{"id_zero", 1, [](auto& b) { b["line_sweep"] = json::array{9001, 0}; }, kSweep},
        RuleCase{"id_negative", 1, [](auto& b) { b["line_sweep"] = json::array{-1}; }, kSweep},
        RuleCase{"id_of_a_cell", 1, [](auto& b) { b["line_sweep"] = json::array{1025}; }, kSweep},
        RuleCase{"id_repeated", 1, [](auto& b) { b["line_sweep"] = json::array{9001, 9002, 9001}; }, kSweep},
        // Cells are checked before the bonus list.
        RuleCase{"cells_before_list", 1,
                 [](auto& b) {
                     // The list is broken, and so is the last cell, number 24. Getting the
                     // identity message shows that the walk over the cells finishes before the
                     // list is looked at.
                     b["line_sweep"] = json::array{0};
                     cell(b, 24)["label"] = "";
                 },
                 kIdentity}),
    [](const auto& case_info) { return std::string(case_info.param.label); });

// --- derivation on the manual schema ---------------------------------------------------------

Board parse_ok(const json::object& board) {
    // Uses EXPECT because the ASSERT macros return without a value and cannot be used in a
    // function that returns a Board. A refused document records a failure and yields an empty
    // Board.
    auto parsed = parse_board(board);
    // The error is read only in the refused branch, since an accepted result holds no error to
    // read.
    EXPECT_TRUE(parsed) << (parsed ? "" : to_string(parsed.error()));
    return parsed ? std::move(*parsed) : Board{};
}

// A bare square is manual with flag 0 and no predicate, the kind whose label is looked up. The
// region is a marker: if it is still "As written" after parsing, the derivation did not touch the
// square.
void make_bare(json::object& board, std::size_t i, const char* label) {
    auto& c = cell(board, i);
    c["flag"] = 0;
    c["manual"] = true;
    c["label"] = label;
    c["region"] = "As written";
}

TEST(BingoDerivation, BareManualSquaresTakeTheirKnownObjective) {
    // Version 5 is needed because versions 1 and 4 refuse manual squares. The labels cover each
    // kind of row: a single flag, a flags row of one and of two entries, three quests, and one
    // label without a row.
    json::object fixture = board_fixture(5);
    make_bare(fixture, 0, "Defeat the Mire Warden");
    make_bare(fixture, 1, "Ring the Old Keep bell");
    make_bare(fixture, 2, "Kindle both Twin Beacons");
    make_bare(fixture, 3, "Guide the pilgrim");
    make_bare(fixture, 4, "Deliver the sealed letter");
    make_bare(fixture, 5, "Reunite the three sisters");
    make_bare(fixture, 6, "Something only the player can judge");
    const Board board = parse_ok(fixture);
    const auto& cells = board.cells;

    // A flag row: the flag and region only.
    const auto flag_row = known_objective_flag("Defeat the Mire Warden");
    // The expected values come from the same lookup tables, so this test checks how a row is
    // turned into a cell, not what the row contains. The next test pins the shape of the tables.
    ASSERT_TRUE(flag_row);
    EXPECT_EQ(cells[0].flag, flag_row->flag);
    EXPECT_EQ(cells[0].region, flag_row->region);
    EXPECT_TRUE(cells[0].counter.empty());
    EXPECT_FALSE(cells[0].auto_check);
    EXPECT_FALSE(cells[0].auto_quest);

    // A flags row of one entry: the entry's flag, auto-checked.
    const auto one = known_objective_flags("Ring the Old Keep bell");
    ASSERT_TRUE(one);
    ASSERT_EQ(one->entries.size(), 1u);
    // With one entry there is nothing to count, so the flag goes straight onto the cell and no
    // counter group is made.
    EXPECT_EQ(cells[1].flag, one->entries[0].flag);
    EXPECT_EQ(cells[1].region, one->entries[0].region);
    EXPECT_TRUE(cells[1].counter.empty());
    EXPECT_TRUE(cells[1].auto_check);

    // A flags row of two entries: one counter group that needs both.
    const auto two = known_objective_flags("Kindle both Twin Beacons");
    ASSERT_TRUE(two);
    ASSERT_EQ(two->entries.size(), 2u);
    // The flag stays 0 because the objective now lives in the counter, in line with the rule that
    // a counter square carries no flag of its own.
    EXPECT_EQ(cells[2].flag, 0u);
    EXPECT_EQ(cells[2].region, two->entries[0].region);
    EXPECT_TRUE(cells[2].auto_check);
    // Target 2 over two members of weight 1 and unit 0 means that both flags are needed. The
    // member labels are numbered from 1, not from 0.
    EXPECT_EQ(cells[2].counter,
              (std::vector<CounterGroup>{{2,
                                          {{two->entries[0].flag, std::string(two->entries[0].region),
                                            known_objective_member_label(1), 1, 0},
                                           {two->entries[1].flag, std::string(two->entries[1].region),
                                            known_objective_member_label(2), 1, 0}}}}));
    EXPECT_NE(known_objective_member_label(1), known_objective_member_label(2));

    // Quest rows: one group of the row's target over its entries, plus the hand-in's either-or group.
    for (const auto& [index, label] : {std::pair{3u, "Guide the pilgrim"}, std::pair{4u, "Deliver the sealed letter"},
                                       std::pair{5u, "Reunite the three sisters"}}) {
        SCOPED_TRACE(label);
        const auto quest = known_objective_quest(label);
        ASSERT_TRUE(quest);
        const Cell& c = cells[index];
        EXPECT_TRUE(c.auto_quest);
        EXPECT_FALSE(c.auto_check);
        EXPECT_EQ(c.flag, 0u);
        EXPECT_EQ(c.region, quest->entries[0].region);
        // The extra group appears only when the quest names recipients. "Deliver the sealed
        // letter" has two, so it gets two groups; the other two quests get one.
        ASSERT_EQ(c.counter.size(), quest->either_recipient.empty() ? 1u : 2u);
        // The target can be lower than the number of entries: "Guide the pilgrim" needs 1 of 2,
        // while "Reunite the three sisters" needs 3 of 3.
        EXPECT_EQ(c.counter[0].target, quest->target);
        ASSERT_EQ(c.counter[0].members.size(), quest->entries.size());
        for (std::size_t m = 0; m < quest->entries.size(); ++m) {
            // Quest members take their labels from the row's entries, unlike the flags row above,
            // where the labels are generated by number.
            EXPECT_EQ(c.counter[0].members[m], (CounterMember{quest->entries[m].flag, std::string(quest->entries[m].region),
                                                              std::string(quest->entries[m].label), 1, 0}));
        }
    }
    const auto& letter = cells[4].counter;
    ASSERT_EQ(letter.size(), 2u);
    // Target 1 over two members lets either recipient complete this group.
    EXPECT_EQ(letter[1].target, 1u);
    ASSERT_EQ(letter[1].members.size(), 2u);
    EXPECT_NE(letter[1].members[0].region, letter[1].members[1].region);
    EXPECT_EQ(letter[1].members[0].weight, 1u);
    EXPECT_EQ(letter[1].members[1].unit, 0u);

    // No row: the square stays bare.
    EXPECT_EQ(cells[6].flag, 0u);
    // The marker region is unchanged, so an unknown label leaves the square to the player.
    EXPECT_EQ(cells[6].region, "As written");
    EXPECT_TRUE(cells[6].counter.empty());
    EXPECT_FALSE(cells[6].auto_check);
    EXPECT_FALSE(cells[6].auto_quest);
}

TEST(BingoDerivation, TheStandInTablesHaveTheShapeTheHostWorldNeeds) {
    // 6 flag rows; 5 flags rows (four of one entry, one of two); 3 quest rows 1/2, 1/1, 3/3.
    // The labels are fixed here so that a changed row shows up as a failed lookup.
    for (const char* label : {"Defeat the Mire Warden", "Defeat the Ashen Drake", "Defeat the Hollow Knight-Captain",
                              "Defeat the Glass Matron", "Defeat the Root Colossus", "Defeat the Twin Heralds"}) {
        // Each of these labels is in the flag table and in neither of the others, so the order in
        // which the tables are consulted cannot change the result.
        EXPECT_TRUE(known_objective_flag(label)) << label;
        EXPECT_FALSE(known_objective_flags(label)) << label;
        EXPECT_FALSE(known_objective_quest(label)) << label;
    }
    // Sizes are collected in label order, so the row with two entries must stay last to match the
    // expected list.
    std::vector<std::size_t> flags_sizes;
    for (const char* label : {"Ring the Old Keep bell", "Open the Sunken Gate", "Light the Lantern Way",
                              "Wake the Stone Circle", "Kindle both Twin Beacons"}) {
        const auto row = known_objective_flags(label);
        ASSERT_TRUE(row) << label;
        flags_sizes.push_back(row->entries.size());
    }
    EXPECT_EQ(flags_sizes, (std::vector<std::size_t>{1, 1, 1, 1, 2}));
    // Each tuple is target, number of entries, number of recipients. {1, 2, 0} reads as one of two
    // entries, with no recipient choice.
    std::vector<std::tuple<std::uint32_t, std::size_t, std::size_t>> quests;
    for (const char* label : {"Guide the pilgrim", "Deliver the sealed letter", "Reunite the three sisters"}) {
        const auto row = known_objective_quest(label);
        ASSERT_TRUE(row) << label;
        quests.emplace_back(row->target, row->entries.size(), row->either_recipient.size());
    }
    EXPECT_EQ(quests, (std::vector<std::tuple<std::uint32_t, std::size_t, std::size_t>>{{1, 2, 0}, {1, 1, 2}, {3, 3, 0}}));
    EXPECT_FALSE(known_objective_flag("defeat the mire warden")) << "labels match exactly";
}

TEST(BingoDerivation, SquaresWithAPredicateOnlyLearnWhetherTheyAreAutoChecked) {
    json::object fixture = board_fixture(5);
    // Cell 0 has a member with unit 3 and comes out auto-checked. Cell 1 has no units, needs both
    // flags and does not.
    set_counter(fixture, 0, counter(1, {member(7), member(8, 1, 3)}).c_str());
    set_counter(fixture, 1, counter(2, {member(7), member(8)}).c_str());
    set_state(fixture, 2, "level", 60);
    cell(fixture, 2)["label"] = "Defeat the Mire Warden";  // has a predicate: never looked up
    cell(fixture, 3)["label"] = "Ring the Old Keep bell";   // has a flag: never looked up
    const Board board = parse_ok(fixture);
    EXPECT_TRUE(board.cells[0].auto_check);
    EXPECT_FALSE(board.cells[1].auto_check);
    EXPECT_FALSE(board.cells[2].auto_check);
    EXPECT_EQ(board.cells[2].flag, 0u);
    // The cell keeps its own flag, 5001 + 3 = 5004, and its region, although its label has a row
    // in the flags table.
    EXPECT_EQ(board.cells[3].flag, 5004u);
    EXPECT_FALSE(board.cells[3].auto_check);
    EXPECT_EQ(board.cells[3].region, "Mirefen");
}

TEST(BingoDerivation, OnlyTheManualSchemaDerives) {
    json::object fixture = board_fixture(4);
    // The same kind of member with unit 3 that sits on an auto-checked square above. Version 4
    // accepts the counter but derives nothing from it.
    set_counter(fixture, 0, counter(1, {member(8, 1, 3)}).c_str());
    const Board board = parse_ok(fixture);
    EXPECT_FALSE(board.cells[0].auto_check);
}

TEST(BingoBoard, AnAcceptedBoardHoldsWhatTheDocumentSaid) {
    json::object fixture = board_fixture(2);
    fixture["size"] = 5;
    fixture["goal"] = "count";
    fixture["count"] = 7;
    // Version 2 is the lowest that accepts a state square, so the fixture cannot be lowered to
    // version 1.
    set_state(fixture, 12, "lothewood", 10);
    const Board board = parse_ok(fixture);
    EXPECT_EQ(board.size, 5u);
    EXPECT_EQ(board.version, 2u);
    EXPECT_EQ(board.goal, "count");
    EXPECT_EQ(board.count, 7u);
    EXPECT_EQ(board.line_sweep, (std::vector<std::int64_t>{9001, 9002}));
    ASSERT_EQ(board.cells.size(), 25u);
    EXPECT_EQ(board.cells[12].state, (StateGoal{"lothewood", 10}));
    // The last cell was not edited, so it shows the fixture's numbering surviving the parse: 1001
    // + 24 and 5001 + 24.
    EXPECT_EQ(board.cells[24].location, 1025);
    EXPECT_EQ(board.cells[24].flag, 5025u);
}

TEST(BingoBoard, StateGoalTargets) {
    // Targets form a fixed set for each metric, not a range: level 65 and 80 pass, but 70 does
    // not.
    const std::vector<std::pair<const char*, std::vector<std::uint32_t>>> accepted = {
        {"level", {55, 60, 65, 80, 85}}, {"faith", {30}},       {"arcane", {30}},        {"intelligence", {30}},
        {"lothewood", {9, 10, 11}},       {"spirit_ash", {5}},  {"flask_potency", {7}}, {"flask_charges", {10}},
    };
    for (const auto& [metric, targets] : accepted) {
        // Trying each target from 0 to 100 also catches values accepted by mistake, which checking
        // the listed ones alone would miss.
        for (std::uint32_t target = 0; target <= 100; ++target) {
            const bool expected = std::find(targets.begin(), targets.end(), target) != targets.end();
            EXPECT_EQ(state_goal_valid({metric, target}), expected) << metric << " " << target;
        }
    }
    // Metric names match by exact case, and an empty metric has no targets.
    EXPECT_FALSE(state_goal_valid({"Level", 60}));
    EXPECT_FALSE(state_goal_valid({"", 30}));
}

TEST(BingoBoard, ItemIdHelpers) {
    // In category 0 the last four decimal digits are dropped: 1001234 becomes 1000000, and the
    // highest such id, 268435455, becomes 268430000. Ids of the other categories tried here come
    // back unchanged.
    EXPECT_EQ(base_id(1001234), 1000000u);
    EXPECT_EQ(base_id(0x0FFFFFFF), 268430000u);
    EXPECT_EQ(base_id(0x10000005), 0x10000005u);
    EXPECT_EQ(base_id(0x40000010), 0x40000010u);
    // The category is shifted into the top four bits, so 4 gives 0x40000005. The low part is 5,
    // not 0, because an id of 0 is refused although its category is accepted.
    for (std::uint32_t category : {0u, 1u, 2u, 4u, 8u}) {
        EXPECT_TRUE(is_valid_full_item_id((category << 28) | 5)) << category;
    }
    for (std::uint32_t category : {3u, 5u, 6u, 7u, 9u, 15u}) {
        EXPECT_FALSE(is_valid_full_item_id((category << 28) | 5)) << category;
    }
    EXPECT_FALSE(is_valid_full_item_id(0));
}

}  // namespace bingo_board_validation_test
