// Play-region folding, the lock-range test, the lock lookup, the built-in table and its fallback,
// and the texts the player reads.

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "ks_logic/progression/region.hpp"

namespace region_logic_test {

namespace kr = ks_logic::region;

// Covers the rules that decide where the player stands and whether that place is locked. A raw
// play-region id is folded to a short id, the short id is tested against lock ranges whose flags
// come from a reader callback, and a lock name is looked up from the seed's tables or the built-in
// one. Later tests check the built-in table, the fallback prepared from it and the messages shown
// to the player. In the range test the assertions depend on flags set earlier in the same test, so
// their order matters.
TEST(RegionFold, Table) {
    struct Case {
        std::uint32_t raw;
        std::uint8_t area, block;
        std::uint32_t folded;
    };
    // Ids from 1000000 up lose their last two digits, so 3002000 becomes 30020 and 999999 stays.
    // On top of that, 61010 turns into 10000 on map area 10, block 0, and the raw id 6101010 does
    // so on area 60 too. The row 1000000 reaches 10000 by plain division, without that special
    // rule.
    const Case cases[] = {
        {6101010, 60, 42, 10000},  {6101010, 10, 0, 10000},  {6101050, 10, 0, 10000}, {6101050, 11, 0, 61010},
        {61010, 10, 0, 10000},     {61010, 10, 1, 61010},    {3002000, 60, 40, 30020}, {999999, 0, 0, 999999},
        {1000000, 0, 0, 10000},    {0x80000000u, 0, 0, 0x80000000u},  // negative as signed: kept
    };
    for (const auto& c : cases) {
        // The cast makes the area print as a number; a std::uint8_t would be streamed as a
        // character.
        EXPECT_EQ(kr::fold_play_region(c.raw, c.area, c.block), c.folded) << c.raw << " m" << int(c.area);
    }
    // The plain fold knows nothing of the map, so the same id ends at 61010 and not at 10000.
    EXPECT_EQ(kr::plain_fold(6101010), 61010u);
}

TEST(RegionRanges, FirstClosedCoveringRangeDecidesThroughTheGate) {
    std::set<std::uint32_t> set_flags;
    // Captures the set by reference, so the flags inserted further down are seen by later calls. A
    // flag in the set means its range is open.
    const kr::FlagReader reader = [&](std::uint32_t f) { return set_flags.contains(f); };
    const std::vector<kr::AreaLockRange> ranges{{30020, 30040, 73100}, {30020, 30020, 73207}, {-10, -1, 71010}};

    // A zero gate argument means no start gate, so the closed range decides alone.
    EXPECT_TRUE(kr::locked_range_hit(30030, ranges, 0, reader));
    EXPECT_FALSE(kr::locked_range_hit(30050, ranges, 0, reader));
    // Range bounds are signed. The id arrives as 4294967291 and must be read as -5 to fall between
    // -10 and -1.
    EXPECT_TRUE(kr::locked_range_hit(static_cast<std::uint32_t>(-5), ranges, 0, reader));
    // A start gate that is still closed keeps everyone in; an open one lets the kick happen.
    EXPECT_FALSE(kr::locked_range_hit(30030, ranges, 76101, reader));
    set_flags.insert(76101);
    EXPECT_TRUE(kr::locked_range_hit(30030, ranges, 76101, reader));
    // The first range open, the second (overlapping) sealed: still a kick.
    set_flags.insert(73100);
    EXPECT_TRUE(kr::locked_range_hit(30020, ranges, 0, reader));
    // 30030 lies just in the first range, whose flag is now set. This shows that the hit on 30020
    // above came from the second range.
    EXPECT_FALSE(kr::locked_range_hit(30030, ranges, 0, reader));
    // An unfolded id is folded once more before the test.
    EXPECT_TRUE(kr::locked_range_hit(3002000, ranges, 0, reader));
}

TEST(RegionRanges, LockNameOfAnArea) {
    const std::vector<kr::AreaLockRange> ranges{{30020, 30040, 73100}, {30020, 30020, 73207}, {50000, 50000, 99}};
    const kr::FlagTable flags{{"Fenmarch Lock", 73100}, {"B Lock", 73100}, {"Rotmoor Lock", 73207}};
    // The first covering range names the area, by the smallest name that carries its flag.
    EXPECT_EQ(kr::lock_for_play_region(30020, ranges, flags), "B Lock");
    // A range whose flag no entry carries falls back to the built-in table, else nothing.
    const std::vector<kr::AreaLockRange> foreign{{30020, 30040, 55555}, {50000, 50000, 55555}};
    EXPECT_EQ(kr::lock_for_play_region(30020, foreign, flags), "Fenmarch Lock");
    EXPECT_EQ(kr::lock_for_play_region(50000, foreign, flags), std::nullopt);
    // No range and no table entry: the built-in table alone.
    EXPECT_EQ(kr::lock_for_play_region(14000, {}, {}), "Veilspire Academy Lock");
    // The caller passes no map area or block, so a raw id must find its name from the id alone.
    EXPECT_EQ(kr::lock_for_play_region(6101010, {}, {}), "Harrowgate Lock");
    EXPECT_EQ(kr::lock_for_play_region(77777, {}, {}), std::nullopt);
}

TEST(RegionTable, ShapeOfTheBuiltInTable) {
    const auto rows = kr::builtin_regions();
    ASSERT_EQ(rows.size(), 29u);
    std::set<std::uint32_t> ids;
    std::size_t total = 0;
    std::set<std::string_view> locks;
    for (const auto& row : rows) {
        // Stops the test before the open flag is read through; reading an empty one would be
        // undefined.
        ASSERT_TRUE(row.open_flag);
        EXPECT_GE(*row.open_flag, 71003u);
        EXPECT_LE(*row.open_flag, 76981u);
        // Open flags must stay out of the band 75000 to 75119, the one whose ends ClientFlagGuard
        // drops in the region config tests.
        EXPECT_FALSE(*row.open_flag >= 75000 && *row.open_flag <= 75119) << row.lock;
        EXPECT_EQ(std::string(row.region) + " Lock", row.lock);
        locks.insert(row.lock);
        total += row.play_regions.size();
        ids.insert(row.play_regions.begin(), row.play_regions.end());
    }
    EXPECT_EQ(total, 116u);
    // The sum of list lengths equals the number of distinct ids, so no play region belongs to two
    // rows. A shared id would make the lookup by play region ambiguous.
    EXPECT_EQ(ids.size(), 116u);
    EXPECT_EQ(locks.size(), 29u);
    const auto* academy = kr::builtin_by_play_region(14000);
    // A lookup without a match yields a null pointer, so this has to hold before the row is read.
    ASSERT_NE(academy, nullptr);
    EXPECT_EQ(academy->play_regions.size(), 1u);
    EXPECT_EQ(kr::builtin_by_lock("Fenmarch Lock")->open_flag, 73100u);
}

TEST(RegionBaked, PrepareMatchesTheSeedsLockNames) {
    // Covers four fates of a name: known locks are mapped, unknown names with the " Lock" ending
    // are reported, names such as "Sword", "Lock" and " Lock" are passed over in silence, and the
    // repeated "Fenmarch Lock" counts once.
    const std::vector<std::string> names{"Fenmarch Lock", "Zed Lock", "Sword", " Lock", "Fenmarch Lock",
                                         "Ostmere Lock",  "Lock",     "Aa Lock"};
    const auto fallback = kr::sorted_lock_names(names);
    EXPECT_EQ(fallback.regions, (std::vector<std::pair<std::string, std::uint32_t>>{{"Fenmarch Lock", 73100},
                                                                                    {"Ostmere Lock", 76980}}));
    // The baked fallback makes one range per play region, with equal bounds as in 30020 to 30020,
    // so the two regions together cover 13 ids.
    EXPECT_EQ(fallback.ranges.size(), 13u);
    EXPECT_EQ(fallback.ranges.front(), (kr::AreaLockRange{30020, 30020, 73100}));
    EXPECT_EQ(fallback.unmapped_names, (std::vector<std::string>{"Aa Lock", "Zed Lock"}));
    EXPECT_TRUE(fallback.unflagged_names.empty());

    const auto lines = kr::prepare_lines(fallback);
    EXPECT_EQ(lines.unmapped_warning,
              "baked region-lock fallback: unknown lock name(s) [\"Aa Lock\", \"Zed Lock\"] -- a foreign region "
              "granularity this client cannot map; ignored (rename to the baked '<Region> Lock' names to enforce "
              "them)");
    EXPECT_FALSE(lines.unflagged_warning);
    EXPECT_EQ(lines.prepared,
              "baked region-lock fallback PREPARED: 2 region(s), 13 kick range(s) -- COLD until a scoped "
              "'<Region> Lock' is received");
    EXPECT_EQ(kr::armed_line(2, 13),
              "baked region-lock fallback ARMED: 2 region(s), 13 kick range(s) (first scoped Lock          received)");

    // Built by hand because each row of the built-in table has an open flag, so the table cannot
    // produce an unflagged name.
    kr::BakedFallback unflagged;
    unflagged.unflagged_names = {"X Lock"};
    EXPECT_EQ(kr::prepare_lines(unflagged).unflagged_warning,
              "baked region-lock fallback: [\"X Lock\"] name baked region(s) with no resolved open flag --              "
              "cannot gate; ignored");

    // Turns a set of held names into the predicate that the lookup calls. The set is moved into
    // the lambda so it outlives this call, and std::less<> lets it be searched with a string_view.
    const auto received = [](std::set<std::string, std::less<>> held) {
        return [held = std::move(held)](std::string_view name) { return held.contains(name); };
    };
    // Holding an unmapped lock or an ordinary item does not arm the fallback, but one mapped lock
    // is enough.
    EXPECT_FALSE(kr::baked_lock_lookup(fallback, received({"Zed Lock", "Sword"})));
    EXPECT_TRUE(kr::baked_lock_lookup(fallback, received({"Ostmere Lock"})));
}

TEST(RegionTexts, SealedAndUnlockedTexts) {
    // The key pairs a lock name with the flag that picks the ending: true gives "Kicked out.",
    // false the return to the hold. Without a name the text shows the raw area number, unfolded. A
    // trailing " Lock" is cut for the region name, and a name without that ending is used whole.
    const std::map<std::pair<std::optional<std::string>, bool>, std::string> sealed{
        {{std::nullopt, false},
         "SEALED REGION (area 3002000). Come back once you receive this region's Lock. Returning to Hearthall Hold."},
        {{std::nullopt, true}, "SEALED REGION (area 3002000). Come back once you receive this region's Lock. Kicked out."},
        {{"Fenmarch Lock", true}, "SEALED REGION: Fenmarch. Come back once you receive \"Fenmarch Lock\". Kicked out."},
        {{"Ostmere Lock", false},
         "SEALED REGION: Ostmere. Come back once you receive \"Ostmere Lock\". The Great Runes open the game's own seal "
         "here, not the region Lock. Returning to Hearthall Hold."},
        {{"Veilspire Academy Lock", true},
         "SEALED REGION: Veilspire Academy. Come back once you receive \"Veilspire Academy Lock\". The Cobalt Seal-Key "
         "opens the game's own seal here, not the region Lock. Kicked out."},
        {{"Oddly Named", false},
         "SEALED REGION: Oddly Named. Come back once you receive \"Oddly Named\". Returning to Hearthall Hold."},
    };
    for (const auto& [in, text] : sealed) EXPECT_EQ(kr::sealed_region_text(3002000, in.first, in.second), text);

    EXPECT_EQ(kr::unlocked_text("Fenmarch", false), "Region unlocked: Fenmarch");
    // The remark about the game's own seal belongs to the no-warp form; with false even Ostmere
    // gets the plain line.
    EXPECT_EQ(kr::unlocked_text("Ostmere", false), "Region unlocked: Ostmere");
    EXPECT_EQ(kr::unlocked_text("Fenmarch", true), "Region unlocked: Fenmarch -- walk in, no grace warp");
    EXPECT_EQ(kr::unlocked_text("Ostmere", true),
              "Region unlocked: Ostmere -- walk in, the Great Runes open it (no grace warp)");
    EXPECT_EQ(kr::unlocked_text("Veilspire Academy", true),
              "Region unlocked: Veilspire Academy -- walk in, the Cobalt Seal-Key opens it (no grace warp)");
}

}  // namespace region_logic_test
