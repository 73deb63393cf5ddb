// Sweeps: the trigger watch, the flush summary, the boss-name table, the sweep index and the
// sweep form of labels, and the tracker's boss-sweep panel.

#include "ks_logic/checks/sweep.hpp"
#include "ks_logic/checks/sweep_boss_names.hpp"
#include "ks_logic/checks/sweep_clause.hpp"
#include "ks_logic/checks/sweep_view.hpp"
#include "ks_logic/checks/sweep_watch.hpp"

#include <boost/json/parse.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sweep_logic_test {

using ::testing::ElementsAre;
namespace sw = ks_logic::sweep_watch;
namespace sc = ks_logic::sweep_clause;
namespace sv = ks_logic::sweep_view;

// observe_groups compares each list with what the state remembers from the call before, so the
// calls here depend on their order. An observation holds the member count, the trigger flag and
// whether that flag is set.
TEST(SweepWatch, CensusThenTransitionsAndNewGroups) {
    sw::SweepWatchState state;
    std::vector<sw::SweepObservation> first{{2, 9, true}, {1, 10, false}};
    // The first look gives one census line, not a line per group. It lists 10 before 9 although
    // the input has them the other way round.
    EXPECT_THAT(sw::observe_groups(state, first),
                ElementsAre("sweep-watch: census -- 2 group(s), 1 already set: [10(1), 9(2)=SET]"));
    EXPECT_TRUE(state.seeded);
    // The same list again must give no lines, otherwise a caller that polls would fill the log.
    EXPECT_TRUE(sw::observe_groups(state, first).empty());

    std::vector<sw::SweepObservation> next{{2, 9, false}, {1, 10, true}, {4, 11, false}};
    // Flags 9 and 10 are known and have changed, so each gets a transition line. Flag 11 has no
    // earlier state to compare with and is reported as a new group with its current state.
    EXPECT_THAT(sw::observe_groups(state, next),
                ElementsAre("sweep-watch: trigger flag 9 -> CLEARED (2 member(s) in its group)",
                            "sweep-watch: trigger flag 10 -> SET (1 member(s) in its group)",
                            "sweep-watch: NEW group, trigger flag 11 = clear (4 member(s)) -- groups arrive with "
                            "slot_data, so this means a reconnect or a config reload"));
}

// An empty list still counts as the first look. The seeded field, not the number of known groups,
// tells that the census is done.
TEST(SweepWatch, EmptyFirstListSeedsWithAnEmptyCensus) {
    sw::SweepWatchState state;
    EXPECT_THAT(sw::observe_groups(state, {}), ElementsAre("sweep-watch: census -- 0 group(s), 0 already set: []"));
    EXPECT_TRUE(state.seeded);
}

TEST(SweepFlushSummary, TextOnlyWhenSomeMemberNeededNoFlag) {
    // All three counts are zero, so there is no text at all, not a line about 0 members.
    EXPECT_EQ(ks_logic::sweep::FlushSummary{}.fmt(), std::nullopt);
    EXPECT_EQ((ks_logic::sweep::FlushSummary{1, 1, 1}.fmt()),
              "3 member(s) needed no flag asserted: 1 already set, 1 sharing a flag with a sibling, 1 carrying no "
              "detection flag");
    // Unequal counts show which field is which: the fields are no flag, shared flag and already
    // set, while the text names them in the reverse order. The leading number is their sum, 0 + 2
    // + 5 = 7.
    EXPECT_EQ((ks_logic::sweep::FlushSummary{0, 2, 5}.fmt()),
              "7 member(s) needed no flag asserted: 5 already set, 2 sharing a flag with a sibling, 0 carrying no "
              "detection flag");
}

TEST(SweepBossNames, TableInvariantsAndExactLookup) {
    auto rows = ks_logic::sweep_boss_names::test_support::rows();
    // The exact count means a row added to or taken from the table has to be matched here. The
    // assert also ends the test before front and back are used on a table of the wrong size.
    ASSERT_EQ(rows.size(), 241u);
    EXPECT_EQ(rows.front().flag, 10000800u);
    EXPECT_EQ(rows.back().flag, 2054390850u);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i > 0) {
            // Strictly rising flags rule out duplicates as well as disorder, so a flag can stand
            // for one name at most. The first row has no predecessor, hence the guard on i.
            EXPECT_LT(rows[i - 1].flag, rows[i].flag) << i;
        }
        EXPECT_GE(rows[i].name.size(), 7u) << rows[i].flag;
        EXPECT_LE(rows[i].name.size(), 40u) << rows[i].flag;
        EXPECT_EQ(ks_logic::sweep_boss_names::boss_name(rows[i].flag), rows[i].name);
    }
    // Three kinds of miss: just after the first row's flag, below the whole table, and the largest
    // 32-bit value above it. A lookup that returned the nearest row would fail here.
    EXPECT_EQ(ks_logic::sweep_boss_names::boss_name(10000801), std::nullopt);
    EXPECT_EQ(ks_logic::sweep_boss_names::boss_name(0), std::nullopt);
    EXPECT_EQ(ks_logic::sweep_boss_names::boss_name(4294967295u), std::nullopt);
}

// parse throws on text that is not JSON, so the malformed cases below are valid JSON of the wrong
// shape.
boost::json::value slot(std::string_view text) { return boost::json::parse(text); }

TEST(SweepIndex, TablesOptionAndMalformedShapes) {
    struct Case {
        const char* slot;
        // An empty index and no index mean different things: empty says that nothing is swept,
        // none says that the slot data does not tell. The clause tests below depend on this
        // difference.
        std::optional<sc::SweepIndex> expected;
    };
    // The ids of both tables are merged into one index and the keys are left out, giving 1, 2, 3.
    // Without tables, dungeon_sweep 0 or "none" gives an empty index, but 1 gives none. One bad
    // element, such as -2 or "3", discards the whole result, including the good ids read beside
    // it.
    const Case cases[] = {
        {R"({"dungeonSweepFlags": {"9": [1, 2]}, "dungeonSweeps": {"4": [3]}})", sc::SweepIndex{1, 2, 3}},
        {R"({"dungeonSweepFlags": {}})", sc::SweepIndex{}},
        {R"({"options": {"dungeon_sweep": 0}})", sc::SweepIndex{}},
        {R"({"options": {"dungeon_sweep": "none"}})", sc::SweepIndex{}},
        {R"({"options": {"dungeon_sweep": 1}})", std::nullopt},
        {R"({})", std::nullopt},
        {R"({"dungeonSweepFlags": [1]})", std::nullopt},
        {R"({"dungeonSweepFlags": {"9": 1}})", std::nullopt},
        {R"({"dungeonSweepFlags": {"9": [1, -2]}})", std::nullopt},
        {R"({"dungeonSweepFlags": {"9": [1]}, "dungeonSweeps": {"4": ["3"]}})", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(sc::read_sweep_maps(slot(c.slot)), c.expected) << c.slot;
}

// The clause runs from its comma to the closing flag suffix, so " [f12]" must survive the cut.
// With no index the clause is removed; an index that holds the location, here 5, leaves the label
// untouched.
TEST(SweepClause, ClauseCutKeepsTheFlagSuffix) {
    const std::string label = "R :: P - I, may be sweep-granted by B (m10_01) [f12]";
    EXPECT_EQ(sc::clause_text(label, 5, nullptr), "R :: P - I [f12]");
    sc::SweepIndex keep{5};
    EXPECT_EQ(sc::clause_text(label, 5, &keep), label);
    EXPECT_EQ(sc::clause_text("R :: P - I [f12]", 5, nullptr), "R :: P - I [f12]");
    // The "also granted by" wording is cut too, and a label without a flag suffix simply ends at
    // the comma.
    EXPECT_EQ(sc::clause_text("X, also granted by A", 5, nullptr), "X");
}

// Location 7 is listed twice under one flag, yet that boss is named once. The key "+20010850" is
// read as its number. The keys -1 and 123 and the area table's 4 give no boss name, and together
// they leave a single "an area sweep". Key 55 holds only location 8, so it adds nothing.
TEST(SweepClause, SweepFormNamesTheBossesSorted) {
    // The names come from the table itself, so rewording a row does not break this test, but both
    // flags must stay in the table because the result is dereferenced unchecked.
    const auto boss = std::string(*ks_logic::sweep_boss_names::boss_name(2050480800));
    const auto other = std::string(*ks_logic::sweep_boss_names::boss_name(20010850));
    auto s = slot(R"({"dungeonSweepFlags": {"2050480800": [7, 7], "+20010850": [7], "-1": [7], "123": [7],
                      "55": [8]}, "dungeonSweeps": {"4": [7]}})");
    std::vector<std::string> names{boss, other, "an area sweep"};
    // The label lists the names in text order, not in key order, so the expected names are sorted
    // the same way.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(sc::sweep_form_label("R :: P - I, may be sweep-granted by X [f12]", 7, s),
              fmt::format("R :: P - I, swept by {} / {} / {} [f12]", names[0], names[1], names[2]));
    // Not a member: the clause goes, nothing is added.
    EXPECT_EQ(sc::sweep_form_label("R :: P - I, may be sweep-granted by X", 9, s), "R :: P - I");
    // No clause: unchanged.
    EXPECT_EQ(sc::sweep_form_label("R :: P - I [f12]", 7, s), "R :: P - I [f12]");
}

TEST(SweepClause, SweepsOffDropsClausesAndNoTablesKeepThem) {
    const std::string label = "R :: P - I, may be sweep-granted by X";
    // Sweeps that are off give an empty index, so the clause goes. In the next two cases the index
    // is unknown, once for lack of tables and once for a bad element, and the label keeps its
    // clause rather than lose something that may be true.
    EXPECT_EQ(sc::sweep_form_label(label, 7, slot(R"({"options": {"dungeon_sweep": "none"}})")), "R :: P - I");
    EXPECT_EQ(sc::sweep_form_label(label, 7, slot(R"({"options": {"dungeon_sweep": 1}})")), label);
    EXPECT_EQ(sc::sweep_form_label(label, 7, slot(R"({"dungeonSweepFlags": {"9": ["bad"]}})")), label);
}

TEST(SweepView, RowsBucketsAndHiddenGroups) {
    // The fields are region, boss name, total checks, granted checks, trigger flag, region
    // reachable and trigger fired.
    std::vector<sv::SweepBossRow> rows{
        {"Fen", "Ashen Warden", 5, 2, 11, true, true},
        {std::nullopt, std::nullopt, 3, 0, 12, true, false},
        {"Fen", "Done Boss", 2, 2, 13, true, true},
        {"Vault", "Locked One", 5, 2, 14, false, true},
        {"Alder", "Iron Monk", 0, 0, 15, true, true},  // fired with nothing: done
        {"Alder", "Pale Hound", 4, 6, 16, true, false},
    };
    // Rows that are done, such as Done Boss with 2 of 2, disappear without being counted. The
    // hidden count covers just the row whose region is locked. Buckets come sorted by region, with
    // the rows that have no region last.
    auto [hidden_buckets, hidden] = sv::boss_rows(rows, false);
    EXPECT_EQ(hidden, 1u);
    ASSERT_EQ(hidden_buckets.size(), 3u);
    EXPECT_EQ(hidden_buckets[0].region_key, "Alder");
    EXPECT_EQ(hidden_buckets[1].region_key, "Fen");
    EXPECT_EQ(hidden_buckets[2].region_key, std::nullopt);
    EXPECT_THAT(hidden_buckets[1].lines,
                ElementsAre(std::pair<std::string, std::string>{"Ashen Warden -- 2/5 checks [flag 11]",
                                                                "fired -- 3 still owed"}));
    EXPECT_THAT(hidden_buckets[2].lines,
                ElementsAre(std::pair<std::string, std::string>{"unidentified boss -- checks hidden until fired [flag 12]",
                                                                "waiting on the boss"}));
    EXPECT_EQ(sv::group_heading(hidden_buckets[2]), "Unplaced -- 1 group(s)");
    EXPECT_EQ(sv::group_heading(hidden_buckets[0]), "Alder -- 1 group(s)");

    // When revealed, the locked row goes into a shared "Locked region" bucket instead of one named
    // after its own region, Vault.
    auto [revealed, none] = sv::boss_rows(rows, true);
    EXPECT_EQ(none, 0u);
    ASSERT_EQ(revealed.size(), 4u);
    EXPECT_EQ(revealed[2].region_key, "Locked region");
    EXPECT_THAT(revealed[2].lines,
                ElementsAre(std::pair<std::string, std::string>{"Locked One -- 2/5 checks [flag 14]",
                                                                "region still locked -- you cannot reach this boss yet"}));
    EXPECT_EQ(sv::locked_groups_text(1), "1 locked group(s) -- hidden until you can reach them");
    // Granted above total adds nothing to what is owed.
    EXPECT_EQ(sv::summary_text(rows), "Boss sweeps -- 6 group(s), 9 of 19 check(s) still behind a boss");
}

TEST(SweepView, StatusOfEachRowKind) {
    // Done is decided before the lock: this row's region is not reachable, yet all its checks are
    // granted. The lock in turn comes before fired, as the revealed Locked One above shows.
    EXPECT_EQ(sv::boss_row_status({std::nullopt, std::nullopt, 5, 7, 1, false, true}), "done");
    EXPECT_EQ(sv::boss_row_status({std::nullopt, std::nullopt, 5, 2, 1, true, true}), "fired -- 3 still owed");
    EXPECT_EQ(sv::boss_row_status({std::nullopt, std::nullopt, 5, 2, 1, true, false}), "waiting on the boss");
    EXPECT_EQ(sv::boss_row_status({std::nullopt, std::nullopt, 5, 2, 1, false, false}),
              "region still locked -- you cannot reach this boss yet");
}

}  // namespace sweep_logic_test
