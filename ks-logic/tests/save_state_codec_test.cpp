/*
 * Checks how a save-state record becomes JSON text and how it is read back. to_json writes compact
 * text with sorted members. from_json answers with a record even for unusable text: a bad scalar
 * falls back to its default, and a bad cursor or set element is dropped without harming its
 * neighbours, while the bingo maps stand or fall whole. Tables of small texts drive from_json and
 * compare the resulting fields, and the round-trip tests feed to_json's output back in. A new
 * field therefore has to be handled on both sides and added to the expected texts if it is written
 * by default.
 */
#include "ks_logic/core/save_state.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <ostream>
#include <string>

namespace save_state_codec_test {

using namespace ks_logic::save_state;
using ks_logic::bingo::Acquisitions;

// The exact text of a default record. flag_poll_baseline_taken and withheld_runes are absent
// because they are written only when they hold something.
constexpr const char* kDefaultText =
    R"({"bingo_acquired":{},"bingo_earned":{},"flag_poll_baseline":[],"last_received_index":0,)"
    R"("notify_granted":[],"progressive_counter":{},"progressive_high_index":-1,"received_cursors":{},)"
    R"("starting_left_slots_normalized":true,"starting_left_slots_pending":false,"traps_received_through":0})";

class SaveStateDefaults : public ::testing::TestWithParam<const char*> {};

// Members of the wrong type and unknown members end the same way as text that is not JSON at all.
TEST_P(SaveStateDefaults, UnusableTextGivesTheDefaultRecord) {
    const SaveState state = from_json(GetParam());
    EXPECT_EQ(state, SaveState{});
    // Comparing with SaveState{} would still pass if a default changed on both sides, so the
    // defaults that are easy to get wrong are pinned by value.
    EXPECT_TRUE(state.starting_left_slots_normalized);
    EXPECT_EQ(state.progressive_high_index, -1);
    EXPECT_EQ(state.traps_received_through, 0);
}

INSTANTIATE_TEST_SUITE_P(Texts, SaveStateDefaults,
                         ::testing::Values("", "null", "[]", "not json", "{", "42", R"("text")", "{}",
                                           R"({"unknown": 1, "received_cursors": []})"));

TEST(SaveStateWrite, DefaultRecordIsCompactSortedAndHasEveryMember) {
    EXPECT_EQ(to_json(SaveState{}), kDefaultText);
}

// Gives the members of the default text values of their own, so a member lost in writing or
// reading shows up in the comparison. The two members written only when set have separate tests
// below.
SaveState full_record() {
    SaveState s;
    s.last_received_index = -3;
    // The cursor values stand in the order index, play_time_ms, reached, goods_left. Slot 10 has
    // no reached but 3 goods left, and slot -1 is all zeros, which shows what is written when the
    // optional parts are 0.
    s.received_cursors = {{2, {7, 1000, 12}}, {10, {3, 4294967295u, 0, 3}}, {-1, {0, 0}}};
    s.traps_received_through = 9;
    s.notify_granted = {-2, 5};
    s.flag_poll_baseline = {4294967295u, 0, 7625};
    s.starting_left_slots_normalized = false;
    s.starting_left_slots_pending = true;
    // Upper case sorts before lower case in byte order, so "B tier" is written ahead of "a tier".
    s.progressive_counter = {{"a tier", 2}, {"B tier", -1}};
    s.progressive_high_index = 41;
    s.bingo_earned = {{"board:2", {-5, 3}}};
    Acquisitions acq;
    acq.initial = {{9, 1}, {10, 2}};
    acq.remote = {{0x40000010u, 3}};
    acq.receipts = {4, 1};
    acq.initialized = true;
    s.bingo_acquired = {{"board:2", acq}};
    return s;
}

TEST(SaveStateWrite, FullRecordText) {
    // Slot keys are sorted as text, giving "-1", "10", "2". In a cursor, index and play_time_ms
    // are written even at 0, while reached and goods_left are left out at 0.
    EXPECT_EQ(to_json(full_record()),
              R"({"bingo_acquired":{"board:2":{"initial":{"10":2,"9":1},"initialized":true,"native":{},)"
              R"("receipts":[1,4],"remote":{"1073741840":3}}},"bingo_earned":{"board:2":[-5,3]},)"
              R"("flag_poll_baseline":[0,7625,4294967295],"last_received_index":-3,"notify_granted":[-2,5],)"
              R"("progressive_counter":{"B tier":-1,"a tier":2},"progressive_high_index":41,)"
              R"("received_cursors":{"-1":{"index":0,"play_time_ms":0},"10":{"goods_left":3,"index":3,"play_time_ms":4294967295},)"
              R"("2":{"index":7,"play_time_ms":1000,"reached":12}},"starting_left_slots_normalized":false,)"
              R"("starting_left_slots_pending":true,"traps_received_through":9})");
}

TEST(SaveStateRoundTrip, RecordSurvivesWriteAndRead) {
    const SaveState original = full_record();
    EXPECT_EQ(from_json(to_json(original)), original);
    // Reading the default text must give the default record, which ties kDefaultText to both
    // directions.
    EXPECT_EQ(from_json(kDefaultText), SaveState{});
}

TEST(SaveStateRoundTrip, ReadThenWriteNormalizesOrderAndDropsUnknownMembers) {
    const std::string messy =
        R"({"zzz":1,"traps_received_through":2,"received_cursors":{"2":{"play_time_ms":5,"index":1,"x":0},)"
        R"("10":{"index":4,"play_time_ms":6}},"flag_poll_baseline":[9,3,9]})";
    // zzz and the cursor's x are gone, the repeated 9 is merged, and members that the input lacked
    // are written with their defaults.
    EXPECT_EQ(to_json(from_json(messy)),
              R"({"bingo_acquired":{},"bingo_earned":{},"flag_poll_baseline":[3,9],"last_received_index":0,)"
              R"("notify_granted":[],"progressive_counter":{},"progressive_high_index":-1,)"
              R"("received_cursors":{"10":{"index":4,"play_time_ms":6},"2":{"index":1,"play_time_ms":5}},)"
              R"("starting_left_slots_normalized":true,"starting_left_slots_pending":false,"traps_received_through":2})");
}

struct TrapsCase {
    const char* text;
    std::int64_t traps;
};

// Makes gtest show the JSON text of a failing case, which identifies it since these cases carry no
// label.
void PrintTo(const TrapsCase& c, std::ostream* os) {
    *os << c.text;
}

class SaveStateTraps : public ::testing::TestWithParam<TrapsCase> {};

// An integer in the text is used as it stands, except that -5 gives 0. When the member is absent
// or not an integer, the value comes from the larger of last_received_index and the highest cursor
// index: 40 and 55 give 55, 60 and 55 give 60. If that is negative too, the result is 0.
TEST_P(SaveStateTraps, ExplicitValueOrMigrationDefaultNeverNegative) {
    EXPECT_EQ(from_json(GetParam().text).traps_received_through, GetParam().traps);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SaveStateTraps,
    ::testing::Values(
        TrapsCase{R"({"last_received_index": 40})", 40},
        TrapsCase{R"({"last_received_index": 40, "received_cursors": {"3": {"index": 55, "play_time_ms": 1}}})", 55},
        TrapsCase{R"({"last_received_index": 60, "received_cursors": {"3": {"index": 55, "play_time_ms": 1}}})", 60},
        TrapsCase{R"({"traps_received_through": -5})", 0},
        TrapsCase{R"({"traps_received_through": 7.5, "last_received_index": -3})", 0},
        TrapsCase{R"({"traps_received_through": 7, "last_received_index": 40})", 7},
        TrapsCase{R"({"traps_received_through": "9", "received_cursors": {"1": {"index": 3, "play_time_ms": 0}}})",
                  3},
        // A dropped cursor entry does not count towards the migration.
        TrapsCase{R"({"received_cursors": {"x1": {"index": 99, "play_time_ms": 0}}})", 0},
        // A negative cursor index reads as 0 before it counts.
        TrapsCase{R"({"last_received_index": -8, "received_cursors": {"1": {"index": -9, "play_time_ms": 0}}})", 0}));

struct ScalarCase {
    const char* text;
    std::int64_t last_received_index;
    std::int64_t progressive_high_index;
};

void PrintTo(const ScalarCase& c, std::ostream* os) {
    *os << c.text;
}

class SaveStateScalars : public ::testing::TestWithParam<ScalarCase> {};

// A value that is not a signed 64-bit integer gives the member's default, 0 or -1. Out-of-range
// numbers are not wrapped: 18446744073709551615 reads as 0, where its bits taken as signed would
// give -1. Negative values in range are kept, unlike those of traps_received_through.
TEST_P(SaveStateScalars, IntegersInTheSigned64BitRangeOnly) {
    const SaveState s = from_json(GetParam().text);
    EXPECT_EQ(s.last_received_index, GetParam().last_received_index);
    EXPECT_EQ(s.progressive_high_index, GetParam().progressive_high_index);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SaveStateScalars,
    ::testing::Values(ScalarCase{R"({"last_received_index": -3, "progressive_high_index": -7})", -3, -7},
                      ScalarCase{R"({"last_received_index": 12, "progressive_high_index": 5})", 12, 5},
                      ScalarCase{R"({"last_received_index": 1.0, "progressive_high_index": "5"})", 0, -1},
                      ScalarCase{R"({"last_received_index": 18446744073709551615,
                                     "progressive_high_index": 9223372036854775808})",
                                 0, -1},
                      ScalarCase{R"({"last_received_index": 9223372036854775807})",
                                 std::numeric_limits<std::int64_t>::max(), -1}));

struct CursorCase {
    const char* label;
    const char* key;
    // Raw JSON, pasted into the text as it stands, so strings need their own quotes.
    const char* value;
    std::optional<std::int32_t> slot;  // none: the entry is dropped
    // Compared only when slot is set; dropped entries leave it empty.
    ReceiveCursor cursor;
};

void PrintTo(const CursorCase& c, std::ostream* os) {
    *os << '"' << c.key << "\": " << c.value;
}

class SaveStateCursorEntry : public ::testing::TestWithParam<CursorCase> {};

TEST_P(SaveStateCursorEntry, KeptOnlyWhenKeyIndexAndPlayTimeAreValid) {
    const auto& c = GetParam();
    // A valid neighbour shows that a dropped entry leaves the rest of the map alone.
    const std::string text = std::string(R"({"received_cursors": {"500": {"index": 1, "play_time_ms": 2}, ")") + c.key +
                             "\": " + c.value + "}}";
    const SaveState s = from_json(text);
    // The neighbour uses slot 500, so no case may use a key that reads as 500, or the sizes
    // checked below would be wrong.
    ASSERT_EQ(s.received_cursors.count(500), 1u) << text;
    if (c.slot) {
        ASSERT_EQ(s.received_cursors.size(), 2u) << text;
        // Checked before at(), which would throw on a missing slot and hide the text that caused
        // it.
        ASSERT_EQ(s.received_cursors.count(*c.slot), 1u) << text;
        EXPECT_EQ(s.received_cursors.at(*c.slot), c.cursor);
    } else {
        EXPECT_EQ(s.received_cursors.size(), 1u) << text;
    }
}

constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int32_t kI32Min = std::numeric_limits<std::int32_t>::min();

// A missing or mistyped index or play time drops the entry, but a bad optional part costs only
// itself. Play time keeps its low 32 bits, so 4294967297 (2^32 + 1) reads as 1. reached counts
// only when greater than index: 8 past 3 stays, 3 at 3 reads as 0. Negative index and goods_left
// become 0. Keys may carry a sign and must fit an i32 with no spaces or other characters.
INSTANTIATE_TEST_SUITE_P(
    Entries, SaveStateCursorEntry,
    ::testing::Values(
        CursorCase{"plain", "1", R"({"index": 9, "play_time_ms": 5})", 1, {9, 5}},
        CursorCase{"negative_index_is_zero", "1", R"({"index": -9, "play_time_ms": 5})", 1, {0, 5}},
        CursorCase{"no_play_time", "1", R"({"index": 9})", std::nullopt, {}},
        CursorCase{"no_index", "1", R"({"play_time_ms": 9})", std::nullopt, {}},
        CursorCase{"play_time_low_32_bits", "1", R"({"index": 9, "play_time_ms": 4294967297})", 1, {9, 1}},
        CursorCase{"negative_play_time", "1", R"({"index": 9, "play_time_ms": -1})", std::nullopt, {}},
        CursorCase{"fraction_index", "1", R"({"index": 9.0, "play_time_ms": 1})", std::nullopt, {}},
        CursorCase{"text_index", "1", R"({"index": "9", "play_time_ms": 1})", std::nullopt, {}},
        CursorCase{"index_above_i64", "1", R"({"index": 9223372036854775808, "play_time_ms": 1})", std::nullopt, {}},
        CursorCase{"index_i64_max", "1", R"({"index": 9223372036854775807, "play_time_ms": 0})", 1, {kI64Max, 0}},
        CursorCase{"extra_member", "1", R"({"index": 3, "play_time_ms": 1, "x": true})", 1, {3, 1}},
        CursorCase{"reached_past_index", "1", R"({"index": 3, "play_time_ms": 1, "reached": 8})", 1, {3, 1, 8}},
        CursorCase{"reached_not_past_index_dropped", "1", R"({"index": 3, "play_time_ms": 1, "reached": 3})", 1, {3, 1}},
        CursorCase{"reached_as_text_dropped", "1", R"({"index": 3, "play_time_ms": 1, "reached": "8"})", 1, {3, 1}},
        CursorCase{"goods_left", "1", R"({"goods_left": 5, "index": 3, "play_time_ms": 1})", 1, {3, 1, 0, 5}},
        CursorCase{"negative_goods_left_is_zero", "1", R"({"goods_left": -5, "index": 3, "play_time_ms": 1})", 1, {3, 1}},
        CursorCase{"array_value", "1", "[9, 1]", std::nullopt, {}},
        CursorCase{"plus_sign", "+7", R"({"index": 3, "play_time_ms": 1})", 7, {3, 1}},
        CursorCase{"minus_sign", "-1", R"({"index": 3, "play_time_ms": 1})", -1, {3, 1}},
        CursorCase{"i32_min", "-2147483648", R"({"index": 3, "play_time_ms": 1})", kI32Min, {3, 1}},
        CursorCase{"above_i32", "2147483648", R"({"index": 3, "play_time_ms": 1})", std::nullopt, {}},
        CursorCase{"letters", "x1", R"({"index": 3, "play_time_ms": 1})", std::nullopt, {}},
        CursorCase{"leading_space", " 1", R"({"index": 3, "play_time_ms": 1})", std::nullopt, {}},
        CursorCase{"trailing_space", "1 ", R"({"index": 3, "play_time_ms": 1})", std::nullopt, {}},
        CursorCase{"empty", "", R"({"index": 3, "play_time_ms": 1})", std::nullopt, {}},
        CursorCase{"sign_only", "+", R"({"index": 3, "play_time_ms": 1})", std::nullopt, {}},
        CursorCase{"hex", "0x1", R"({"index": 3, "play_time_ms": 1})", std::nullopt, {}}),
    [](const auto& case_info) { return std::string(case_info.param.label); });

TEST(SaveStateCursors, OfSeveralKeysForOneSlotTheLastInByteOrderWins) {
    // Byte order: "+7" < "07" < "7".
    const SaveState all = from_json(
        R"({"received_cursors": {"7": {"index": 3, "play_time_ms": 0}, "+7": {"index": 1, "play_time_ms": 0},)"
        R"("07": {"index": 2, "play_time_ms": 0}}})");
    // Entries are taken in byte order and each overwrites the one before, so slot 7 goes from 1 to
    // 2 to 3.
    EXPECT_EQ(all.received_cursors.at(7).index, 3);

    const SaveState bad_last = from_json(
        R"({"received_cursors": {"7": {"index": 3}, "+7": {"index": 1, "play_time_ms": 0},)"
        R"("07": {"index": 2, "play_time_ms": 0}}})");
    // "7" has no play time and is dropped before it can overwrite, so the 2 from "07" stands.
    EXPECT_EQ(bad_last.received_cursors.at(7).index, 2);
}

TEST(SaveStateSets, BaselineKeepsNonNegativeIntegersAsLow32Bits) {
    const SaveState s = from_json(
        R"({"flag_poll_baseline": [5, -4, 4294967296, 3.0, "7", 5, 4294967295, 18446744073709551615]})");
    // 4294967296 is 2^32 and leaves 0, while 18446744073709551615 leaves 4294967295, the same as
    // the entry before it. The -4, the 3.0 and the text "7" are skipped, and the repeated 5 counts
    // once.
    EXPECT_EQ(s.flag_poll_baseline, (std::set<std::uint32_t>{0, 5, 4294967295u}));
}

TEST(SaveStateSets, NotifyGrantedKeepsSigned64BitIntegersAsLow32BitsSigned) {
    const SaveState s = from_json(R"({"notify_granted": [1, -2, 4294967295, 9223372036854775808, 1.5, null]})");
    // 4294967295 has all low 32 bits set and reads as -1 when signed. 9223372036854775808 is one
    // past the i64 range and is skipped, whereas the baseline accepts integers up to the u64
    // limit.
    EXPECT_EQ(s.notify_granted, (std::set<std::int32_t>{-2, -1, 1}));
}

TEST(SaveStateSets, BaselineTakenIsWrittenOnlyWhenTrueAndReadOnlyAsABoolean) {
    SaveState taken;
    taken.flag_poll_baseline_taken = true;
    const auto text = to_json(taken);
    // The member sorts directly after flag_poll_baseline, whose name is a prefix of its own.
    EXPECT_NE(text.find(R"("flag_poll_baseline":[],"flag_poll_baseline_taken":true,)"), std::string::npos) << text;
    EXPECT_EQ(from_json(text), taken);
    EXPECT_EQ(to_json(SaveState{}).find("flag_poll_baseline_taken"), std::string::npos);
    // A number does not stand in for true, so the flag keeps its default of false.
    EXPECT_FALSE(from_json(R"({"flag_poll_baseline_taken": 1})").flag_poll_baseline_taken);
}

TEST(SaveStateSets, NonArraysGiveEmptySets) {
    const SaveState s = from_json(R"({"notify_granted": {"a": 1}, "flag_poll_baseline": 5})");
    EXPECT_TRUE(s.notify_granted.empty());
    EXPECT_TRUE(s.flag_poll_baseline.empty());
}

TEST(SaveStateProgressive, CounterKeepsIntegerMembersAsLow32BitsSigned) {
    const SaveState s = from_json(
        R"({"progressive_counter": {"A": 3, "B": 4294967297, "C": "x", "D": -2, "E": 2.0, "F": 18446744073709551615}})");
    // B is 2^32 + 1 and keeps 1. F is beyond i64 and is dropped, not cut down to -1; the text and
    // the 2.0 are dropped as well.
    EXPECT_EQ(s.progressive_counter, (std::map<std::string, std::int32_t>{{"A", 3}, {"B", 1}, {"D", -2}}));
    EXPECT_TRUE(from_json(R"({"progressive_counter": [1]})").progressive_counter.empty());
}

TEST(SaveStateBooleans, OnlyJsonBooleansCount) {
    const SaveState set = from_json(R"({"starting_left_slots_normalized": false, "starting_left_slots_pending": true})");
    EXPECT_FALSE(set.starting_left_slots_normalized);
    EXPECT_TRUE(set.starting_left_slots_pending);

    // Neither 0 nor "true" is converted. The two defaults differ, so each value here asks for the
    // opposite of its default and shows that it was ignored.
    const SaveState loose = from_json(R"({"starting_left_slots_normalized": 0, "starting_left_slots_pending": "true"})");
    EXPECT_TRUE(loose.starting_left_slots_normalized);
    EXPECT_FALSE(loose.starting_left_slots_pending);
}

// The acquired map is read as a unit, so the 5 under "b:1" also costs the valid "a:1". The loss
// stops there: earned and the scalars are read separately.
TEST(SaveStateBingo, OneBadAcquisitionsEntryEmptiesTheWholeMemberOnly) {
    const SaveState s = from_json(
        R"({"bingo_acquired": {"a:1": {"initialized": true}, "b:1": 5}, "bingo_earned": {"a:1": [4]},)"
        R"("last_received_index": 6})");
    EXPECT_TRUE(s.bingo_acquired.empty());
    EXPECT_EQ(s.bingo_earned, (ks_logic::bingo::EarnedMap{{"a:1", {4}}}));
    EXPECT_EQ(s.last_received_index, 6);
}

// The reverse of the case above: a fault in earned leaves acquired as it was read.
TEST(SaveStateBingo, EarnedValueThatIsNotAnArrayEmptiesEarnedButNotAcquired) {
    const SaveState s = from_json(R"({"bingo_acquired": {"a:1": {"initialized": true}}, "bingo_earned": {"a:1": 4}})");
    EXPECT_TRUE(s.bingo_earned.empty());
    ASSERT_EQ(s.bingo_acquired.count("a:1"), 1u);
    EXPECT_TRUE(s.bingo_acquired.at("a:1").initialized);
}

// A single record may take the array form, but the map around the records may not.
TEST(SaveStateBingo, AcquiredThatIsAnArrayStartsEmpty) {
    EXPECT_TRUE(from_json(R"({"bingo_acquired": [{"initialized": true}]})").bingo_acquired.empty());
}

}  // namespace save_state_codec_test

namespace save_state_codec_test {

TEST(SaveStateRoundTrip, TextKeysNeedingEscapesSurvive) {
    SaveState s;
    // Hex escapes take in as many hex digits as follow, so the space after \xA9 also ends that
    // escape. The last two words are UTF-8 sequences of two and three bytes.
    const std::string odd[] = {"quote \" and \\ backslash", "tab\tnewline\n", "caf\xC3\xA9 \xE2\x9C\x93", "", ":1"};
    for (const auto& name : odd) {
        s.progressive_counter[name] = 1;
        s.bingo_earned[name] = {1};
        s.bingo_acquired[name] = ks_logic::bingo::Acquisitions{};
    }
    const std::string text = to_json(s);
    // The newline inside a key must be written as an escape, which keeps the whole record on one
    // line.
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(from_json(text), s);
}

TEST(SaveStateWithheldRunes, WrittenOnlyWhileAnyAreWithheldAndReadEntryByEntry) {
    SaveState s;
    // With nothing withheld the member is absent, as kDefaultText expects.
    EXPECT_EQ(to_json(s).find("withheld_runes"), std::string::npos);
    s.withheld_runes = {{2, 5000}, {10, 1}};
    const std::string text = to_json(s);
    // The member sorts last, so it closes the object, and its slot keys are ordered as text with
    // "10" before "2".
    EXPECT_TRUE(text.ends_with(R"("traps_received_through":0,"withheld_runes":{"10":1,"2":5000}})")) << text;
    EXPECT_EQ(from_json(text), s);
    // Amounts outside u32 drop their entry and are not cut to 32 bits: 4294967296 under "5"
    // vanishes, where the baseline set would have stored 0. The largest u32 under "7" still fits.
    EXPECT_EQ(from_json(R"({"withheld_runes":{"3":7,"x":1,"4":-1,"5":4294967296,"6":1.5,"7":4294967295}})").withheld_runes,
              (std::map<std::int32_t, std::uint32_t>{{3, 7}, {7, 4294967295u}}));
    EXPECT_TRUE(from_json(R"({"withheld_runes":[1]})").withheld_runes.empty());
}

}  // namespace save_state_codec_test
