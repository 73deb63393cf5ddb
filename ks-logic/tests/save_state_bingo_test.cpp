// The bingo progress values carried inside the save-state file.
#include "ks_logic/bingo/acquisitions.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace save_state_bingo_test {

using namespace ks_logic::bingo;
namespace json = boost::json;

// The values sit on edges that the written text has to survive: the largest u32 as a count, the
// largest i64 as a receipt, and the keys 9 and 10, whose numeric order differs from their order as
// text.
Acquisitions sample() {
    Acquisitions a;
    a.initial = {{9, 1}, {10, 2}};
    // The key is 1073741840 in decimal, the form it takes as a JSON member name.
    a.native = {{0x40000010u, 4294967295u}};
    a.remote = {{0, 0}};
    a.receipts = {-3, 0, 9223372036854775807};
    a.initialized = true;
    return a;
}

TEST(BingoValues, AcquiredMapRoundTripsAndWritesSortedMembers) {
    const AcquiredMap map = {{"b:2", sample()}, {"a:1", Acquisitions{}}};
    const json::value written = acquisitions_map_to_value(map);
    // Members come out in byte order, so "10" stands before "9" although 9 is the smaller number.
    // A record with nothing in it still writes its five members.
    EXPECT_EQ(json::serialize(written),
              R"({"a:1":{"initial":{},"initialized":false,"native":{},"receipts":[],"remote":{}},)"
              R"("b:2":{"initial":{"10":2,"9":1},"initialized":true,"native":{"1073741840":4294967295},)"
              R"("receipts":[-3,0,9223372036854775807],"remote":{"0":0}}})");
    EXPECT_EQ(acquisitions_map_from_value(written), map);
}

TEST(BingoValues, EarnedMapRoundTripsAndCollapsesRepeats) {
    const auto read = earned_map_from_value(json::parse(R"({"k:1": [3, 1, 3], "j:2": [-9223372036854775808]})"));
    ASSERT_TRUE(read);
    // The second 3 is merged away, and the smallest i64 is read without loss.
    EXPECT_EQ(*read, (EarnedMap{{"j:2", {std::numeric_limits<std::int64_t>::min()}}, {"k:1", {1, 3}}}));
    EXPECT_EQ(json::serialize(earned_map_to_value(*read)), R"({"j:2":[-9223372036854775808],"k:1":[1,3]})");
    EXPECT_EQ(json::serialize(earned_map_to_value({})), "{}");
    EXPECT_EQ(json::serialize(acquisitions_map_to_value({})), "{}");
}

struct ReadCase {
    // Becomes the last part of the test's name, so gtest needs it unique and made of letters,
    // digits and underscores.
    const char* label;
    const char* acquired;  // the whole "bingo_acquired" value
    const char* expected;  // failure text, or nullptr when it reads
};

// gtest finds this through the argument's namespace and prints the JSON text in place of the
// struct's raw bytes.
void PrintTo(const ReadCase& c, std::ostream* os) {
    *os << c.acquired;
}

class BingoAcquiredRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(BingoAcquiredRead, ReadsWholeOrFailsWithTheFirstFault) {
    // json::parse throws on malformed text, so each text in the table must be well-formed JSON;
    // the faults tested are ones of shape and range.
    const auto read = acquisitions_map_from_value(json::parse(GetParam().acquired));
    if (GetParam().expected == nullptr) {
        // The message is evaluated only when the check fails, so error() is not asked of a
        // successful read.
        EXPECT_TRUE(read) << read.error().text;
    } else {
        // Ends the test on a successful read, since the lines below need an error to look at.
        ASSERT_FALSE(read);
        EXPECT_EQ(to_string(read.error()), GetParam().expected);
        // The fmt formatter and to_string must give the same words.
        EXPECT_EQ(fmt::format("{}", read.error()), GetParam().expected);
    }
}

// A record reads as an object or as an array in the order initial, native, remote, receipts,
// initialized, and what is left out is no fault. In the array form a faulty field is reported
// before the excess length: six elements with a 3 in second place give the complaint about the 3.
// Map keys must be plain u32 numbers, so 01 and padded keys are refused as not being numbers,
// while 1e2 is read as 100.0 and refused as a floating point value.
INSTANTIATE_TEST_SUITE_P(
    Cases, BingoAcquiredRead,
    ::testing::Values(
        ReadCase{"empty_record", R"({"k:1": {}})", nullptr},
        ReadCase{"extra_member_skipped", R"({"k:1": {"version": 3, "initialized": true}})", nullptr},
        ReadCase{"array_form_short", R"({"k:1": [{"1": 2}]})", nullptr},
        ReadCase{"array_form_full", R"({"k:1": [{}, {}, {}, [5], true]})", nullptr},
        ReadCase{"not_a_map", "[1]", "invalid type: sequence, expected a map"},
        ReadCase{"record_not_struct", R"({"k:1": 5})", "invalid type: integer `5`, expected struct Acquisitions"},
        ReadCase{"array_form_too_long", R"({"k:1": [{}, {}, {}, [], false, 0]})",
                 "invalid length 6, expected fewer elements in array"},
        ReadCase{"array_form_field_fault_first", R"({"k:1": [{}, 3, {}, [], false, 0]})",
                 "invalid type: integer `3`, expected a map"},
        ReadCase{"key_negative", R"({"k:1": {"initial": {"-1": 1}}})", "invalid value: integer `-1`, expected u32"},
        ReadCase{"key_above_u32", R"({"k:1": {"native": {"4294967296": 1}}})",
                 "invalid value: integer `4294967296`, expected u32"},
        ReadCase{"key_fraction", R"({"k:1": {"remote": {"1.5": 1}}})",
                 "invalid type: floating point `1.5`, expected u32"},
        ReadCase{"key_whole_with_exponent", R"({"k:1": {"remote": {"1e2": 1}}})",
                 "invalid type: floating point `100.0`, expected u32"},
        ReadCase{"key_leading_space", R"({"k:1": {"initial": {" 1": 1}}})",
                 "invalid value: expected key to be a number in quotes"},
        ReadCase{"key_trailing_space", R"({"k:1": {"initial": {"1 ": 1}}})",
                 "invalid value: expected key to be a number in quotes"},
        ReadCase{"key_leading_zero", R"({"k:1": {"initial": {"01": 1}}})",
                 "invalid value: expected key to be a number in quotes"},
        ReadCase{"key_text", R"({"k:1": {"initial": {"abc": 1}}})",
                 "invalid value: expected key to be a number in quotes"},
        ReadCase{"count_negative", R"({"k:1": {"initial": {"1": -1}}})", "invalid value: integer `-1`, expected u32"},
        ReadCase{"count_text", R"({"k:1": {"initial": {"1": "3"}}})", R"(invalid type: string "3", expected u32)"},
        ReadCase{"count_map_null", R"({"k:1": {"initial": null}})", "invalid type: null, expected a map"},
        ReadCase{"receipts_not_array", R"({"k:1": {"receipts": {}}})", "invalid type: map, expected a sequence"},
        ReadCase{"receipt_above_i64", R"({"k:1": {"receipts": [9223372036854775808]}})",
                 "invalid value: integer `9223372036854775808`, expected i64"},
        ReadCase{"receipt_whole_float", R"({"k:1": {"receipts": [7.0]}})",
                 "invalid type: floating point `7.0`, expected i64"},
        ReadCase{"initialized_not_bool", R"({"k:1": {"initialized": 1}})",
                 "invalid type: integer `1`, expected a boolean"},
        // Members are visited in byte order of their keys, so "a:1" reports before "b:1".
        ReadCase{"first_fault_by_key_order", R"({"b:1": 5, "a:1": {"initialized": 1}})",
                 "invalid type: integer `1`, expected a boolean"}),
    [](const auto& case_info) { return std::string(case_info.param.label); });

TEST(BingoValues, ReadRecordsHoldWhatWasStored) {
    // The first record leaves out native, remote and initialized, which keep their defaults; the
    // second is an array whose single element fills initial.
    const auto read = acquisitions_map_from_value(
        json::parse(R"({"k:1": {"version": 3, "initial": {"10": 2}, "receipts": [4, 1, 4]}, "k:2": [{"9": 1}]})"));
    ASSERT_TRUE(read);
    Acquisitions first;
    first.initial = {{10, 2}};
    first.receipts = {1, 4};
    Acquisitions second;
    second.initial = {{9, 1}};
    EXPECT_EQ(*read, (AcquiredMap{{"k:1", first}, {"k:2", second}}));
    // The unknown member is gone once written back.
    EXPECT_EQ(json::serialize(acquisitions_map_to_value(*read).at("k:1")),
              R"({"initial":{"10":2},"initialized":false,"native":{},"receipts":[1,4],"remote":{}})");
}

// A fault gives an error in place of a map, so one bad value leaves the caller with no earned
// entries at all.
TEST(BingoValues, EarnedReadFailures) {
    EXPECT_EQ(earned_map_from_value(json::parse(R"({"k:1": 4})")).error().text,
              "invalid type: integer `4`, expected a sequence");
    EXPECT_EQ(earned_map_from_value(json::parse("null")).error().text, "invalid type: null, expected a map");
    // Elements are checked too: the array itself is accepted, the boolean inside it is not.
    EXPECT_EQ(earned_map_from_value(json::parse(R"({"k:1": [true]})")).error().text,
              "invalid type: boolean `true`, expected i64");
}

}  // namespace save_state_bingo_test
