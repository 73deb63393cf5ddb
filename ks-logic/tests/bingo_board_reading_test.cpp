// Reading the bingo board records from their JSON object and array forms.
#include "ks_logic/bingo/board.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace bingo_board_reading_test {

using namespace ks_logic::bingo;
namespace json = boost::json;

// Selects which reader a table row goes through, so one parameterized test can cover all the
// record types.
enum class Record { board, cell, counter_group, counter_member, collection_group, collection_member, state_goal };

// The failure text of reading `text` as `record`, or "" when it reads.
std::string read_text(Record record, const char* text) {
    // Malformed JSON makes parse throw, so a typo in a table row shows up as an exception and not
    // as a reader's failure text.
    const json::value value = json::parse(text);
    // Generic because each reader returns a result holding a different record type; only success
    // and the error text matter here.
    const auto outcome = [](const auto& read) { return read ? std::string() : to_string(read.error()); };
    // Every enumerator returns from its own case, so the "?" below is reached only by a value
    // outside the enum. A new enumerator needs a case here, or its rows will compare against "?".
    switch (record) {
    case Record::board:
        return outcome(read_board(value));
    case Record::cell:
        return outcome(read_cell(value));
    case Record::counter_group:
        return outcome(read_counter_group(value));
    case Record::counter_member:
        return outcome(read_counter_member(value));
    case Record::collection_group:
        return outcome(read_collection_group(value));
    case Record::collection_member:
        return outcome(read_collection_member(value));
    case Record::state_goal:
        return outcome(read_state_goal(value));
    }
    return "?";
}

// One row of the tables below. The label becomes part of the test name, so it must be unique
// within its suite and use only letters, digits and underscores. The same label may appear in two
// suites, as array_full does, because the suite prefix differs.
struct ReadCase {
    const char* label;
    Record record;
    const char* json;
    const char* expected;  // "" when the value reads
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ReadCase. A failing case then shows its JSON in place of a raw dump of the struct.
void PrintTo(const ReadCase& c, std::ostream* os) {
    *os << c.json;
}

class BingoRecordRead : public ::testing::TestWithParam<ReadCase> {};

// read_text returns a std::string, so the comparison with the expected literal is by content, not
// by pointer. An empty expectation therefore means the read must succeed.
TEST_P(BingoRecordRead, ReadsOrFailsWithTheFirstFault) {
    EXPECT_EQ(read_text(GetParam().record, GetParam().json), GetParam().expected);
}

// A board that reads (its rules are not checked here).
#define BOARD_REST R"("version": 1, "catalogue": "c", "hash": "h", "cells": [], "goal": "line", "count": 1)"

// A bad value is told before missing fields: {"count": -1} lacks nearly everything, yet the sign
// is reported. Integers above the u64 range arrive from the parser as doubles, so
// 18446744073709551616 is a type fault, while 9223372036854775808 is still an integer and fails
// i64 as a value fault. In array form a short input names the index of the first absent element
// without a default: the empty array says 1 because size, at index 0, has a default and version,
// at index 1, does not. Too long an input names the full element count.
INSTANTIATE_TEST_SUITE_P(
    Board, BingoRecordRead,
    ::testing::Values(
        ReadCase{"size_defaulted", Record::board, "{" BOARD_REST R"(, "line_sweep": []})", ""},
        ReadCase{"first_missing_in_declared_order", Record::board, R"({"version": 1, "goal": "line"})",
                 "missing field `catalogue`"},
        ReadCase{"line_sweep_missing", Record::board, "{" BOARD_REST "}", "missing field `line_sweep`"},
        ReadCase{"unknown_field", Record::board, "{" BOARD_REST R"(, "line_sweep": [], "sise": 5})",
                 "unknown field `sise`, expected one of `size`, `version`, `catalogue`, `hash`, `cells`, `goal`, "
                 "`count`, `line_sweep`"},
        ReadCase{"count_negative", Record::board, R"({"count": -1})", "invalid value: integer `-1`, expected u64"},
        ReadCase{"size_above_u64", Record::board, R"({"size": 18446744073709551616})",
                 "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
        ReadCase{"size_largest_u64", Record::board, "{" BOARD_REST R"(, "line_sweep": [], "size": 18446744073709551615})",
                 ""},
        ReadCase{"version_whole_fraction", Record::board, R"({"version": 7.0})",
                 "invalid type: floating point `7.0`, expected u32"},
        ReadCase{"version_whole_exponent", Record::board, R"({"version": 1e0})",
                 "invalid type: floating point `1.0`, expected u32"},
        ReadCase{"hash_not_text", Record::board, R"({"hash": 5})", "invalid type: integer `5`, expected a string"},
        ReadCase{"cells_null", Record::board, R"({"cells": null})", "invalid type: null, expected a sequence"},
        ReadCase{"line_sweep_above_i64", Record::board, R"({"line_sweep": [9223372036854775808]})",
                 "invalid value: integer `9223372036854775808`, expected i64"},
        ReadCase{"nested_cell_fault", Record::board, R"({"cells": [{"flag": true}]})",
                 "invalid type: boolean `true`, expected u32"},
        ReadCase{"cell_not_a_struct", Record::board, R"({"cells": ["x"]})",
                 R"(invalid type: string "x", expected struct Cell)"},
        ReadCase{"not_a_struct", Record::board, "null", "invalid type: null, expected struct Board"},
        ReadCase{"array_empty", Record::board, "[]", "invalid length 1, expected struct Board with 8 elements"},
        ReadCase{"array_full", Record::board, R"([6, 1, "c", "h", [], "line", 1, [7]])", ""},
        ReadCase{"array_short", Record::board, R"([6, 1, "c", "h", [], "line", 1])",
                 "invalid length 7, expected struct Board with 8 elements"},
        ReadCase{"array_long", Record::board, R"([6, 1, "c", "h", [], "line", 1, [], 0])",
                 "invalid length 9, expected fewer elements in array"},
        // The extra element does not stop a fault in the fields before it from being the one told.
        ReadCase{"array_long_field_fault_first", Record::board, R"([6, 1, "c", "h", [], "line", -1, [], 0])",
                 "invalid value: integer `-1`, expected u64"}),
    [](const auto& case_info) { return std::string(case_info.param.label); });

// Only the first four fields are required, so [1, 2, "r", "l"] reads, and three elements fail at
// index 3, the label. Null is accepted for state but refused for counter and collection, in both
// object and array form; those two may be left out or given as empty lists. An unknown key and a
// bad value compete by key order, not by the order written in the text. Location is signed and
// takes -5, whereas flag is a u32, so -1 and 4294967296 are value faults and 7.0 is a type fault
// despite being whole.
INSTANTIATE_TEST_SUITE_P(
    Cell, BingoRecordRead,
    ::testing::Values(
        ReadCase{"minimal", Record::cell, R"({"location": 1, "flag": 2, "region": "r", "label": "l"})", ""},
        ReadCase{"missing_region", Record::cell, R"({"location": 1, "flag": 2, "label": "l"})",
                 "missing field `region`"},
        ReadCase{"location_negative_reads", Record::cell, R"({"location": -5, "flag": 2, "region": "r", "label": "l"})",
                 ""},
        ReadCase{"flag_above_u32", Record::cell, R"({"flag": 4294967296})",
                 "invalid value: integer `4294967296`, expected u32"},
        ReadCase{"flag_negative", Record::cell, R"({"flag": -1})", "invalid value: integer `-1`, expected u32"},
        ReadCase{"flag_whole_float", Record::cell, R"({"flag": 7.0})",
                 "invalid type: floating point `7.0`, expected u32"},
        ReadCase{"flag_text", Record::cell, R"({"flag": "7"})", R"(invalid type: string "7", expected u32)"},
        ReadCase{"counter_null", Record::cell, R"({"counter": null})", "invalid type: null, expected a sequence"},
        ReadCase{"collection_null", Record::cell, R"({"collection": null})",
                 "invalid type: null, expected a sequence"},
        ReadCase{"manual_not_bool", Record::cell, R"({"manual": 1})", "invalid type: integer `1`, expected a boolean"},
        ReadCase{"state_not_struct", Record::cell, R"({"state": 5})",
                 "invalid type: integer `5`, expected struct StateGoal"},
        ReadCase{"state_array_form_fault", Record::cell, R"({"state": ["level"]})",
                 "invalid length 1, expected struct StateGoal with 2 elements"},
        // Keys are visited in byte order: "flag" before "zzz", but "aaa" before "flag".
        ReadCase{"bad_value_sorts_before_unknown", Record::cell, R"({"zzz": 1, "flag": -1})",
                 "invalid value: integer `-1`, expected u32"},
        ReadCase{"unknown_sorts_before_bad_value", Record::cell, R"({"flag": -1, "aaa": 1})",
                 "unknown field `aaa`, expected one of `location`, `flag`, `region`, `label`, `manual`, `state`, "
                 "`counter`, `collection`"},
        ReadCase{"key_match_is_case_sensitive", Record::cell, R"({"Flag": 1})",
                 "unknown field `Flag`, expected one of `location`, `flag`, `region`, `label`, `manual`, `state`, "
                 "`counter`, `collection`"},
        ReadCase{"array_four", Record::cell, R"([1, 2, "r", "l"])", ""},
        ReadCase{"array_state_null", Record::cell, R"([1, 2, "r", "l", false, null])", ""},
        ReadCase{"array_full", Record::cell, R"([1, 0, "r", "l", false, null, [], []])", ""},
        ReadCase{"array_three", Record::cell, R"([1, 2, "r"])",
                 "invalid length 3, expected struct Cell with 8 elements"},
        ReadCase{"array_nine", Record::cell, R"([1, 2, "r", "l", false, null, [], [], 0])",
                 "invalid length 9, expected fewer elements in array"},
        ReadCase{"array_counter_null", Record::cell, R"([1, 2, "r", "l", false, null, null])",
                 "invalid type: null, expected a sequence"}),
    [](const auto& case_info) { return std::string(case_info.param.label); });

// Trailing unit and monotone may be left out of the array form, yet the length message still
// counts them: a counter member reads with 4 elements, but 3 gives "with 5 elements". Groups have
// no defaults, so an empty array fails at index 0. The unknown-field text joins two names with
// "or" and lists three or more after "one of". Items is a list of lists: in [[[1]], 1] the first
// element is the items value [[1]] and the second is the count, while a flat [1] fails because its
// inner 1 is not a sequence.
INSTANTIATE_TEST_SUITE_P(
    Groups, BingoRecordRead,
    ::testing::Values(
        ReadCase{"counter_member_array_without_unit", Record::counter_member, R"([10, "r", "l", 1])", ""},
        ReadCase{"counter_member_array_three", Record::counter_member, R"([10, "r", "l"])",
                 "invalid length 3, expected struct CounterMember with 5 elements"},
        ReadCase{"counter_member_array_six", Record::counter_member, R"([10, "r", "l", 1, 0, 0])",
                 "invalid length 6, expected fewer elements in array"},
        ReadCase{"counter_member_missing_weight", Record::counter_member, R"({"flag": 1, "region": "r", "label": "l"})",
                 "missing field `weight`"},
        ReadCase{"counter_member_unknown", Record::counter_member, R"({"units": 1})",
                 "unknown field `units`, expected one of `flag`, `region`, `label`, `weight`, `unit`"},
        ReadCase{"counter_group_unknown", Record::counter_group, R"({"goal": 1})",
                 "unknown field `goal`, expected `target` or `members`"},
        ReadCase{"counter_group_members_null", Record::counter_group, R"({"target": 1, "members": null})",
                 "invalid type: null, expected a sequence"},
        ReadCase{"counter_group_missing_members", Record::counter_group, R"({"target": 1})",
                 "missing field `members`"},
        ReadCase{"counter_group_array_empty", Record::counter_group, "[]",
                 "invalid length 0, expected struct CounterGroup with 2 elements"},
        ReadCase{"counter_group_member_not_struct", Record::counter_group, "[1, [true]]",
                 "invalid type: boolean `true`, expected struct CounterMember"},
        ReadCase{"counter_group_not_struct", Record::counter_group, "1.5",
                 "invalid type: floating point `1.5`, expected struct CounterGroup"},
        ReadCase{"collection_member_without_monotone", Record::collection_member, R"({"items": [[1, 2]], "count": 1})",
                 ""},
        ReadCase{"collection_member_array_two", Record::collection_member, "[[[1]], 1]", ""},
        ReadCase{"collection_member_array_one", Record::collection_member, "[[[1]]]",
                 "invalid length 1, expected struct CollectionMember with 3 elements"},
        ReadCase{"collection_member_items_flat", Record::collection_member, R"({"items": [1]})",
                 "invalid type: integer `1`, expected a sequence"},
        ReadCase{"collection_member_items_null", Record::collection_member, R"({"items": null})",
                 "invalid type: null, expected a sequence"},
        ReadCase{"collection_member_item_above_u32", Record::collection_member, R"({"items": [[4294967296]]})",
                 "invalid value: integer `4294967296`, expected u32"},
        ReadCase{"collection_member_unknown", Record::collection_member, R"({"counts": 1})",
                 "unknown field `counts`, expected one of `items`, `count`, `monotone`"},
        ReadCase{"collection_group_unknown", Record::collection_group, R"({"x": 1})",
                 "unknown field `x`, expected `target` or `members`"},
        ReadCase{"collection_group_array_one", Record::collection_group, "[1]",
                 "invalid length 1, expected struct CollectionGroup with 2 elements"},
        ReadCase{"collection_group_member_not_struct", Record::collection_group, R"({"members": ["m"]})",
                 R"(invalid type: string "m", expected struct CollectionMember)"},
        ReadCase{"state_goal_array", Record::state_goal, R"(["level", 60])", ""},
        ReadCase{"state_goal_missing_target", Record::state_goal, R"({"metric": "level"})", "missing field `target`"},
        ReadCase{"state_goal_unknown", Record::state_goal, R"({"metrics": "level"})",
                 "unknown field `metrics`, expected `metric` or `target`"},
        ReadCase{"state_goal_array_three", Record::state_goal, R"(["level", 60, 1])",
                 "invalid length 3, expected fewer elements in array"},
        ReadCase{"state_goal_not_struct", Record::state_goal, "true",
                 "invalid type: boolean `true`, expected struct StateGoal"}),
    [](const auto& case_info) { return std::string(case_info.param.label); });

// The tables above check only whether a value reads and what the failure says; this test checks
// the values that come out, above all those that the input leaves out.
TEST(BingoRecordValues, LeftOutFieldsTakeTheirDefaults) {
    const auto board = read_board(json::parse("{" BOARD_REST R"(, "line_sweep": [-3]})"));
    ASSERT_TRUE(board);
    // The input has no size, so 5 comes from the reader or the record's default.
    EXPECT_EQ(board->size, 5u);
    EXPECT_EQ(board->line_sweep, std::vector<std::int64_t>{-3});

    // Sets only the four required fields; the rest keep the defaults of Cell, which each reading
    // below must match.
    const Cell minimal{-5, 2, "r", "l"};
    // The keys are in the reverse of the declared order, which must make no difference in object
    // form.
    const auto object = read_cell(json::parse(R"({"label": "l", "region": "r", "flag": 2, "location": -5})"));
    ASSERT_TRUE(object);
    EXPECT_EQ(*object, minimal);
    // An explicit null state must equal a state that is left out.
    EXPECT_EQ(read_cell(json::parse(R"({"label": "l", "region": "r", "flag": 2, "location": -5, "state": null})")),
              minimal);
    EXPECT_EQ(read_cell(json::parse(R"([-5, 2, "r", "l"])")), minimal);
    EXPECT_EQ(read_cell(json::parse(R"([-5, 2, "r", "l", false, null])")), minimal);

    // The extra parentheses around the expected record keep the commas inside its braces from
    // splitting the macro's arguments. The input stops at the weight 2, so unit is expected to be
    // 0.
    EXPECT_EQ(read_counter_member(json::parse(R"([10, "r", "l", 2])")), (CounterMember{10, "r", "l", 2, 0}));
    // Items of different lengths are kept apart as {1} and {2, 3}; the missing third element
    // leaves monotone false.
    EXPECT_EQ(read_collection_member(json::parse("[[[1], [2, 3]], 4]")),
              (CollectionMember{{{1}, {2, 3}}, 4, false}));
}

// Both inputs describe one cell and are compared with the same expected value, so a field put in
// the wrong place by either form shows up.
TEST(BingoRecordValues, NestedRecordsReadInEitherForm) {
    // The same cell written in map form and in array form, its nested records mixing both.
    const auto as_map = read_cell(json::parse(R"({
        "location": 9223372036854775807, "flag": 0, "region": "Mirefen", "label": "Collect",
        "manual": true, "state": {"target": 60, "metric": "level"},
        "counter": [{"target": 2, "members": [[4294967295, "r", "a", 1, 7], {"flag": 1, "region": "r", "label": "b", "weight": 2}]}],
        "collection": [[1, [{"items": [[1073741824]], "count": 20, "monotone": true}]]]})"));
    // Each nested record uses the opposite form to the one above: state is an array here and an
    // object there, the counter group is an array holding an object and an array, and the
    // collection group is an object whose member is an array. Array elements must follow declared
    // order, so the collection member is items, count, monotone.
    const auto as_array = read_cell(json::parse(R"([9223372036854775807, 0, "Mirefen", "Collect", true,
        ["level", 60],
        [[2, [{"unit": 7, "weight": 1, "label": "a", "region": "r", "flag": 4294967295}, [1, "r", "b", 2]]]],
        [{"members": [[[[1073741824]], 20, true]], "target": 1}]])"));
    // Stops before the dereferences below and prints the reader's own message, which names the
    // fault.
    ASSERT_TRUE(as_map) << as_map.error().text;
    ASSERT_TRUE(as_array) << as_array.error().text;
    // The location is the largest i64, 9223372036854775807, so a detour through a double would
    // change it and fail the comparison.
    Cell expected{std::numeric_limits<std::int64_t>::max(), 0, "Mirefen", "Collect", true, StateGoal{"level", 60}};
    // The first member carries the largest u32 as its flag and an explicit unit of 7. The second
    // gives no unit in either input, hence 0.
    expected.counter = {{2, {{4294967295u, "r", "a", 1, 7}, {1, "r", "b", 2, 0}}}};
    // 0x40000000 is the 1073741824 of the inputs. From the outside in, the braces are the group
    // list, a group, its member list, a member, its items and one inner list.
    expected.collection = {{1, {{{{0x40000000u}}, 20, true}}}};
    EXPECT_EQ(*as_map, expected);
    EXPECT_EQ(*as_array, expected);
    // Neither auto_check nor auto_quest is among the eight field names the reader accepts, so JSON
    // cannot set them and they must stay false after a read.
    EXPECT_FALSE(as_map->auto_check);
    EXPECT_FALSE(as_map->auto_quest);
}

}  // namespace bingo_board_reading_test
