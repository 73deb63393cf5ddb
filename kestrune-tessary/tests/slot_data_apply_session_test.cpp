// The slot-data application in a session connected over loopback to the test server fixture.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <boost/json/parse.hpp>

#include <algorithm>
#include <limits>
#include <chrono>
#include <thread>
#include <string>
#include <unordered_map>
#include <vector>

#include "kestrune_tessary/checks/check_lots.hpp"
#include "kestrune_tessary/checks/enemy_drops.hpp"
#include "kestrune_tessary/core/slot_data_apply.hpp"
#include "kestrune_tessary/core/static_tables.hpp"
#include "kestrune_tessary/core/core_tick.hpp"
#include "kestrune_tessary/core/flagpoll.hpp"
#include "kestrune_tessary/delivery/keyitems.hpp"
#include "kestrune_tessary/gameplay/stone_upgrade.hpp"
#include "kestrune_tessary/shops/shop_hints.hpp"
#include "kestrune_tessary/shops/shop_stock.hpp"
#include "ks_logic/core/slot_data.hpp"
#include "session_support.hpp"
#include "shared/crash_registries.hpp"
#include "ks_base/log.hpp"

namespace slot_data_apply_session_test {

namespace kc = kestrune_tessary::core;
using session_test::Harness;

// A small seed whose slot data these cases pin key for key: the sample seed as it stood before it
// carried the whole contract (its dump, item map and lines are what they count).
fixture::RoomSpec seed_room() {
    auto room = fixture::load_room(std::filesystem::path(KS_FIXTURE_ROOMS) / "incomplete_seed.json");
    EXPECT_TRUE(room.has_value()) << (room ? "" : room.error());
    return room ? std::move(*room) : fixture::RoomSpec{};
}

// Runs the two phases of one tick that apply the slot data and reconcile the features.
void apply_tick(session_test::Session& state) {
    kc::TickFrame frame;
    if (auto* client = kc::connected_client(state)) frame.room_seed = client->seed_name;
    kc::slot_data_application_phase(kc::tick_context(state), state.seed, state.save, state.checks, state.bingo, state.view, frame);
    kc::feature_handshake_phase(kc::tick_context(state), state.seed, state.bingo, state.tobbin);
}

// The same until the application has finished.
void apply_phases(session_test::Session& state) {
    kc::TickFrame frame;
    if (auto* client = kc::connected_client(state)) frame.room_seed = client->seed_name;
    session_test::apply_slot_data(state, frame);
    kc::feature_handshake_phase(kc::tick_context(state), state.seed, state.bingo, state.tobbin);
}

std::vector<std::string> toast_texts(const session_test::Session& state) {
    std::vector<std::string> out;
    for (const auto& t : state.toasts.toasts) out.push_back(t.text);
    return out;
}

// That room with Tarn's slot data replaced.
fixture::RoomSpec room_with_slot_data(std::string_view slot_data) {
    auto room = seed_room();
    room.players.at(0).slot_data = boost::json::parse(slot_data);
    return room;
}

class SlotDataApplySession : public ::testing::Test {
protected:
    session_test::SessionPtr connect(fixture::RoomSpec room = seed_room()) {
        h.start_server(std::move(room));
        auto state = h.core(h.config());
        EXPECT_TRUE(state && Harness::connect(*state));
        return state;
    }
    Harness h;
};

// A great rune's possession flag that also detects a location of this seed waits for that
// location: the application reads which ones do from the flag-poll table it installs and puts
// the map in place with the session's tables.
TEST_F(SlotDataApplySession, ThePossessionMapIsReadFromTheFlagPollTableTheApplicationInstalls) {
    auto room = seed_room();
    room.players.at(0).slot_data.as_object()["locationFlags"] =
        boost::json::parse(R"({"9001": 171, "9002": 1040, "9003": 176, "9005": 171})");
    kestrune_tessary::keyitems::reset_state();
    auto state = connect(std::move(room));
    ASSERT_TRUE(state);
    ks_base::log::Capture log;
    apply_phases(*state);
    ASSERT_TRUE(state->seed.slot_data_applied);
    EXPECT_EQ(kestrune_tessary::keyitems::test_support::possession_map(),
              (ks_logic::great_runes::PossessionMap{{171, {9001, 9005}}, {176, {9003}}}));
    EXPECT_EQ(log.count("great-rune possession: 2/7 flag(s) still carry a location in this seed -> conservative "
                        "mode for those: 171 (9001/9005), 176 (9003)"),
              1u);
    kestrune_tessary::keyitems::reset_state();
}

TEST_F(SlotDataApplySession, SampleSeedIsDumpedBuildsTheItemMapAndHonoursItsFeature) {
    auto state = connect();
    ASSERT_TRUE(state);
    ks_base::log::Capture log;
    apply_phases(*state);

    // The dump: a header with the key count, then one line per key in key order.
    const auto messages = log.messages();
    auto header = std::find(messages.begin(), messages.end(), "slot_data dump (6 keys):");
    ASSERT_NE(header, messages.end());
    ASSERT_GE(messages.end() - header, 7);
    const std::vector<std::string> dumped(header + 1, header + 7);
    EXPECT_EQ(dumped, (std::vector<std::string>{
                          R"(  itemCounts = {"7003":5})",
                          R"(  options = {"death_link":0,"reveal_sweep_boss_names":1})",
                          R"(  profile = "greenfield")",
                          R"(  requiresClientFeatures = ["reveal_sweep_boss_names"])",
                          R"(  tyIdsToItemIds = {"7001":1073742824,"7002":1073751824,"7003":1073744824,)"
                          R"("7004":1073749824,"7005":1073751864})",
                          R"(  versions = "contract/189fbb37 tyworld/1.0.0")",
                      }));
    EXPECT_TRUE(log.contains("VERSION: OK -- contract/189fbb37 tyworld/1.0.0 (client contract/189fbb37)"));
    EXPECT_TRUE(log.contains("=== KS-TY client 1.0.0 ("));
    EXPECT_TRUE(log.contains("| contract contract/189fbb37 tyworld/1.0.0 | slot 'Tarn' ==="));
    EXPECT_TRUE(log.contains("seed: IncompleteSeed01 | slot 'Tarn'"));
    EXPECT_TRUE(log.contains("slot_data parsed: 5 item-map, 0 area-lock, 0 progressive; player 'Tarn'"));
    EXPECT_TRUE(log.contains(R"(feature-handshake: honoured ["reveal_sweep_boss_names"])"));
    EXPECT_FALSE(log.contains("DECLARED but NOT ARMED"));

    ASSERT_TRUE(state->seed.slot_data_applied);
    ASSERT_TRUE(state->seed.item_map.has_value());
    EXPECT_EQ(state->seed.item_map->size(), 5u);
    EXPECT_EQ(state->seed.item_map->at(7005), 0x40002738u);
    EXPECT_EQ(state->seed.item_counts.at(7003), 5);
    EXPECT_EQ(state->seed.player_name, "Tarn");
    EXPECT_EQ(state->seed.parsed_seed, "IncompleteSeed01");
    ASSERT_TRUE(state->seed.seed_config.has_value());
    EXPECT_EQ(state->seed.seed_config->protected_goods_rows,
              (std::unordered_set<std::uint32_t>{1000, 10000, 3000, 8000, 0x2738}));
    EXPECT_EQ(state->seed.seed_config->own_item_names.size(), 5u);
    EXPECT_EQ(state->seed_tags(), (shared::core::SeedTags{false, false, false}));
    EXPECT_FALSE(state->seed.seed_refusal.has_value());
    EXPECT_TRUE(state->toasts.toasts.empty());
}

// The own items' names are looked up a few at a time, the walk resuming where a tick's time ran
// out: whatever the cut, they come whole, in the item map's order, without the ids the data
// package does not name.
TEST_F(SlotDataApplySession, OwnItemNamesComeWholeInMapOrderHoweverTheWalkIsCut) {
    auto room = seed_room();
    auto& names = room.games.at("Kestrune").as_object().at("item_name_to_id").as_object();
    auto& ids = room.players.at(0).slot_data.as_object().at("tyIdsToItemIds").as_object();
    for (int i = 0; i < 60; ++i) {
        names[fmt::format("Relic {}", i)] = 8000 + i;
        ids[std::to_string(8000 + i)] = 0x40000000 + 3000 + i;
    }
    ids["8999"] = 0x40000000 + 3999;  // an id the package does not name
    auto state = connect(std::move(room));
    ASSERT_TRUE(state);
    apply_phases(*state);
    ASSERT_TRUE(state->seed.seed_config.has_value());
    const auto* client = kc::connected_client(*state);
    ASSERT_NE(client, nullptr);
    const auto& item_map = state->seed.seed_config->item_map;
    ASSERT_EQ(item_map.size(), 66u);
    std::vector<std::string> whole;
    auto all = item_map.begin();
    kc::own_item_names(item_map, all, item_map.size(), &client->own_game(), whole);
    EXPECT_EQ(all, item_map.end());
    EXPECT_EQ(whole.size(), 65u);
    EXPECT_EQ(std::count(whole.begin(), whole.end(), "Relic 59"), 1);
    EXPECT_EQ(state->seed.seed_config->own_item_names, whole);
    for (const std::size_t cut : {1u, 3u, 8u, 100u}) {
        SCOPED_TRACE(cut);
        std::vector<std::string> parts;
        auto next = item_map.begin();
        while (next != item_map.end()) kc::own_item_names(item_map, next, cut, &client->own_game(), parts);
        EXPECT_EQ(parts, whole);
    }
}

TEST_F(SlotDataApplySession, AReconnectToTheSameSlotDoesNotApplyAgain) {
    auto state = connect();
    ASSERT_TRUE(state);
    apply_phases(*state);
    ASSERT_TRUE(state->seed.slot_data_applied);

    h.server->drop();
    ASSERT_TRUE(Harness::pump_until(*state, [&] { return !state->driver.connected(); }));
    tessary_rs::client::reconnect(state->driver);
    ASSERT_TRUE(Harness::connect(*state));

    const auto generation = shared::crash_handler::registries().seed_ids.generation();
    ks_base::log::Capture log;
    apply_phases(*state);
    EXPECT_EQ(log.count("slot_data dump"), 0u);
    EXPECT_EQ(log.count("feature-handshake"), 0u);
    EXPECT_TRUE(state->seed.slot_data_applied);
    // Not applied again: the crash registry keeps this seed's ids.
    EXPECT_EQ(shared::crash_handler::registries().seed_ids.generation(), generation);
}

TEST_F(SlotDataApplySession, AfterTheResetANewSeedIsAppliedWithTheSeedChangedLine) {
    auto state = connect();
    ASSERT_TRUE(state);
    apply_phases(*state);
    state->seed.last_applied_seed = "EarlierSeed";
    state->reset_per_seed_state();
    EXPECT_FALSE(state->seed.seed_config.has_value());

    // The earlier seed's ids leave the crash registry before the new seed's writers run.
    auto& seed_ids = shared::crash_handler::registries().seed_ids;
    seed_ids.register_id(0x40000123, shared::crash_handler::kEnemyDropRoll);
    const auto generation = seed_ids.generation();
    ks_base::log::Capture log;
    apply_phases(*state);
    EXPECT_EQ(seed_ids.generation(), generation + 1);
    EXPECT_FALSE(seed_ids.lookup(0x40000123));
    EXPECT_TRUE(log.contains("seed: IncompleteSeed01 -- SEED CHANGED (previous EarlierSeed). Everything above this line "
                             "belongs to a DIFFERENT seed; do not read the two halves of this log as one session."));
    EXPECT_EQ(log.count("slot_data dump (6 keys):"), 1u);
    EXPECT_EQ(state->seed.last_applied_seed, "IncompleteSeed01");
}

TEST_F(SlotDataApplySession, DeclaredButDarkAndUnknownFeaturesAreLoggedAndToasted) {
    auto state = connect(room_with_slot_data(
        R"({"versions": "contract/189fbb37 tyworld/1.0.0", "requiresClientFeatures": ["bingo_v1", "hover_boots_v9"]})"));
    ASSERT_TRUE(state);
    ks_base::log::Capture log;
    apply_phases(*state);

    EXPECT_TRUE(log.contains("CLIENT TOO OLD: This seed needs client feature(s) this build does not have: "
                             "hover_boots_v9."));
    EXPECT_TRUE(log.contains("feature-handshake: DECLARED but NOT ARMED: bingo_v1. The seed asked this client"));
    EXPECT_TRUE(log.contains("feature-handshake: 2 declared, 0 armed as declared, 1 declared-but-dark, "));
    EXPECT_EQ(toast_texts(*state),
              (std::vector<std::string>{
                  "Client too old for this seed: hover_boots_v9",
                  "Seed asked for bingo_v1 but it did not arm -- regenerate with an updated tyworld",
              }));
}

TEST_F(SlotDataApplySession, AVersionMismatchKeepsTheRefusalAndStillApplies) {
    auto state = connect(room_with_slot_data(R"({"versions": "contract/deadbeef tyworld/0.9.1",
                                                 "tyIdsToItemIds": {"7001": 1073742824}})"));
    ASSERT_TRUE(state);
    state->seed.refusal_shown = true;
    ks_base::log::Capture log;
    apply_phases(*state);

    EXPECT_EQ(log.count("VERSION MISMATCH -- tyworld sent [contract/deadbeef tyworld/0.9.1] but this client was "
                        "BUILT against contract/189fbb37."),
              1u);
    ASSERT_TRUE(state->seed.seed_refusal.has_value());
    EXPECT_EQ(*state->seed.seed_refusal,
              "Tessary: this seed was built for tyworld 0.9.1; this client is 1.0.0.          Nothing from this "
              "pairing is safe to trust. Use the client that matches the seed, or          ask your host to "
              "regenerate the seed on 1.0.0.");
    EXPECT_FALSE(state->seed.refusal_shown);
    EXPECT_TRUE(state->seed.slot_data_applied);
    EXPECT_EQ(state->seed.item_map->size(), 1u);
}

TEST_F(SlotDataApplySession, OptionsSetTheSeedTagsAndTheUpgradeModules) {
    auto state = connect(room_with_slot_data(R"({"options": {"death_link": 1, "trap_link": true, "region_sync": 0,
                                                 "auto_upgrade_from_stones": 1}})"));
    ASSERT_TRUE(state);
    EXPECT_FALSE(state->seed_tags().has_value());
    ks_base::log::Capture log;
    apply_phases(*state);

    EXPECT_EQ(state->seed_tags(), (shared::core::SeedTags{true, true, false}));
    EXPECT_TRUE(kestrune_tessary::stone_upgrade::armed());
    EXPECT_TRUE(log.contains("DeathLink: ENABLED"));
    EXPECT_TRUE(log.contains("stone_auto_upgrade: armed (held-level option off, regular stone cost cap 0)"));
    EXPECT_TRUE(log.contains("VERSION: tyworld sent no `versions`"));
    EXPECT_TRUE(log.contains("=== KS-TY client 1.0.0 ("));
    EXPECT_TRUE(log.contains("| contract (none) | slot 'Tarn' ==="));
    // Without a declared list every armed feature is "on but undeclared" (message insertion is
    // armed until something switches it off).
    EXPECT_TRUE(log.contains(
        R"(feature-handshake: on but undeclared ["stone_auto_upgrade", "spawn_traps", "blackout", "trap_link", "shop_preview_fmg_insert"])"));
    kestrune_tessary::stone_upgrade::set_armed(false);
}

TEST_F(SlotDataApplySession, TheCoreTickAppliesTheSlotDataInItsPhase) {
    auto state = connect();
    ASSERT_TRUE(state);
    ks_base::log::Capture log;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!state->seed.slot_data_applied && std::chrono::steady_clock::now() < deadline) {
        kc::tick(*state);
        std::this_thread::yield();
    }
    EXPECT_TRUE(state->seed.slot_data_applied);
    EXPECT_EQ(log.count("slot_data dump (6 keys):"), 1u);
    EXPECT_EQ(log.count(R"(feature-handshake: honoured ["reveal_sweep_boss_names"])"), 1u);
    kc::tick(*state);
    EXPECT_EQ(log.count("slot_data dump (6 keys):"), 1u);
}

// A tick whose earlier phases already took the application's time (the take-over tick, a busy
// frame in the world) still runs one step, and the run still ends: the tick that finds every step
// done puts the tables in place however late it began.
TEST_F(SlotDataApplySession, TicksThatBeginPastTheirTimeStillApplyAStepEachAndFinish) {
    auto state = connect();
    ASSERT_TRUE(state);
    ks_base::log::Capture log;
    int ticks = 0;
    // Ticks a millisecond apart: the steps that wait for the file-jobs worker wait for it whatever
    // else that worker has to do on a loaded machine.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!state->seed.slot_data_applied && std::chrono::steady_clock::now() < deadline) {
        kc::TickFrame frame;
        frame.room_seed = kc::connected_client(*state)->seed_name;
        frame.began -= std::chrono::seconds(1);
        kc::slot_data_application_phase(kc::tick_context(*state), state->seed, state->save, state->checks, state->bingo, state->view,
                                        frame);
        ++ticks;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(state->seed.slot_data_applied);
    EXPECT_GT(ticks, 10);  // one step a tick
    ASSERT_TRUE(state->seed.seed_config.has_value());
    EXPECT_EQ(state->seed.player_name, "Tarn");
    // The dump, a line a tick, is whole and in order: one line per member, by key bytes.
    const auto& slot = kc::connected_client(*state)->slot_data->as_object();
    std::vector<std::string> expected{"slot_data dump (6 keys):"};
    std::vector<std::string> keys;
    for (const auto& member : slot) keys.emplace_back(member.key());
    std::sort(keys.begin(), keys.end());
    for (const auto& key : keys) {
        expected.push_back("  " + key + " = " + ks_logic::slot_data::dump_value_text(slot.at(key)));
    }
    ASSERT_EQ(expected.size(), 7u);
    const auto messages = log.messages();
    const auto header = std::find(messages.begin(), messages.end(), expected.front());
    ASSERT_GE(std::distance(header, messages.end()), 7);
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(*(header + static_cast<std::ptrdiff_t>(i)), expected[i]);
    EXPECT_EQ(log.count("slot_data dump (6 keys):"), 1u);
}

// Cut to 32 bits, 0x140002328 would be goods 0x40002328: another item than the seed names.
TEST_F(SlotDataApplySession, HostItemIdsOutsideThirtyTwoBitsAreDroppedNotCut) {
    auto room = seed_room();
    room.players.at(0).slot_data.as_object()["tyIdsToItemIds"] =
        boost::json::parse(R"({"7001":1073742824,"7002":-1073751824,"7003":5368718120,"7004":4294967295})");
    auto state = connect(std::move(room));
    ASSERT_TRUE(state);
    ks_base::log::Capture log;
    apply_phases(*state);

    ASSERT_TRUE(state->seed.item_map);
    EXPECT_EQ(*state->seed.item_map,
              (std::unordered_map<std::int64_t, std::uint32_t>{{7001, 1073742824u}, {7004, 4294967295u}}));
    ASSERT_TRUE(state->seed.seed_config);
    EXPECT_EQ(state->seed.seed_config->item_map.size(), 2u);
    std::vector<std::string> drops;
    for (const auto& line : log.messages(ks_base::log::Level::Warn)) {
        if (line.find("tyIdsToItemIds") != std::string::npos) drops.push_back(line);
    }
    EXPECT_EQ(drops,
              (std::vector<std::string>{
                  "slot_data: `tyIdsToItemIds` maps item 7002 to -1073751824, which is no 32-bit host item id -- "
                  "DROPPED (cut to 32 bits it would grant another item)",
                  "slot_data: `tyIdsToItemIds` maps item 7003 to 5368718120, which is no 32-bit host item id -- "
                  "DROPPED (cut to 32 bits it would grant another item)",
              }));
    EXPECT_TRUE(log.contains("slot_data parsed: 2 item-map, 0 area-lock, 0 progressive; player 'Tarn'"));
}

// The sweep tables are part of the seed configuration, and the flag poll's tables come from there;
// the start-configuration line states the start keys and the region locks' random start.
TEST_F(SlotDataApplySession, SweepTablesAndTheStartConfigurationAreReadIntoTheSeedConfiguration) {
    auto room = seed_room();
    auto& slot = room.players.at(0).slot_data.as_object();
    slot["locationFlags"] = boost::json::parse(R"({"9101": 1040, "9102": 1041, "9103": 1042})");
    slot["dungeonSweeps"] = boost::json::parse(R"({"9101": [9102]})");
    slot["dungeonSweepFlags"] = boost::json::parse(R"({"2000": [9102, 9103]})");
    slot["startRegion"] = "Fenmarch";
    slot["startGraces"] = boost::json::parse("[71000, 71001]");
    slot["startItems"] = boost::json::parse("[1, 2, 3]");
    slot["reveal_all_maps"] = true;
    slot["randomStartWarpFlag"] = 1060;
    slot["randomStartAreaId"] = 6100000;
    slot["randomStartDoneFlag"] = 1061;
    auto state = connect(std::move(room));
    ASSERT_TRUE(state);
    ks_base::log::Capture log;
    apply_phases(*state);

    ASSERT_TRUE(state->seed.seed_config);
    const auto& config = *state->seed.seed_config;
    EXPECT_EQ(config.dungeon_sweeps, (ks_logic::flagpoll::LocationSweepGroups{{9101, {9102}}}));
    EXPECT_EQ(config.dungeon_sweep_flags, (ks_logic::flagpoll::FlagSweepGroups{{2000, {9102, 9103}}}));
    EXPECT_EQ(state->checks.flag_poll.location_sweeps, config.dungeon_sweeps);
    EXPECT_EQ(state->checks.flag_poll.flag_sweeps, config.dungeon_sweep_flags);
    EXPECT_EQ(state->seed.sweep_group_locations, (std::unordered_set<std::int64_t>{9102, 9103}));
    EXPECT_EQ(log.count("startcfg: start_region=Fenmarch | startGraces=2 reveal_maps=true startItems=3 | randomStart "
                        "warp/area/done=1060/6100000/1061 | area_locks=0"),
              1u);
    // In its place: after the seed line, before the held runes are read.
    const auto messages = log.messages();
    const auto at = [&](std::string_view prefix) {
        return std::find_if(messages.begin(), messages.end(), [&](const std::string& m) { return m.starts_with(prefix); });
    };
    EXPECT_LT(at("seed: IncompleteSeed01"), at("startcfg: "));
    EXPECT_LT(at("startcfg: "), at("slot_data parsed: "));
}

TEST_F(SlotDataApplySession, AStartConfigurationWithoutItsKeysStatesItsDefaults) {
    auto state = connect(room_with_slot_data(R"({"startRegion": 7})"));
    ASSERT_TRUE(state);
    ks_base::log::Capture log;
    apply_phases(*state);
    EXPECT_EQ(log.count("startcfg: start_region= | startGraces=0 reveal_maps=false startItems=0 | randomStart "
                        "warp/area/done=0/0/0 | area_locks=0"),
              1u);
}

// A seed too large for one tick is applied over several: until the last, nothing of it is in the
// session (no configuration, no flag-poll table, not applied), and the lines come once, in order.
// The tables built a slice a tick come out as they would in one go: the hint module is handed its
// check-flag table whole (a flag two locations share names one of them), and the scout asks for
// every location in ascending order.
TEST_F(SlotDataApplySession, ALargeSeedIsAppliedOverSeveralTicksAndInstalledOnlyWhenDone) {
    auto room = seed_room();
    boost::json::object flags;
    constexpr std::size_t kLocations = 6000;
    // Keys in a scrambled order, so that the scout's ids come out of the walk unsorted.
    for (std::size_t i = 0; i < kLocations; ++i) {
        const std::size_t k = (i * 7919) % kLocations;
        flags[std::to_string(100000 + k)] = 500000 + k;
    }
    flags["100010"] = 500011;  // shares 100011's flag
    room.players.at(0).slot_data.as_object()["locationFlags"] = std::move(flags);
    auto state = connect(std::move(room));
    ASSERT_TRUE(state);
    ks_base::log::Capture log;
    kestrune_tessary::shop_hints::test_support::reset();

    int ticks = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!state->seed.slot_data_applied && std::chrono::steady_clock::now() < deadline) {
        apply_tick(*state);
        ++ticks;
        if (state->seed.slot_data_applied) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_FALSE(state->seed.seed_config.has_value());
        EXPECT_FALSE(state->seed.flag_poll_table.has_value());
        EXPECT_FALSE(state->seed.item_map.has_value());
        EXPECT_FALSE(state->seed.tag_options.has_value());
        // The hint module has no table, or the whole one: never a part turned round so far.
        if (const auto table = kestrune_tessary::shop_hints::test_support::flag_table()) {
            EXPECT_EQ(table->size(), kLocations - 1);
        }
    }
    ASSERT_TRUE(state->seed.slot_data_applied);
    EXPECT_GT(ticks, 3);
    ASSERT_TRUE(state->seed.seed_config);
    const auto& location_flags = state->seed.seed_config->location_flag_map;
    EXPECT_EQ(location_flags.size(), kLocations);
    ASSERT_TRUE(state->seed.flag_poll_table);
    EXPECT_EQ(state->seed.flag_poll_table->size(), kLocations);
    EXPECT_EQ(location_flags.at(100042), 500042u);

    const auto table = kestrune_tessary::shop_hints::test_support::flag_table();
    ASSERT_TRUE(table);
    EXPECT_EQ(table->size(), kLocations - 1);
    for (const auto& [location, flag] : location_flags) {
        if (flag == 500011) continue;
        ASSERT_EQ(table->at(flag), location) << flag;
    }
    ASSERT_TRUE(table->contains(500011));
    EXPECT_TRUE(table->at(500011) == 100010 || table->at(500011) == 100011);
    EXPECT_FALSE(table->contains(500010));
    // The same table as a copy made as the application makes it, turned round in one go.
    {
        std::unordered_map<std::int64_t, std::uint32_t> copy;
        copy.reserve(location_flags.size());
        for (const auto& entry : location_flags) copy.insert(entry);
        kestrune_tessary::shop_hints::CheckFlagMap turned;
        ASSERT_TRUE(kestrune_tessary::shop_hints::turn_round(copy, turned, copy.size()));
        kestrune_tessary::shop_hints::configure(std::move(turned));
        EXPECT_EQ(kestrune_tessary::shop_hints::test_support::flag_table(), table);
    }

    std::vector<std::int64_t> ids;
    for (const auto& [location, flag] : location_flags) ids.push_back(location);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(state->seed.seed_config->scout_request.retry_ids, ids);
    EXPECT_EQ(log.count("slot_data dump (7 keys):"), 1u);
    EXPECT_EQ(log.count("flag-poll table: 6000 location flags (0 sweep groups)"), 1u);
    EXPECT_EQ(log.count(R"(feature-handshake: honoured ["reveal_sweep_boss_names"])"), 1u);
    const auto messages = log.messages();
    const auto at = [&](std::string_view prefix) {
        return std::find_if(messages.begin(), messages.end(), [&](const std::string& m) { return m.starts_with(prefix); });
    };
    EXPECT_LT(at("slot_data dump"), at("=== KS-TY client"));
    EXPECT_LT(at("=== KS-TY client"), at("slot_data parsed: "));
    EXPECT_LT(at("slot_data parsed: "), at("feature-handshake: "));
}

// A seed whose check-lot lists, rolls and shop stock run to thousands of rows reads them over
// several ticks, each list split wherever a tick's share ends, with forms of one number in
// different shares; each module ends up with the table a whole read of the slot gives.
TEST_F(SlotDataApplySession, LargeTablesReadOverTicksAreTheWholeTables) {
    auto room = seed_room();
    auto& slot = room.players.at(0).slot_data.as_object();
    boost::json::object lists[4];
    boost::json::object drops;
    boost::json::object stock;
    // Forms of one number far apart in the object's order: "0030000" is read first and "030000"
    // (later in byte order, earlier than "30000") last, so it wins; "+10000" loses to "10000".
    lists[0]["0030000"] = boost::json::array{5};
    drops["0030000"] = boost::json::array{1, 5};
    for (std::size_t i = 0; i < 6000; ++i) {
        lists[i % 4][std::to_string(10000 + i)] = boost::json::array{1, 2};
        drops[std::to_string(400000 + i)] = boost::json::array{1, 3000 + i, 2, 4000 + i};
        stock[std::to_string(100000 + i)] = boost::json::array{5000 + i, 3, 100};
    }
    lists[0]["030000"] = boost::json::array{6};
    lists[0]["+10000"] = boost::json::array{9};
    drops["030000"] = boost::json::array{1, 6};
    stock["+100000"] = boost::json::array{1, 1, 1};
    slot["checkLotBlankMap"] = std::move(lists[0]);
    slot["checkLotBlankEnemy"] = std::move(lists[1]);
    slot["checkLotZeroMap"] = std::move(lists[2]);
    slot["checkLotZeroEnemy"] = std::move(lists[3]);
    slot["tyPlaceholderGoods"] = 9999;
    slot["enemyDropRoll"] = std::move(drops);
    slot["shopInfiniteStock"] = std::move(stock);
    const boost::json::value whole = slot;
    auto state = connect(std::move(room));
    ASSERT_TRUE(state);
    kestrune_tessary::check_lots::test_support::reset();
    kestrune_tessary::enemy_drops::test_support::reset();
    kestrune_tessary::shop_stock::test_support::reset();

    int ticks = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!state->seed.slot_data_applied && std::chrono::steady_clock::now() < deadline) {
        apply_tick(*state);
        ++ticks;
    }
    ASSERT_TRUE(state->seed.slot_data_applied);
    EXPECT_GT(ticks, 4);

    // What the application read over its ticks is each table as one read of it gives it.
    namespace sd = ks_logic::slot_data;
    constexpr auto kWhole = std::numeric_limits<std::size_t>::max();
    const auto lists_of = [&](std::string_view key) {
        sd::LotSlotListsRead read;
        EXPECT_TRUE(sd::read_lot_slot_lists(whole, key, read, kWhole));
        return std::move(read.out);
    };
    const auto blank_map = lists_of("checkLotBlankMap");
    EXPECT_THAT(blank_map.at(30000), testing::ElementsAre(6));
    EXPECT_THAT(blank_map.at(10000), testing::ElementsAre(1, 2));
    const auto lots = kestrune_tessary::check_lots::test_support::configured();
    ASSERT_TRUE(lots);
    EXPECT_EQ(lots->map_goods_blank, blank_map);
    EXPECT_EQ(lots->enemy_goods_blank, lists_of("checkLotBlankEnemy"));
    EXPECT_EQ(lots->map_non_goods, lists_of("checkLotZeroMap"));
    EXPECT_EQ(lots->enemy_non_goods, lists_of("checkLotZeroEnemy"));
    EXPECT_EQ(lots->placeholder_row, 9999u);
    EXPECT_EQ(lots->map_goods_blank.size(), 1501u);

    const auto drop_roll = kestrune_tessary::enemy_drops::test_support::last_configure();
    ASSERT_TRUE(drop_roll);
    sd::SlicedKeyedRead<sd::DropPairs> drops_read;
    EXPECT_TRUE(sd::read_enemy_drop_roll_slice(whole, drops_read, kWhole));
    EXPECT_EQ(*drop_roll, drops_read.out);
    EXPECT_EQ(drop_roll->size(), 6001u);
    EXPECT_THAT(drop_roll->at(30000), testing::ElementsAre(testing::Pair(1, 6)));
    const auto shop = kestrune_tessary::shop_stock::test_support::last_configure();
    ASSERT_TRUE(shop);
    sd::SlicedKeyedRead<sd::ShopStockEntry> stock_read;
    EXPECT_TRUE(sd::read_shop_infinite_stock_slice(whole, stock_read, kWhole));
    EXPECT_EQ(*shop, stock_read.out);
    EXPECT_EQ(shop->at(100000).goods, 5000u);
}

// A slot with many locations latches its map-progression tables on ticks after the one that put
// the application in place (gathering a share a tick, then grouping on a tick of its own); until
// then they stay as they were. A location the server adds to the slot while the gathering is under
// way (its table may rehash) starts the gathering over, and is in the tables.
TEST_F(SlotDataApplySession, ALargeSlotsMapProgressionTablesFollowOnTicksOfTheirOwn) {
    auto room = seed_room();
    auto& own = room.players.at(0);
    const auto placed = own.locations.begin()->second;
    constexpr std::size_t kLocations = 6000;
    auto& names = room.games.at(own.game).as_object()["location_name_to_id"].as_object();
    // Every third one is on the progression surface, and so is one the slot does not hold.
    boost::json::array surface{5555555};
    std::unordered_set<std::int64_t> expected_targets;
    for (std::size_t i = 0; i < kLocations; ++i) {
        own.locations[100000 + static_cast<std::int64_t>(i)] = placed;
        names[fmt::format("Far Spot {}", i)] = 100000 + static_cast<std::int64_t>(i);
        if (i % 3 == 0) {
            surface.push_back(100000 + static_cast<std::int64_t>(i));
            expected_targets.insert(100000 + static_cast<std::int64_t>(i));
        }
    }
    own.slot_data.as_object()["progressionSurfaceLocations"] = std::move(surface);
    const std::size_t slot_locations = own.locations.size();
    auto state = connect(std::move(room));
    ASSERT_TRUE(state);

    const auto tick = [&] {
        kc::TickFrame frame;
        if (auto* client = kc::connected_client(*state)) frame.room_seed = client->seed_name;
        kc::slot_data_application_phase(kc::tick_context(*state), state->seed, state->save, state->checks, state->bingo, state->view,
                                        frame);
        kc::feature_handshake_phase(kc::tick_context(*state), state->seed, state->bingo, state->tobbin);
        kc::map_progression_tables_phase(kc::tick_context(*state), state->seed, state->checks, frame);
    };
    // The flag-poll tables are built by the file-jobs worker meanwhile.
    const auto applied_by = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!state->seed.slot_data_applied && std::chrono::steady_clock::now() < applied_by) {
        tick();
        std::this_thread::yield();
    }
    ASSERT_TRUE(state->seed.slot_data_applied);
    EXPECT_FALSE(state->seed.progression_targets_applied);
    tick();
    EXPECT_FALSE(state->seed.progression_targets_applied);
    EXPECT_TRUE(state->seed.slot_locations.empty());
    ASSERT_TRUE(state->seed.slot_locations_building);

    // A location the server adds meanwhile.
    auto* client = kc::connected_client(*state);
    ASSERT_NE(client, nullptr);
    client->location_checked.emplace(999999, false);

    // The tables are reserved on the worker; the ticks go on until they are in place.
    int gathering = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!state->seed.progression_targets_applied && std::chrono::steady_clock::now() < deadline) {
        tick();
        ++gathering;
        if (state->seed.progression_targets_applied) break;
        EXPECT_TRUE(state->seed.slot_locations.empty());
    }
    ASSERT_TRUE(state->seed.progression_targets_applied);
    EXPECT_GE(gathering, 2);  // at least a gathering tick, then the grouping tick
    EXPECT_EQ(state->seed.slot_locations.size(), slot_locations + 1);
    EXPECT_TRUE(state->seed.slot_locations.contains(100042));
    EXPECT_TRUE(state->seed.slot_locations.contains(999999));
    for (const auto& [location, checked] : client->location_checked) ASSERT_TRUE(state->seed.slot_locations.contains(location));
    EXPECT_FALSE(state->seed.slot_locations_building);
    // The targets gathered over the ticks are those of the tables taken whole.
    EXPECT_EQ(state->seed.progression_targets, expected_targets);
    EXPECT_EQ(state->seed.progression_targets,
              ks_logic::mfg_targets::progression_targets(state->seed.progression_locations, state->seed.slot_locations, {}).targets);
}

// A run begun on one connection starts over on the next: what it read belongs to the first.
TEST_F(SlotDataApplySession, AnApplicationCutByADisconnectStartsOverOnTheNextConnection) {
    auto room = seed_room();
    boost::json::object flags;
    for (std::size_t i = 0; i < 6000; ++i) flags[std::to_string(100000 + i)] = 500000 + i;
    room.players.at(0).slot_data.as_object()["locationFlags"] = std::move(flags);
    auto state = connect(std::move(room));
    ASSERT_TRUE(state);
    apply_tick(*state);
    apply_tick(*state);
    ASSERT_FALSE(state->seed.slot_data_applied);

    h.server->drop();
    ASSERT_TRUE(Harness::pump_until(*state, [&] { return !state->driver.connected(); }));
    apply_tick(*state);
    EXPECT_EQ(state->seed.slot_data_run, nullptr);
    tessary_rs::client::reconnect(state->driver);
    ASSERT_TRUE(Harness::connect(*state));

    ks_base::log::Capture log;
    for (int i = 0; i < 100 && !state->seed.slot_data_applied; ++i) apply_phases(*state);
    ASSERT_TRUE(state->seed.slot_data_applied);
    EXPECT_EQ(log.count("slot_data dump (7 keys):"), 1u);
    ASSERT_TRUE(state->seed.seed_config);
    EXPECT_EQ(state->seed.seed_config->location_flag_map.size(), 6000u);
}

}  // namespace slot_data_apply_session_test
