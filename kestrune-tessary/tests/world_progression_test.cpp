// The grace-name table and its searches, the lock-hint ledger's reading, and the two progression
// repairs against the simulated game's event flags.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "hooks_sim_fixture.hpp"
#include "kestrune_tessary/core/core_helpers.hpp"
#include "kestrune_tessary/progression/brannick_progression.hpp"
#include "kestrune_tessary/progression/lock_hints.hpp"
#include "kestrune_tessary/progression/velkor_festival.hpp"
#include "ks_logic/progression/grace_names.hpp"
#include "ks_base/log.hpp"

namespace world_progression_test {

namespace gn = ks_logic::grace_names;
namespace lh = kestrune_tessary::lock_hints;
namespace json = boost::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Checks three separate areas. The grace-name searches take their case folding as an argument, so
// each search and lookup below passes this helper and the tests fold names the same way. The
// ledger tests work on plain values, with no simulated game. The repair tests share a fixture that
// clears the repairs' latches, gives the host a chosen set of flag blocks, ticks both repairs and
// then judges them by the flags and by how often a log line appeared.
std::string lower(std::string_view text) { return kestrune_tessary::core::lower_case(text); }

// --- grace names ---------------------------------------------------------------------------------

TEST(GraceNames, TableHasTheStatedShape) {
    const auto rows = gn::test_support::rows();
    ASSERT_EQ(rows.size(), 419u);
    std::map<std::uint32_t, int> per_thousand;
    std::set<std::uint32_t> flags;
    for (const auto& row : rows) {
        per_thousand[row.flag / 1000] += 1;
        flags.insert(row.flag);
        // Counts bytes, not letters: flag digits, one separator and the name. A five-digit flag
        // leaves 33 bytes for the name (5 + 1 + 33 = 39), and a letter such as Æ takes two of
        // them.
        EXPECT_LE(std::to_string(row.flag).size() + 1 + row.name.size(), 39u) << row.name;
        EXPECT_FALSE(row.name.empty());
    }
    // As many distinct flags as rows means that no flag is listed twice.
    EXPECT_EQ(flags.size(), 419u);
    EXPECT_EQ(*flags.begin(), 71000u);
    EXPECT_EQ(*flags.rbegin(), 76960u);
    // The groups add up to the row count (90 + 34 + 70 + 12 + 213 = 419). Whole-map equality also
    // demands that no row falls in 75000 to 75999, so a new row must update both this map and the
    // totals.
    EXPECT_EQ(per_thousand, (std::map<std::uint32_t, int>{{71, 90}, {72, 34}, {73, 70}, {74, 12}, {76, 213}}));
    EXPECT_TRUE(gn::test_support::table_text().starts_with("# "));
}

TEST(GraceNames, DataLineRule) {
    struct Case {
        std::string_view line;
        std::optional<gn::GraceMatch> want;
    };
    // The flag must fit 32 bits, so 4294967295 reads and the next number is refused. A leading
    // plus is allowed, a minus is not. The tab is required but the name after it may be empty,
    // which is why "71000" fails and "71000" with a tab passes.
    const Case cases[] = {
        {"71000\tGate", gn::GraceMatch{"Gate", 71000}},
        {"+71000\tGate", gn::GraceMatch{"Gate", 71000}},
        {"4294967295\tTop", gn::GraceMatch{"Top", 4294967295u}},
        {"4294967296\tOver", std::nullopt},
        {"-71000\tGate", std::nullopt},
        {"+\tGate", std::nullopt},
        {"\tGate", std::nullopt},
        {"71a00\tGate", std::nullopt},
        {"grace_flag\tname", std::nullopt},
        {"# comment", std::nullopt},
        {"71000", std::nullopt},
        {"71000\t", gn::GraceMatch{"", 71000}},
    };
    for (const auto& c : cases) EXPECT_EQ(gn::data_line(c.line), c.want) << c.line;
}

TEST(GraceNames, SearchAndLookupTable) {
    const auto castle = gn::search(" CASTLE ", lower);
    ASSERT_FALSE(castle.empty());
    std::size_t expected = 0;
    // Recounts the matches straight from the rows, adding 0 or 1 for each, so the expectation
    // follows the table when names change.
    for (const auto& row : gn::test_support::rows()) expected += lower(row.name).find("castle") != std::string::npos;
    EXPECT_EQ(castle.size(), expected);
    EXPECT_EQ(castle.front(), (gn::GraceMatch{"Hallowreach Castle Gate", 71000}));

    // Non-ASCII names lower like every other: the query in capitals finds them.
    const auto aern = gn::search("ÆRNHOLT", lower);
    ASSERT_FALSE(aern.empty());
    for (const auto& m : aern) EXPECT_TRUE(m.name.starts_with("Ærnholt") || m.name.find("Ærnholt") != std::string::npos);

    // A blank query must give nothing, although an empty string is found inside every name.
    EXPECT_THAT(gn::search("   ", lower), IsEmpty());
    EXPECT_THAT(gn::search("grace", lower), IsEmpty()) << "the header never matches";
    EXPECT_THAT(gn::search("name", lower), IsEmpty());

    struct Case {
        std::string_view arg;
        bool unique;
        std::size_t matches;
    };
    // A number is looked up as a flag: 71001 is well formed but has no row, and 4294967296 is too
    // large. Text that matches one whole name in any case is unique too.
    const Case cases[] = {
        {"71000", true, 1}, {" +71000 ", true, 1}, {"-71000", false, 0}, {"+", false, 0},
        {"4294967296", false, 0}, {"71001", false, 0}, {"hallowreach castle gate", true, 1},
    };
    for (const auto& c : cases) {
        const auto r = gn::lookup(c.arg, lower);
        EXPECT_EQ(r.unique.has_value(), c.unique) << c.arg;
        EXPECT_EQ(r.matches.size(), c.matches) << c.arg;
    }
    EXPECT_EQ(gn::lookup("71000", lower).unique->name, "Hallowreach Castle Gate");
    EXPECT_GT(gn::lookup("castle", lower).matches.size(), 1u);

    EXPECT_EQ(gn::console_usage("Gate", 71000, true, 71100950u), "Gate: flag 71000 = true; !unlockgrace 71000; !warp 71100950");
    EXPECT_EQ(gn::console_usage("Gate", 71000, false, std::nullopt),
              "Gate: flag 71000 = false; !unlockgrace 71000; warp unavailable (BonfireWarpParam not ready/no row)");
}

// --- the ledger ------------------------------------------------------------------------------------

TEST(LockHintLedger, ParseTable) {
    struct Case {
        const char* ledger;
        std::vector<lh::LockHint> want;
    };
    // A bare integer takes the player passed as the second argument, 9 here, while an object
    // brings its own. Locations are signed 64-bit and players unsigned 32-bit, so one past either
    // limit is dropped. 1.0 is refused because it is not stored as an integer. A bad entry never
    // costs its neighbours.
    const Case cases[] = {
        {R"([17, {"location": 5, "player": 2}, "x", {"location": 1.5, "player": 2}])", {{17, 9}, {5, 2}}},
        {R"([])", {}},
        {R"([{"location": -4, "player": 4294967295}, {"location": 1, "player": 4294967296},
             {"location": 1, "player": -1}, {"location": 1}, {"player": 1}, {"location": 9223372036854775808, "player": 1},
             18446744073709551615, null, [1], {"location": 3, "player": 1.0}])",
         {{-4, 4294967295u}}},
    };
    for (const auto& c : cases) EXPECT_EQ(lh::parse_ledger(json::parse(c.ledger).as_array(), 9), c.want) << c.ledger;
}

TEST(LockHintLedger, QueueRefusesBoughtAndQueuedPairs) {
    lh::LockHintLedger ledger;
    ledger.ledger = {{5, 2}};
    EXPECT_FALSE(ledger.queue_purchase({5, 2}));
    // The same location for another player is a different pair, so only the repeat below is
    // refused.
    EXPECT_TRUE(ledger.queue_purchase({5, 3}));
    EXPECT_FALSE(ledger.queue_purchase({5, 3}));
    EXPECT_THAT(ledger.pending_purchases, ElementsAre(lh::LockHint{5, 3}));
    // Filling the entries by hand does not make the ledger count as loaded.
    EXPECT_EQ(lh::test_support::ledger_state(ledger), lh::test_support::LedgerState::Unloaded);
    ledger.disabled = true;
    // Disabled takes precedence over unloaded.
    EXPECT_EQ(lh::test_support::ledger_state(ledger), lh::test_support::LedgerState::Disabled);
    EXPECT_FALSE(ledger.usable());
    EXPECT_EQ(lh::storage_key(3), "ks_lockhints_3");
}

// --- the repairs -----------------------------------------------------------------------------------

namespace bp = kestrune_tessary::brannick_progression;
namespace vf = kestrune_tessary::velkor_festival;

class Repairs : public ks_test::HookSim {
protected:
    void SetUp() override {
        HookSim::SetUp();
        // The latches live outside the fixture and would carry over from one test to the next, so
        // they are cleared both here and in teardown.
        bp::test_support::reset_latch();
        vf::test_support::reset_latches();
        // The story blocks are loaded; the festival's second companion block (9) is too.
        flags.reset();
        // A block number is the flag divided by 1000: 9 covers 9130 and 9412, 11000 covers
        // 11000500 and 11000800, and 1252380 covers 1252380800.
        flags.emplace(host, std::vector<ks_test::sim::FlagBlock>{{9}, {1000}, {11000}, {1252380}});
    }
    void TearDown() override {
        bp::test_support::reset_latch();
        vf::test_support::reset_latches();
        HookSim::TearDown();
    }
    void ticks(int n) {
        for (int i = 0; i < n; ++i) {
            bp::tick();
            vf::tick();
        }
    }
    // Google Test builds a new fixture for each test, so the counts start from zero.
    ks_base::log::Capture log;
};

TEST_F(Repairs, ApproachIsRepairedOnceAndNotWhenTheHostTransitionRan) {
    flags->set(bp::kArenaDefeat, true);
    flags->set(bp::kSealTransition, true);
    ticks(2);
    EXPECT_FALSE(flags->get(bp::kApproachFlag)) << "the host's own transition already ran";

    // The same fixture goes on: the two held-back ticks must not have used up the repair.
    flags->set(bp::kSealTransition, false);
    ticks(3);
    EXPECT_TRUE(flags->get(bp::kApproachFlag));
    EXPECT_EQ(log.count("Brannick progression: arena defeat 11000800 set; repaired Solwood approach flag 11000500. "
                        "Vanilla event 11002501 owns final seal transition 11000501"),
              1u);
}

TEST_F(Repairs, FestivalWritesOnlyTheClearFlagAndListsIt) {
    flags->set(vf::kArenaDefeat, true);
    // With the first companion flag already set, only 9412 needs writing, so the log lists it
    // alone.
    flags->set(vf::kFirstCompanion, true);
    ticks(3);
    EXPECT_TRUE(flags->get(vf::kSecondCompanion));
    EXPECT_EQ(log.count("Velkor festival: arena defeat flag 1252380800 set; repaired companion flag(s) [9412]. Vanilla "
                        "event 3040 still owns the safe transition to 9413"),
              1u);
}

TEST_F(Repairs, AWriteThatDoesNotStickWarnsOncePerStreak) {
    // The host holds neither block of these flags: writes are accepted and land nowhere.
    flags.reset();
    // Block 9 is left out, but 1252380 stays so that the arena defeat can still be read and
    // trigger the repair.
    flags.emplace(host, std::vector<ks_test::sim::FlagBlock>{{1000}, {1252380}});
    flags->set(vf::kArenaDefeat, true);
    ticks(5);
    EXPECT_EQ(log.count("Velkor festival: companion flag 9130 did not stick (write accepted=true); retrying every "
                        "in-world tick"),
              1u);
    EXPECT_EQ(log.count("companion flag 9412 did not stick"), 1u);
    // A repair is announced only once the flag reads back as set, not when the write is accepted.
    EXPECT_EQ(log.count("repaired companion flag(s)"), 0u);

    // Once the block is there the repair holds and the warning re-arms for a later streak.
    flags->add_block(9);
    // One tick is enough because the failed writes are still being retried; both flags then share
    // one log line.
    ticks(1);
    EXPECT_EQ(log.count("repaired companion flag(s) [9130, 9412]"), 1u);
}

TEST_F(Repairs, OutsideTheWorldNothingIsReadOrWritten) {
    flags->set(bp::kArenaDefeat, true);
    flags->set(vf::kArenaDefeat, true);
    // The triggers are set and their blocks remain, so being outside the world is all that holds
    // the repairs back.
    world.leave_world();
    ticks(3);
    EXPECT_FALSE(flags->get(bp::kApproachFlag));
    EXPECT_FALSE(flags->get(vf::kFirstCompanion));
    // These words occur in the repairs' own log prefixes, so zero rules out warnings as well as
    // repairs.
    EXPECT_EQ(log.count("progression"), 0u);
    EXPECT_EQ(log.count("festival"), 0u);
}

}  // namespace world_progression_test
