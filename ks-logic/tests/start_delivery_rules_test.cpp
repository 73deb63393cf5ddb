// The pure rules of the start-item backfill and the flask ladder reader.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <cstdint>
#include <vector>

#include "ks_logic/delivery/flask.hpp"
#include "ks_logic/delivery/start_item_backfill.hpp"

namespace start_delivery_rules_test {

namespace sib = ks_logic::start_item_backfill;
using ks_logic::flask::Rung;

constexpr std::uint32_t kSword = 0x000F4240;
constexpr std::uint32_t kTorch = 0x40000064;

TEST(StartItemBackfill, PresenceAndTheGoodsFamilies) {
    const sib::InventorySet bag{0x400003F2 /* row 1010 */, 0x40000424 /* row 1060 */, kSword};
    struct Case {
        std::uint32_t id;
        bool present;
    };
    const Case cases[] = {
        {0x400003EB, true},   // row 1003: same family as 1010
        {0x400003E8, true},   // row 1000
        {0x40000401, true},   // row 1025, the family's last
        {0x40000402, false},  // row 1026: only by itself
        {0x4000041A, true},   // row 1050
        {0x4000044C, false},  // row 1100
        {kSword, true},
        {0x000003EB, false},  // a weapon with the row of a flask is not goods
    };
    for (const auto& c : cases) EXPECT_EQ(sib::is_present(c.id, bag), c.present) << std::hex << c.id;
}

TEST(StartItemBackfill, WaitUntilStableThenAttemptThreeTimesThenExhausted) {
    sib::State state;
    const std::vector<std::uint32_t> items{kTorch, kSword};
    const sib::InventorySet bag{kSword, 0x40000001};

    EXPECT_EQ(sib::plan(state, items, {}), sib::Plan{sib::Wait{}});   // empty bag
    EXPECT_EQ(sib::plan(state, items, bag), sib::Plan{sib::Wait{}});  // no previous look
    EXPECT_EQ(sib::plan(state, items, {kSword, 0x40000002}), sib::Plan{sib::Wait{}});  // members changed
    EXPECT_EQ(state.pass, 0u);

    sib::plan(state, items, bag);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(sib::plan(state, items, bag), sib::Plan{sib::Attempt{{kTorch}}}) << i;
        // Not ready is free; a second count in one pass is not counted.
        sib::record_attempt(state, kTorch, sib::Outcome::NotReady);
        sib::record_attempt(state, kTorch, sib::Outcome::Placed);
        sib::record_attempt(state, kTorch, sib::Outcome::Placed);
    }
    EXPECT_EQ(state.attempts.at(kTorch), 3u);
    EXPECT_EQ(sib::plan(state, {kTorch, kTorch, kSword, 0x40000005}, bag),
              sib::Plan{sib::Attempt{{0x40000005}}});
    EXPECT_EQ(sib::plan(state, {kTorch, kTorch, kSword}, bag), sib::Plan{sib::Exhausted{{kTorch}}});
}

// An empty bag is no settled one (a bag not loaded yet reads empty), unless the caller says an
// empty bag may be one: then two empty looks running settle it.
TEST(StartItemBackfill, AnEmptyBagSettlesOnlyWhenTheCallerAllowsIt) {
    const std::vector<std::uint32_t> items{kTorch};
    for (const bool settle_empty : {false, true}) {
        SCOPED_TRACE(settle_empty ? "empty bags may settle" : "empty bags never settle");
        sib::State state;
        EXPECT_EQ(sib::plan(state, items, {}, settle_empty), sib::Plan{sib::Wait{}});  // no previous look
        const auto second = sib::plan(state, items, {}, settle_empty);
        EXPECT_EQ(second, settle_empty ? sib::Plan{sib::Attempt{{kTorch}}} : sib::Plan{sib::Wait{}});
        EXPECT_EQ(sib::plan(state, items, {kTorch}, settle_empty), sib::Plan{sib::Wait{}});  // the bag grew
    }
}

TEST(StartItemBackfill, AllPresentAndTheBookkeeping) {
    sib::State state;
    sib::InventorySet bag{kSword};
    sib::plan(state, {kSword, kTorch}, bag);
    ASSERT_EQ(sib::plan(state, {kSword, kTorch}, bag), sib::Plan{sib::Attempt{{kTorch}}});
    sib::record_attempt(state, kTorch, sib::Outcome::Capped);
    sib::record_attempt(state, kTorch, sib::Outcome::Capped);
    EXPECT_EQ(state.capped, std::vector<std::uint32_t>{kTorch});

    bag.insert(kTorch);
    sib::note_delivered(state, bag);
    sib::note_delivered(state, bag);
    EXPECT_EQ(state.delivered, std::vector<std::uint32_t>{kTorch});
    EXPECT_EQ(sib::plan(state, {kSword, kTorch}, bag), sib::Plan{sib::Wait{}});  // the bag grew
    EXPECT_EQ(sib::plan(state, {kSword, kTorch}, bag), sib::Plan{sib::AllPresent{}});
}

TEST(FlaskLadder, Rungs) {
    struct Case {
        const char* slot;
        std::vector<Rung> rungs;
    };
    const Case cases[] = {
        {R"({"flaskLadder":[{"charges":4},{"charges":6,"potency":2}]})", {{4, 0}, {6, 2}}},
        {R"({"flaskLadder":[{"charges":-3,"potency":5}]})", {{0, 5}}},
        {R"({"flaskLadder":[{"charges":20,"potency":30}]})", {{14, 12}}},
        {R"({"flaskLadder":[{"charges":2.5,"potency":"3"},7,"x",null,[1]]})", {{0, 0}}},
        {R"({"flaskLadder":[1,2]})", {}},
        {R"({"flaskLadder":{"charges":4}})", {}},
        {R"({"flaskLadder":[]})", {}},
        {R"({})", {}},
        {R"([])", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(ks_logic::flask::parse_flask_ladder(boost::json::parse(c.slot)), c.rungs) << c.slot;
}

}  // namespace start_delivery_rules_test
