#pragma once
// A simulated game with a loaded character, its inventory, event flags, goods and weapon tables,
// for the tests of the hooks, the item grant and the game-access operations. The hooks' process
// state is put back to its starting point around every test.

#include <gtest/gtest.h>

#include <optional>

#include "kestrune_tessary/checks/check_lots.hpp"
#include "kestrune_tessary/host/detour.hpp"
#include "kestrune_tessary/host/test_support.hpp"
#include "kestrune_tessary/gameplay/stone_upgrade.hpp"
#include "kestrune_tessary/gameplay/upgrades.hpp"
#include "platform/host/sim/event_flags.hpp"
#include "platform/host/sim/params.hpp"
#include "platform/host/sim/sim_host.hpp"
#include "platform/host/sim/weapons.hpp"
#include "platform/host/sim/world.hpp"

namespace ks_test {

namespace sim = platform::host::sim;

// Goods rows of the fixture.
inline constexpr std::uint32_t kSyntheticGoods = 0x4039ADA1;  // row 3780001, location 7001
inline constexpr std::uint64_t kSyntheticLocation = 7001;
inline constexpr std::uint32_t kOrdinaryGoods = 0x4039ADA0;   // row 3780000
inline constexpr std::uint32_t kHerb = 0x40000FA0;            // row 4000
// Weapons: a regular one (+25), a somber one (+10), one whose reinforcement stops at +10.
inline constexpr std::uint32_t kRegularWeapon = 1000000;
inline constexpr std::uint32_t kSomberWeapon = 2000000;
inline constexpr std::uint32_t kShortWeapon = 3000000;

inline sim::SimHost::Options hook_host_options() {
    sim::SimHost::Options o;
    o.build = sim::HostBuild::Ww2620;
    return o;
}

class HookSim : public ::testing::Test {
protected:
    HookSim() : host(hook_host_options()), world(host) {}

    void SetUp() override {
        kestrune_tessary::detour::test_support::reset_process_state();
        kestrune_tessary::upgrades::set_auto_upgrade(false);
        kestrune_tessary::stone_upgrade::set_armed(false);
        kestrune_tessary::stone_upgrade::set_affordable_levels(0, 0);
        kestrune_tessary::check_lots::configure({}, {}, {}, {}, 0);
        host.install();
        host.set_singleton("CSTask", host.arena().allocate(0x100));
        flags.emplace(host, std::vector<sim::FlagBlock>{{76}, {1000}, {10019}});
        params.emplace(host);
        sim::GoodsRow synthetic;
        synthetic.location_id = kSyntheticLocation;
        synthetic.word16 = 7;
        synthetic.word20 = 0;
        synthetic.byte74 = 0x20;
        params->load(sim::holder::EquipParamGoods,
                     sim::goods_table({synthetic.row(3780001), sim::GoodsRow{}.row(3780000), sim::GoodsRow{}.row(4000)}));
        std::vector<sim::ParamRow> reinforce = sim::reinforce_rows(0, 25);
        for (auto& r : sim::reinforce_rows(2200, 10)) reinforce.push_back(r);
        for (auto& r : sim::reinforce_rows(3000, 10)) reinforce.push_back(r);
        params->load(sim::holder::EquipParamWeapon,
                     sim::weapon_table({sim::WeaponRow{0, 0}.row(kRegularWeapon),
                                        sim::WeaponRow{sim::kSomberMaterialSet, 2200}.row(kSomberWeapon),
                                        sim::WeaponRow{0, 3000}.row(kShortWeapon)}));
        params->load(sim::holder::ReinforceParamWeapon, sim::reinforce_table(std::move(reinforce)));
        world.load_character();
    }

    void TearDown() override { kestrune_tessary::detour::test_support::reset_process_state(); }

    // Installs the add-item hook and primes the inventory pointer, as the core tick's first frame
    // in the world does.
    void hook_and_prime() {
        ASSERT_TRUE(kestrune_tessary::detour::install_add_item_hook().has_value());
        kestrune_tessary::detour::prime_inventory_ptr();
        ASSERT_TRUE(kestrune_tessary::detour::inventory_ptr_usable());
    }

    sim::SimHost host;
    sim::SimWorld world;
    std::optional<sim::EventFlagMan> flags;
    std::optional<sim::ParamRepository> params;
};

}  // namespace ks_test
