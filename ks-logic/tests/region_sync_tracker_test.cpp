// Region sync's message body both ways and its batch, and the tracker's region grouping with its
// arming line and the regions-in-seed split.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <string>
#include <vector>

#include "ks_logic/progression/region.hpp"
#include "ks_logic/progression/region_sync.hpp"
#include "ks_logic/progression/tracker.hpp"

namespace region_sync_tracker_test {

namespace rs = ks_logic::region_sync;
namespace tr = ks_logic::tracker;
namespace json = boost::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Checks region sync messages in both directions and the grouping of tracker locations by region.
// On the sync side, a JSON body is read into a record, a body is written, names are filtered into
// a batch and a status line is formatted. On the tracker side, the seed's region, coarse-key and
// hidden lists become lookup tables, and an arming line reports what was found. The tracker tests
// go through the small `build` helper, which turns JSON texts into the optional pointers the
// grouping function takes.
TEST(RegionSyncMessage, ReadBounceTable) {
    // `own` is the local player's name used to recognise echoes; without it nothing can be
    // filtered as an echo. An empty `want` means the message is ignored.
    struct Case {
        const char* data;
        std::optional<std::string_view> own;
        std::optional<rs::InboundRecord> want;
    };
    // The record lists the source first and the region second, the reverse of the JSON texts here.
    // A missing time does no harm, while a missing, empty or non-string region, or a missing or
    // non-string source, rejects the message.
    const Case cases[] = {
        {R"({"region":"Solwood","source":"Wren","time":1.5})", "Tarn", rs::InboundRecord{"Wren", "Solwood"}},
        {R"({"region":"Solwood","source":"Tarn"})", "Tarn", std::nullopt},             // own echo
        {R"({"region":"Solwood","source":"Tarn"})", std::nullopt, rs::InboundRecord{"Tarn", "Solwood"}},
        {R"({"region":"","source":"Wren"})", "Tarn", std::nullopt},
        {R"({"source":"Wren"})", "Tarn", std::nullopt},
        {R"({"region":7,"source":"Wren"})", "Tarn", std::nullopt},
        {R"({"region":"Solwood","source":7})", "Tarn", std::nullopt},
        {R"({"region":"Solwood"})", "Tarn", std::nullopt},
        {R"(["Solwood","Wren"])", "Tarn", std::nullopt},
        {R"("Solwood")", "Tarn", std::nullopt},
        {R"(null)", "Tarn", std::nullopt},
        // Texts are kept exact for the lookup, control characters included.
        {"{\"region\":\"Sol\\u0007wood\",\"source\":\"W\\nren\"}", "Tarn", rs::InboundRecord{"W\nren", "Sol\awood"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rs::read_bounce(json::parse(c.data), c.own), c.want) << c.data;
    }
}

TEST(RegionSyncMessage, BuildMessageWritesSortedKeysAndAFloatTime) {
    // Boost.JSON writes object members in insertion order, so the sorted output depends on the
    // order in which build_message adds its keys.
    EXPECT_EQ(json::serialize(rs::build_message("Tarn", "Solwood", 1700000000.25)),
              R"({"region":"Solwood","source":"Tarn","time":1.70000000025E9})");
    // A time of 0 must still be stored as a double, so that whole seconds do not change the JSON
    // type receivers see.
    EXPECT_TRUE(rs::build_message("Tarn", "Solwood", 0).at("time").is_double());
}

TEST(RegionSyncMessage, FormatBatchKeepsOrderDropsAnnouncedAndRepeats) {
    const std::vector<std::string> names{"a", "b", "a", "c", "d"};
    // The second "a" is a repeat and "c" was announced before, which leaves a, b and d in their
    // first order.
    EXPECT_THAT(rs::format_batch(true, names, {"c"}), ElementsAre("a", "b", "d"));
    // The first argument switches the feature: when it is false, names that would otherwise go out
    // give an empty batch.
    EXPECT_THAT(rs::format_batch(false, names, {}), IsEmpty());
    EXPECT_THAT(rs::format_batch(true, {}, {"a"}), IsEmpty());
}

TEST(RegionSyncMessage, StatusLineShowsPeerTextsFitForOneLine) {
    EXPECT_EQ(rs::status_line("Solwood", "Wren"), "Region Sync: Solwood opened by Wren");
    // Cleaning happens at display time, whereas read_bounce keeps the exact text for lookups. The
    // newline becomes a question mark, and the 300-character name is cut to 64.
    const std::string line = rs::status_line("Sol\nwood", std::string(300, 'w'));
    EXPECT_EQ(line, "Region Sync: Sol?wood opened by " + std::string(64, 'w'));
    EXPECT_EQ(rs::check_flag_line("Felled: Brannick", 11000800, false),
              "Felled: Brannick: flag 11000800 = false; !setflag 11000800 1");
}

// --- tracker regions ------------------------------------------------------------------------------

tr::TrackerRegions build(const char* regions, const char* coarse, const char* hidden) {
    const json::value r = json::parse(regions);
    // A null text stands for a key missing from slot data, which the grouping must tell apart from
    // a key that is present but malformed.
    const json::value c = coarse ? json::parse(coarse) : json::value();
    const json::value h = hidden ? json::parse(hidden) : json::value();
    // The pointers refer to locals of this helper, so the returned tables must not keep references
    // into the parsed JSON.
    return tr::build_region_groups(&r, coarse ? &c : nullptr, hidden ? &h : nullptr);
}

TEST(TrackerRegions, CoarseKeyOfAnotherRegionGroupsUnderOneLock) {
    // Region B is sent to key A, while A has no entry of its own and falls back to its name.
    // Location 3 thus shares A's lock but still reports B as its region.
    const auto t = build(R"({"A":[1,2],"B":[3]})", R"({"B":"A"})", nullptr);
    EXPECT_EQ(t.location_keys.at(1), "A");
    EXPECT_EQ(t.location_keys.at(3), "A");
    EXPECT_EQ(t.location_regions.at(3), "B");
    EXPECT_THAT(t.key_locks, ElementsAre(std::pair<const std::string, std::string>("A", "A Lock")));
    // The line counts regions and not lock keys, so it says 2 although just one lock remains.
    EXPECT_EQ(tr::arm_tracker_regions(t),
              "tracker regions ARMED from slot_data: 3 location(s) across 2 region(s) -- unobtainableLocations ABSENT "
              "(tyworld older than v0.6.0.11): nothing hidden, quest checks a dropped region strands stay listed");

    const auto own = build(R"({"A":[1,2],"B":[3]})", nullptr, R"([3, 99, -1, "x"])");
    EXPECT_EQ(own.key_locks.size(), 2u);
    EXPECT_EQ(own.key_locks.at("B"), "B Lock");
    // Just 3 is a listed location. 99 is a valid id that no region lists, -1 is negative and "x"
    // is no number.
    EXPECT_EQ(own.hidden, (std::unordered_set<std::uint64_t>{3}));
    EXPECT_EQ(tr::arm_tracker_regions(own),
              "tracker regions ARMED from slot_data: 3 location(s) across 2 region(s) -- regionCoarseKeys ABSENT,each "
              "region treated as its own lock key; 1 unobtainable-in-this-seed check(s) HIDDEN from the tracker "
              "(unobtainableLocations)");
}

TEST(TrackerRegions, WrongShapesGroupWhatTheyCanOrNothing) {
    // Keys of the wrong shape: a coarse key that is no string, a region that is no array,
    // elements that are no non-negative integers, an empty coarse key (no lock).
    const auto t = build(R"({"A":[1,-2,2.5,"3",18446744073709551615],"B":"x","C":[4],"D":[5]})",
                         R"({"A":7,"C":"","D":["x"]})", R"({"not":"array"})");
    // A contributes 1 and the 64-bit maximum, C and D one each, and B none, which makes 4.
    EXPECT_EQ(t.location_count, 4u) << "ids are unsigned 64-bit";
    EXPECT_TRUE(t.lists(18446744073709551615u));
    // B counts as a region even though its value is no array and gives no locations.
    EXPECT_EQ(t.region_count, 4u);
    EXPECT_EQ(t.location_keys.at(1), "A");
    // An empty coarse key is kept as a key but gets no lock, unlike the non-string keys of A and
    // D, which fall back to the region's own name.
    EXPECT_EQ(t.location_keys.at(4), "");
    EXPECT_EQ(t.location_keys.at(5), "D");
    EXPECT_FALSE(t.key_locks.contains(""));
    EXPECT_EQ(t.state, tr::ArmState::Armed);
    // The key was present in slot data, even if some of its values were unusable.
    EXPECT_FALSE(t.coarse_keys_absent);

    // Each text yields no location at all, through a wrong outer kind, an empty object, or regions
    // without usable lists. The tables must then stay empty, and the hidden id 1 is dropped too.
    for (const char* inert : {R"([1,2])", R"({})", R"({"A":[],"B":"x"})", R"("regions")"}) {
        const auto none = build(inert, nullptr, "[1]");
        EXPECT_EQ(none.state, tr::ArmState::Inert) << inert;
        EXPECT_TRUE(none.location_regions.empty() && none.key_locks.empty() && none.hidden.empty());
    }
    EXPECT_EQ(tr::build_region_groups(nullptr, nullptr, nullptr).state, tr::ArmState::Inert);
    // Default-constructed regions count as inert. Just the start of the line is pinned, so its
    // later wording may change freely.
    EXPECT_THAT(tr::arm_tracker_regions({}), ::testing::StartsWith("tracker regions INERT: slot_data has no "
                                                                     "locationRegions (old or foreign tyworld)."));
}

TEST(TrackerRegions, CoarseKeyOfCreatesGroupsAndNamesTheUnlisted) {
    const auto t = build(R"({"B":[1],"A":[2]})", nullptr, nullptr);
    std::map<std::string, int, std::less<>> groups;
    // The call returns a reference to the group's value and creates the group on first use, so +=
    // starts from 0. Location 1 is counted twice here and ends at 2 under "B".
    tr::coarse_key_of(groups, t.location_regions, 1) += 1;
    tr::coarse_key_of(groups, t.location_regions, 2) += 1;
    tr::coarse_key_of(groups, t.location_regions, 1) += 1;
    // Location 77 is in no region, so it goes under a placeholder name instead of being lost. The
    // opening bracket sorts before letters, which puts that group first.
    tr::coarse_key_of(groups, t.location_regions, 77) += 1;
    EXPECT_THAT(groups, ElementsAre(std::pair<const std::string, int>("(unknown region)", 1),
                                    std::pair<const std::string, int>("A", 1), std::pair<const std::string, int>("B", 2)));
}

TEST(TrackerRegions, RegionsInSeedSplitsTheBuiltInTable) {
    const auto rows = ks_logic::region::builtin_regions();
    // Must hold before rows[28] is read further down.
    ASSERT_EQ(rows.size(), 29u);
    const auto none = tr::regions_in_seed({});
    EXPECT_TRUE(none.included.empty());
    EXPECT_EQ(none.excluded.size(), 29u);
    EXPECT_TRUE(std::is_sorted(none.excluded.begin(), none.excluded.end()));

    // Keyed by region name, not by lock name; a key no row names is in neither list.
    const std::string first(rows[0].region), last(rows[28].region);
    const tr::KeyLocks keys{{first, first + " Lock"}, {last, last + " Lock"}, {std::string(rows[1].lock), "x"},
                            {"Nowhere", "Nowhere Lock"}};
    const auto split = tr::regions_in_seed(keys);
    // The lists come out sorted by name, and the first and last table rows need not be in that
    // order, so the expected pair is sorted as well.
    std::vector<std::string> want{first, last};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(split.included, want);
    // Together the lists account for each of the 29 rows, so the two extra keys added no names of
    // their own.
    EXPECT_EQ(split.included.size() + split.excluded.size(), 29u);
}

}  // namespace region_sync_tracker_test
