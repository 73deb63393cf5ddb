// The protocol's small records and value readers, and the one rule every record is read by.

#include "protocol_test_support.hpp"

#include "tessary_rs/interned_text.hpp"
#include "tessary_rs/protocol/records.hpp"
#include "tessary_rs/util.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

namespace protocol_records_test {

using namespace tessary_rs::protocol;
using protocol_test::error_text;
using protocol_test::json;

// Exercises the small record readers, the list and scalar readers, the conversion of seconds to
// system time, and interned text. Records are accepted as objects or as arrays in field order, and
// the tables pin down the messages for wrong lengths, types and ranges. A row is an input with its
// expected message, or "<ok>", which is what error_text yields for a successful read. The
// interning tests work on a pool that all tests in the process share, so they use their own texts
// and compare counts rather than assume an empty pool.
struct RecordErrorCase {
    const char* input;
    const char* error;  // "<ok>" for a successful read
};

TEST(ProtocolRecords, NetworkItemObjectAndArrayFormsAgree) {
    // Four different values, so that two swapped positions in the array form would be noticed.
    const NetworkItem expected{7, -5, 2, 1};
    // The third text shuffles the members and adds an unknown nested one, which must be skipped
    // whole.
    for (const char* text : {R"({"item": 7, "location": -5, "player": 2, "flags": 1})", "[7, -5, 2, 1]",
                             R"({"flags": 1, "extra": {"x": [1]}, "player": 2, "location": -5, "item": 7})"}) {
        auto item = read_network_item(json(text));
        ASSERT_TRUE(item) << text << ": " << item.error().to_string();
        EXPECT_EQ(*item, expected) << text;
    }
}

TEST(ProtocolRecords, NetworkItemFailures) {
    // A short array is reported against the struct, a long one against the number of elements
    // taken. With several members missing, the first in field order is named: {"item": 1,
    // "player": 0} lacks location and flags and reports location. 9223372036854775808 is 2^63,
    // still an integer and therefore an invalid value, while 1e20 is already a double and
    // therefore an invalid type.
    const RecordErrorCase cases[] = {
        {"[7, -5, 2]", "invalid length 3, expected struct NetworkItem with 4 elements"},
        {"[7, -5, 2, 1, 0]", "invalid length 5, expected 4 elements in sequence"},
        {R"({"item": 1, "item": 2, "location": 0, "player": 0, "flags": 0})", "duplicate field `item`"},
        {R"({"item": 1, "player": 0})", "missing field `location`"},
        {"{}", "missing field `item`"},
        {R"({"item": 1, "location": 0, "player": 0, "flags": 255})", "<ok>"},
        {R"({"item": 1, "location": 0, "player": 0, "flags": 256})",
         "invalid value: integer `256`, expected u8"},
        {R"({"item": 1, "location": 0, "player": -1, "flags": 0})", "invalid value: integer `-1`, expected u32"},
        {R"({"item": 1, "location": 0, "player": 4294967295, "flags": 0})", "<ok>"},
        {R"({"item": 9223372036854775807, "location": 0, "player": 0, "flags": 0})", "<ok>"},
        {R"({"item": 9223372036854775808, "location": 0, "player": 0, "flags": 0})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"item": 7.0, "location": 0, "player": 0, "flags": 0})",
         "invalid type: floating point `7.0`, expected i64"},
        {R"({"item": "7", "location": 0, "player": 0, "flags": 0})",
         "invalid type: string \"7\", expected i64"},
        {R"({"item": 1e20, "location": 0, "player": 0, "flags": 0})",
         "invalid type: floating point `100000000000000000000.0`, expected i64"},
        // The first failing member in document order decides, before a missing one is noticed.
        {R"({"flags": 300})", "invalid value: integer `300`, expected u8"},
        {"null", "invalid type: null, expected struct NetworkItem"},
        {"true", "invalid type: boolean `true`, expected struct NetworkItem"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_text(read_network_item(json(c.input))), c.error) << c.input;
}

TEST(ProtocolRecords, SlotTypesAndPermissionsAcceptOnlyTheirCodes) {
    // Two checks run in turn: the number must fit a u8, then it must be a known code. So 300 fails
    // with the u8 message, while 3 passes the first check and fails the second with the list of
    // codes.
    const RecordErrorCase slot_types[] = {
        {"0", "<ok>"}, {"1", "<ok>"}, {"2", "<ok>"},
        {"3", "invalid value: 3, expected one of: 0, 1, 2"},
        {"300", "invalid value: integer `300`, expected u8"},
        {"\"1\"", "invalid type: string \"1\", expected u8"},
    };
    for (const auto& c : slot_types) EXPECT_EQ(error_text(read_slot_type(json(c.input))), c.error) << c.input;

    // The codes have a gap between 2 and 6, so a plain upper bound would not do; 3 and 5 probe the
    // gap and 8 the end.
    const RecordErrorCase permissions[] = {
        {"0", "<ok>"}, {"1", "<ok>"}, {"2", "<ok>"}, {"6", "<ok>"}, {"7", "<ok>"},
        {"3", "invalid value: 3, expected one of: 0, 1, 2, 6, 7"},
        {"5", "invalid value: 5, expected one of: 0, 1, 2, 6, 7"},
        {"8", "invalid value: 8, expected one of: 0, 1, 2, 6, 7"},
        {"-1", "invalid value: integer `-1`, expected u8"},
    };
    for (const auto& c : permissions) EXPECT_EQ(error_text(read_permission(json(c.input))), c.error) << c.input;
    EXPECT_EQ(*read_permission(json("6")), Permission{6});
}

TEST(ProtocolRecords, NetworkSlotAndVersion) {
    auto slot = read_network_slot(json(R"({"name": "P1", "game": "Kestrune", "type": 2, "group_members": []})"));
    ASSERT_TRUE(slot);
    EXPECT_EQ(slot->name, "P1");
    // The game is held as interned text, so the expected side goes through intern as well.
    EXPECT_EQ(slot->game, tessary_rs::intern("Kestrune"));
    EXPECT_EQ(slot->type, SlotType{2});
    EXPECT_TRUE(slot->group_members.empty());

    // Errors from inner readers come out unchanged, without the name of the field. A null member
    // list is not taken as an empty one, and one bad element fails the whole slot.
    const RecordErrorCase slots[] = {
        {R"({"name": "P1", "game": "G", "type": 3, "group_members": []})",
         "invalid value: 3, expected one of: 0, 1, 2"},
        {R"({"name": "P1", "game": "G", "type": 0, "group_members": null})",
         "invalid type: null, expected a sequence"},
        {R"({"name": "P1", "game": "G", "type": 0, "group_members": [1, -2]})",
         "invalid value: integer `-2`, expected u32"},
        {R"(["P1", "G", 1, [3, 4]])", "<ok>"},
    };
    for (const auto& c : slots) EXPECT_EQ(error_text(read_network_slot(json(c.input))), c.error) << c.input;

    auto version = read_network_version(json(R"({"major": 0, "minor": 6, "build": 6, "class": "Other"})"));
    ASSERT_TRUE(version);
    EXPECT_EQ(*version, (NetworkVersion{0, 6, 6, "Other"}));
    // 65536 is 2^16, one past the largest u16.
    EXPECT_EQ(error_text(read_network_version(json(R"({"major": 65536, "minor": 0, "build": 0, "class": ""})"))),
              "invalid value: integer `65536`, expected u16");
    EXPECT_EQ(error_text(read_network_version(json("[1, 2]"))),
              "invalid length 2, expected struct NetworkVersion with 4 elements");
}

TEST(ProtocolRecords, PlayersWithTheSameNameShareOneInternedCopy) {
    // One list may mix both forms; the positional order is team, slot, alias, name.
    auto players = read_network_player_seq(
        json(R"([{"team": 0, "slot": 1, "alias": "A", "name": "Same"}, [0, 2, "B", "Same"]])"));
    ASSERT_TRUE(players);
    ASSERT_EQ(players->size(), 2u);
    EXPECT_EQ((*players)[0].name, (*players)[1].name);
    // Comparing the addresses proves that the characters are shared; equal text alone would also
    // hold for two separate copies.
    EXPECT_EQ((*players)[0].name.view().data(), (*players)[1].name.view().data());
    EXPECT_EQ((*players)[1].alias, "B");
}

TEST(ProtocolRecords, ListsOptionalsAndTexts) {
    EXPECT_EQ(error_text(read_i64_list(json("null"))), "invalid type: null, expected a sequence");
    EXPECT_EQ(error_text(read_i64_list(json("{}"))), "invalid type: map, expected a sequence");
    EXPECT_EQ(*read_i64_list(json("[]")), std::vector<std::int64_t>{});
    EXPECT_EQ(error_text(read_i64_list(json("[1, 2.5]"))), "invalid type: floating point `2.5`, expected i64");
    EXPECT_EQ(*read_string_list(json(R"(["", "x"])")), (std::vector<std::string>{"", "x"}));
    EXPECT_EQ(error_text(read_string_list(json("[1]"))), "invalid type: integer `1`, expected a string");
    // The star unwraps the read result, not the optional inside it: null is a successful read that
    // yields an empty optional.
    EXPECT_EQ(*read_opt_i64(json("null")), std::nullopt);
    EXPECT_EQ(*read_opt_i64(json("-3")), std::optional<std::int64_t>(-3));
    EXPECT_EQ(error_text(read_opt_i64(json("\"3\""))), "invalid type: string \"3\", expected i64");
    EXPECT_EQ(error_text(read_bool(json("1"))), "invalid type: integer `1`, expected a boolean");
    EXPECT_EQ(*read_u64(json("18446744073709551615")), std::numeric_limits<std::uint64_t>::max());
    // 2^64 does not fit an integer, so the parser has already made it a double. That is why the
    // message speaks of a type and not of a value out of range.
    EXPECT_EQ(error_text(read_u64(json("18446744073709551616"))),
              "invalid type: floating point `18446744073709551616.0`, expected u64");
    // Repeated entries are accepted and collapse into one, unlike repeated fields in a record.
    EXPECT_EQ(*read_u32_set(json("[2, 2, 5]")), (std::set<std::uint32_t>{2, 5}));
}

TEST(ProtocolRecords, SecondsToSystemTimeRoundsHalvesAwayFromZero) {
    using namespace std::chrono;
    struct Case {
        const char* input;
        std::int64_t seconds;
    };
    // The halves tell the rounding modes apart: 10.5 gives 11, where rounding to even would give
    // 10, and -0.5 gives -1 rather than 0. Integers and doubles are both accepted.
    const Case cases[] = {
        {"10", 10}, {"10.4", 10}, {"10.5", 11}, {"-10.5", -11}, {"-0.5", -1}, {"0.49", 0}, {"-3", -3},
        {"1700000000", 1700000000},
    };
    for (const auto& c : cases) {
        auto t = tessary_rs::util::seconds_to_system_time(json(c.input));
        ASSERT_TRUE(t) << c.input << ": " << t.error().to_string();
        // duration_cast cuts off fractions towards zero, so an unrounded 10.5 would arrive here as
        // 10 and fail its row.
        EXPECT_EQ(duration_cast<seconds>(t->time_since_epoch()).count(), c.seconds) << c.input;
    }
    // There are two separate limits. Magnitudes that reach 2^64 as a double fail in the step to a
    // duration. 10000000000000 seconds passes that step but not the clock: a signed 64-bit count
    // of microseconds ends near 9.2 trillion seconds, and one of nanoseconds far earlier.
    const RecordErrorCase failures[] = {
        {"\"10\"", "invalid type: string \"10\", expected f64"},
        {"null", "invalid type: null, expected f64"},
        {"18446744073709551616", "overflow when converting float to duration"},
        {"-18446744073709551616", "overflow when converting float to duration"},
        {"1e30", "overflow when converting float to duration"},
        {"18446744073709551615", "overflow when converting float to duration"},  // rounds to 2^64 as a double
        {"10000000000000", "timestamp is outside the range of the system time type"},
        {"-10000000000000", "timestamp is outside the range of the system time type"},
    };
    for (const auto& c : failures) {
        EXPECT_EQ(error_text(tessary_rs::util::seconds_to_system_time(json(c.input))), c.error) << c.input;
    }
}

TEST(ProtocolRecords, InternedTextIsOneCopyPerText) {
    auto a = tessary_rs::intern("interned-once");
    // Built at run time from two pieces, so the shared address checked below can only come from
    // the pool and not from the compiler merging equal literals.
    auto b = tessary_rs::intern(std::string("interned-") + "once");
    auto c = tessary_rs::intern("interned-other");
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.view().data(), b.view().data());
    EXPECT_NE(a, c);
    EXPECT_EQ(std::hash<tessary_rs::InternedText>{}(a), std::hash<tessary_rs::InternedText>{}(b));
    EXPECT_TRUE(tessary_rs::InternedText().empty());
    EXPECT_LT(tessary_rs::intern("a"), tessary_rs::intern("b"));
}

TEST(ProtocolRecords, AnUnpooledTextIsOwnedByItsHandlesAndEqualsThePooledOne) {
    // Other tests also fill the pool, so only the change from this count means anything.
    const std::size_t pool_before = tessary_rs::interned_count();
    auto owned = tessary_rs::InternedText::unpooled("unpooled-text");
    EXPECT_FALSE(owned.pooled());
    // Has to come before the same text is interned further down, since that call may add an entry.
    EXPECT_EQ(tessary_rs::interned_count(), pool_before);

    auto copy = owned;
    auto moved = std::move(copy);
    // Relies on the move leaving its source intact; a move that emptied the source would break
    // this.
    EXPECT_EQ(copy, owned);  // a handle moved from keeps its text
    EXPECT_EQ(moved, owned);
    // Handles made by copying or moving share the same characters rather than duplicating them.
    EXPECT_EQ(moved.view().data(), owned.view().data());
    // The same characters in the pool, or in another unpooled copy, are the same text.
    auto pooled = tessary_rs::intern("unpooled-text");
    // Both operand orders are checked, because equality must look at the characters when the two
    // sides may be stored differently.
    EXPECT_EQ(owned, pooled);
    EXPECT_EQ(pooled, owned);
    EXPECT_EQ(tessary_rs::InternedText::unpooled("unpooled-text"), owned);
    // The hash has to depend on the text and not on where it is stored, or a hashed lookup with
    // one handle would miss an entry stored under the other.
    EXPECT_EQ(std::hash<tessary_rs::InternedText>{}(owned), std::hash<tessary_rs::InternedText>{}(pooled));
    EXPECT_NE(owned, tessary_rs::InternedText::unpooled("unpooled-other"));
    EXPECT_EQ(owned <=> pooled, std::strong_ordering::equal);
    // The set finds duplicates through the ordering, so three handles to the same text, pooled or
    // not, leave one element.
    EXPECT_EQ((std::set<tessary_rs::InternedText>{owned, pooled, moved}.size()), 1u);
    EXPECT_EQ(fmt::format("{}", owned), "unpooled-text");
}

TEST(ProtocolRecords, InterningFromManyThreadsYieldsOneCopy) {
    constexpr int threads = 8;
    // Sized before any thread starts, so each thread writes its own element without a lock and the
    // vector never reallocates under them.
    std::vector<tessary_rs::InternedText> seen(threads);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        // t is captured by value because the loop goes on changing it; seen is captured by
        // reference and outlives the threads, which are joined below.
        pool.emplace_back([t, &seen] {
            // Each thread first adds 200 texts of its own, 1600 in all, so that the pool grows
            // while other threads use it. Then all of them ask for the same text.
            for (int i = 0; i < 200; ++i) tessary_rs::intern(fmt::format("race-{}-{}", t, i));
            seen[static_cast<std::size_t>(t)] = tessary_rs::intern("race-shared");
        });
    }
    // Joining makes the threads' writes visible to the loop below, and destroying a thread that is
    // still joinable would end the program.
    for (auto& th : pool) th.join();
    for (const auto& s : seen) EXPECT_EQ(s, seen[0]);
}

}  // namespace protocol_records_test
