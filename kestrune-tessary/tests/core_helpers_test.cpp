// The core's small helpers: unchecked locations while connecting and connected, marked rows, JSON
// strings, the markerprobe scans over the simulated flags, the honeblade split's first-match
// order, and the great runes of an inventory list.

#include "kestrune_tessary/core/core_helpers.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <algorithm>

#include "kestrune_tessary/delivery/reconcile_io.hpp"
#include "platform/host/sim/event_flags.hpp"
#include "platform/host/sim/sim_host.hpp"
#include "session_support.hpp"

namespace core_helpers_test {

namespace core = kestrune_tessary::core;
namespace sim = platform::host::sim;
using Ids = std::vector<std::int64_t>;

class UncheckedLocations : public ::testing::Test, protected session_test::Harness {};

TEST_F(UncheckedLocations, WhileConnectingEveryIdAndWhenConnectedOnlyThoseNotChecked) {
    start_server();
    auto state = core(config());
    const Ids ids{9003, 9001, 4242, 9002};
    const std::vector<core::LocationRow> rows{{9001}, {9002}, {9003}, {4242}, {9004}};
    const std::vector<bool> marks{true, true, false, true};  // the fifth row has no mark

    // Connecting: nothing is known to be checked.
    ASSERT_FALSE(state->driver.connected());
    EXPECT_EQ(core::unchecked_locations(ids, core::tick_context(*state)), ids);
    EXPECT_EQ(core::unchecked_marked_locations(rows, marks, core::tick_context(*state)), (Ids{9001, 9002, 4242}));

    ASSERT_TRUE(connect(*state));
    auto& checked = state->driver.connected_client()->location_checked;
    checked[9001] = true;
    checked[9002] = false;
    checked[9003] = false;
    checked.erase(4242);
    // An id the client does not know counts as unchecked here, but a marked row keeps only a
    // location the client lists as unchecked.
    EXPECT_EQ(core::unchecked_locations(ids, core::tick_context(*state)), (Ids{9003, 4242, 9002}));
    EXPECT_EQ(core::unchecked_marked_locations(rows, marks, core::tick_context(*state)), (Ids{9002}));
}

TEST_F(UncheckedLocations, LocationStateQueriesCountOnlyWhatTheClientListsAsChecked) {
    start_server();
    auto state = core(config());
    using Set = std::unordered_set<std::int64_t>;
    EXPECT_TRUE(core::checked_among({9001}, core::tick_context(*state)).empty());  // not connected yet
    ASSERT_TRUE(connect(*state));
    auto& checked = state->driver.connected_client()->location_checked;
    checked[9001] = true;
    checked[9002] = true;
    checked[9003] = false;

    EXPECT_TRUE(core::checked_among({}, core::tick_context(*state)).empty());
    EXPECT_EQ(core::checked_among({9001, 9001, 9003, 4242}, core::tick_context(*state)), (Set{9001}));
    EXPECT_EQ(core::count_checked_among(Set{9001, 9002, 9003}, Set{9002, 9003, 4242}, 5, core::tick_context(*state)),
              6u);
    EXPECT_EQ(core::count_checked_among(Set{9001}, Set{9002}, 5, core::tick_context(*state)), 5u);

    // In the entries' order, a shared flag once for each checked location; a checked location
    // outside the set adds nothing.
    const std::vector<std::pair<std::int64_t, std::uint32_t>> entries{{9002, 10}, {9003, 30}, {4242, 40}, {9001, 10}};
    std::vector<std::uint32_t> flags{77};
    core::flags_of_checked(entries, Set{9001, 9003, 4242}, flags, core::tick_context(*state));
    EXPECT_EQ(flags, (std::vector<std::uint32_t>{77, 10}));
    flags = {};
    core::flags_of_checked(entries, Set{9001, 9002, 9003}, flags, core::tick_context(*state));
    EXPECT_EQ(flags, (std::vector<std::uint32_t>{10, 10}));
}

TEST(CoreHelpers, CheckedAndMissingLocationsWithTheirNames) {
    namespace game = tessary_rs::data::game;
    const std::unordered_map<std::int64_t, bool> table{{-1, true}, {-2, false}, {9001, true}, {9002, false}};
    const auto names = [](const core::LocationEntries& entries) {
        std::vector<std::pair<std::int64_t, std::string>> out;
        for (const auto& [id, name] : entries) out.emplace_back(id, name);
        std::sort(out.begin(), out.end());
        return out;
    };
    using Named = std::vector<std::pair<std::int64_t, std::string>>;
    // A known package names its own locations; one it does not know is left out.
    core::LocationEntries checked;
    core::LocationEntries missing;
    core::collect_checked_ids(table, game::builtin_game_data(), checked);
    core::collect_missing_ids(table, game::builtin_game_data(), missing);
    EXPECT_EQ(names(checked), (Named{{-1, "Cheat Console"}}));
    EXPECT_EQ(names(missing), (Named{{-2, "Server"}}));
    // A game without its package yet: placeholders, added to what the set already holds.
    const game::GameIndex unknown{tessary_rs::InternedText::unpooled("Other"), std::nullopt};
    core::collect_checked_ids(table, unknown, checked);
    EXPECT_EQ(names(checked), (Named{{-1, "<location #-1>"}, {9001, "<location #9001>"}}));
    core::LocationEntries none;
    core::collect_checked_ids({}, unknown, none);
    EXPECT_TRUE(none.empty());
}

TEST(CoreHelpers, JsonStringsAndNameSets) {
    const auto array = boost::json::parse(R"(["Limgrave", 3, null, "Caelid", {"a":"b"}, ["x"], ""])");
    EXPECT_EQ(core::collect_json_strings(&array), (std::vector<std::string>{"Limgrave", "Caelid", ""}));

    const kestrune_tessary::keyitems::ReceivedNameSet names{"Rune Arc", "Flask"};
    EXPECT_TRUE(core::name_set_contains(names, "Flask"));
    EXPECT_FALSE(core::name_set_contains(names, "flask"));
    EXPECT_FALSE(core::name_set_contains(names, "Flask "));
    EXPECT_EQ(core::warp_unavailable_text(), "; warp unavailable (BonfireWarpParam not ready/no row)");
}

TEST(CoreHelpers, LowerCaseMapsCodePointsAndKeepsBytesThatAreNoUtf8) {
    struct Case {
        std::string text;
        std::string lower;
    };
    const Case cases[] = {
        {"Castle GATE", "castle gate"},
        {"ÖLMARK Ærø", "ölmark ærø"},
        {"ΣΟΦΙΑ", "σοφια"},
        {"ЗАМОК", "замок"},
        {"ǅ and ẞ", "ǆ and ß"},
        {"日本 A", "日本 a"},
        {std::string("A\0B", 3), std::string("a\0b", 3)},
        // A lone lead byte, a stray continuation, an overlong NUL, a surrogate: kept as they are.
        {"\xC3(A", "\xC3(a"},
        {"\x80Z", "\x80z"},
        {"\xC0\x80Q", "\xC0\x80q"},
        {"\xED\xA0\x80", "\xED\xA0\x80"},
        {"\xC3", "\xC3"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(core::lower_case(c.text), c.lower) << c.text;
}

TEST(CoreHelpers, MarkerprobeReadsTheHostFlagsOfItsPattern) {
    sim::SimHost host;
    host.install();
    sim::EventFlagMan flags(host, {{75}});
    // The "set" subcommand's pattern: every third flag from the base.
    for (std::uint32_t i = 0; i < core::kMarkerProbeEnd; ++i) flags.set(core::kMarkerProbeBase + i, i % 3 == 0);
    auto set = core::markerprobe_set_flags(0, core::kMarkerProbeEnd, core::kMarkerProbeBase);
    ASSERT_EQ(set.size(), 40u);
    EXPECT_EQ(set.front(), 75000u);
    EXPECT_EQ(set[1], 75003u);
    EXPECT_EQ(set.back(), 75117u);
    EXPECT_TRUE(core::markerprobe_mismatches(0, core::kMarkerProbeEnd, core::kMarkerProbeBase).empty());

    flags.set(75004, true);   // not a multiple of 3, set
    flags.set(75006, false);  // a multiple of 3, clear
    flags.set(75119, true);   // the last flag of the range
    flags.set(75120, true);   // past the range
    EXPECT_EQ(core::markerprobe_mismatches(0, core::kMarkerProbeEnd, core::kMarkerProbeBase),
              (std::vector<std::uint32_t>{75004, 75006, 75119}));
    EXPECT_EQ(core::markerprobe_set_flags(3, 7, core::kMarkerProbeBase), (std::vector<std::uint32_t>{75003, 75004}));
}

class HonebladeSplit : public ::testing::Test, protected session_test::Harness {
protected:
    void SetUp() override {
        state = core(config());
        saved = core::key_item_lookups();
        core::key_item_lookups().key_item_flag_ids = [](std::string_view name) {
            if (name == "Sunforge Honeblade") return std::vector<std::uint32_t>{65610, 65611};
            if (name == "Lantern Key") return std::vector<std::uint32_t>{400001};
            return std::vector<std::uint32_t>{};
        };
        core::key_item_lookups().is_honeblade = [](std::string_view name) { return name == "Sunforge Honeblade"; };
        auto& t = state->seed.key_item_tables;
        t.name_records["Bell Bearing"] = {11, 12};
        t.key_list[8001] = {7, 8, 9};
        // The region configuration's name-to-flag tables.
        state->seed.seed_config.emplace();
        auto& regions = state->seed.seed_config->region_locks;
        regions.region_open_flags = {{"Gate Seal", 1040}, {"Bell Bearing", 1041}};
        regions.lock_reveal_flags["Gate Seal"] = {1042, 1043};
        // Copies per grant; one that is not whole counts as 1.
        state->seed.item_counts = {{8003, 4}, {8005, 0}};
        state->seed.item_map = std::unordered_map<std::int64_t, std::uint32_t>{
            {8001, 0x40000001}, {8002, 0x40000002}, {8003, 0x40000003}, {8004, 0x40000004}, {8005, 0x40000005}};
    }
    void TearDown() override { core::key_item_lookups() = saved; }

    session_test::SessionPtr state;
    core::KeyItemLookups saved;
};

TEST_F(HonebladeSplit, FirstMatchWins) {
    using P = core::KeyItemPlan;
    struct Case {
        const char* name;
        std::int64_t key;
        P plan;
    };
    const Case cases[] = {
        // Records come before the name-to-flag table that also holds the name.
        {"Bell Bearing", 8001, P{P::kRecords, {}, core::kRecordsGoods, 0, 0, {11, 12}}},
        {"Gate Seal", 8001, P{P::kFlags, {1040, 1042, 1043}, 0, 0, 0, {}}},
        {"Anything", 8001, P{P::kIdList, {}, 0, 0, 0, {7, 8, 9}}},
        // A honeblade with an item-map entry is still a honeblade.
        {"Sunforge Honeblade", 8002, P{P::kHoneblade, {65610, 65611}, 0, 0, 0, {}}},
        {"Lantern Key", 8004, P{P::kUniqueGoods, {400001}, 0x40000004, 0, 0, {}}},
        {"Sack of Pebbles", 8003, P{P::kGoods, {}, 0x40000003, 4, 0x2A, {}}},
        {"Sack of Pebbles", 8005, P{P::kGoods, {}, 0x40000005, 1, 0x2A, {}}},
        {"Sack of Pebbles", 9999, P{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(core::split_honeblade_checks(state->seed, c.name, c.key, 0x2A), c.plan);
    }
    // Without a region configuration (no slot data applied) its name-to-flag table is not consulted.
    state->seed.seed_config.reset();
    EXPECT_EQ(core::split_honeblade_checks(state->seed, "Gate Seal", 8002, 0).kind, P::kGoods);
}

TEST(GreatRunes, GoodsEntriesWhoseRowIsAGreatRune) {
    namespace rio = kestrune_tessary::reconcile_io;
    const std::vector<rio::InventoryEntry> entries{
        {"Rune A", 2, 0x400000BF},  // row 191
        {"Rune B", 2, 0x400000C4},  // row 196
        {"Rune C", 2, 0x40001FD4},  // row 8148, the second variant
        {"Not one", 2, 0x400000C5},
        {"Weapon", 0, 0x000000BF},
        {"Rune D", 2, 0x40001FD9},  // row 8153
        {"Too far", 2, 0x40001FDA},
    };
    const std::vector<std::pair<std::string, std::uint32_t>> want{
        {"Rune A", 0x400000BF}, {"Rune B", 0x400000C4}, {"Rune C", 0x40001FD4}, {"Rune D", 0x40001FD9}};
    EXPECT_EQ(rio::collect_great_runes(entries), want);
}

}  // namespace core_helpers_test
