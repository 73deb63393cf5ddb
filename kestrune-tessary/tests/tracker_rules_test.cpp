// The tracker's open regions (the capital's three gate modes), the progression-target marks and
// the map-pin follower's hover filter, over fixed flag readers.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kestrune_tessary/overlay/map_publishing.hpp"
#include "kestrune_tessary/overlay/progression_marks.hpp"
#include "kestrune_tessary/overlay/tracker_regions.hpp"

namespace tracker_rules_test {

namespace kc = kestrune_tessary::core;
using ks_logic::map_colors::MapEntry;
using Kind = ks_logic::region::CapitalGate::Kind;

struct Flags {
    std::set<std::uint32_t> set;
    kc::FlagTest reader() const {
        return [this](std::uint32_t f) { return set.contains(f); };
    }
};

TEST(TrackerRegions, LocksFlagsReceivedItemsAndTheCapital) {
    const std::vector<std::string> regions = {"Bog", "Crestal", "Meadow", "Ostmere"};
    const ks_logic::region::FlagTable locks = {{"Bog Lock", 10}, {"Crestal Lock", 11}, {"Ostmere Lock", 12}};
    kestrune_tessary::keyitems::ReceivedNameSet received = {"Bog Lock"};
    Flags flags{{12}};

    kc::TrackerRegionInputs in{regions, &received, &locks, {}};
    // Mode 0: the capital's flag is enough; Bog by the received item; Meadow is not locked.
    EXPECT_EQ(kc::open_tracker_regions(in, flags.reader()), (kc::OpenRegionSet{"Bog", "Meadow", "Ostmere"}));
    // Not connected: only flags decide.
    in.received = nullptr;
    EXPECT_EQ(kc::open_tracker_regions(in, flags.reader()), (kc::OpenRegionSet{"Meadow", "Ostmere"}));
    // No region locks: every named region is open.
    in.lock_flags = nullptr;
    EXPECT_EQ(kc::open_tracker_regions(in, flags.reader()).size(), 4u);

    // Mode 1: "Crestal" must be open (its flag) and the great runes held.
    in.lock_flags = &locks;
    in.capital = {Kind::GreatRunes, 2};
    EXPECT_FALSE(kc::open_tracker_regions(in, flags.reader()).contains("Ostmere"));
    flags.set.insert(11);
    EXPECT_FALSE(kc::open_tracker_regions(in, flags.reader()).contains("Ostmere"));  // no runes

    // Mode 2: flags 105 and 182 both.
    in.capital = {Kind::Automatic, 0};
    flags.set.insert(105);
    EXPECT_FALSE(kc::open_tracker_regions(in, flags.reader()).contains("Ostmere"));
    flags.set.insert(182);
    EXPECT_TRUE(kc::open_tracker_regions(in, flags.reader()).contains("Ostmere"));
    flags.set.erase(11);  // Crestal locked again
    EXPECT_FALSE(kc::open_tracker_regions(in, flags.reader()).contains("Ostmere"));
}

// The goal region's lock is no item: the goal gate opens that region by writing its flag. A
// received item named like it (a seed that puts one in the pool) opens nothing in the tracker; the
// flag alone does, for an ordinary goal region as for the capital, whose gate it then skips.
TEST(TrackerRegions, AReceivedItemNamedLikeTheGoalLockLeavesTheGoalRegionShutUntilItsFlag) {
    struct Case {
        const char* goal;
        std::uint32_t flag;
    };
    const std::vector<std::string> regions = {"Bog", "Crestal", "Ostmere"};
    const ks_logic::region::FlagTable locks = {{"Bog Lock", 10}, {"Crestal Lock", 11}, {"Ostmere Lock", 12}};
    for (const Case c : {Case{"Bog", 10}, Case{"Ostmere", 12}}) {
        SCOPED_TRACE(c.goal);
        const std::string goal_lock = kc::region_lock_item(c.goal);
        kestrune_tessary::keyitems::ReceivedNameSet received = {goal_lock, "Crestal Lock"};
        Flags flags;
        kc::TrackerRegionInputs in{regions, &received, &locks, {Kind::GreatRunes, 5}, &goal_lock};
        EXPECT_FALSE(kc::open_tracker_regions(in, flags.reader()).contains(c.goal));
        // The same item for a region that is not the goal opens it.
        in.goal_lock = nullptr;
        EXPECT_EQ(kc::open_tracker_regions(in, flags.reader()).contains(c.goal), std::string_view(c.goal) == "Bog");
        in.goal_lock = &goal_lock;
        flags.set.insert(c.flag);
        EXPECT_TRUE(kc::open_tracker_regions(in, flags.reader()).contains(c.goal));
    }
}

TEST(ProgressionMarks, GroupProgressKeepsTheLargestWeightPerKey) {
    Flags flags{{1, 2, 3}};
    const std::vector<kc::RequirementMember> members = {{1, 2, 7, ""}, {2, 3, 7, ""}, {3, 1, 0, ""}, {4, 9, 0, ""}};
    EXPECT_EQ(kc::group_progress(members, flags.reader()), 4u);
    // Unmet: unset members whose key no set member shares.
    const std::vector<kc::RequirementGroup> groups = {{5, {{1, 1, 7, ""}, {8, 1, 7, ""}, {9, 1, 0, ""}}}};
    const auto unmet = kc::unmet_members(groups, flags.reader());
    ASSERT_EQ(unmet.size(), 1u);
    EXPECT_EQ(unmet[0].flag, 9u);
}

TEST(ProgressionMarks, TargetDoneOrder) {
    Flags flags{{50}};
    kc::ProgressionTarget t;
    t.has_location = true;
    t.location = 900;
    t.flag = 60;
    EXPECT_TRUE(kc::target_done(t, {900}, flags.reader()));
    EXPECT_FALSE(kc::target_done(t, {}, flags.reader()));
    t.flag = 50;
    EXPECT_TRUE(kc::target_done(t, {}, flags.reader()));
    t.completes_by_location_check = true;
    EXPECT_FALSE(kc::target_done(t, {}, flags.reader()));
    t.groups = std::vector<kc::RequirementGroup>{{1, {{50, 1, 0, ""}}}};
    EXPECT_TRUE(kc::target_done(t, {}, flags.reader()));
}

TEST(ProgressionMarks, ReplaceTheGeneralEntriesAndMerge) {
    Flags flags{{300}};
    std::vector<MapEntry> entries = {
        {3, 200, 15},  // a pending target's flag: replaced by its own mark
        {3, 300, 1},   // a done target's flag: removed, nothing added
        {1, 10, 15},   // bits 2 and 8 cleared
        {1, 10, 4},    // merges with the previous one
    };
    kc::ProgressionTarget open_target;
    open_target.flag = 200;
    open_target.region = "Bog";
    kc::ProgressionTarget locked_target;
    locked_target.flag = 210;
    locked_target.region = "Cave";
    kc::ProgressionTarget done;
    done.flag = 300;
    kc::ProgressionTarget out_of_scope;
    out_of_scope.has_location = true;
    out_of_scope.location = 77;
    out_of_scope.flag = 400;
    // Its group met by one of its two members: done, though the other member's flag is unset.
    kc::ProgressionTarget grouped_done;
    grouped_done.groups = std::vector<kc::RequirementGroup>{{1, {{300, 1, 0, "Bog"}, {310, 1, 0, "Bog"}}}};
    const std::vector<kc::SweepMarker> markers = {{0x0000000500000004ull, 210}};
    kc::add_progression_targets({open_target, locked_target, done, out_of_scope, grouped_done}, entries, {}, {"Bog"},
                                markers, flags.reader());
    EXPECT_EQ(entries, (std::vector<MapEntry>{{1, 10, 5}, {3, 200, 15}, {3, 210, 3}, {4, 5, 3}}));
}

TEST(HoverFilter, AgeGenerationAndKind) {
    kc::MapPinFollower f;
    const kestrune_tessary::map_engine::HoverRecord pin{40, 1, 5, 0xAB, 7, 1, 1040, 300};
    EXPECT_EQ(kc::observe_hover(f, pin, 10), kc::HoverResult::unavailable);  // disabled
    f.enabled = true;
    EXPECT_EQ(kc::observe_hover(f, pin, 10), kc::HoverResult::unavailable);  // not armed
    f.reset();
    EXPECT_EQ(kc::observe_hover(f, pin, 10), kc::HoverResult::pin);
    ASSERT_TRUE(f.latest);
    EXPECT_EQ(f.latest->source_age, 300u);
    EXPECT_TRUE(f.fresh);

    struct Case {
        kestrune_tessary::map_engine::HoverRecord record;
        kc::HoverResult result;
    };
    const Case cases[] = {
        {{40, 1, 5, 0xAB, 7, 1, 1040, 301}, kc::HoverResult::invalid},  // 301 ms old
        {{40, 1, 4, 0xAB, 7, 1, 1040, 10}, kc::HoverResult::stale},     // an older generation
        {{40, 1, 5, 0xAB, 7, 1, 1040, 10}, kc::HoverResult::pin},       // the same one: accepted
        {{40, 0, 6, 0, 0, 0, 0, 0}, kc::HoverResult::none},
        {{36, 1, 7, 0xAB, 7, 1, 1040, 10}, kc::HoverResult::invalid},   // size
        {{40, 2, 7, 0xAB, 7, 1, 1040, 10}, kc::HoverResult::invalid},   // kind
        {{40, 1, 0, 0xAB, 7, 1, 1040, 10}, kc::HoverResult::invalid},   // generation 0
        {{40, 1, 8, 0, 7, 1, 1040, 10}, kc::HoverResult::invalid},      // handle 0
        {{40, 1, 8, 0xAB, 7, 3, 1040, 10}, kc::HoverResult::invalid},   // lot table 3
    };
    for (const auto& c : cases) EXPECT_EQ(kc::observe_hover(f, c.record, 20), c.result) << c.record.generation;
    EXPECT_FALSE(f.fresh);
}

}  // namespace tracker_rules_test
