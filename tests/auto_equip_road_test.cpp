// Auto-equip end to end: a seed with the option on, items sent by another player over the test
// server fixture, and the whole client in the simulated game putting them on through the host's
// equipment commit, one change per half second, with the talisman's and the spell's places taken
// from the received stream; and a new character's left hand cut to one armament slot once it has
// stood in the world for eight seconds.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrune_tessary/delivery/auto_equip.hpp"
#include "platform/host/sim/equipment.hpp"
#include "platform/host/sim/params.hpp"
#include "platform/host/sim/weapons.hpp"
#include "received_road.hpp"
#include "ks_base/log.hpp"

namespace auto_equip_road_test {

namespace json = boost::json;
namespace sim = platform::host::sim;
using received_road::Road;

constexpr std::uint32_t kSword = 2000000;
constexpr std::uint32_t kBow = 40000000;
constexpr std::uint32_t kHelm = 0x10000000 | 100000;
constexpr std::uint32_t kCharm = 0x20000000 | 1000;
constexpr std::uint32_t kSpell = 4100;

std::string room_text() {
    json::value room = json::parse(received_road::kRoom);
    auto& items = room.at("games").at("Kestrune").at("item_name_to_id").as_object();
    items["Sword"] = 7101;
    items["Helm"] = 7102;
    items["Charm"] = 7103;
    items["Charm Satchel"] = 7104;
    items["Spell"] = 7105;
    auto& slot = room.at("players").as_array()[0].as_object()["slot_data"].as_object();
    auto& map = slot["tyIdsToItemIds"].as_object();
    map["7101"] = kSword;
    map["7102"] = kHelm;
    map["7103"] = kCharm;
    map["7104"] = kestrune_tessary::auto_equip::kCharmSatchel;
    map["7105"] = 0x40000000 | kSpell;
    slot["options"].as_object()["auto_equip"] = true;
    return json::serialize(room);
}

class AutoEquipRoad : public ::testing::Test {
protected:
    void SetUp() override {
        road = std::make_unique<Road>(room_text());
        road->launch();
        auto& host = road->game->host;
        params.emplace(host);
        params->load(sim::holder::EquipParamWeapon,
                     sim::weapon_table({sim::weapon_type_row(kSword, 1), sim::weapon_type_row(kBow, 51),
                                        sim::weapon_type_row(110000, 33)}));
        params->load(sim::holder::EquipParamProtector, sim::protector_table({sim::protector_row(100000, 0)}));
        params->load(sim::holder::EquipParamAccessory, sim::accessory_table({sim::accessory_row(1000)}));
        params->load(sim::holder::EquipParamGoods, sim::goods_table({sim::spell_goods_row(kSpell, 5, kSpell)}));
        equipment.emplace(road->world());
        // The new character's save holds a bow in Left2, the active left hand.
        equipment->set_slot(2, kBow, kBow, 0x80000000, 0);
        equipment->set_active_left(2);
    }
    void TearDown() override {
        if (HasFailure()) {
            for (const auto& line : log.lines()) {
                if (line.target.find("auto_equip") != std::string::npos || line.message.find("auto_equip") != std::string::npos ||
                    line.message.find("starting") != std::string::npos || line.message.find("Fresh") != std::string::npos ||
                    line.message.find("reattach") != std::string::npos || line.message.find("session") != std::string::npos) {
                    std::fprintf(stderr, "%s\n", line.message.c_str());
                }
            }
        }
        equipment.reset();
        params.reset();
        road.reset();
    }

    ks_base::log::Capture log;
    std::unique_ptr<Road> road;
    std::optional<sim::ParamRepository> params;
    std::optional<sim::SimEquipment> equipment;
};

TEST_F(AutoEquipRoad, ReceivedItemsAreEquippedHalfASecondApartAndTheLeftHandIsCut) {
    ASSERT_TRUE(road->frames_until([&] { return road->core().seed.slot_data_applied && road->core().world.in_world; }));
    road->send({7104, 7103, 7101, 7102, 7105});
    ASSERT_TRUE(road->frames_until([&] { return road->delivered(); }));

    // The frame on which each slot took its item.
    std::map<int, std::uint64_t> taken;
    const auto watch = [&](int slot, std::uint32_t item) {
        if (!taken.contains(slot) && equipment->full_id(slot) == item) taken[slot] = road->game->host.frame();
    };
    ASSERT_TRUE(road->frames_until([&] {
        watch(1, kSword);
        watch(12, kHelm);
        watch(17, kCharm);  // the first talisman, one satchel before it: slot 1 of 2
        return taken.size() == 3;
    }));
    std::vector<std::uint64_t> frames;
    for (const auto& [slot, frame] : taken) frames.push_back(frame);
    std::sort(frames.begin(), frames.end());
    EXPECT_GE(frames[1] - frames[0], 30u);  // 500 ms at 60 frames a second
    EXPECT_GE(frames[2] - frames[1], 30u);
    EXPECT_EQ(equipment->memory_slot(0), static_cast<std::int32_t>(kSpell));
    EXPECT_TRUE(log.contains("auto_equip: talisman 0x200003e8 -> slot 17 (stream #0, pouches=1 -> 2 slot(s);"));
    EXPECT_TRUE(kestrune_tessary::auto_equip::queue_is_empty());

    // Eight seconds in the world: the one-left-slot policy, once.
    ASSERT_TRUE(road->frames_until([&] { return road->core().session_start.starting_left_slots_normalized; }, 900));
    EXPECT_EQ(equipment->row(2), 110000u);
    EXPECT_EQ(equipment->active_left(), 0);
    EXPECT_EQ(log.count("auto_equip starting loadout: one-left-slot policy settled; unequipped [2], active Left1"), 1u);
    EXPECT_FALSE(road->core().session_start.starting_left_slots_pending);
}

// A sword deep in a catch-up backlog: the reconciler grants two items per 150 ms once the goods
// gate opens, so the sword reaches the bag some fifteen seconds after it was queued. The wait for
// the bag counts from that grant, and the sword is put in the hand.
TEST_F(AutoEquipRoad, ASwordDeepInABacklogIsEquippedWhenTheReconcilerGrantsIt) {
    ASSERT_TRUE(road->frames_until([&] { return road->core().seed.slot_data_applied && road->core().world.in_world; }));
    std::vector<std::int64_t> backlog(200, 7001);
    backlog.push_back(7101);
    road->send(backlog);
    ASSERT_TRUE(road->frames_until([&] { return road->world().inventory().held(kSword) == 1; }, 3000));
    ASSERT_TRUE(road->frames_until([&] { return equipment->full_id(1) == kSword; }, 600));
    EXPECT_EQ(road->world().inventory().held(0x40000FA0), 200u);
    EXPECT_FALSE(log.contains("has not reached the bag"));
}

}  // namespace auto_equip_road_test
