// The slot-data application's location, shop, check-lot, suppression and scout steps, the boss
// locks, attunement gates and progression surface, in a session connected over loopback to the
// test server fixture, with static tables written beside the client library.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "kestrune_tessary/checks/check_lots.hpp"
#include "kestrune_tessary/checks/death_award_sweep.hpp"
#include "kestrune_tessary/checks/enemy_drops.hpp"
#include "kestrune_tessary/checks/mine_materials.hpp"
#include "kestrune_tessary/core/core_tick.hpp"
#include "kestrune_tessary/runtime/file_jobs.hpp"
#include "kestrune_tessary/core/slot_data_apply.hpp"
#include "kestrune_tessary/delivery/startgrants.hpp"
#include "kestrune_tessary/gameplay/stone_upgrade.hpp"
#include "kestrune_tessary/gameplay/upgrades.hpp"
#include "kestrune_tessary/host/test_support.hpp"
#include "kestrune_tessary/progression/goal.hpp"
#include "kestrune_tessary/shops/merchant_bells.hpp"
#include "kestrune_tessary/shops/shop_flags.hpp"
#include "kestrune_tessary/shops/shop_hints.hpp"
#include "kestrune_tessary/shops/shop_icon.hpp"
#include "kestrune_tessary/shops/shop_preview.hpp"
#include "kestrune_tessary/shops/shop_prices.hpp"
#include "kestrune_tessary/shops/shop_repoint.hpp"
#include "kestrune_tessary/shops/shop_sell.hpp"
#include "kestrune_tessary/shops/shop_stock.hpp"
#include "platform/os/modules.hpp"
#include "session_support.hpp"
#include "shared/crash_registries.hpp"
#include "ks_base/log.hpp"
#include "shared/utils.hpp"

namespace slot_data_locations_test {

namespace kc = kestrune_tessary::core;
namespace sd = ks_logic::slot_data;
using session_test::Harness;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

using session_test::LibraryModule;

// Runs the slot-data application end to end: a test server offers a room, a client connects to it,
// and the tests check what each module was configured with and which lines were logged. Most tests
// go through the fixture's apply, which connects and then runs the application, handshake and
// map-progression phases in that order; the last two drive the steps by hand to place a table read
// before the connection completes. The modules keep their configuration beyond a single session,
// so it is reset between runs and read back through test accessors.
constexpr std::string_view kTable = R"({
    "map": {"1001": {"lot": 10, "slots": [1]}, "7777": {"lot": 20, "slots": [1]}},
    "enemy": {"1003": {"lot": 30, "slots": [1]}},
    "map_v2": {"173": [{"lot": 60, "slots": [3]}]},
    "items": {"1002": [3000000], "1005": [3000000, 4000000], "8888": [5000000]},
    "placeholder_goods": 8888
})";

fixture::RoomSpec full_room() {
    auto room = fixture::load_room(std::filesystem::path(KS_FIXTURE_ROOMS) / "full_slot_data.json");
    // A failed load is recorded with EXPECT, because ASSERT returns without a value and cannot be
    // used in a function that returns one; the caller then gets a default room.
    EXPECT_TRUE(room.has_value()) << (room ? "" : room.error());
    return room ? std::move(*room) : fixture::RoomSpec{};
}

// The full room with its slot data's members replaced (null removes one).
fixture::RoomSpec full_room_with(std::string_view members) {
    auto room = full_room();
    auto& slot = room.players.at(0).slot_data.as_object();
    const auto replacements = boost::json::parse(members);
    for (const auto& kv : replacements.as_object()) {
        // Null means removal, so a member cannot be set to null this way. An empty object keeps
        // the member present but empty, which is a different case from removing it.
        if (kv.value().is_null()) {
            slot.erase(kv.key());
        } else {
            // The whole member is replaced or added, never merged with what the room file had.
            slot[kv.key()] = kv.value();
        }
    }
    return room;
}

// Module configuration outlives a session, so the fixture calls this before each test, and tests
// that loop over several rooms call it again on each pass. Without it, a pass could read what the
// one before it configured.
void reset_modules() {
    kestrune_tessary::check_lots::test_support::reset();
    kestrune_tessary::enemy_drops::test_support::reset();
    kestrune_tessary::mine_materials::test_support::reset();
    kestrune_tessary::shop_stock::test_support::reset();
    kestrune_tessary::shop_flags::test_support::reset();
    kestrune_tessary::merchant_bells::test_support::reset();
    kestrune_tessary::shop_preview::test_support::reset();
    kestrune_tessary::shop_icon::test_support::reset();
    kestrune_tessary::shop_prices::test_support::reset();
    kestrune_tessary::shop_repoint::test_support::reset();
    kestrune_tessary::shop_hints::test_support::reset();
    kestrune_tessary::shop_sell::test_support::reset();
    kestrune_tessary::death_award_sweep::test_support::reset();
}

// The lines of these steps, in the order logged.
std::vector<std::string> step_lines(const ks_base::log::Capture& log) {
    // Keeping just these prefixes lets a test compare the full ordered list without being
    // disturbed by what other parts of the session log.
    constexpr std::string_view kPrefixes[] = {
        "slot_data: `", "static table:", "check-lots", "shop-preview", "shoplineup", "minibaker", "checkItemFlags",
        "vanilla suppressor", "=== KS-TY", "seed: ", "slot_data has no", "slot_data parsed: "};
    std::vector<std::string> out;
    for (const auto& m : log.messages()) {
        if (std::any_of(std::begin(kPrefixes), std::end(kPrefixes), [&](std::string_view p) { return m.starts_with(p); })) {
            // The banner is cut to its prefix, so the expected list does not depend on the rest of
            // that line.
            out.push_back(m.starts_with("=== KS-TY") ? "=== KS-TY" : m);
        }
    }
    return out;
}

// Makes the client library appear to live in a folder inside the harness's temporary directory, so
// that tables written there count as lying beside it.
class SlotDataLocations : public ::testing::Test {
protected:
    SlotDataLocations() : library(h.dir.path() / "lib"), module(library / "libkestrune.so") {
        std::filesystem::create_directories(library);
        // The module system is handed over as a pointer into this fixture, so it has to be in
        // place before any session asks where the library is.
        platform::os::set_module_system(&module);
        reset_modules();
    }
    // The destructor body runs before the members are destroyed, so the pointer is withdrawn while
    // the module still exists.
    ~SlotDataLocations() override { platform::os::set_module_system(nullptr); }

    void write_table(std::string_view name, std::string_view text) {
        // The view is written by its length, so zero bytes inside or after the text reach the file
        // too.
        std::ofstream(library / name, std::ios::binary) << text;
    }

    // Connects to `room` and runs the application and map-progression phases.
    session_test::SessionPtr apply(fixture::RoomSpec room) {
        h.start_server(std::move(room));
        auto state = h.core(h.config());
        // ASSERT cannot be used in a function that returns a value, so a failure is recorded here
        // and a null state is returned for the caller to assert on.
        EXPECT_TRUE(state && Harness::connect(*state));
        if (!state) return state;
        // One frame is shared by the application and the map-progression phase, as both belong to
        // the same tick here.
        kc::TickFrame frame;
        session_test::apply_slot_data(*state, frame);
        kc::feature_handshake_phase(kc::tick_context(*state), state->seed, state->bingo, state->tobbin);
        kc::map_progression_tables_phase(kc::tick_context(*state), state->seed, state->checks, frame);
        return state;
    }

    std::string at_library(std::string_view name) const { return (library / name).string(); }

    // The order of these members matters: the library path is built from the harness's directory
    // and the module from the library path, and members are initialised in the order they are
    // declared.
    Harness h;
    std::filesystem::path library;
    LibraryModule module;
};

TEST_F(SlotDataLocations, FullRoomConfiguresEveryModuleInStepOrder) {
    // In this table flags 1001 and 1003 belong to the seed, while 7777 and 8888 do not, so the
    // test covers both kept and dropped entries.
    write_table("check_lots_table.json", kTable);
    ks_base::log::Capture log;
    auto state = apply(full_room());
    ASSERT_TRUE(state && state->seed.seed_config);
    const auto& config = *state->seed.seed_config;

    // Flag 75010 of the room lies inside this band, so it has to vanish from both lists that name
    // it before any module sees it.
    const std::string band = " inside the client's own band 75000..75119 -- DROPPED (the client keeps its save marker "
                             "and receipts there; writing them would corrupt its records)";
    // The comparison is exact in order and number, so a step that is moved, repeated or newly
    // logged under one of the prefixes fails here. Of the room's three map goods lots, the table
    // ties lot 20 to flag 7777, which is not a flag of this seed; that one is scoped out and two
    // remain. The placeholder 9999 comes from the seed and takes precedence over the table's 8888.
    EXPECT_EQ(step_lines(log),
              (std::vector<std::string>{
                  "slot_data: `progressiveGrants` names event flag(s) [75010]" + band,
                  "slot_data: `locationFlags` names event flag(s) [75010]" + band,
                  "static table: shoplineup_flags.json absent; looked first at " + at_library("shoplineup_flags.json"),
                  "static table: check_lots_table.json <- " + at_library("check_lots_table.json") +
                      " (beside TY client DLL)",
                  "check-lots: SCOPED OUT 1 goods + 0 non-goods lot(s) whose check is not in this seed -- rewriting "
                  "them would leave a reachable pickup paying nothing (#329)",
                  "check-lots: configured 2 MAP + 1 ENEMY goods + 1 MAP + 1 ENEMY non-goods check lot(s); "
                  "placeholder goods 9999",
                  "static table: death_award_pairs.json absent; looked first at " + at_library("death_award_pairs.json"),
                  "shop-preview: 5 real goods row(s) protected from the global FMG override",
                  "shop-preview: 0 region-lock name(s) armed for shop marking",
                  "shop-preview: configured 1 shop slot(s)",
                  "minibaker: Gatestone Key vendor reserved on ShopLineupParam row 100200",
                  "vanilla suppressor ARMED for 1 check item ids",
                  "=== KS-TY",
                  "seed: FullSeed01 | slot 'Tarn'",
                  "slot_data parsed: 5 item-map, 0 area-lock, 0 progressive; player 'Tarn'",
                  "slot_data parsed: 2 boss-lock def(s) (Felled trophies)",
                  "slot_data parsed: 1 region attunement gate(s)",
              }));

    // Location flags (the band flag dropped), the scout request over them, and the goal's copy.
    const std::unordered_map<std::int64_t, std::uint32_t> flags{
        {9001, 1001}, {9002, 1002}, {9003, 1003}, {9005, 1005}, {7770003, 1006}};
    EXPECT_EQ(config.location_flag_map, flags);
    // The ids are expected in ascending order, although they come from an unordered map.
    EXPECT_THAT(config.scout_request.request_ids, ElementsAre(9001, 9002, 9003, 9005, 7770003));
    EXPECT_EQ(config.scout_request.retry_ids, config.scout_request.request_ids);
    // The request is only prepared at this point, neither waiting for an answer nor finished.
    EXPECT_FALSE(config.scout_request.pending || config.scout_request.done);
    EXPECT_EQ(kestrune_tessary::shop_repoint::test_support::configured_flags(), flags);
    // The hints need the opposite direction from the other shop modules: from flag to location, so
    // 9001 with flag 1001 becomes 1001 with 9001.
    EXPECT_EQ(kestrune_tessary::shop_hints::test_support::flag_table(),
              (std::unordered_map<std::uint32_t, std::int64_t>{
                  {1001, 9001}, {1002, 9002}, {1003, 9003}, {1005, 9005}, {1006, 7770003}}));
    EXPECT_EQ(std::get<0>(*kestrune_tessary::shop_sell::test_support::configuration()), flags);
    EXPECT_THAT(*kestrune_tessary::shop_flags::test_support::last_configure_stock_clamp(),
                UnorderedElementsAre(1001u, 1002u, 1003u, 1005u, 1006u));
    const auto death = kestrune_tessary::death_award_sweep::test_support::last_arm();
    ASSERT_TRUE(death);
    // The sweep is armed with a path even though the file is absent; it is the first path tried,
    // the same one the log names.
    EXPECT_EQ(std::get<0>(*death), library / "death_award_pairs.json");
    EXPECT_THAT(std::get<1>(*death), UnorderedElementsAre(1001u, 1002u, 1003u, 1005u, 1006u));

    // Check lots scoped to this seed: lot 20 belongs to another seed's check; lot 60 to boss 173's
    // pseudo-location; the non-goods lots are unknown to the table and stay.
    const auto lots = kestrune_tessary::check_lots::test_support::configured();
    ASSERT_TRUE(lots);
    EXPECT_THAT(lots->map_goods_blank, UnorderedElementsAre(Pair(10u, ElementsAre(1)), Pair(60u, ElementsAre(3))));
    EXPECT_THAT(lots->enemy_goods_blank, UnorderedElementsAre(Pair(30u, ElementsAre(1))));
    EXPECT_THAT(lots->map_non_goods, UnorderedElementsAre(Pair(40u, ElementsAre(1))));
    EXPECT_THAT(lots->enemy_non_goods, UnorderedElementsAre(Pair(50u, ElementsAre(2))));
    EXPECT_EQ(lots->placeholder_row, 9999u);
    // The suppressor is keyed by item and lists the flags under which that item is a check, so one
    // item can serve several checks.
    EXPECT_THAT(*kestrune_tessary::detour::test_support::vanilla_suppressor_table(),
                UnorderedElementsAre(Pair(1000000u, ElementsAre(1001u))));

    // Shops and rolls.
    using Pairs = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
    // A shop row is paired with the flag of its check: row 100100 with 1005, the flag of location
    // 9005.
    EXPECT_EQ(kestrune_tessary::shop_flags::test_support::last_configure(), (Pairs{{100100, 1005}}));
    EXPECT_TRUE(log.contains("bell(s) have no TY stock in this seed (1 active shop row(s))"));
    EXPECT_THAT(*kestrune_tessary::shop_stock::test_support::last_configure(),
                UnorderedElementsAre(Pair(100100u, sd::ShopStockEntry{2001, 3, 500}),
                                     Pair(100101u, sd::ShopStockEntry{2002, 4, 10})));
    EXPECT_THAT(*kestrune_tessary::enemy_drops::test_support::last_configure(),
                UnorderedElementsAre(Pair(300u, ElementsAre(Pair(1, 2100), Pair(2, 2101)))));
    EXPECT_THAT(*kestrune_tessary::mine_materials::test_support::last_configure(),
                UnorderedElementsAre(Pair(400u, 2200u)));
    EXPECT_THAT(*kestrune_tessary::shop_prices::test_support::last_configure(),
                ElementsAre(Pair(100100, 1500u), Pair(100101, 900u)));
    // The preview and the icon modules must receive the same list, which pairs a location with an
    // item id.
    const std::vector<std::pair<std::int64_t, std::uint32_t>> previews{{9005, 2000}};
    EXPECT_EQ(kestrune_tessary::shop_preview::table_copy(), previews);
    EXPECT_EQ(kestrune_tessary::shop_icon::test_support::configured_slots(), previews);

    // Rolled ids for crash reports, with their kinds; an equip type past 3 is not registered.
    const auto& seed_ids = shared::crash_handler::registries().seed_ids;
    // Row 100100's stock entry has type 3, so its id 2001 is found with 0x40000000 set; row
    // 100101's has type 4, so 2002 is found under nothing. The kinds tell the sources apart: 2 for
    // shop ids, 1 for enemy drops and 4 for mine materials.
    const std::pair<std::uint32_t, std::optional<std::uint32_t>> registered[] = {
        {2000, 2u}, {0x40000000u | 2001, 2u}, {2002, std::nullopt}, {0x40000000u | 2100, 1u},
        {0x40000000u | 2101, 1u}, {0x40000000u | 2200, 4u}};
    for (const auto& [id, kinds] : registered) EXPECT_EQ(seed_ids.lookup(id), kinds) << id;

    // Per-seed tables and the switches of the upgrade modules.
    using Tier = sd::ProgressiveGrantTier;
    // The second tier is empty but still present, so the list keeps its length and the tiers keep
    // their positions.
    EXPECT_THAT(config.progressive_grants, UnorderedElementsAre(Pair("Sword", ElementsAre(Tier{{100}, {1100}, false}, Tier{}))));
    EXPECT_THAT(config.boss_locks, ElementsAre(sd::BossLock{1003, "Gatekeeper", "", 0},
                                               sd::BossLock{11000800, "Warden", "Moor", 9003}));
    EXPECT_THAT(config.region_attunement,
                UnorderedElementsAre(Pair("Moor", sd::RegionAttunement{2, {9001, 9002}, {1200}})));
    EXPECT_THAT(state->seed.progression_locations, UnorderedElementsAre(9001, 9003));
    EXPECT_THAT(state->seed.progression_targets, UnorderedElementsAre(9001, 9003));
    // This latch shows that the map-progression phase has run, and not merely that the targets
    // happen to be right.
    EXPECT_TRUE(state->seed.progression_targets_applied);
    EXPECT_TRUE(kestrune_tessary::stone_upgrade::held_level_option());
    EXPECT_EQ(kestrune_tessary::stone_upgrade::regular_cost_cap(), 4u);
    EXPECT_EQ(kestrune_tessary::upgrades::global_blessing_level(), 2u);
}

TEST_F(SlotDataLocations, TheSalePassExemptsEveryFlagTheStartGrantsSet) {
    // The room is given one source for each kind of start flag: the graces list flags directly,
    // while in the pair [8970, 60110] the second number is the flag.
    auto state = apply(full_room_with(R"({"startGraces": [71190, 71191], "uniqueStartGrants": [[8970, 60110]],
                                          "reveal_all_maps": false})"));
    ASSERT_TRUE(state);
    const auto configured = kestrune_tessary::shop_sell::test_support::configuration();
    ASSERT_TRUE(configured);
    const auto& exempt = std::get<1>(*configured);
    // The last flag is named by no member replaced above; it must be exempt all the same.
    for (const std::uint32_t flag : {71190u, 71191u, 60110u, kestrune_tessary::startgrants::kUndergroundView}) {
        EXPECT_TRUE(exempt.contains(flag)) << flag;
    }
    // Map reveals are written only when the seed asks for them.
    for (const auto flag : kestrune_tessary::startgrants::map_reveal_flags({})) EXPECT_FALSE(exempt.contains(flag)) << flag;
    // An ordinary check flag must stay outside the exemption, or the sale pass would treat a check
    // like a start grant.
    EXPECT_FALSE(exempt.contains(1001u));
}

TEST_F(SlotDataLocations, WithoutSeedListsTheStaticTableBlanksAndSuppresses) {
    // The two zero bytes after the JSON must not make the table unusable.
    write_table("check_lots_table.json", std::string(kTable) + std::string(2, '\0'));
    ks_base::log::Capture log;
    // The four lot lists are removed while checkItemFlags is left as an empty object, which must
    // lead to the static table just as a missing member would.
    auto state = apply(full_room_with(R"({"checkLotBlankMap": null, "checkLotBlankEnemy": null,
        "checkLotZeroMap": null, "checkLotZeroEnemy": null, "checkItemFlags": {}})"));
    ASSERT_TRUE(state);
    // The two lots are 10, through flag 1001, and 30, through flag 1003. Lot 20 drops out because
    // its flag 7777 is not among the seed's five.
    EXPECT_TRUE(log.contains("check-lots STATIC fallback: 2 lot(s) blanked from check_lots_table.json, scoped to this "
                             "seed's 5 check flag(s) (foreign tyworld -- it emits no checkLotBlank*)"));
    EXPECT_TRUE(log.contains("checkItemFlags STATIC fallback: 2 weapon/armor item id(s) suppressed from "
                             "check_lots_table.json (foreign tyworld emits no checkItemFlags)"));
    const auto lots = kestrune_tessary::check_lots::test_support::configured();
    ASSERT_TRUE(lots);
    // Lot 60 is missing here: its map_v2 entry helps to scope the lists a seed sends, but this
    // path blanks nothing from it.
    EXPECT_THAT(lots->map_goods_blank, UnorderedElementsAre(Pair(10u, ElementsAre(1))));
    EXPECT_THAT(lots->enemy_goods_blank, UnorderedElementsAre(Pair(30u, ElementsAre(1))));
    EXPECT_THAT(lots->map_non_goods, IsEmpty());
    // With the table as the source of the lots, the placeholder is the table's own, 8888, and not
    // the room's 9999.
    EXPECT_EQ(lots->placeholder_row, 8888u);
    // The table lists items by flag and the suppressor needs flags by item, so the lists are
    // turned round: 3000000 stands under 1002 and 1005 and gathers both flags. Item 5000000 is
    // left out because its flag 8888 is not in this seed.
    EXPECT_THAT(*kestrune_tessary::detour::test_support::vanilla_suppressor_table(),
                UnorderedElementsAre(Pair(3000000u, ElementsAre(1002u, 1005u)), Pair(4000000u, ElementsAre(1005u))));
}

TEST_F(SlotDataLocations, SeedListsWithoutAPlaceholderTakeTheStaticPath) {
    write_table("check_lots_table.json", kTable);
    ks_base::log::Capture log;
    // The seed's lot lists are still present, but without a goods id to put in the blanked slots
    // they are not used, and the static table takes over completely.
    auto state = apply(full_room_with(R"({"tyPlaceholderGoods": null})"));
    ASSERT_TRUE(state);
    EXPECT_TRUE(log.contains("check-lots STATIC fallback: 2 lot(s) blanked"));
    // The value has to come from the table, since the seed no longer names one.
    EXPECT_EQ(kestrune_tessary::check_lots::test_support::configured()->placeholder_row, 8888u);
}

TEST_F(SlotDataLocations, AnUnusableTableLeavesTheSuppressorInertAndTheLotsEmpty) {
    // The cases are text that is not JSON, a table cut off in the middle, and no file at all, for
    // which the empty view stands.
    for (const std::string_view text : {std::string_view("not json"), std::string_view(R"({"map": {"1001": {"lot)"),
                                        std::string_view()}) {
        SCOPED_TRACE(text);
        reset_modules();
        if (text.empty()) {
            // The pass before this one left its file behind, so the missing-file case has to
            // delete it.
            std::filesystem::remove(library / "check_lots_table.json");
        } else {
            write_table("check_lots_table.json", text);
        }
        ks_base::log::Capture log;
        // The server of the pass before has to go before apply starts a new one with this pass's
        // room.
        h.server.reset();
        auto state = apply(full_room_with(R"({"checkLotBlankMap": null, "checkLotBlankEnemy": null,
            "checkLotZeroMap": null, "checkLotZeroEnemy": null, "checkItemFlags": null})"));
        ASSERT_TRUE(state);
        EXPECT_TRUE(log.contains("vanilla suppressor INERT: no checkLotBlank* in slot_data and no usable "
                                 "check_lots_table.json beside the DLL. Every check will hand out its VANILLA item as "
                                 "well as the TY item."));
        const auto lots = kestrune_tessary::check_lots::test_support::configured();
        // The lots are still configured, only with empty lists, so nothing from an earlier seed
        // could stay in force.
        ASSERT_TRUE(lots);
        EXPECT_TRUE(lots->map_goods_blank.empty() && lots->enemy_goods_blank.empty());
        EXPECT_EQ(lots->placeholder_row, 0u);
        // No suppressor table is installed at all, which differs from installing an empty one.
        EXPECT_FALSE(kestrune_tessary::detour::test_support::vanilla_suppressor_table());
    }
}

TEST_F(SlotDataLocations, SeedListsWithoutAUsableTableAreRewrittenUnscopedWithAWarning) {
    ks_base::log::Capture log;
    // No table is written in this test, so the seed's lists have nothing to be scoped against.
    auto state = apply(full_room());
    ASSERT_TRUE(state);
    EXPECT_TRUE(log.contains("check-lots: check_lots_table.json missing beside the DLL -- cannot tell which lots "
                             "belong to this seed, so every lot is rewritten as before. An out-of-scope check will pay "
                             "out nothing (#329)."));
    // All three map goods lots stay, including lot 20, which the table would have scoped out.
    EXPECT_EQ(kestrune_tessary::check_lots::test_support::configured()->map_goods_blank.size(), 3u);
}

TEST_F(SlotDataLocations, TheLegacyMergedListBlanksBothTables) {
    ks_base::log::Capture log;
    auto state = apply(full_room_with(R"({"checkLotBlankMap": null, "checkLotBlankEnemy": null,
        "checkLotBlank": {"70": [1, 2]}})"));
    ASSERT_TRUE(state);
    // Counting instead of searching checks that the warning is given once and not for each lot.
    EXPECT_EQ(log.count("check-lots: tyworld sent the LEGACY merged checkLotBlank (no map/enemy split). The param "
                        "table each lot belongs to is unknown, so bosses that are 'just an enemy' may still hand out "
                        "their vanilla drop. Regenerate the tyworld (run the tyworld data generator)."),
              1u);
    const auto lots = kestrune_tessary::check_lots::test_support::configured();
    ASSERT_TRUE(lots);
    EXPECT_THAT(lots->map_goods_blank, UnorderedElementsAre(Pair(70u, ElementsAre(1, 2))));
    // As the list does not say which table lot 70 belongs to, the same entry goes into both.
    EXPECT_EQ(lots->enemy_goods_blank, lots->map_goods_blank);
}

TEST_F(SlotDataLocations, ARoomWithoutLotsOrDropsLeavesNoneOfTheEarlierSeedsInForce) {
    auto first = apply(full_room());
    ASSERT_TRUE(first);
    ASSERT_FALSE(kestrune_tessary::check_lots::test_support::configured()->map_goods_blank.empty());
    // The first session is released before its server, and the modules are deliberately not reset:
    // what the first room configured must be replaced by the second application itself.
    first.reset();
    h.server.reset();

    auto second = apply(session_test::sample_room());
    ASSERT_TRUE(second);
    const auto lots = kestrune_tessary::check_lots::test_support::configured();
    // Holding a value here proves nothing alone, as the first room set one too; the empty lists
    // below show that it was overwritten.
    ASSERT_TRUE(lots);
    EXPECT_TRUE(lots->map_goods_blank.empty() && lots->enemy_goods_blank.empty() && lots->map_non_goods.empty() &&
                lots->enemy_non_goods.empty());
    EXPECT_EQ(lots->placeholder_row, 0u);
    // The drops are configured again with an empty table rather than skipped, since skipping would
    // leave the first room's rolls active.
    EXPECT_THAT(*kestrune_tessary::enemy_drops::test_support::last_configure(), IsEmpty());
    // The infinite-stock table stays: wares already restocked keep their price.
    EXPECT_EQ(kestrune_tessary::shop_stock::test_support::last_configure()->size(), 2u);
}

TEST_F(SlotDataLocations, BadSlotDataLogsEachFeaturesOffLineAndTheApplicationFinishes) {
    // Each member has a JSON type its reader does not accept, such as a list for an object or 1.5
    // for a whole number.
    const std::string_view wrong_types = R"({"locationFlags": [1], "checkLotBlankMap": 3, "tyPlaceholderGoods": 1.5,
        "checkItemFlags": [], "shopPreviewGoods": "x", "progressiveGrants": [], "bossLockItems": 1,
        "regionAttunement": [], "progressionSurfaceLocations": {}, "shopInfiniteStock": [], "enemyDropRoll": 2,
        "gatestoneVendorRow": 1.0})";
    // The first pass replaces the slot data as a whole with an array, and the second keeps an
    // object whose listed members are malformed. Both must end in the same state.
    for (const bool not_an_object : {true, false}) {
        SCOPED_TRACE(not_an_object);
        reset_modules();
        h.server.reset();
        auto room = not_an_object ? session_test::sample_room() : full_room_with(wrong_types);
        if (not_an_object) room.players.at(0).slot_data = boost::json::parse("[1, 2]");
        ks_base::log::Capture log;
        auto state = apply(std::move(room));
        ASSERT_TRUE(state);
        const auto lines = step_lines(log);
        EXPECT_THAT(lines, ::testing::Contains(::testing::StartsWith("vanilla suppressor INERT")));
        EXPECT_THAT(lines, ::testing::Contains(::testing::StartsWith("shop-preview/icon: no shopPreviewGoods")));
        EXPECT_THAT(lines, ::testing::Contains(::testing::StartsWith("slot_data has no progressionSurfaceLocations")));
        EXPECT_THAT(lines, ::testing::Contains("slot_data parsed: 0 boss-lock def(s) (Felled trophies)"));
        // The vendor row 1.0 is a floating-point value in JSON, so it is not taken as row 1 and no
        // vendor is reserved.
        EXPECT_FALSE(log.contains("minibaker:"));
        // The application counts as done despite the bad data, so it does not stay pending because
        // of one unusable member.
        EXPECT_TRUE(state->seed.slot_data_applied);
        EXPECT_TRUE(state->seed.seed_config->location_flag_map.empty());
        // The scout request is built from the location flags, so with none of those it has nothing
        // to ask for.
        EXPECT_TRUE(state->seed.seed_config->scout_request.request_ids.empty());
        // Later phases run: the map-progression tables latch with nothing to target.
        EXPECT_TRUE(state->seed.progression_targets_applied);
        EXPECT_TRUE(state->seed.progression_targets.empty());
    }
}

// The static tables are read while the connection is made; the application's frame takes them as
// read then and logs each search where it uses the table, as a search of its own would. A read
// made for another connection is not taken: the application reads afresh.
TEST_F(SlotDataLocations, TablesReadWhileConnectingAreTheOnesTheApplicationTakes) {
    // The two passes differ only in whether the read ahead still belongs to the current connection
    // when the application runs.
    for (const bool same_connection : {true, false}) {
        SCOPED_TRACE(same_connection);
        reset_modules();
        h.server.reset();
        write_table("check_lots_table.json", kTable);
        h.start_server(full_room());
        auto state = h.core(h.config());
        // The read ahead is meant for the time when a client exists but is not yet connected, so
        // the test makes sure it is in that state.
        ASSERT_TRUE(state && state->driver.client && state->driver.client->connecting());
        kc::read_static_tables_ahead(kc::tick_context(*state), state->seed);
        // The read runs as a file job, so it has to be finished before the file is deleted;
        // otherwise the result would depend on timing.
        kestrune_tessary::runtime::drain_file_jobs();
        // Gone before the application: only a read made ahead still has it.
        std::filesystem::remove(library / "check_lots_table.json");
        // Raising the counter makes the finished read look as if it were made for an earlier
        // connection, without a real reconnect.
        if (!same_connection) ++state->driver.connections;

        ks_base::log::Capture log;
        ASSERT_TRUE(Harness::connect(*state));
        kc::TickFrame frame;
        session_test::apply_slot_data(*state, frame);
        ASSERT_TRUE(state->seed.slot_data_applied);
        const auto lines = step_lines(log);
        // Gives a line's index, or the number of lines when it is missing.
        const auto at = [&](std::string_view line) { return std::find(lines.begin(), lines.end(), line) - lines.begin(); };
        const std::string shop_line =
            "static table: shoplineup_flags.json absent; looked first at " + at_library("shoplineup_flags.json");
        const std::string death_line =
            "static table: death_award_pairs.json absent; looked first at " + at_library("death_award_pairs.json");
        // The same deletion gives two outcomes: the read ahead still reports the table as found,
        // while a fresh read reports it absent.
        const std::string lots_line = same_connection ? "static table: check_lots_table.json <- " +
                                                            at_library("check_lots_table.json") + " (beside TY client DLL)"
                                                      : "static table: check_lots_table.json absent; looked first at " +
                                                            at_library("check_lots_table.json");
        // Each search is logged once, where the application reaches the table, in that order.
        ASSERT_LT(at(death_line), static_cast<std::ptrdiff_t>(lines.size()));
        EXPECT_LT(at(shop_line), at(lots_line));
        EXPECT_LT(at(lots_line), at(death_line));
        EXPECT_EQ(std::count(lines.begin(), lines.end(), lots_line), 1);
        const auto lots = kestrune_tessary::check_lots::test_support::configured();
        ASSERT_TRUE(lots);
        if (same_connection) {
            EXPECT_THAT(lots->map_goods_blank, UnorderedElementsAre(Pair(10u, ElementsAre(1)), Pair(60u, ElementsAre(3))));
        } else {
            // Without the table the lots cannot be scoped, so the application falls back to
            // rewriting every lot and says so.
            EXPECT_TRUE(log.contains("rewritten as before"));
        }
    }
}

// The flag poll's extra tables in the configuration file are read with the static tables, off
// the frame: the application's frame takes what was read, even when the file is gone by then.
TEST_F(SlotDataLocations, TheConfigurationFilesFlagTablesAreReadWhileConnecting) {
    const auto mod_dir = shared::utils::mod_directory();
    ASSERT_TRUE(mod_dir.has_value());
    const auto file = mod_dir->get() / "tyconfig.json";
    // The folder is not the fixture's own, so the test stops rather than overwrite and later
    // delete a configuration that is already there.
    ASSERT_FALSE(std::filesystem::exists(file));
    std::filesystem::create_directories(mod_dir->get());
    std::ofstream(file, std::ios::binary) << R"({"location_flags": {"9901": 1234}})";
    // ASSERT leaves the test early, so the file is deleted by a destructor. On the normal path it
    // is already gone by then, which is no error for remove.
    struct Remove {
        std::filesystem::path file;
        ~Remove() { std::filesystem::remove(file); }
    } remove{file};

    h.start_server(full_room());
    auto state = h.core(h.config());
    ASSERT_TRUE(state && state->driver.client && state->driver.client->connecting());
    // The same call that reads the static tables also picks up the configuration file, so no
    // separate step is needed.
    kc::read_static_tables_ahead(kc::tick_context(*state), state->seed);
    kestrune_tessary::runtime::drain_file_jobs();
    // With the file gone before the application, the merged entry can only come from the read made
    // ahead.
    std::filesystem::remove(file);

    ks_base::log::Capture log;
    ASSERT_TRUE(Harness::connect(*state));
    kc::TickFrame frame;
    session_test::apply_slot_data(*state, frame);
    ASSERT_TRUE(state->seed.slot_data_applied);
    EXPECT_TRUE(log.contains("flag-poll: merged table " + file.string()));
    // The counts are of the file's own entries: one location, 9901 with flag 1234, and no sweep
    // flags.
    EXPECT_TRUE(log.contains("flag-poll config: 1 location flags, 0 sweep flags"));
    ASSERT_TRUE(state->seed.flag_poll_table);
    // The entry must also reach the table that is polled, not just the log.
    EXPECT_EQ(state->seed.flag_poll_table->count(9901), 1u);
}

}  // namespace slot_data_locations_test
