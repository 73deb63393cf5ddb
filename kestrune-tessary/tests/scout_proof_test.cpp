// The scout cache's publication: which rewards are sellable natively, which are foreign, and what
// the readers see before and after a publication.

#include <gtest/gtest.h>

#include "fmg_sim_fixture.hpp"
#include "kestrune_tessary/checks/scout_proof.hpp"

namespace scout_proof_test {

namespace sp = kestrune_tessary::scout_proof;

class ScoutCache : public ::testing::Test {
protected:
    void SetUp() override { sp::test_support::reset(); }
    void TearDown() override { sp::test_support::reset(); }
};

TEST_F(ScoutCache, PublicationTable) {
    sp::configure_item_map({
        {1, 0x40000000u | 3780000u},  // goods one row below the synthetic check goods
        {2, 0x40000000u | 3780001u},  // the first synthetic check goods
        {3, 0x80000000u | 100u},      // a gem
        {4, 0x30000000u | 5u},        // category 3
        {5, 0x00100000u},             // a weapon
        {6, 0x10000000u | 42u},       // a protector
        {7, 0x20000000u | 42u},       // an accessory
    });
    struct Case {
        std::int64_t location;
        std::int64_t item_id;
        std::uint32_t receiver;
        std::optional<std::uint64_t> sell;
        bool foreign;
    };
    const std::vector<Case> cases{
        {1, 1, 1, 0x40000000u | 3780000u, false},
        {2, 2, 1, std::nullopt, false},
        {3, 3, 1, 0x80000000u | 100u, false},
        {4, 4, 1, std::nullopt, false},
        {5, 5, 1, 0x00100000u, false},
        {6, 6, 1, 0x10000000u | 42u, false},
        {7, 7, 1, 0x20000000u | 42u, false},
        {8, 99, 1, std::nullopt, false},  // own item missing from the map
        {9, 1, 2, std::nullopt, true},    // mapped, but for another player
    };
    std::vector<ks_test::Scouted> scouted;
    for (const auto& c : cases) scouted.push_back({c.location, "Item", "P", "G", c.receiver, 0, 1, c.item_id});
    EXPECT_FALSE(sp::is_cache_ready());
    EXPECT_EQ(sp::lookup(1), std::nullopt);
    ks_test::publish(scouted);
    ASSERT_TRUE(sp::is_cache_ready());
    for (const auto& c : cases) {
        const auto e = sp::lookup(c.location);
        ASSERT_TRUE(e) << c.location;
        EXPECT_EQ(e->ks_sell_id, c.sell) << c.location;
        EXPECT_EQ(e->foreign, c.foreign) << c.location;
        EXPECT_EQ(e->player_slot, c.receiver) << c.location;
    }
}

TEST_F(ScoutCache, EntriesCarryTheReceiverAndTheClassification) {
    const std::vector<std::pair<std::uint8_t, std::uint8_t>> classes{
        {0x00, 2}, {0x01, 0}, {0x02, 1}, {0x03, 0}, {0x04, 3}, {0x05, 3}, {0x06, 3}, {0x07, 3}};
    std::vector<ks_test::Scouted> scouted;
    for (std::size_t i = 0; i < classes.size(); ++i) {
        scouted.push_back({static_cast<std::int64_t>(100 + i), "Blade", "Ayla", "Starfall", 3, classes[i].first});
    }
    // The same location twice: the later item wins.
    scouted.push_back({100, "Later", "Bo", "Moor", 5, 0x01});
    ks_test::publish(scouted);
    for (std::size_t i = 1; i < classes.size(); ++i) {
        EXPECT_EQ(sp::lookup(static_cast<std::int64_t>(100 + i))->classification, classes[i].second) << i;
    }
    const auto later = sp::lookup(100);
    ASSERT_TRUE(later);
    EXPECT_EQ(*later, (sp::ScoutEntry{std::nullopt, "Later", "Bo", "Moor", 5, true, 0}));
    EXPECT_EQ(sp::lookup(999), std::nullopt);

    // An own-world reward with no item map configured is published unsellable, and a new
    // publication replaces the whole cache.
    ks_test::publish({{7, "Own", "Me", "Kestrune", 1, 0, 1, 1}});
    EXPECT_EQ(sp::lookup(100), std::nullopt);
    EXPECT_EQ(sp::lookup(7)->ks_sell_id, std::nullopt);
    EXPECT_FALSE(sp::lookup(7)->foreign);
}

}  // namespace scout_proof_test
