/*
 * Checks when a boss's health bar leads to a spear being granted, and the log line that explains
 * the decision. The decision takes the bar, the character id behind it and two three-way readings,
 * and gives a line or nothing; the grant itself goes through a callback that may refuse. An
 * unreadable reading is kept apart from a plain no: unknown possession blocks the grant, since
 * only a known absence allows it. The expected lines are compared as whole strings, so any change
 * of wording has to be made here too.
 */
#include "ks_logic/checks/boss_healthbar.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace boss_healthbar_test {

namespace bh = ks_logic::boss_healthbar;
using bh::TriState;

// Expected after the decision whenever a bar is up and the spear is known to be held, whichever
// boss the bar shows. The leading space is part of the text.
constexpr std::string_view kHeldNote =
    " <- you already have a copy, so nothing is granted AND nothing is auto-equipped: the equip rides on the grant, "
    "so a second fight gets no spear in hand.";
// Expected when the bar shows another character, or an id that does not decode, and the spear is
// known to be absent.
constexpr std::string_view kRandomiserNote =
    " <- if you are fighting Dovrek right now then an enemy randomiser has replaced the character. This grant is "
    "keyed on c4710 and never on the arena, so the spear followed Dovrek to wherever he actually is.";

// An empty line means that nothing is logged at all, which differs from a line that ends in "no
// grant".
struct DecisionCase {
    bool bar;
    std::uint32_t npc;
    TriState loaded;
    TriState held;
    std::optional<std::string> line;
};

// GRANTING needs a bar, an id that decodes to 4710 and a held reading of No; whether c4710 is
// loaded is reported but does not decide. Without a bar, a line appears only if c4710 is loaded,
// so ordinary play stays silent. The id is ignored when the bar is down, as the case {false,
// 47100000, Unreadable, No} shows.
TEST(BossHealthbarDecision, LinesForEveryShapeOfBarAndState) {
    const std::string base = "boss-grant: ";
    const std::vector<DecisionCase> cases{
        {true, 47100000, TriState::Yes, TriState::No,
         base + "healthbar npc_param 47100000 = chr 4710, IS Dovrek | c4710 loaded = yes | already holds the spear = no "
                "-> GRANTING"},
        {true, 47109999, TriState::Unreadable, TriState::No,
         base + "healthbar npc_param 47109999 = chr 4710, IS Dovrek | c4710 loaded = unreadable this tick | already "
                "holds the spear = no -> GRANTING"},
        {true, 47100000, TriState::Yes, TriState::Yes,
         base + "healthbar npc_param 47100000 = chr 4710, IS Dovrek | c4710 loaded = yes | already holds the spear = "
                "yes -> no grant" + std::string(kHeldNote)},
        // Unreadable possession: no grant and no note.
        {true, 47100000, TriState::Yes, TriState::Unreadable,
         base + "healthbar npc_param 47100000 = chr 4710, IS Dovrek | c4710 loaded = yes | already holds the spear = "
                "unreadable this tick -> no grant"},
        {true, 47110000, TriState::No, TriState::No,
         base + "healthbar npc_param 47110000 = chr 4711, NOT Dovrek (c4710) | c4710 loaded = no | already holds the "
                "spear = no -> no grant" + std::string(kRandomiserNote)},
        // A held copy's note wins over the randomiser's.
        {true, 47110000, TriState::No, TriState::Yes,
         base + "healthbar npc_param 47110000 = chr 4711, NOT Dovrek (c4710) | c4710 loaded = no | already holds the "
                "spear = yes -> no grant" + std::string(kHeldNote)},
        {true, 1234567, TriState::No, TriState::No,
         base + "healthbar npc_param 1234567 = chr NOT DECODED (not the 8-digit CCCC____ shape), NOT Dovrek (c4710) | "
                "c4710 loaded = no | already holds the spear = no -> no grant" + std::string(kRandomiserNote)},
        {true, 100000000, TriState::No, TriState::No,
         base + "healthbar npc_param 100000000 = chr NOT DECODED (not the 8-digit CCCC____ shape), NOT Dovrek (c4710) "
                "| c4710 loaded = no | already holds the spear = no -> no grant" + std::string(kRandomiserNote)},
        {false, 0, TriState::Yes, TriState::No,
         base + "no boss healthbar up | c4710 loaded = yes | already holds the spear = no -> no grant"},
        // Id 0 is no bar at all, even when the word was read as present.
        {true, 0, TriState::Yes, TriState::No,
         base + "no boss healthbar up | c4710 loaded = yes | already holds the spear = no -> no grant"},
        {false, 0, TriState::No, TriState::No, std::nullopt},
        {false, 47100000, TriState::Unreadable, TriState::No, std::nullopt},
        {true, 0, TriState::Unreadable, TriState::Yes, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bh::grant_decision(c.bar, c.npc, c.loaded, c.held), c.line) << c.npc;
    }
}

// The model is the id divided by 10000, for ids of exactly eight digits. All of 47100000 to
// 47109999 decode to 4710, so the numbers on either side of that range must be refused.
TEST(BossHealthbarDecision, DecodesOnlyEightDigitIds) {
    EXPECT_EQ(bh::decode_model(10000000), 1000u);
    EXPECT_EQ(bh::decode_model(99999999), 9999u);
    EXPECT_EQ(bh::decode_model(9999999), std::nullopt);
    EXPECT_EQ(bh::decode_model(100000000), std::nullopt);
    EXPECT_TRUE(bh::is_dovrek(47100000));
    EXPECT_TRUE(bh::is_dovrek(47109999));
    EXPECT_FALSE(bh::is_dovrek(47099999));
    EXPECT_FALSE(bh::is_dovrek(47110000));
}

TEST(BossHealthbarGrant, GrantsOnlyForDovrekWithTheSpearKnownAbsent) {
    // The called and text fields are separate because a grant can be tried and refused: the
    // callback then runs, but no announcement comes back.
    struct Case {
        TriState bar;
        TriState held;
        bool game_takes_it;
        bool called;
        std::optional<std::string> text;
    };
    const std::vector<Case> cases{
        {TriState::Yes, TriState::No, true, true, std::string(bh::kGrantedText)},
        // The game was not ready (no player): no announcement, the next frame tries again.
        {TriState::Yes, TriState::No, false, true, std::nullopt},
        {TriState::Yes, TriState::Yes, true, false, std::nullopt},
        {TriState::Yes, TriState::Unreadable, true, false, std::nullopt},
        {TriState::No, TriState::No, true, false, std::nullopt},
        {TriState::Unreadable, TriState::No, true, false, std::nullopt},
    };
    for (const auto& c : cases) {
        // The list is new for each case, so a call recorded in one case cannot hide a missing call
        // in the next.
        std::vector<std::pair<std::uint32_t, std::uint32_t>> grants;
        auto grant = [&](std::uint32_t id, std::uint32_t quantity) {
            grants.emplace_back(id, quantity);
            // The callback's answer stands for the game accepting the item, and grant_spear
            // returns its text only when this is true.
            return c.game_takes_it;
        };
        EXPECT_EQ(bh::grant_spear(grant, c.bar, c.held), c.text);
        if (c.called) {
            // ElementsAre also fixes the number of calls, so a second grant in the same frame
            // would fail as surely as a wrong id or quantity.
            EXPECT_THAT(grants, ::testing::ElementsAre(std::pair{17030000u, 1u}));
        } else {
            EXPECT_TRUE(grants.empty());
        }
    }
}

}  // namespace boss_healthbar_test
