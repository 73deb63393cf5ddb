// Start grants against the simulated game: the slot-data readers, the flag order with its
// read-back, phase 16 (world-stable timer, sentinel, unique grants), the start-item backfill over
// the real inventory, and the flask step.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "hooks_sim_fixture.hpp"
#include "kestrune_tessary/core/delivery_phases.hpp"
#include "kestrune_tessary/core/save_persistence.hpp"
#include "kestrune_tessary/core/slot_data.hpp"
#include "kestrune_tessary/delivery/flask.hpp"
#include "kestrune_tessary/delivery/start_item_backfill.hpp"
#include "kestrune_tessary/delivery/startgrants.hpp"
#include "kestrune_tessary/host/add_item.hpp"
#include "kestrune_tessary/host/inventory_ptr.hpp"
#include "platform/host/memory.hpp"
#include "session_support.hpp"
#include "ks_base/log.hpp"

namespace start_grants_test {

namespace kc = kestrune_tessary::core;
namespace sg = kestrune_tessary::startgrants;
namespace sd = kestrune_tessary::slot_data;
namespace flask = kestrune_tessary::flask;
namespace backfill = kestrune_tessary::start_item_backfill;
namespace sim = platform::host::sim;
using session_test::Harness;

// Uses the form of the reader that takes no list for refused entries, so tests calling this see
// the resulting config and not the reasons for what was left out.
sg::StartGrantsConfig read(const char* json) { return sg::read_slot_data(boost::json::parse(json)); }

TEST(StartGrantsReader, Coercions) {
    std::vector<std::string> dropped;
    // Two's complement wrapping decides the signed ids: -2147483548 + 4294967296 = 2147483748,
    // which is 0x80000064, while 1073741924 is 0x40000064 as it stands. Zero is a valid entry and
    // is kept.
    const auto c = sg::read_slot_data(boost::json::parse(R"({"startItems":[1073741924, -5, 3.5, "x", 18446744073709551615,
                                                                        -2147483548, 805306369, 0],
        "startGraces":[71190, -1, 3.5, 76101],
        "uniqueStartGrants":[[8970, 60110], [-5, 7], [1, 2, 3], ["a", 4], [5, -1], 9],
        "reveal_all_maps":true, "options":{"enable_dlc":1}, "enable_dlc":false})"), &dropped);
    // A gem is negative as a signed number and stays; -5 (category 0xf) and category 3 name no item.
    EXPECT_EQ(c.start_items, (std::vector<std::uint32_t>{0x40000064, 0x80000064, 0}));
    // Eight entries go in, three are kept and two are reported. 3.5, the string and
    // 18446744073709551615 vanish without a message; the report is for integers that fit 32 bits
    // but carry a category no item has. The assertion also guards the indexing below.
    ASSERT_EQ(dropped.size(), 2u);
    EXPECT_TRUE(dropped[0].starts_with("slot_data: `startItems` entry -5 is host id 0xfffffffb, whose category 0xf"))
        << dropped[0];
    EXPECT_TRUE(dropped[1].starts_with("slot_data: `startItems` entry 805306369 is host id 0x30000001, whose category 0x3"))
        << dropped[1];
    // Unlike start items, a negative grace id is dropped and not wrapped.
    EXPECT_EQ(c.start_graces, (std::vector<std::uint32_t>{71190, 76101}));
    // The two halves of a pair follow different rules: a negative first value wraps (-5 becomes
    // 4294967296 - 5 = 4294967291), but a negative second value drops the pair, as with [5, -1].
    // Pairs of the wrong length, with a string in them, or not lists at all are dropped too.
    EXPECT_EQ(c.unique_start_grants,
              (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{8970, 60110}, {4294967291u, 7}}));
    EXPECT_TRUE(c.reveal_all_maps);
    // The 1 inside options turns DLC on although the top-level value is false.
    EXPECT_TRUE(c.enable_dlc);

    struct Case {
        const char* json;
        bool dlc;
        bool reveal;
    };
    // Either place can turn DLC on, so a 0 in options does not cancel a top-level true. A number
    // counts as true inside options, but at the top level 1 is not accepted for either switch.
    // Values of the wrong type, even a root that is a list, give the defaults and no exception.
    const Case cases[] = {
        {R"({"enable_dlc":true})", true, false},
        {R"({"enable_dlc":1, "reveal_all_maps":1})", false, false},
        {R"({"options":{"enable_dlc":0}, "enable_dlc":true})", true, false},
        {R"({"startItems":{}, "startGraces":"x", "uniqueStartGrants":null})", false, false},
        {R"([1,2])", false, false},
    };
    for (const auto& k : cases) {
        const auto r = read(k.json);
        EXPECT_EQ(r.enable_dlc, k.dlc) << k.json;
        EXPECT_EQ(r.reveal_all_maps, k.reveal) << k.json;
    }
    EXPECT_EQ(read(R"({"startItems":{}})").start_items, std::vector<std::uint32_t>{});
}

TEST(StartGrantsReader, FlagLists) {
    sg::StartGrantsConfig c;
    // 82001 is there even for an empty config; DLC adds 82002 after it.
    EXPECT_EQ(sg::start_flag_ids(c), std::vector<std::uint32_t>{82001});
    EXPECT_EQ(sg::map_reveal_flags(c).size(), 19u);
    c.enable_dlc = true;
    EXPECT_EQ(sg::start_flag_ids(c), (std::vector<std::uint32_t>{82001, 82002}));
    const auto reveal = sg::map_reveal_flags(c);
    // DLC appends five flags to the nineteen base ones, so index 18 is still the last base flag
    // and the order of the base list is unchanged.
    ASSERT_EQ(reveal.size(), 24u);
    EXPECT_EQ(reveal.front(), 62010u);
    EXPECT_EQ(reveal[18], 62064u);
    EXPECT_EQ(reveal.back(), 62084u);
    // A honeblade among the start items brings its affinity flags; other items nothing.
    c.start_items = {0x4000230B, 0x40000064};
    EXPECT_EQ(sg::start_item_flags(c), (std::vector<std::uint32_t>{65640, 65650}));
}

TEST(LocationKeyReaders, DirectKeysAndShopTargets) {
    const auto slot = boost::json::parse(R"({
        "locationIdsToKeys": {"123":"flag:456", "124":"flag:0", "125":"kind:abc", "+126":"x: +77 :9",
                              "-7":"flag:8", "":"flag:9", "-":"flag:10", "99999999999999999999":"flag:11",
                              "130":"shop:x:7001,7002", "131":"shop:x:7001,7002", "132":"shop:x: 8001 ,z",
                              "133":"noflag", "134":5},
        "locationIdsToTargets ": {"131":["shop:7003", 5, "shop:bad", "shop:7002"], "133":"shop:+7001"}})");
    // The flag is the second colon-separated field, trimmed and with an optional plus: "x: +77 :9"
    // gives 77 and ignores the 9. Flag 0 means no flag, so 124 is absent. Location ids may be
    // negative or carry a plus, but an empty one, a lone sign or one too large for the integer
    // type drops the entry.
    EXPECT_EQ(sd::read_location_ids_to_keys(slot), (sd::LocationFlags{{123, 456}, {126, 77}, {-7, 8}}));
    const sd::ShoplineupFlags table{{7001, 0}, {7002, 70020}, {7003, 0}, {8001, 80010}};
    // The first listed row with a nonzero flag supplies the result. For 130, row 7001 has flag 0,
    // so 7002 gives 70020; for 131 the target list passes over 7003, the number and "shop:bad"
    // before reaching 7002. Location 133 ends up absent because its one row, 7001, has flag 0. The
    // targets key is found here despite its trailing space.
    EXPECT_EQ(sd::read_location_ids_to_targets(slot, table),
              (sd::LocationFlags{{130, 70020}, {131, 70020}, {132, 80010}}));
    // A targets entry takes precedence over the key's own rows.
    const sd::ShoplineupFlags first{{7001, 70010}, {7002, 70020}};
    const auto second = boost::json::parse(R"({"locationIdsToKeys":{"140":"shop:x:7001"},
        "locationIdsToTargets":{"140":"shop:7002"}, "locationIdsToTargets ":{"140":"shop:7001"}})");
    // Three sources compete for location 140: its own key and the spaced targets key both lead to
    // 70010, the unspaced targets key to 70020. The expected value shows that the unspaced
    // spelling wins.
    EXPECT_EQ(sd::read_location_ids_to_targets(second, first), (sd::LocationFlags{{140, 70020}}));
    EXPECT_EQ(sd::read_location_ids_to_keys(boost::json::parse(R"({"locationIdsToKeys":[1]})")), sd::LocationFlags{});

    struct Case {
        const char* text;
        std::optional<std::uint32_t> row;
    };
    // Space around the whole text is trimmed, but not after the colon, and the prefix is
    // case-sensitive. Row 0 is a real result, distinct from nullopt. 4294967296 is one past the
    // 32-bit range and is refused, not wrapped to 0.
    const Case cases[] = {{"shop:7001", 7001},  {" shop:+0 ", 0},   {"shop:", std::nullopt}, {"shop:+", std::nullopt},
                          {"Shop:1", std::nullopt}, {"shop: 1", std::nullopt}, {"shop:4294967296", std::nullopt},
                          {"shop:12a", std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(sd::parse_shop_key(c.text), c.row) << c.text;
}

// Each test gets a fresh core and simulated flags, while the start-grant, flask and backfill
// modules keep state outside the fixture that has to be reset by hand.
class StartGrants : public ks_test::HookSim {
protected:
    void SetUp() override {
        HookSim::SetUp();
        sg::test_support::reset();
        flask::test_support::reset();
        backfill::test_support::reset();
        flags.reset();
        // A flag belongs to the block given by its id divided by 1000, so 71190 needs block 71 and
        // 82001 needs block 82. Block 76 is left out on purpose: writes to 76101 do not stick
        // until a test adds it.
        flags.emplace(host, std::vector<sim::FlagBlock>{{62}, {65}, {71}, {82}, {1000}});
        hook_and_prime();
        // With this set to true the phase treats the world as settled at once, which would bypass
        // the timer; tests that want that set it themselves.
        kestrune_tessary::detour::test_support::set_add_item_hook_ran(false);
        core = h.core(h.config());
        ASSERT_TRUE(core);
        core->seed.slot_data_applied = true;
        core->session_start.starting_left_slots_normalized = true;
        core->save.save_directory = h.dir.path();
        // Tests write straight through this optional, so it must hold a value before their bodies
        // run.
        core->seed.seed_config.emplace();
    }
    void TearDown() override {
        core.reset();
        sg::test_support::reset();
        flask::test_support::reset();
        backfill::test_support::reset();
        HookSim::TearDown();
    }
    // Runs one tick of the phase on the parts of the core it takes, with saving passed in as a
    // callback. Time does not move here; a test advances the harness clock itself.
    void phase() {
        kc::start_grants_phase(kc::tick_context(*core), core->session_start, core->world, core->seed,
                               [this] { kc::write_save_state(*core); });
    }
    void wait_stable() {
        phase();
        h.clock.advance(std::chrono::seconds(8));
    }

    // Reads the byte from the simulated player's data, so the flask tests check what was really
    // written and not just what the step returned.
    std::uint8_t healing() {
        return platform::host::memory::read<std::uint8_t>(world.inventory().player_game_data() + flask::kHealingCharges);
    }

    // Declared before the core, so it is destroyed after it.
    Harness h;
    session_test::SessionPtr core;
    ks_base::log::Capture log;
};

TEST_F(StartGrants, TickWritesInOrderAndStopsAtTheFirstFailure) {
    sg::StartGrantsConfig c;
    c.start_graces = {71190, 76101, 71191};  // block 76 is not loaded yet
    c.reveal_all_maps = true;
    c.enable_dlc = true;
    c.start_items = {0x4000230A};
    EXPECT_FALSE(sg::tick(c));
    EXPECT_TRUE(flags->get(71190));
    // 71191 comes after the failing 76101 in the list and stays unset, as does 82001, so a failure
    // stops both the remaining graces and the later flag groups.
    EXPECT_FALSE(flags->get(71191) || flags->get(82001));
    EXPECT_EQ(log.messages(ks_base::log::Level::Warn),
              std::vector<std::string>{"start flags: start grace flag 76101 read back FALSE after write (clobbered by "
                                       "save load?) -- retrying next tick"});
    EXPECT_FALSE(sg::tick(c));  // once per failure streak
    EXPECT_EQ(log.messages(ks_base::log::Level::Warn).size(), 1u);

    flags->add_block(76);
    EXPECT_TRUE(sg::tick(c));
    // Samples every group the tick writes: the graces, both start flags, the ends of the base map
    // list, DLC map flags and the three flags that start item 0x4000230A brings.
    for (std::uint32_t f : {71191u, 76101u, 82001u, 82002u, 62010u, 62064u, 62080u, 62084u, 65610u, 65620u, 65630u}) {
        EXPECT_TRUE(flags->get(f)) << f;
    }

    // Without reveal and DLC only 82001 and the start items are written.
    sg::StartGrantsConfig plain;
    // Cleared first, so that a set flag afterwards could come only from the plain tick.
    flags->set(62011, false);
    flags->set(82002, false);
    EXPECT_TRUE(sg::tick(plain));
    EXPECT_FALSE(flags->get(62011) || flags->get(82002));
}

TEST_F(StartGrants, PhaseWaitsForTheWorldToSettleThenGrantsOnce) {
    auto& config = core->seed.seed_config->start_grants;
    config.start_graces = {71190};
    // Both entries give the same goods with different flags, so the held count below tells whether
    // one or two were granted.
    config.unique_start_grants = {{4000, 65001}, {4000, 65002}};
    flags->set(65002, true);  // the player has the second already

    phase();  // not settled: the timer only starts
    EXPECT_FALSE(flags->get(71190));
    // Seven seconds is still too short, and the eight used further down are enough, so the
    // required wait lies above seven and at most eight.
    h.clock.advance(std::chrono::seconds(7));
    phase();
    EXPECT_FALSE(flags->get(71190));
    // A new play region restarts the timer.
    world.set_play_region(1003000);
    // Nine seconds have now passed since the first tick. That would be enough without a restart,
    // so the unset flag proves that the region change reset the timer.
    h.clock.advance(std::chrono::seconds(2));
    phase();
    EXPECT_FALSE(flags->get(71190));
    // For this region the folded value is the id divided by 100: 1003000 becomes 10030. It is
    // filled in even though the world has not settled.
    EXPECT_EQ(core->world.player_folded_region, std::optional<std::uint32_t>(10030));  // for the tracker
    h.clock.advance(std::chrono::seconds(8));
    phase();
    EXPECT_TRUE(flags->get(71190) && flags->get(82001) && flags->get(65001));
    EXPECT_EQ(world.inventory().held(ks_test::kHerb), 1u);
    EXPECT_TRUE(log.contains("unique grant: goods 4000 (0x40000fa0) granted + flag 65001 set"));
    EXPECT_TRUE(log.contains("unique grant: goods 4000 (0x40000fa0) -- flag 65002 already set, SKIP (player already has it)"));
    // A skipped grant counts as decided, so one granted and one skipped make 2.
    EXPECT_TRUE(log.contains("unique start grants settled (2 decided)"));
    EXPECT_TRUE(log.contains("start graces + map reveal applied: 1 grace flag(s), reveal_maps=false"));

    // Settled: nothing runs again, even when the flags are cleared.
    flags->set(71190, false);
    flags->set(65001, false);
    phase();
    EXPECT_FALSE(flags->get(71190));
    EXPECT_EQ(world.inventory().held(ks_test::kHerb), 1u);

    // The tracker's folded region follows the player's map, and is gone with the player.
    world.move_to(6101010, 11, 0);
    phase();
    EXPECT_EQ(core->world.player_folded_region, std::optional<std::uint32_t>(10000));
    world.leave_world();
    phase();
    EXPECT_FALSE(core->world.player_folded_region.has_value());
}

TEST_F(StartGrants, AGraceThatReadsBackFalseWarnsOnceAndSettlesWhenItLands) {
    core->seed.seed_config->start_grants.start_graces = {76101};
    core->seed.seed_config->start_grants.unique_start_grants = {{4000, 65001}};
    kestrune_tessary::detour::test_support::set_add_item_hook_ran(true);  // settled at once
    for (int i = 0; i < 3; ++i) phase();
    EXPECT_EQ(log.messages(ks_base::log::Level::Warn),
              std::vector<std::string>{"start flags: start grace flag 76101 read back FALSE after write (clobbered by "
                                       "save load?) -- retrying next tick"});
    EXPECT_FALSE(flags->get(65001));  // unique grants wait for the graces
    flags->add_block(76);
    phase();
    // One phase is enough for both once the block exists: the graces land first and the unique
    // grants follow in the same tick.
    EXPECT_TRUE(flags->get(76101) && flags->get(65001));
    EXPECT_TRUE(log.contains("start graces + map reveal applied: 1 grace flag(s), reveal_maps=false"));
}

TEST_F(StartGrants, BackfillConvergesOrFails) {
    // Present at once: CONVERGED after two stable looks.
    backfill::configure({ks_test::kHerb});
    ASSERT_TRUE(kestrune_tessary::detour::grant_item(ks_test::kHerb, 1) == kestrune_tessary::detour::GrantOutcome::Dispatched);
    // A single look does not conclude anything, even with the item already in the bag; the second
    // one confirms it.
    backfill::run(true);
    backfill::run(true);
    EXPECT_TRUE(backfill::test_support::converged());
    EXPECT_TRUE(log.contains("start-item backfill: CONVERGED -- all 1 startItems present in bag"));

    // Missing: granted on the next stable look, then CONVERGED counting it.
    log.clear();
    backfill::configure({ks_test::kHerb, ks_test::kOrdinaryGoods});
    // The loop is bounded so that a backfill that never converges fails the checks below instead
    // of hanging. The herb is already held from the step above, so the session count of 1 covers
    // just the other item.
    for (int i = 0; i < 5 && !backfill::test_support::converged(); ++i) backfill::run(true);
    EXPECT_TRUE(log.contains("start-item backfill: grant 0x4039ada0 -> Placed"));
    EXPECT_TRUE(log.contains("granted 1 this session"));
    EXPECT_TRUE(backfill::test_support::converged());

    // The bag is full: the game turns the add away three times a load (one warning), which is no
    // attempt, and the start item waits; with room, after the next load, it is placed.
    log.clear();
    // Sets the capacity to the number of entries now held, which leaves no slot for a new kind of
    // item.
    world.set_inventory_capacity(static_cast<std::uint32_t>(world.inventory().normal().size()));
    backfill::configure({0x40000001});
    for (int i = 0; i < 12 && !backfill::test_support::converged(); ++i) backfill::run(true);
    EXPECT_FALSE(backfill::test_support::converged());
    EXPECT_EQ(log.messages(ks_base::log::Level::Warn),
              std::vector<std::string>{"grant of 0x40000001 x1 turned away 3 time(s): the bag is full (InventoryFull, "
                                       "nothing added) -- held with every item received after it; tried again after "
                                       "the next load"});
    world.set_inventory_capacity(256);
    // Retiring and priming the inventory pointer stands for a load. Room alone is not enough,
    // because a grant that was turned away is held until the next load.
    kestrune_tessary::detour::retire_inventory_ptr_at_world_edge();
    kestrune_tessary::detour::prime_inventory_ptr();
    for (int i = 0; i < 6 && !backfill::test_support::converged(); ++i) backfill::run(true);
    EXPECT_TRUE(backfill::test_support::converged());
    EXPECT_EQ(world.inventory().held(0x40000001), 1u);

    // Not allowed: nothing read or granted.
    log.clear();
    backfill::configure({0x40000002});
    backfill::run(false);
    // A second call, because two looks would be enough for an allowed backfill to act.
    backfill::run(false);
    EXPECT_TRUE(log.messages(ks_base::log::Level::Info).empty());
}

TEST_F(StartGrants, FlaskRungs) {
    flask::enable({{4, 0}, {6, 0}, {8, 0}, {10, 0}});
    EXPECT_TRUE(log.contains("flask: enabled (flaskLadder reconcile; 4 rungs)"));
    struct Case {
        std::uint8_t healing, other;
        std::uint64_t received;
        std::optional<std::pair<std::uint32_t, std::uint32_t>> raised;
        std::uint8_t healing_after;
    };
    // The received count picks a rung counted from 1, and 0 picks none. The rung is compared with
    // both flask kinds together, so 8 + 4 = 12 already exceeds 10 and nothing is lowered.
    const Case cases[] = {
        {4, 0, 2, std::pair{4u, 6u}, 6},    // rung 2: 6
        {4, 0, 9, std::pair{4u, 10u}, 10},  // past the last rung: the last
        {8, 4, 9, std::nullopt, 8},         // 12 already, rung 10: nothing
        {4, 0, 0, std::nullopt, 4},
    };
    for (const auto& c : cases) {
        world.set_flask_charges(c.healing, c.other);
        EXPECT_EQ(flask::tick(c.received), c.raised) << int(c.received);
        EXPECT_EQ(healing(), c.healing_after) << int(c.received);
    }
    flask::enable({{20, 0}});
    world.set_flask_charges(10, 2);
    // The pair holds totals before and after, 10 + 2 = 12 and then the cap of 14.
    EXPECT_EQ(flask::tick(1), (std::pair{12u, 14u}));  // a rung of 20 reads as 14

    // The "nothing to add" line once per rung charge count.
    flask::enable({{8, 0}, {8, 0}, {9, 0}});
    world.set_flask_charges(10, 0);
    log.clear();
    flask::tick(1);
    flask::tick(2);
    // Counts 1 and 2 both select a rung of 8 charges, so the second tick adds no line; count 3
    // selects 9 and logs again.
    EXPECT_EQ(log.messages(ks_base::log::Level::Info).size(), 1u);
    flask::tick(3);
    EXPECT_EQ(log.messages(ks_base::log::Level::Info).size(), 2u);
}

TEST_F(StartGrants, TheFlaskToastWaitsForTheSecondTick) {
    flask::enable({{6, 0}, {8, 0}});
    core->receive.received_tallies.flask_upgrades = 1;
    world.set_flask_charges(4, 0);
    kc::flask_step(kc::tick_context(*core), core->receive, core->session_start);
    EXPECT_EQ(healing(), 6);
    // The raise from 4 to 6 is written to the player but stays silent, since it is the first step.
    EXPECT_TRUE(core->toasts.toasts.empty());
    core->receive.received_tallies.flask_upgrades = 2;
    kc::flask_step(kc::tick_context(*core), core->receive, core->session_start);
    ASSERT_EQ(core->toasts.toasts.size(), 1u);
    EXPECT_EQ(core->toasts.toasts.back().text, "Flask charges 6 -> 8");
}

TEST_F(StartGrants, ANewSeedsFirstFlaskRaiseIsNotToasted) {
    flask::enable({{6, 0}, {8, 0}});
    core->receive.received_tallies.flask_upgrades = 1;
    world.set_flask_charges(4, 0);
    kc::flask_step(kc::tick_context(*core), core->receive, core->session_start);
    // This second step uses up the silence of the first, so a later raise would be toasted unless
    // the reset below restores it.
    kc::flask_step(kc::tick_context(*core), core->receive, core->session_start);
    // Another seed: its first raise is where the charges start, not a change.
    core->reset_per_seed_state();
    // The ladder is enabled again with different rungs, so one received upgrade now raises 4 to 8.
    flask::enable({{8, 0}});
    world.set_flask_charges(4, 0);
    core->receive.received_tallies.flask_upgrades = 1;
    kc::flask_step(kc::tick_context(*core), core->receive, core->session_start);
    EXPECT_EQ(healing(), 8);
    EXPECT_TRUE(core->toasts.toasts.empty());
}

}  // namespace start_grants_test
