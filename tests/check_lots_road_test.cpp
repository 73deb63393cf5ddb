// The check lots end to end: the seed's four check-lot tables and its placeholder arrive in the
// slot data from the test server fixture, the whole client rewrites the simulated game's item
// lots on its in-world frames, and pickups report their checks while paying nothing. Also the
// boss spear, granted once per health-bar appearance and swapped into the player's hand for the
// fight.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "kestrune_tessary/delivery/auto_equip.hpp"
#include "ks_logic/host/fmg_groups.hpp"
#include "platform/host/memory.hpp"
#include "platform/host/sim/event_flags.hpp"
#include "platform/host/sim/lots.hpp"
#include "platform/host/sim/messages.hpp"
#include "platform/host/sim/params.hpp"
#include "received_road.hpp"
#include "shared/crash_handler.hpp"
#include "ks_base/log.hpp"

namespace check_lots_road_test {

namespace json = boost::json;
namespace sim = platform::host::sim;
namespace mem = platform::host::memory;
using received_road::Road;
using ks_base::log::Level;

constexpr std::uint32_t kPlaceholder = 1900;
constexpr std::uint32_t kBlankLot = 1001;
constexpr std::uint32_t kWeaponLot = 1002;
constexpr std::uint32_t kPlainLot = 1005;
constexpr std::uint32_t kArmourLot = 2002;
constexpr std::uint32_t kSuspectLot = 402022011;

std::string room_text() {
    json::value room = json::parse(received_road::kRoom);
    auto& slot = room.at("players").as_array()[0].as_object()["slot_data"].as_object();
    // Slot numbers 0, 9 and 300 name no field; lot 9999 has no row.
    slot["checkLotBlankMap"] = json::parse(R"({"1001": [1, 2, 0, 9, 300], "9999": [1]})");
    slot["checkLotBlankEnemy"] = json::parse(R"({"402022011": [1]})");
    slot["checkLotZeroMap"] = json::parse(R"({"1002": [1]})");
    slot["checkLotZeroEnemy"] = json::parse(R"({"2002": [1]})");
    slot["tyPlaceholderGoods"] = kPlaceholder;
    return json::serialize(room);
}

// The road's room with the seed's auto-equip on: the boss fight's spear goes through its queue.
std::string auto_equip_room() {
    json::value room = json::parse(received_road::kRoom);
    room.at("players").as_array()[0].as_object()["slot_data"].as_object()["options"].as_object()["auto_equip"] = true;
    return json::serialize(room);
}

sim::ItemLotRow lot(std::int32_t id, std::int32_t category, std::int32_t flag) {
    sim::ItemLotRow row;
    row.item_ids[0] = id;
    row.categories[0] = category;
    row.item_ids[1] = id + 1;
    row.categories[1] = category;
    row.get_item_flag_id = flag;
    return row;
}

std::vector<sim::MessageText> goods_names() {
    std::vector<sim::MessageText> out;
    for (std::uint32_t id = 100; id <= 179; ++id) out.push_back({id, u"Goods"});
    out.push_back({8000, u"Key"});
    out.push_back({10100, u"Ash"});
    return out;
}

// The game's records that the lot passes read, built into the running game process.
struct LotWorld {
    explicit LotWorld(sim::SimHost& host)
        : params(host), flags(host, std::vector<sim::FlagBlock>{{65}, {1035417}}), messages(host) {
        params.load(sim::holder::ItemLotParam_map,
                    sim::item_lot_table({lot(4000, 1, 65600).row(kBlankLot), lot(1000000, 2, 65601).row(kWeaponLot),
                                         lot(4000, 1, 65602).row(kPlainLot)}));
        sim::GoodsRow flower;
        flower.icon_id = 777;
        params.load(sim::holder::EquipParamGoods,
                    sim::goods_table({sim::GoodsRow{}.row(4000), sim::GoodsRow{}.row(4001), flower.row(2040),
                                      sim::GoodsRow{}.row(kPlaceholder)}));
        messages.load(10, goods_names());
        messages.load(20, goods_names());
        messages.load(24, goods_names());
    }
    void load_enemy_lots() {
        params.load(sim::holder::ItemLotParam_enemy,
                    sim::item_lot_table({lot(10911, 1, 1035417980).row(kSuspectLot), lot(50000, 3, 65603).row(kArmourLot)}));
    }
    std::uintptr_t map_row(std::uint32_t id) const { return params.row(sim::holder::ItemLotParam_map, id); }
    std::int32_t slot_id(std::uintptr_t row, int n) const { return mem::read<std::int32_t>(row + 4u * (n - 1)); }

    sim::ParamRepository params;
    sim::EventFlagMan flags;
    sim::MessageRepository messages;
};

class CheckLotsRoad : public ::testing::Test {
protected:
    void TearDown() override {
        game.reset();
        road.reset();
    }
    bool playing() {
        return road->frames_until([&] { return road->core().seed.slot_data_applied && road->core().world.in_world; });
    }
    std::vector<std::int64_t> checked() {
        std::set<std::int64_t> out;
        road->server->with_room([&](fixture::Room& r) {
            out = r.checked_locations(1);
            return std::vector<fixture::Outgoing>{};
        });
        return {out.begin(), out.end()};
    }

    std::unique_ptr<Road> road;
    std::unique_ptr<LotWorld> game;
    ks_base::log::Capture log;
};

TEST_F(CheckLotsRoad, TheFirstInWorldFramesRewriteTheSeedsLotsAndPickupsPayNothing) {
    road = std::make_unique<Road>(room_text());
    road->launch();
    game = std::make_unique<LotWorld>(road->game->host);
    ASSERT_TRUE(playing());

    // The enemy lots are not loaded yet: the pass waits, saying why, and tries again.
    ASSERT_TRUE(road->frames_until([&] { return log.contains("param-guard: check-lots neutralise pass deferred: ItemLotParam_enemy"); }, 300));
    road->frames(5);
    EXPECT_EQ(game->slot_id(game->map_row(kBlankLot), 1), 4000);
    game->load_enemy_lots();
    ASSERT_TRUE(road->frames_until([&] { return log.contains("check-lots: neutralised"); }, 10));
    EXPECT_TRUE(log.contains("check-lots: configured 2 MAP + 1 ENEMY goods + 1 MAP + 1 ENEMY non-goods check lot(s); "
                             "placeholder goods 1900"));
    // Slot 300 is slot byte 44: counted, never written.
    EXPECT_TRUE(log.contains("check-lots: neutralised 8 check slot(s) -> goods placeholder 1900 (changed 8, "
                             "already-correct 0, missing rows 1)"));
    EXPECT_TRUE(log.contains("check-lots: 1 lot(s) were not found in the table the tyworld named (stale gen data?): [9999]"));
    EXPECT_TRUE(log.contains("check-lots DIAG post-neutralise: ItemLotParam_enemy lot 402022011, flag 1035417980, slot 1 "
                             "= id 1900 category 1; row flag 1035417980"));
    const std::uintptr_t blank = game->map_row(kBlankLot);
    EXPECT_EQ(game->slot_id(blank, 1), 1900);
    EXPECT_EQ(game->slot_id(blank, 2), 1900);
    const std::uintptr_t weapon = game->map_row(kWeaponLot);
    EXPECT_EQ(game->slot_id(weapon, 1), 1900);
    EXPECT_EQ(mem::read<std::int32_t>(weapon + 32), 1);
    EXPECT_EQ(game->slot_id(weapon, 2), 1000001);  // not listed
    EXPECT_EQ(game->slot_id(game->map_row(kPlainLot), 1), 4000);

    // The placeholder is dressed: the game's own lookup shows its name.
    ASSERT_TRUE(road->frames_until([&] { return game->messages.lookup(10, kPlaceholder).has_value(); }, 10));
    EXPECT_EQ(game->messages.lookup(10, kPlaceholder), u"Tessary Item");
    EXPECT_EQ(mem::read<std::uint16_t>(game->params.row(sim::holder::EquipParamGoods, kPlaceholder) + 48), 777);

    // A pickup sets the lot's flag and adds nothing of the listed slots (the weapon lot's second slot
    // is not listed and pays); a lot that is no check still pays.
    ASSERT_TRUE(road->world().inventory().normal().empty());
    ASSERT_TRUE(sim::pick_up_lot(road->world(), game->params, game->flags, sim::LotTable::Map, kBlankLot));
    ASSERT_TRUE(sim::pick_up_lot(road->world(), game->params, game->flags, sim::LotTable::Map, kWeaponLot));
    EXPECT_TRUE(game->flags.get(65600));
    EXPECT_TRUE(game->flags.get(65601));
    road->frames(3);
    EXPECT_EQ(road->world().inventory().normal(), (std::vector<sim::InventoryEntry>{{1000001, 1}}));
    ASSERT_TRUE(sim::pick_up_lot(road->world(), game->params, game->flags, sim::LotTable::Map, kPlainLot));
    EXPECT_EQ(road->world().inventory().held(0x40000000u | 4000u), 1u);

    // Back to the menu and in again; the host reads its lot tables again just after the load, after
    // the entry's own pass: the delayed re-arms write the seed's rows once more.
    road->world().leave_world();
    road->frames(5);
    road->world().load_character();
    ASSERT_TRUE(road->frames_until([&] { return road->core().world.in_world; }));
    road->frames(2);
    game->params.reload(sim::holder::ItemLotParam_map);
    EXPECT_EQ(game->slot_id(game->map_row(kBlankLot), 1), 4000);
    ASSERT_TRUE(road->frames_until([&] { return log.contains("+750ms after world edge"); }, 120));
    road->frames(1);
    EXPECT_EQ(game->slot_id(game->map_row(kBlankLot), 1), 1900);
}

// Each world entry re-arms the dressing, and twice more after it (+750 ms, +2500 ms): texts the
// game shows already are not built again, so fifty more entries allocate no message block beyond
// the first entry's. The game's clock jumps over the waits the client measures in time (the
// connection's hold after a load, the delayed re-arms), as a load screen would: a few frames an
// entry instead of some 750.
TEST_F(CheckLotsRoad, WorldEntriesAllocateNoFurtherMessageBlocksOnceTheGameShowsTheTexts) {
    constexpr std::string_view kLate = "suppression-rearm: delayed ItemLotParam verification at +2500ms after world edge";
    constexpr std::string_view kDressed = "check-lots: placeholder 1900 dressed";
    road = std::make_unique<Road>(room_text());
    road->launch();
    game = std::make_unique<LotWorld>(road->game->host);
    game->load_enemy_lots();
    auto skip = [&](std::chrono::milliseconds ms) { road->game->host.fake_clock().advance(ms); };
    ASSERT_TRUE(playing());
    ASSERT_TRUE(road->frames_until([&] { return log.count(kLate) == 1; }, 600));
    ASSERT_TRUE(road->frames_until([&] { return log.count(kDressed) == 3; }, 10));
    ASSERT_EQ(game->messages.lookup(10, kPlaceholder), u"Tessary Item");
    const auto blocks = shared::crash_handler::foreign_block_count();

    for (std::size_t entry = 2; entry <= 51; ++entry) {
        road->world().leave_world();
        road->frames(2);
        road->world().load_character();
        road->frames(1);
        skip(std::chrono::seconds(10));
        ASSERT_TRUE(road->frames_until([&] { return road->core().world.in_world; }, 10)) << "entry " << entry;
        skip(std::chrono::milliseconds(750));
        ASSERT_TRUE(road->frames_until([&] { return log.count("+750ms after world edge") == entry; }, 10))
            << "entry " << entry;
        skip(std::chrono::milliseconds(1750));
        ASSERT_TRUE(road->frames_until([&] { return log.count(kLate) == entry; }, 10)) << "entry " << entry;
        // The re-armed dressing runs on the in-world frames after each of the three.
        ASSERT_TRUE(road->frames_until([&] { return log.count(kDressed) == 3 * entry; }, 10)) << "entry " << entry;
        ASSERT_EQ(shared::crash_handler::foreign_block_count(), blocks) << "entry " << entry;
    }
    EXPECT_TRUE(road->core().driver.connected());
    EXPECT_EQ(game->messages.lookup(10, kPlaceholder), u"Tessary Item");
    EXPECT_NE(game->messages.lookup(20, kPlaceholder), std::nullopt);
    EXPECT_EQ(game->messages.lookup(24, kPlaceholder), game->messages.lookup(20, kPlaceholder));
}

TEST_F(CheckLotsRoad, DovreksHealthBarGrantsTheSpearOnceEvenWhenItNeverReachesTheBag) {
    road = std::make_unique<Road>(auto_equip_room());
    road->launch();
    road->send({7001});
    ASSERT_TRUE(road->frames_until([&] { return road->delivered(); }));
    road->frames(10);
    // The bag is full: the game takes the grant and the spear never shows.
    road->world().set_inventory_capacity(static_cast<std::uint32_t>(road->world().inventory().normal().size()));
    // Dovrek is loaded in a world block before his bar shows: the census of the host's character
    // sets sees him.
    log.clear();
    // Each decision line is followed by where his characters stand.
    constexpr std::string_view kSighted =
        "serpent-hunter sightings: c4710 x1 -- npc_param 47100000 (active) 5.0m";
    const auto dovrek = road->game->characters.add(sim::ChrSetKind::WorldBlock, 4, {.npc_param_id = 47100000});
    road->game->characters.set_position(dovrek, {3.0f, 4.0f, 0.0f});
    road->frames(5);
    {
        const auto& lines = log.messages(Level::Info);
        const auto decision = std::find(lines.begin(), lines.end(),
                                        "boss-grant: no boss healthbar up | c4710 loaded = yes | already holds the "
                                        "spear = no -> no grant");
        ASSERT_NE(decision, lines.end());
        ASSERT_NE(decision + 1, lines.end());
        EXPECT_EQ(*(decision + 1), kSighted);
    }
    log.clear();
    road->world().set_boss_fight_word(47100000);
    road->frames(300);

    const auto& lines = log.messages(Level::Info);
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "boss-grant: healthbar npc_param 47100000 = chr 4710, IS Dovrek | c4710 loaded = yes | already "
                         "holds the spear = no -> GRANTING"),
              1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), kSighted), 1);
    EXPECT_EQ(log.count("boss-grant:"), 1u);
    EXPECT_EQ(kestrune_tessary::auto_equip::test_support::received(), std::vector<std::uint32_t>{17030000});
    std::size_t announced = 0;
    for (const auto& entry : road->core().driver.log) {
        if (tessary_rs::client::to_string(entry.text) == "Serpent-Hunter granted for Dovrek") ++announced;
    }
    EXPECT_EQ(announced, 1u);
    EXPECT_EQ(road->world().inventory().held(17030000), 0u);

    // The bar goes down and comes back, with room in the bag: one more spear.
    kestrune_tessary::auto_equip::test_support::drain();
    road->world().set_inventory_capacity(256);
    road->world().set_boss_fight_word(0);
    road->frames(5);
    road->world().set_boss_fight_word(47100005);
    road->frames(60);
    EXPECT_EQ(kestrune_tessary::auto_equip::test_support::received(), std::vector<std::uint32_t>{17030000});
    EXPECT_EQ(road->world().inventory().held(17030000), 1u);
    kestrune_tessary::auto_equip::test_support::drain();
    // Now that it is held, the next appearance grants nothing: the held copy is only queued for
    // the player's hand, once.
    road->world().set_boss_fight_word(0);
    road->frames(5);
    road->world().set_boss_fight_word(47100000);
    road->frames(30);
    EXPECT_EQ(kestrune_tessary::auto_equip::test_support::received(), std::vector<std::uint32_t>{17030000});
    EXPECT_EQ(log.count("-> GRANTING"), 2u);
    EXPECT_EQ(log.count("boss-grant: Dovrek's healthbar is up and the spear was already in the bag -- putting it in "
                        "your hand (queued 0x0103db70)"),
              1u);
    EXPECT_TRUE(log.contains("already holds the spear = yes -> no grant <- you already have a copy"));
}

// The spear granted for the fight is queued for the hand by the grant alone; the swap remembers the
// hand it replaces on the grant's frame, so the player's own weapon comes back after the fight.
TEST_F(CheckLotsRoad, AGrantedSpearGoesInOnceAndTheOwnWeaponComesBackAfterTheFight) {
    constexpr std::uint32_t kOwnWeapon = 2000003;
    road = std::make_unique<Road>(auto_equip_room());
    road->launch();
    road->send({7001});
    ASSERT_TRUE(road->frames_until([&] { return road->delivered(); }));
    road->frames(10);
    road->world().place_item(kOwnWeapon, 1);
    road->world().set_right_hand_weapons(kOwnWeapon, 1000000);
    log.clear();
    road->world().set_boss_fight_word(47100000);
    road->frames(30);
    EXPECT_EQ(road->world().inventory().held(17030000), 1u);
    EXPECT_EQ(kestrune_tessary::auto_equip::test_support::received(), std::vector<std::uint32_t>{17030000});
    EXPECT_FALSE(log.contains("the spear was already in the bag"));

    kestrune_tessary::auto_equip::test_support::drain();
    road->world().set_right_hand_weapons(17030000, 1000000);  // the queue equipped it
    road->world().set_boss_fight_word(0);
    road->frames(5);
    EXPECT_EQ(kestrune_tessary::auto_equip::test_support::received(), std::vector<std::uint32_t>{kOwnWeapon});
    EXPECT_TRUE(log.contains("boss-grant: Dovrek's fight is over -- putting your own weapon back (queued 0x001e8483)"));
}

}  // namespace check_lots_road_test
