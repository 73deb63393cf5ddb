/*
 * Exercises the handling of id ranges that map text ids to slots of an offset table, and the text
 * conversions around it. Validation goes from the table's structure to sample texts and reports
 * the first rule that fails, so the case order mirrors the rule order. Other tests turn new ids
 * into runs, count how neighbouring ranges collide, and split wanted ids into those already
 * covered and those to add. The text tests cover UTF-8 and UTF-16 conversion and the length bound
 * on foreign strings.
 */
#include <gtest/gtest.h>

#include "ks_logic/host/fmg_groups.hpp"

namespace fmg_groups_test {

using namespace ks_logic::fmg_groups;

// Builds samples from short literals; a nullopt text stands for an id that resolves to nothing,
// which is a different error from an empty text.
std::vector<Sample> samples(std::initializer_list<std::pair<std::uint32_t, std::optional<std::string>>> list) {
    std::vector<Sample> out;
    for (const auto& [id, text] : list) out.push_back(Sample{id, text});
    return out;
}

struct ValidateCase {
    const char* name;
    std::vector<GroupPair> pairs;
    // Length of the offset table, accepted from 64 to 2097152 inclusive.
    std::uint32_t entries;
    std::vector<Sample> samples;
    // Empty when the input must pass; otherwise the kind together with the numbers that the
    // message prints.
    std::optional<FmgCheckError> expected;
};

TEST(FmgValidate, RulesInOrderWithTheirTexts) {
    const std::string long512(512, 'a');
    const std::string long513(513, 'a');
    // 512 characters of three bytes each: characters are counted, not bytes.
    std::string wide512;
    // The result is 1536 bytes long and must still pass the limit of 512.
    for (int i = 0; i < 512; ++i) wide512 += "\xE5\x88\x80";
    // Each case breaks the rule it names and, where order matters, a later one too: "disorder
    // before entry count" also has only 3 entries. Coverage sums the inclusive ranges, so 0..99
    // and 200..200 make 101 ids against 100 entries. In the saturating case the sum is 0xFFFFFFF1
    // + 15 = 2^32, which would wrap to 0 and pass; it must stop at 0xFFFFFFFF.
    const std::vector<ValidateCase> cases{
        {"no groups", {}, 100, {}, FmgCheckError{FmgCheckKind::NoGroups}},
        {"wide claim is disorder", {{100, 109}, {109, 120}}, 100, {}, FmgCheckError{FmgCheckKind::GroupsNotOrdered}},
        {"reversed group", {{10, 5}}, 100, {}, FmgCheckError{FmgCheckKind::GroupsNotOrdered}},
        {"disorder before entry count", {{100, 110}, {105, 120}}, 3, {}, FmgCheckError{FmgCheckKind::GroupsNotOrdered}},
        {"63 entries", {{1, 2}}, 63, {}, FmgCheckError{FmgCheckKind::EntryCountOutOfRange, 63}},
        {"64 entries", {{1, 2}}, 64, {}, std::nullopt},
        {"2097153 entries", {{1, 2}}, 2097153, {}, FmgCheckError{FmgCheckKind::EntryCountOutOfRange, 2097153}},
        {"coverage above entries", {{0, 99}, {200, 200}}, 100, {},
         FmgCheckError{FmgCheckKind::CoverageExceedsEntries, 101, 100}},
        {"coverage saturates", {{0, 0xFFFFFFF0u}, {0xFFFFFFF1u, 0xFFFFFFFFu}}, 2097152, {},
         FmgCheckError{FmgCheckKind::CoverageExceedsEntries, 0xFFFFFFFFu, 2097152}},
        {"missing sample", {{1, 2}}, 64, samples({{100, "Herb"}, {101, std::nullopt}}),
         FmgCheckError{FmgCheckKind::KnownIdMissing, 101}},
        {"empty sample", {{1, 2}}, 64, samples({{100, ""}}), FmgCheckError{FmgCheckKind::KnownIdEmpty, 100}},
        {"512 chars", {{1, 2}}, 64, samples({{100, long512}, {101, wide512}}), std::nullopt},
        {"513 chars", {{1, 2}}, 64, samples({{100, long513}}), FmgCheckError{FmgCheckKind::KnownIdTooLong, 100}},
        {"tab lf cr", {{1, 2}}, 64, samples({{100, "a\tb\nc\rd"}}), std::nullopt},
        {"U+0001", {{1, 2}}, 64, samples({{109, "a\x01"}}), FmgCheckError{FmgCheckKind::KnownIdNotText, 109}},
        {"DEL", {{1, 2}}, 64, samples({{109, "a\x7F"}}), FmgCheckError{FmgCheckKind::KnownIdNotText, 109}},
        {"U+0085", {{1, 2}}, 64, samples({{109, "a\xC2\x85"}}), FmgCheckError{FmgCheckKind::KnownIdNotText, 109}},
        {"U+FFFD", {{1, 2}}, 64, samples({{109, "\xEF\xBF\xBD"}}), FmgCheckError{FmgCheckKind::KnownIdNotText, 109}},
        {"first failing sample wins", {{1, 2}}, 64, samples({{100, "ok"}, {101, ""}, {109, std::nullopt}}),
         FmgCheckError{FmgCheckKind::KnownIdEmpty, 101}},
    };
    for (const auto& c : cases) {
        const auto r = validate(c.pairs, c.entries, c.samples);
        if (c.expected) {
            // An assertion, not an expectation, because error() must not be read from a successful
            // result.
            ASSERT_FALSE(r.has_value()) << c.name;
            EXPECT_EQ(r.error(), *c.expected) << c.name;
        } else {
            // The streamed operands are evaluated only when the expectation fails, so r.error() is
            // not touched on a valid result.
            EXPECT_TRUE(r.has_value()) << c.name << ": " << fmt_check_error(r.error());
        }
    }
}

TEST(FmgValidate, DisplayTexts) {
    const std::vector<std::pair<FmgCheckError, std::string>> cases{
        {{FmgCheckKind::NoGroups}, "no group records"},
        {{FmgCheckKind::GroupsNotOrdered}, "group records are not ascending/disjoint (the game binary-searches them)"},
        {{FmgCheckKind::EntryCountOutOfRange, 63}, "offset table length 63 outside 64..=2097152"},
        {{FmgCheckKind::CoverageExceedsEntries, 101, 100}, "groups cover 101 id(s) but the offset table holds 100"},
        {{FmgCheckKind::KnownIdMissing, 8000}, "known vanilla id 8000 resolves to nothing"},
        {{FmgCheckKind::KnownIdEmpty, 8000}, "known vanilla id 8000 resolves to an empty string"},
        {{FmgCheckKind::KnownIdTooLong, 115}, "id 115 resolves to more than 512 chars (unterminated?)"},
        {{FmgCheckKind::KnownIdNotText, 150},
         "id 150 does not decode as UTF-16 text (replacement/control chars)"},
    };
    for (const auto& [error, text] : cases) {
        EXPECT_EQ(fmt_check_error(error), text);
        // The fmt formatter must agree with the plain function, as either may be used to print an
        // error.
        EXPECT_EQ(fmt::format("{}", error), text);
    }
}

TEST(FmgGroups, InsertIdsRunsAndRefusals) {
    const std::vector<std::uint32_t> ids{7, 8, 9, 20};
    // Each triple holds the offset index, the first id and the last id of a run. Ids 7 to 9 use
    // indexes 500 to 502, so the run for 20 starts at 503.
    EXPECT_EQ(insert_ids(ids, 500), (std::vector<GroupTriple>{{500, 7, 9}, {503, 20, 20}}));
    EXPECT_EQ(insert_ids(std::vector<std::uint32_t>{}, 5), std::vector<GroupTriple>{});
    // Input must be strictly ascending: a repeated id is refused just like a descending one.
    EXPECT_FALSE(insert_ids(std::vector<std::uint32_t>{7, 7}, 0));
    EXPECT_FALSE(insert_ids(std::vector<std::uint32_t>{9, 8}, 0));
    // The offset index of a later run does not fit in 32 bits.
    EXPECT_FALSE(insert_ids(std::vector<std::uint32_t>{1, 5}, 0xFFFFFFFFu));
    // Consecutive ids form one run, and its start index 0xFFFFFFFF still fits; only the start of a
    // run is stored.
    EXPECT_EQ(insert_ids(std::vector<std::uint32_t>{1, 2}, 0xFFFFFFFFu),
              (std::vector<GroupTriple>{{0xFFFFFFFFu, 1, 2}}));
    // A run across the top of the id range does not wrap into a new run.
    EXPECT_EQ(insert_ids(std::vector<std::uint32_t>{0xFFFFFFFEu, 0xFFFFFFFFu}, 0),
              (std::vector<GroupTriple>{{0, 0xFFFFFFFEu, 0xFFFFFFFFu}}));
}

TEST(FmgGroups, OrderAndCensus) {
    struct Case {
        std::vector<GroupPair> pairs;
        bool ordered;
        // Neighbours that share a boundary id, such as 100..109 followed by 109..120.
        std::size_t wide;
        // Neighbours where the next range starts below the end of the previous one, such as
        // 100..110 followed by 105..120.
        std::size_t strict;
    };
    // A single reversed range like 5..4 is unordered yet has no neighbour to collide with, so both
    // counts stay 0. In the last case 3..3 and 3..9 share an id, and 3..9 and 8..10 overlap,
    // giving one of each.
    const std::vector<Case> cases{
        {{}, true, 0, 0},
        {{{100, 109}, {110, 120}}, true, 0, 0},
        {{{100, 109}, {109, 120}}, false, 1, 0},
        {{{100, 110}, {105, 120}}, false, 0, 1},
        {{{5, 4}}, false, 0, 0},
        {{{1, 1}, {3, 3}, {3, 9}, {8, 10}}, false, 1, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ranges_ordered(c.pairs), c.ordered);
        const auto got = census(c.pairs);
        EXPECT_EQ(got, (GroupCensus{c.pairs.size(), c.ordered, c.wide, c.strict}));
    }
}

TEST(FmgGroups, PlanExtendSplitsAndDeduplicates) {
    const std::vector<GroupPair> vanilla{{100, 199}};
    // The first list holds ids a group already covers, the second those that need new groups. 150
    // is asked for twice but listed once.
    EXPECT_EQ(plan_extend(vanilla, std::vector<std::uint32_t>{150, 300, 150, 250}),
              (ExtendPlan{{150}, {250, 300}}));
    const std::vector<GroupPair> two{{100, 109}, {200, 209}};
    // Covered ids keep the order of the request (209 before 100), while uncovered ids are sorted,
    // which matches the ascending input insert_ids demands.
    EXPECT_EQ(plan_extend(two, std::vector<std::uint32_t>{209, 100, 150, 99, 150, 209}),
              (ExtendPlan{{209, 100}, {99, 150}}));
}

TEST(FmgText, Utf16ConversionIsLossyOnlyForLoneSurrogates) {
    // The emoji is a surrogate pair in UTF-16 and must become one four-byte sequence, not two
    // separate characters.
    EXPECT_EQ(utf16_to_text(u"Herb \u00e9\U0001F600"), "Herb \xC3\xA9\xF0\x9F\x98\x80");
    const std::u16string lone{u'a', char16_t{0xD800}, u'b', char16_t{0xDC00}};
    // The literal is split because "b" is a hexadecimal digit and would otherwise be read as part
    // of the \xBD escape.
    EXPECT_EQ(utf16_to_text(lone), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
    EXPECT_EQ(text_to_utf16("Herb \xC3\xA9\xF0\x9F\x98\x80"), u"Herb \u00e9\U0001F600");
    EXPECT_EQ(text_to_utf16("a\xFF"), u"a\uFFFD");
}

TEST(FmgText, ForeignTextsLoseNulsAndAreCutAtWholeCodePoints) {
    // The explicit length keeps the embedded NUL in the input; built from the bare literal, the
    // string would end after "Sw".
    EXPECT_EQ(clean_foreign_text(std::string("Sw\0ord", 6)), "Sword");
    EXPECT_EQ(clean_foreign_text(std::string(5000, 'x')), std::string(1024, 'x'));
    // A character outside the BMP takes two units and is not split at the bound.
    std::string emoji = std::string(1023, 'x') + "\xF0\x9F\x98\x80";
    // After 1023 units the emoji would need units 1024 and 1025, so it is dropped whole and one
    // unit stays unused.
    EXPECT_EQ(clean_foreign_text(emoji), std::string(1023, 'x'));
    // With a bound of 3 units the first emoji takes 2 and the second would reach 4.
    EXPECT_EQ(clean_foreign_text("\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 3), "\xF0\x9F\x98\x80");
    EXPECT_EQ(clean_foreign_text(""), "");
}

}  // namespace fmg_groups_test
