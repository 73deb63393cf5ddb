// The goal read from hostile and ordinary slot data, and the goal test on the sim's flags with a
// client's checked locations and received names.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <string>
#include <vector>

#include "kestrune_tessary/core/feature_handshake.hpp"
#include "kestrune_tessary/progression/goal.hpp"
#include "ks_logic/core/feature_handshake.hpp"
#include "platform/host/sim/event_flags.hpp"
#include "platform/host/sim/sim_host.hpp"
#include "ks_base/log.hpp"
#include "tessary_rs/client.hpp"

namespace goal_conditions_test {

namespace goal = kestrune_tessary::goal;
namespace sim = platform::host::sim;
using ::testing::ElementsAre;

// Covers the three cases a goal location can meet: 9201 has a flag, 9203 is mapped to flag 0, and
// 9202 is left out and so has no mapping at all.
const std::unordered_map<std::int64_t, std::uint32_t> kFlags{{9201, 1201}, {9203, 0}};

// If configuring fails, the expectation records it and an empty goal is returned, so the caller
// goes on to its own checks without dereferencing an empty result.
goal::GoalConditions configure(const char* slot) {
    auto conditions = goal::configure(boost::json::parse(slot), kFlags);
    EXPECT_TRUE(conditions.has_value());
    return conditions ? *conditions : goal::GoalConditions{};
}

TEST(GoalConfigure, ShapesAndHostileValues) {
    // Has to exist before the first configure call, as the log lines are part of what is checked.
    ks_base::log::Capture log;

    // A null board is the whole goal: nothing else is read, and it can never be met.
    auto board = configure(R"({"bingoBoard": null, "goalLocations": [9201], "great_rune_items": ["A"]})");
    EXPECT_EQ(board, goal::GoalConditions{});
    EXPECT_EQ(log.count("goal: "), 0u);

    // The number 3 is not a name and is dropped, which leaves five runes. Asking for 9 of them is
    // lowered to 5, so the goal can still be reached.
    auto runes = configure(R"({"great_rune_items": ["A", "B", 3, "C", "D", "E"], "great_runes_required": 9})");
    EXPECT_THAT(runes.great_rune_items, ElementsAre("A", "B", "C", "D", "E"));
    EXPECT_EQ(runes.great_runes_required, 5u);
    EXPECT_TRUE(log.contains("goal: hold any 5 of these 5 Great Runes: A, B, C, D, E"));
    EXPECT_TRUE(log.contains("goal: goalLocations empty -- this slot can NEVER send Goal"));
    EXPECT_TRUE(runes.required_boss_flags.empty());
    // An unusable count falls back to all the runes, not to none. That goes for a negative number,
    // for 1.0, which is a float although its value is whole, and for 2^64 - 1, which is cut down
    // to the two runes listed.
    EXPECT_EQ(configure(R"({"great_rune_items": ["A", "B"], "great_runes_required": -1})").great_runes_required, 2u);
    EXPECT_EQ(configure(R"({"great_rune_items": ["A", "B"], "great_runes_required": 1.0})").great_runes_required, 2u);
    EXPECT_EQ(configure(R"({"great_rune_items": ["A", "B"], "great_runes_required": 18446744073709551615})")
                  .great_runes_required,
              2u);

    // Flags of the foreign key: zeros, floats, strings and values beyond 32 bits never name a flag.
    log.clear();
    // The log was cleared just before, since the same "goalLocations empty" line was already
    // written by an earlier case and would satisfy the check below.
    auto zeros = configure(R"({"goalLocations": [], "goal": [0, 0]})");
    EXPECT_TRUE(zeros.goal_flags.empty());
    EXPECT_TRUE(log.contains("goal: goalLocations empty -- this slot can NEVER send Goal"));
    // 4294967297 is 2^32 + 1, which would become flag 1 if it were cut to 32 bits. It has to be
    // rejected, not narrowed.
    EXPECT_TRUE(configure(R"({"goal": [4294967297, "7", 7.0, -7]})").goal_flags.empty());
    auto foreign = configure(R"({"goal": [20010800, 0, 20010800]})");
    // Zeros are dropped from the foreign key but duplicates stay, so the log line counts two flags
    // although both are the same one.
    EXPECT_THAT(foreign.goal_flags, ElementsAre(20010800u, 20010800u));
    EXPECT_TRUE(log.contains("goal: no `goalLocations` -- using the foreign `goal` key (2 boss defeat flag(s))."));

    log.clear();
    auto located = configure(
        R"({"goalLocations": [9201, 9202, "9203", 9203], "goalRequiredItems": ["Fenmarch Lock", 5],
            "options": {"required_boss_flags": [20010800, 7, 7]}})");
    // Locations are sorted by the map: 9201 gives flag 1201, and 9203 keeps its 0, which the goal
    // test treats as unmet. The string "9203" is skipped, so three locations remain, two with
    // flags and one fallback.
    EXPECT_THAT(located.goal_flags, ElementsAre(1201u, 0u));  // 9203 maps to flag 0
    EXPECT_THAT(located.fallback_locations, ElementsAre(9202));
    EXPECT_THAT(located.required_items, ElementsAre("Fenmarch Lock"));
    // Unlike the foreign goal flags, repeated boss flags are merged, so 7 appears once.
    EXPECT_THAT(located.required_boss_flags, ElementsAre(20010800u, 7u));
    EXPECT_TRUE(log.contains("goal: 1 Region Lock(s) must also be HELD before Goal is sent"));
    EXPECT_TRUE(log.contains("goal: 3 location(s) -- 2 flag-detected, 1 checked-fallback"));
    EXPECT_TRUE(log.contains("goal: also defeat boss defeat flag 7 locally"));

    auto bad_bosses = configure(R"({"goalLocations": [9201], "options": {"required_boss_flags": ["7"]}})");
    // A malformed boss list does not turn into an empty one, which would drop the requirement. It
    // becomes a single flag 0, and a goal with that in it cannot be completed.
    EXPECT_THAT(bad_bosses.required_boss_flags, ElementsAre(0u));
    EXPECT_TRUE(log.contains(
        "goal: required_boss_flags needs nonzero u32 flags; completion disabled until slot data is corrected"));
}

TEST(GoalDescribe, OneRegionOrNot) {
    ks_base::log::Capture log;
    // No name source is passed, so the locations are listed by id. Two ids without a region cannot
    // be said to share one.
    goal::describe_goal_locations(boost::json::parse(R"({"goalLocations": [1, 2]})"), nullptr);
    EXPECT_TRUE(log.contains(
        "goal: 2 location(s) end this run, not all in one named region: <unnamed id 1>, <unnamed id 2>"));
    goal::describe_goal_locations(boost::json::parse(R"({"goalLocations": []})"), nullptr);
    // The one line counted is from the call before, which shows that an empty list is described
    // with silence.
    EXPECT_EQ(log.count("goal: "), 1u);
}

// Holds everything the goal test reads: the sim's event flags, the client's checked locations, the
// ids known to the slot and the received names. Tests change these members directly and then ask
// met().
class GoalTest : public ::testing::Test {
protected:
    void SetUp() override {
        host.install();
        // The ids are entered as unchecked, so that a location the client has but has not checked
        // can be told from one it has no entry for.
        for (const auto id : {9201, 9202, 9203}) client.location_checked[id] = false;
    }
    // Leaves out the bingo marks, so squares are judged from flags and checks. Tests that need
    // marks call goal_reached themselves.
    bool met(const goal::GoalConditions& g, const ks_logic::bingo::EarnedSet* earned = nullptr) const {
        return goal::goal_reached(g, known, client, received, earned);
    }

    // The host is declared before the flags because they are built on it. Members are destroyed in
    // reverse order, so it also outlives them.
    sim::SimHost host;
    sim::EventFlagMan flags{host, {{1}}};
    tessary_rs::client::Client client;
    goal::KnownLocationSet known{9201, 9202, 9203};
    goal::ReceivedNameSet received;
};

TEST_F(GoalTest, EveryPartMustHold) {
    EXPECT_FALSE(met(goal::GoalConditions{}));  // an empty goal is never met

    goal::GoalConditions g;
    g.goal_flags = {1201};
    g.required_boss_flags = {1250};
    g.fallback_locations = {9202};
    g.required_items = {"Fenmarch Lock"};
    g.great_rune_items = {"A", "B", "C"};
    g.great_runes_required = 2;
    flags.set(1201, true);
    flags.set(1250, true);
    client.location_checked[9202] = true;
    // Two of the three runes are enough for the required count of 2, and the lock is held, so with
    // the flags and the check above every part of the goal is met.
    received = {"Fenmarch Lock", "A", "C"};
    EXPECT_TRUE(met(g));

    // Works on a copy of the goal that is met, so each change is judged alone and does not carry
    // over to the next expectation.
    auto without = [&](auto&& change) {
        auto copy = g;
        change(copy);
        return met(copy);
    };
    EXPECT_FALSE(without([](auto& c) { c.goal_flags.push_back(1299); }));
    // Flag 0 counts as unmet and is not skipped. Skipping it would let a goal with a badly mapped
    // location finish early.
    EXPECT_FALSE(without([](auto& c) { c.goal_flags.push_back(0); }));
    EXPECT_FALSE(without([](auto& c) { c.required_boss_flags = {0}; }));
    // 9203 is known to the slot but its check is still false, so this fails for a different reason
    // than the unknown id in the next line.
    EXPECT_FALSE(without([](auto& c) { c.fallback_locations.push_back(9203); }));
    EXPECT_FALSE(without([](auto& c) { c.fallback_locations.push_back(123456); }));  // not this slot's: never met
    EXPECT_FALSE(without([](auto& c) { c.required_items.push_back("Ostmere Lock"); }));
    // Only A and C have been received, so asking for three runes fails although three are listed.
    EXPECT_FALSE(without([](auto& c) { c.great_runes_required = 3; }));

    // Comes last because it empties a member of the fixture and the goal cannot be met afterwards.
    // With no known locations the answer must be no, even though everything else still holds.
    known.clear();  // the known-location set is not ready
    EXPECT_FALSE(met(g));
}

TEST_F(GoalTest, BingoGoals) {
    ks_logic::bingo::Board board;
    board.size = 5;
    board.goal = "count";
    board.count = 3;
    // Square i is tied to location 9300 + i and flag 1300 + i. Checks start as false and the ids
    // are made known, so only the flags and checks set below decide the result.
    for (int i = 0; i < 25; ++i) {
        board.cells.push_back(ks_logic::bingo::Cell{.location = 9300 + i, .flag = 1300u + static_cast<std::uint32_t>(i)});
        client.location_checked[9300 + i] = false;
        known.insert(9300 + i);
    }
    goal::GoalConditions g;
    // The goal keeps its own copy of the board, so later changes have to go through g.bingo_board.
    // Editing the local board would have no effect.
    g.bingo_board = board;
    // Three complete squares are exactly the count asked for. A square needs both its flag and its
    // server check, so the two are set together.
    for (int i : {0, 1, 2}) {
        flags.set(1300 + i, true);
        client.location_checked[9300 + i] = true;
    }
    EXPECT_TRUE(met(g));
    client.location_checked[9302] = false;  // the square's check is not on the server yet
    EXPECT_FALSE(met(g));
    client.location_checked[9302] = true;

    // The same three squares cover only part of the top row, 0 to 4, so no line is complete until
    // 3 and 4 are added.
    g.bingo_board->goal = "line";
    EXPECT_FALSE(met(g));
    for (int i : {3, 4}) {
        flags.set(1300 + i, true);
        client.location_checked[9300 + i] = true;
    }
    EXPECT_TRUE(met(g));

    // Five of the 25 squares are complete, which is a line but far from the whole board.
    g.bingo_board->goal = "blackout";
    EXPECT_FALSE(met(g));
    // Goal kinds are matched with their exact case. The top row is still complete, so "line" would
    // be met here, while the unknown kind "Line" is not.
    g.bingo_board->goal = "Line";
    EXPECT_FALSE(met(g));

    // A blackout whose one square is checked on the server but whose predicate fails is not met.
    ks_logic::bingo::Board one;
    one.goal = "blackout";
    one.cells = {ks_logic::bingo::Cell{.location = 9201, .flag = 1201}};
    client.location_checked[9201] = true;
    g.bingo_board = one;
    EXPECT_FALSE(met(g));
    flags.set(1201, true);
    EXPECT_TRUE(met(g));
    g.bingo_board->cells.clear();
    EXPECT_TRUE(met(g));  // a board without squares counts as met
}

// The caller may pass marks it has already worked out, one byte per square in board order. They
// stand in for the flag test, but not for the check on the server.
TEST_F(GoalTest, TheBingoPassMarksDecideTheSquaresWhenGiven) {
    ks_logic::bingo::Board board;
    board.size = 2;
    board.goal = "blackout";
    for (int i = 0; i < 4; ++i) {
        board.cells.push_back(ks_logic::bingo::Cell{.location = 9400 + i, .flag = 1400u + static_cast<std::uint32_t>(i)});
        client.location_checked[9400 + i] = true;
        known.insert(9400 + i);
    }
    goal::GoalConditions g;
    g.bingo_board = board;
    const std::vector<std::uint8_t> all{1, 1, 1, 1};
    const std::vector<std::uint8_t> three{1, 1, 0, 1};
    // No flag is set: judged here, nothing is complete; the pass's marks say otherwise.
    EXPECT_FALSE(goal::goal_reached(g, known, client, received, nullptr));
    EXPECT_TRUE(goal::goal_reached(g, known, client, received, nullptr, &all));
    // The zero at index 2 leaves one square open, and a blackout needs them all.
    EXPECT_FALSE(goal::goal_reached(g, known, client, received, nullptr, &three));
    // A mark still needs the square's check on the server.
    client.location_checked[9401] = false;
    EXPECT_FALSE(goal::goal_reached(g, known, client, received, nullptr, &all));
    client.location_checked[9401] = true;
    // Marks of another board's size are not this board's: the squares are judged here.
    const std::vector<std::uint8_t> other{1, 1};
    EXPECT_FALSE(goal::goal_reached(g, known, client, received, nullptr, &other));
    // Once the flags are set the squares are complete when judged here, so the goal is met
    // although the two marks still do not fit the four squares.
    for (int i = 0; i < 4; ++i) flags.set(1400 + i, true);
    EXPECT_TRUE(goal::goal_reached(g, known, client, received, nullptr, &other));
}

TEST(GoalHandshake, GoalPresenceAndTheLocalBossRequirement) {
    // Builds a seed whose goal has nothing but the given boss flags, and reports whether the
    // required_bosses_v1 feature ends up armed.
    const auto armed = [](std::vector<std::uint32_t> bosses) {
        kestrune_tessary::core::SeedConfig config;
        config.goal = goal::GoalConditions{};
        config.goal->required_boss_flags = std::move(bosses);
        const auto inputs = kestrune_tessary::feature_handshake::collect_arm_inputs(config);
        EXPECT_TRUE(inputs.goal_present);
        for (const auto& entry : ks_logic::feature_handshake::evaluate_arm_table(inputs)) {
            if (entry.feature == "required_bosses_v1") return entry.armed;
        }
        // Without this failure a missing entry would simply return false, and the two expectations
        // of false below would pass for the wrong reason.
        ADD_FAILURE() << "no required_bosses_v1 entry";
        return false;
    };
    EXPECT_TRUE(armed({1041}));
    // One zero among the flags disarms the feature even though 1041 is valid, just as an empty
    // list does.
    EXPECT_FALSE(armed({1041, 0}));
    EXPECT_FALSE(armed({}));
    // Presence depends on whether the seed has a goal at all, not on what it contains: the empty
    // goal used above counts as present, a default config does not.
    EXPECT_FALSE(kestrune_tessary::feature_handshake::collect_arm_inputs(kestrune_tessary::core::SeedConfig{}).goal_present);
}

}  // namespace goal_conditions_test
