/*
 * Checks how the price of a lock hint is worked out and which hint is offered. The price comes
 * from the surface count, the hint points and the number of locations, and credits sets it against
 * what has been earned and spent. next_lock_offer then picks one lock among all closed regions,
 * while region_lock_state answers for a single named lock. Both take the same scouts and price
 * inputs, which Fixture supplies.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "ks_logic/overlay/lock_hints.hpp"

namespace lock_hint_offer_test {

namespace lh = ks_logic::lock_hints;

TEST(LockHintPrice, OneRule) {
    struct Case {
        std::uint8_t percent;
        std::uint64_t locations, surface;
        std::optional<std::uint64_t> cost;
    };
    // H is percent x locations / 100, rounded down, and the cost is surface x H / locations,
    // rounded up. An H of 0 makes the hint free; otherwise the cost is at least 1.
    const Case cases[] = {
        {5, 19, 10, 0},          // 5 x 19 < 100: free
        {10, 400, 0, 1},         // no surface: 1
        {3, 400, 30, 1},         // H = 12: 360 / 400 rounded up
        {10, 400, 30, 3},        // H = 40: 1200 / 400
        {10, 0, 30, std::nullopt},  // no locations, no price
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lh::lock_hint_cost(c.surface, lh::hint_points(c.percent, c.locations), c.locations), c.cost)
            << int(c.percent) << " " << c.locations;
    }
    // UINT64_MAX x 2 is held at UINT64_MAX. Dividing by 4 leaves a remainder, so rounding up adds
    // 1.
    EXPECT_EQ(lh::lock_hint_cost(UINT64_MAX, 2, 4), UINT64_MAX / 4 + 1);  // the product saturates
    // Spent credit floors at 0.
    EXPECT_EQ(lh::credits({30, 5, 2, 40, 400}), (lh::Credits{0, 3}));
    // Cost is 30 x 40 / 400 = 3, and 10 earned less 1 bought x 3 leaves 7. In the line above, 5 -
    // 2 x 3 would be negative and gives 0.
    EXPECT_EQ(lh::credits({30, 10, 1, 40, 400}), (lh::Credits{7, 3}));
}

// Shared starting point, built anew in each test so that a test may change its own copy. Open is
// already open, no scouted location holds Far's lock, and the Sword at 99 is not a lock at all.
struct Fixture {
    lh::RegionLocks locks = {{"Bog", "Bog Lock"}, {"Cave", "Cave Lock"}, {"Far", "Far Lock"}, {"Open", "Open Lock"}};
    lh::OpenRegions open = {"Open", "Start"};
    // 20 has an empty region name and still counts as reachable. 70 lies in Bog, which is closed,
    // and 21 has no entry.
    lh::LocationRegions regions = {{50, "Start"}, {20, ""}, {70, "Bog"}};
    lh::ScoutNames scouts = {{50, "Bog Lock"}, {20, "Cave Lock"}, {21, "Cave Lock"}, {99, "Sword"}};
    lh::PriceInputs price{10, 5, 0, 40, 400};  // cost 1, have 5
};

TEST(NextLockOffer, SmallerLockLocationFirstThenHintedThenElsewhere) {
    Fixture f;
    // Cave's lock sits at 20 (smallest of 20 and 21), Bog's at 50: 20 first, whatever the region order.
    EXPECT_EQ(lh::next_lock_offer(f.locks, f.open, f.regions, f.scouts, {}, f.price),
              (lh::LockHintOffer{lh::offer::Offer{"Cave", "Cave Lock", 20, 1}}));
    // With 20 hinted the offer moves on to Bog; the second Cave Lock at 21 is not offered in its
    // place.
    EXPECT_EQ(lh::next_lock_offer(f.locks, f.open, f.regions, f.scouts, {20}, f.price),
              (lh::LockHintOffer{lh::offer::Offer{"Bog", "Bog Lock", 50, 1}}));
    // Every reachable one hinted: AlreadyHinted, though Far's lock lies in another world.
    EXPECT_EQ(lh::next_lock_offer(f.locks, f.open, f.regions, f.scouts, {20, 50}, f.price),
              (lh::LockHintOffer{lh::offer::AlreadyHinted{}}));
    // Ten bought at 1 each exceed the 5 earned, so nothing is left. CannotAfford holds the cost
    // first and the credit second, the reverse of Credits.
    f.price.bought = 10;
    EXPECT_EQ(lh::next_lock_offer(f.locks, f.open, f.regions, f.scouts, {}, f.price),
              (lh::LockHintOffer{lh::offer::CannotAfford{1, 0}}));
    // Without locations there is no price, and that gives None, not CannotAfford.
    f.price.total_locations = 0;
    EXPECT_EQ(lh::next_lock_offer(f.locks, f.open, f.regions, f.scouts, {}, f.price), (lh::LockHintOffer{lh::offer::None{}}));
}

TEST(NextLockOffer, NothingReachable) {
    Fixture f;
    f.scouts = {{70, "Cave Lock"}, {99, "Sword"}};  // Cave's lock lies in closed Bog
    // Bog and Far are listed because no scouted location holds their locks. Cave's lock has a
    // known place, though out of reach, so Cave is left out, and Open needs no lock.
    EXPECT_EQ(lh::next_lock_offer(f.locks, f.open, f.regions, f.scouts, {}, f.price),
              (lh::LockHintOffer{lh::offer::InAnotherWorld{{"Bog", "Far"}}}));
    f.locks = {{"Cave", "Cave Lock"}};
    EXPECT_EQ(lh::next_lock_offer(f.locks, f.open, f.regions, f.scouts, {}, f.price),
              (lh::LockHintOffer{lh::offer::NoLockInReach{}}));
    f.scouts = {{71, "Cave Lock"}};  // a location without a region: uncertain, show nothing
    EXPECT_EQ(lh::next_lock_offer(f.locks, f.open, f.regions, f.scouts, {}, f.price), (lh::LockHintOffer{lh::offer::None{}}));
    // Without any scouts nothing can be said about where a lock lies, so it must not be reported
    // as being in another world.
    EXPECT_EQ(lh::next_lock_offer(f.locks, f.open, f.regions, {}, {}, f.price), (lh::LockHintOffer{lh::offer::None{}}));
}

TEST(RegionLockState, Table) {
    Fixture f;
    EXPECT_EQ(lh::region_lock_state("", f.scouts, {}, {}, f.price), (lh::RegionLockState{lh::region_state::None{}}));
    // Of the two places holding a Cave Lock, 20 and 21, the smaller is taken. The function
    // receives no open regions, so it does not judge whether the place can be reached.
    EXPECT_EQ(lh::region_lock_state("Cave Lock", f.scouts, {}, {}, f.price),
              (lh::RegionLockState{lh::region_state::Offer{1, 20}}));
    // A known placement wins over the scouts.
    EXPECT_EQ(lh::region_lock_state("Cave Lock", f.scouts, 777, {777}, f.price),
              (lh::RegionLockState{lh::region_state::Hinted{777}}));
    EXPECT_EQ(lh::region_lock_state("Far Lock", f.scouts, {}, {}, f.price),
              (lh::RegionLockState{lh::region_state::InAnotherWorld{}}));
    // The same lock gave InAnotherWorld just above; only the empty scouts make the difference.
    EXPECT_EQ(lh::region_lock_state("Far Lock", {}, {}, {}, f.price), (lh::RegionLockState{lh::region_state::None{}}));
    f.price.surface_done = 0;
    EXPECT_EQ(lh::region_lock_state("Cave Lock", f.scouts, {}, {}, f.price),
              (lh::RegionLockState{lh::region_state::CannotAfford{1, 0}}));
}

}  // namespace lock_hint_offer_test
