// Checks found by event flags, end to end: the whole core tick in the simulated game, connected over
// loopback to the test server fixture's flag room (locations guarded by event flags, both sweep
// tables, decorated location names).

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kestrune_tessary/checks/death_award_sweep.hpp"
#include "ks_logic/checks/sweep_boss_names.hpp"
#include "kestrune_tessary/core/core_tick.hpp"
#include "kestrune_tessary/core/flagpoll.hpp"
#include "kestrune_tessary/delivery/keyitems.hpp"
#include "kestrune_tessary/delivery/reconcile_io.hpp"
#include "kestrune_tessary/delivery/session.hpp"
#include "kestrune_tessary/host/add_item.hpp"
#include "kestrune_tessary/host/test_support.hpp"
#include "platform/host/sim/event_flags.hpp"
#include "platform/host/sim/game_man.hpp"
#include "platform/host/sim/params.hpp"
#include "platform/host/sim/sim_host.hpp"
#include "platform/host/sim/world.hpp"
#include "platform/os/modules.hpp"
#include "session_support.hpp"
#include "shared/core_driver.hpp"
#include "ks_base/log.hpp"

namespace flag_poll_tick_test {

namespace kc = kestrune_tessary::core;
namespace sim = platform::host::sim;
using session_test::Harness;

// The flags room is a clean greenfield seed; the poll also serves seeds that carry parent-location
// sweeps and locations of other slots in their flag table, so this room adds both: 9108's own flag
// sweeps 9109, 9110 and 6001, another slot's location guarded by flag 1051.
fixture::RoomSpec flags_room() {
    auto room = fixture::load_room(std::filesystem::path(KS_FIXTURE_ROOMS) / "flags.json");
    EXPECT_TRUE(room.has_value()) << (room ? "" : room.error());
    if (!room) return fixture::RoomSpec{};
    auto& slot_data = room->players.at(0).slot_data.as_object();
    slot_data["locationFlags"].as_object()["6001"] = 1051;
    slot_data["dungeonSweeps"] = boost::json::parse(R"({"9108": [9109, 9110, 6001]})");
    return std::move(*room);
}

std::vector<std::string> console_lines(const session_test::Session& state) {
    std::vector<std::string> out;
    for (const auto& entry : state.driver.log) out.push_back(tessary_rs::client::to_string(entry.text));
    return out;
}

std::size_t count_of(const std::vector<std::string>& lines, std::string_view line) {
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

class FlagPollTick : public ::testing::Test {
protected:
    void SetUp() override {
        reset();
        host.install();
        world.load_character();
        h.start_server(flags_room());
    }
    void TearDown() override {
        core.reset();
        reset();
    }
    static void reset() {
        kestrune_tessary::detour::test_support::reset_process_state();
        kestrune_tessary::reconcile_io::reset_resume_verdict();
        kestrune_tessary::death_award_sweep::reset_for_tests();
        kc::flag_poll_lookups() = kc::FlagPollLookups{};
    }

    // A client session starts (again) against the same game and room.
    void start() {
        core.reset();
        core = h.core(h.config());
        ASSERT_TRUE(core);
        core->save.save_directory = h.dir.path();
        ASSERT_TRUE(Harness::connect(*core));
    }
    void tick() { session_test::tick_through_application(*core); }
    // Ticks until the next flag poll has run.
    void poll() {
        do {
            tick();
        } while (core->ticks.tick_counter % 15 != 0);
    }
    std::vector<std::vector<std::int64_t>> reports() const { return session_test::location_checks(*h.server); }
    // A session whose vanilla suppressor holds back the goods of 9101's chest: both goods stand for
    // its flag, so a set flag alone never lets a pickup through, only the collected set does.
    static constexpr std::uint32_t kChestGoods = 0x40000fa0;
    static constexpr std::uint32_t kOtherGoods = 0x40000fa1;
    void start_holding_the_chests_goods() {
        params.load(sim::holder::EquipParamGoods,
                    sim::goods_table({sim::GoodsRow{}.row(4000), sim::GoodsRow{}.row(4001)}));
        start();
        poll();
        kestrune_tessary::detour::configure_vanilla_suppressor({{kChestGoods, {1040}}, {kOtherGoods, {1040}}});
        ASSERT_FALSE(kestrune_tessary::detour::test_support::flag_release_enabled());
    }
    void wait_for_checked(std::set<std::int64_t> ids) {
        ASSERT_TRUE(h.server->wait_until([&] {
            auto done = h.checked_on_server();
            return std::includes(done.begin(), done.end(), ids.begin(), ids.end());
        }));
    }

    sim::SimHost host;
    sim::SimWorld world{host};
    sim::EventFlagMan flags{host, {{1}, {3}, {7}, {20010}, {2050480}}};
    sim::ParamRepository params{host};
    sim::SimGameMan game_man{host};
    Harness h;
    session_test::SessionPtr core;
    ks_base::log::Capture log;
};

TEST_F(FlagPollTick, AFlagSetAfterTheBaselineIsReportedOnceOneSetBeforeNeverAlsoAfterARestart) {
    flags.set(1041, true);  // 9102's flag, already set when the client first connects
    start();
    poll();
    EXPECT_TRUE(log.contains(
        "flag-poll table: 11 location flags (2 sweep groups)"));
    EXPECT_TRUE(log.contains("flag-poll baseline: 1 guarding flags already set on connect (excluded); 0 boss(es) "
                             "already felled (banner suppressed)"));
    EXPECT_TRUE(reports().empty());

    flags.set(1040, true);  // the player opens 9101's chest
    poll();
    wait_for_checked({9101});
    poll();
    poll();
    EXPECT_EQ(reports(), (std::vector<std::vector<std::int64_t>>{{9101}}));
    EXPECT_EQ(log.count("flag-poll: 1 new check(s)"), 1u);

    start();  // the client restarts with the game's save; the baseline comes back from the save state
    poll();
    poll();
    EXPECT_EQ(log.count("flag-poll baseline: "), 1u);
    EXPECT_EQ(reports(), (std::vector<std::vector<std::int64_t>>{{9101}}));
    EXPECT_FALSE(h.checked_on_server().contains(9102));
}

TEST_F(FlagPollTick, ABossFelledBetweenSessionsUnderAnEmptyBaselineIsReported) {
    start();
    poll();
    EXPECT_TRUE(log.contains("flag-poll baseline: 0 guarding flags already set on connect"));
    core.reset();

    flags.set(1050, true);  // felled while no client was running
    start();
    poll();
    wait_for_checked({9111});
    EXPECT_EQ(log.count("flag-poll baseline: "), 1u);
}

TEST_F(FlagPollTick, BothSweepKindsFireWithOneBannerAndAssertTheirMembersFlags) {
    start();
    poll();  // baseline: nothing set
    flags.set(2050480800, true);  // read for trigger 2050480811
    flags.set(7625, true);        // the implied terminal flag of group 20010850
    flags.set(1048, true);        // 9108's own flag fires the area sweep
    flags.set(1051, true);        // another slot's location in the seed's table
    poll();
    wait_for_checked({9104, 9105, 9106, 9107, 9108, 9109, 9110});
    for (int i = 0; i < 3; ++i) poll();

    EXPECT_TRUE(log.contains("sweep: group 20010850 fired on implied terminal flag 7625 (the group's own flag never "
                             "landed)"));
    EXPECT_EQ(log.count("sweep: group 20010850 fired on implied terminal flag"), 1u);
    // A banner names the region of its group's last member (the seed's location regions).
    EXPECT_EQ(log.count("Sweep: Mire Chapel [trigger flag 2050480811] -- 2 check(s) granted."), 1u);
    EXPECT_EQ(log.count("Sweep: Mire Chapel [trigger flag 20010850] -- 2 check(s) granted."), 1u);
    const auto lines = console_lines(*core);
    EXPECT_EQ(count_of(lines, "Sweep: Mire Chapel -- 2 checks granted."), 2u);
    EXPECT_TRUE(log.contains("sweep-watch: census -- 2 group(s), 0 already set: [20010850(2), 2050480811(2)]"));
    EXPECT_TRUE(log.contains("sweep-watch: trigger flag 2050480811 -> SET (2 member(s) in its group)"));
    // Members: 9109/9110 share 1049, 9105 has no flag, the others their own.
    EXPECT_TRUE(log.contains("sweep-flush: 6 member(s) granted, 4 flag(s) to assert -- 2 member(s) needed no flag "
                             "asserted: 0 already set, 1 sharing a flag with a sibling, 1 carrying no detection flag"));
    EXPECT_TRUE(log.contains("sweep-flush: 4 swept member flag(s) confirmed set (0 still owed) [wrote 4 flag(s) in "));
    EXPECT_TRUE(log.contains("sweep-flush burst: drained 4 flag(s) in "));
    for (std::uint32_t flag : {1044u, 1046u, 1047u, 1049u}) EXPECT_TRUE(flags.get(flag)) << flag;
    EXPECT_TRUE(log.contains("flag-poll: 7 new check(s)"));
    EXPECT_EQ(core->seed.sweep_granted_locations, (std::unordered_set<std::int64_t>{9104, 9105, 9106, 9107, 9109, 9110}));
    EXPECT_EQ(reports(), (std::vector<std::vector<std::int64_t>>{{9104, 9105, 9106, 9107, 9108, 9109, 9110}}));
    EXPECT_FALSE(h.checked_on_server().contains(9101));  // "bogus" trigger key: skipped
    // The census holds each group's trigger as the last poll read it (the implied terminal flag
    // fires its group without setting the group's own flag).
    EXPECT_EQ(core->checks.flag_poll.sweep_census, (std::map<std::uint32_t, bool>{{20010850, false}, {2050480811, true}}));
    EXPECT_EQ(log.count("sweep-watch: census -- "), 1u);
}

// Each poll hands the pickup sync the flags of the checked locations: a poll that reads the
// same checks as the one before still releases a held pickup whose flag the game has set, and
// one that reads a newly checked location lets its item be picked up again.
TEST_F(FlagPollTick, HeldPickupsFollowEveryPollWhetherItsChecksChangedOrNot) {
    namespace detour = kestrune_tessary::detour;
    ASSERT_NO_FATAL_FAILURE(start_holding_the_chests_goods());
    EXPECT_EQ(world.pick_up(kChestGoods), 0u);
    ASSERT_EQ(detour::test_support::pending_pickups().size(), 1u);

    poll();  // nothing changed: still held
    EXPECT_EQ(detour::test_support::pending_pickups().size(), 1u);

    flags.set(1040, true);  // the chest is opened; the poll still reads the same checked locations
    poll();
    EXPECT_TRUE(detour::test_support::pending_pickups().empty());
    EXPECT_EQ(world.pick_up(kChestGoods), 0u);  // 9101 is not checked yet

    wait_for_checked({9101});
    poll();  // 9101 is checked now
    EXPECT_EQ(world.pick_up(kChestGoods), 1u);
    EXPECT_EQ(world.inventory().held(kChestGoods), 1u);
}

// A poll that reads more checked locations than the one before hands over only their flags; one
// that reads fewer (as against a room that has not seen a check) installs the set it read, so the
// re-pickup of a location no longer checked is held back again.
TEST_F(FlagPollTick, APollThatReadsFewerCheckedLocationsHoldsTheirPickupsBackAgain) {
    ASSERT_NO_FATAL_FAILURE(start_holding_the_chests_goods());
    flags.set(1040, true);
    poll();
    wait_for_checked({9101});
    poll();
    EXPECT_EQ(world.pick_up(kChestGoods), 1u);

    auto* client = core->driver.connected_client();
    ASSERT_NE(client, nullptr);
    // The room's answer to the check marks it checked again when it arrives: it is taken first, so
    // that the view cleared below is the one the next poll reads.
    ASSERT_TRUE(Harness::pump_until(*core, [&] { return client->checked_locations.contains(9101); }));
    client->location_checked[9101] = false;
    poll();
    EXPECT_EQ(world.pick_up(kChestGoods), 0u);
    EXPECT_EQ(world.inventory().held(kChestGoods), 1u);
}

// 9101 and 9102 are guarded by the flags the game sets when the Wraithcall Bell and the Honing Shiv
// are obtained. The slot-data application puts both under the key-item guard: the client's own
// grant of the bell sets its flag, which is no find of the player's; the player's own pickup of
// the shiv is.
TEST_F(FlagPollTick, AFlagSetByTheClientsOwnKeyItemGrantIsNotReported) {
    auto room = flags_room();
    auto& location_flags = room.players.at(0).slot_data.as_object().at("locationFlags").as_object();
    location_flags["9101"] = 60110;
    location_flags["9102"] = 60130;
    h.start_server(std::move(room));
    flags.add_block(60);
    start();
    poll();
    EXPECT_TRUE(log.contains("key-item poll guard: 2 check(s) suppressed from the flag poll when their flag is set by "
                             "a receive: 9101 (flag 60110), 9102 (flag 60130)"));
    kestrune_tessary::keyitems::apply_rider_key_item("Wraithcall Bell");  // the client grants the bell
    ASSERT_TRUE(flags.get(60110));
    poll();
    poll();
    EXPECT_TRUE(reports().empty());

    flags.set(60130, true);  // the player picks the shiv up
    poll();
    wait_for_checked({9102});
    poll();
    EXPECT_EQ(reports(), (std::vector<std::vector<std::int64_t>>{{9102}}));
}

// A table too large for one tick is read over several, each within its share, and what the
// poll found is reported once it has read everything.
TEST_F(FlagPollTick, ALargeTableIsPolledOverSeveralTicks) {
    auto room = flags_room();
    auto& location_flags = room.players.at(0).slot_data.as_object().at("locationFlags").as_object();
    const std::size_t others = 3 * kc::kFlagPollSlice - 10;  // other slots' locations: read, never ours
    for (std::size_t i = 0; i < others; ++i) {
        location_flags[std::to_string(500000 + i)] = 3000 + static_cast<std::int64_t>(i % 900);
    }
    const std::size_t entries = location_flags.size();
    h.start_server(std::move(room));
    start();
    poll();
    ASSERT_TRUE(core->checks.flag_poll.entries);
    ASSERT_EQ(core->checks.flag_poll.entries->size(), entries);
    for (int ticks = 0; core->checks.flag_poll.pass != nullptr; ++ticks) {
        ASSERT_LT(ticks, 30) << "the poll the first due tick began never ended";
        tick();
    }
    flags.set(1040, true);
    poll();
    ASSERT_NE(core->checks.flag_poll.pass, nullptr) << "the due tick reads only its share";
    EXPECT_TRUE(reports().empty());
    int more = 0;
    while (core->checks.flag_poll.pass != nullptr && more < 30) {
        tick();
        ++more;
    }
    EXPECT_EQ(static_cast<std::size_t>(more + 1), (entries + kc::kFlagPollSlice - 1) / kc::kFlagPollSlice);
    wait_for_checked({9101});
    poll();
    poll();
    EXPECT_EQ(reports(), (std::vector<std::vector<std::int64_t>>{{9101}}));
    EXPECT_EQ(log.count("flag-poll: 1 new check(s)"), 1u);
}

// The baseline is taken whole on the first tick the player stands in the world with the seed's
// save state loaded, whatever the table's size and wherever the poll's fifteen-tick rhythm stands:
// a flag the player sets right after that tick is a find. The client connects at the title menu
// (its slot data applied, its save state armed); the character is loaded on a tick that is not a
// poll's.
TEST_F(FlagPollTick, TheBaselineIsTakenWholeOnTheFirstTickInTheWorldAndAFlagSetRightAfterIsReported) {
    auto room = flags_room();
    auto& location_flags = room.players.at(0).slot_data.as_object().at("locationFlags").as_object();
    const std::size_t others = 3 * kc::kFlagPollSlice - 10;  // other slots' locations
    for (std::size_t i = 0; i < others; ++i) {
        location_flags[std::to_string(500000 + i)] = 3000 + static_cast<std::int64_t>(i % 900);
    }
    h.start_server(std::move(room));
    world.leave_world();
    flags.set(1041, true);  // 9102's flag, set in the save the player is about to load
    start();
    auto one_tick = [&] {
        shared::core::pump_client_events(core->driver);
        kc::tick(*core);
    };
    for (int ticks = 0; !(core->save.save_armed && core->seed.progression_targets_applied); ++ticks) {
        ASSERT_LT(ticks, 10000) << "the save state was never armed";
        one_tick();
    }
    for (int ticks = 0; core->ticks.tick_counter % 15 != 3; ++ticks) one_tick();
    EXPECT_FALSE(core->checks.flag_poll_baseline_held) << "no baseline without the player in the world";

    world.load_character();
    one_tick();
    ASSERT_TRUE(core->checks.flag_poll_baseline_held) << "the first tick in the world takes the baseline";
    EXPECT_EQ(core->checks.flag_poll_baseline, (std::unordered_set<std::uint32_t>{1041}));
    EXPECT_EQ(log.count("flag-poll baseline: 1 guarding flags already set on connect (excluded)"), 1u);

    flags.set(1040, true);  // the player opens 9101's chest at once
    for (int i = 0; i < 40; ++i) one_tick();  // a poll of the large table takes a few ticks
    wait_for_checked({9101});
    poll();
    EXPECT_EQ(reports(), (std::vector<std::vector<std::int64_t>>{{9101}}));
}

TEST_F(FlagPollTick, OfflinePlaceholderGoodsAreReportedOnce) {
    sim::GoodsRow goods;
    goods.location_id = 9113;
    params.load(sim::holder::EquipParamGoods, sim::goods_table({goods.row(3780001)}));
    world.place_item(0x40000000u | 3780001u, 1);  // bought while no client ran
    start();
    for (int i = 0; i < 5; ++i) tick();
    wait_for_checked({9113});
    for (int i = 0; i < 20; ++i) tick();
    EXPECT_EQ(log.count("shop/offline discovery: 1 new check(s)"), 1u);
    EXPECT_EQ(reports(), (std::vector<std::vector<std::int64_t>>{{9113}}));
}

// The package's table of corpse awards lies beside the client library; the slot-data application
// arms the sweep with the pairs of this seed's check flags, and the sweep runs once the baseline
// is held: an award it pays is a new check.
TEST_F(FlagPollTick, AWithheldCorpseAwardIsPaidAndReportedAndOneWithoutItsBlockWaitsForIt) {
    const auto library = h.dir.path() / "lib";
    std::filesystem::create_directories(library);
    session_test::LibraryModule module(library / "libkestrune.so");
    platform::os::set_module_system(&module);
    struct Unset {
        ~Unset() { platform::os::set_module_system(nullptr); }
    } unset;
    std::ofstream(library / "death_award_pairs.json") << R"({"pairs": [{"death_flag": 3100, "check_flag": 1050},
                                                                       {"death_flag": 3101, "check_flag": 4060},
                                                                       {"death_flag": 3102, "check_flag": 9999}]})";
    flags.set(3100, true);  // the boss of 9111 died before the client ran; its award was withheld
    flags.set(3101, true);  // the enemy of 9112 died, in a map whose flags are not loaded
    start();
    poll();
    EXPECT_TRUE(log.contains("death-award sweep: armed -- 2 of 3 corpse-award pair(s) belong to this seed"));
    EXPECT_TRUE(log.contains("flag-poll baseline: 0 guarding flags already set on connect"));

    tick();
    EXPECT_TRUE(flags.get(1050));
    EXPECT_TRUE(log.contains("death-award sweep: death flag 3100 is up with check flag 1050 down -- the game recorded "
                             "the kill and never paid the award"));
    EXPECT_TRUE(log.contains("death-award sweep: 1 missed corpse-award(s) paid this connect"));
    for (int i = 0; i < 5; ++i) tick();
    EXPECT_EQ(log.count("check flag 4060 did not take the write"), 1u);
    poll();
    wait_for_checked({9111});

    flags.add_block(4);
    tick();
    EXPECT_TRUE(flags.get(4060));
    EXPECT_EQ(log.count("death-award sweep: death flag 3101 is up with check flag 4060 down"), 1u);
    poll();
    wait_for_checked({9112});
    for (int i = 0; i < 5; ++i) tick();
    EXPECT_EQ(log.count("death-award sweep: death flag 3100 is up with check flag 1050 down"), 1u);
    EXPECT_EQ(log.count("death-award sweep: death flag 3101 is up with check flag 4060 down"), 1u);
}

TEST_F(FlagPollTick, ServerLinesNameOwnLocationsInTheirSweepForm) {
    start();
    poll();
    h.server->send_text(
        R"([{"cmd": "PrintJSON", "type": "ItemSend", "receiving": 2,
             "item": {"item": 5001, "location": 9105, "player": 1, "flags": 0},
             "data": [{"text": "Tarn found Lantern Oil at "}, {"type": "location_id", "text": "9105", "player": 1},
                      {"text": ", "}, {"type": "location_id", "text": "9106", "player": 1},
                      {"text": " and "}, {"type": "location_id", "text": "9101", "player": 1}]}])");
    ASSERT_TRUE(Harness::pump_until(*core, [&] { return log.contains("[TYS] Tarn found"); }));
    const auto boss = std::string(*ks_logic::sweep_boss_names::boss_name(20010850));
    EXPECT_TRUE(log.contains(fmt::format("[TYS] Tarn found Lantern Oil at Mire Chapel :: Crypt - Urn, swept by an area "
                                         "sweep, Highmoor :: Tarn - Reeds, swept by {} [f1046] and Mire Chapel :: Nave "
                                         "- Chest [f1040]",
                                         boss)));
}

}  // namespace flag_poll_tick_test
