// The simulated world: character records where the client reads them, the host's own add-item
// function and its verdicts, adds through the hookable slot, and a warp that takes a few frames.

#include "platform/host/sim/world.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "platform/host/memory.hpp"

namespace sim_world_test {

namespace host = platform::host;
namespace sim = platform::host::sim;
namespace mem = platform::host::memory;
using ::testing::ElementsAre;

// Acts on the simulated world as a game would and checks the outcome both through its accessors
// and through raw reads at fixed offsets. An accepted add returns 1; a refused one returns 0 and
// leaves its reason in the inventory's result word. Warps and respawns take the player away at
// once and finish only as the test advances frames. The hook test shares its trampoline and
// counter through globals, which it must fill before enabling the detour.
constexpr std::uint32_t kHerb = 0x40000FA0;
constexpr std::uint32_t kTalisman = 0x20000064;
constexpr std::uint32_t kSword = 1000000;

// The health, region and blessing values given here are the ones the record test reads back from
// raw memory, so change both together. A test that needs others loads the character again.
class SimWorldTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim_.install();
        world_.load_character({.hp = 321, .play_region = 1002000, .blessing_level = 4});
    }
    sim::SimHost sim_;
    sim::SimWorld world_{sim_};
};

// A detour replacement that counts what passes and forwards to the unpatched function.
std::uintptr_t g_world_add_trampoline = 0;
// Global because the detour takes a bare code address, which leaves the hook no object to keep
// state in.
int g_seen = 0;
// Forwards through the trampoline, since calling the patched entry would land in this hook again.
// The trampoline must be stored before the detour is enabled, or the first add would call address
// 0.
std::uint64_t counting_hook(std::uintptr_t inv, std::uintptr_t rec, std::uintptr_t res, std::uint64_t extra) {
    ++g_seen;
    using Fn = std::uint64_t (*)(std::uintptr_t, std::uintptr_t, std::uintptr_t, std::uint64_t);
    return host::as_function<Fn>(g_world_add_trampoline)(inv, rec, res, extra);
}

TEST_F(SimWorldTest, TheCharacterRecordsSitWhereTheGameKeepsThem) {
    auto world_chr = sim_.find_singleton("WorldChrMan");
    ASSERT_TRUE(world_chr.has_value());
    const std::uintptr_t player = mem::read_pointer(*world_chr + 0x1E508);
    EXPECT_EQ(player, world_.main_player());
    // Two hops: the field at 0x190 points to a block whose first pointer leads to the data holding
    // the health.
    const std::uintptr_t data = mem::read_pointer(mem::read_pointer(player + 0x190));
    EXPECT_EQ(mem::read<std::int32_t>(data + 0x138), 321);
    EXPECT_EQ(mem::read<std::uint32_t>(player + 0x6E8), 1002000u);

    auto game_data = sim_.find_singleton("GameDataMan");
    ASSERT_TRUE(game_data.has_value());
    const std::uintptr_t pgd = mem::read_pointer(*game_data + 0x08);
    EXPECT_EQ(pgd, world_.player_game_data());
    EXPECT_EQ(mem::read<std::uint8_t>(pgd + 0xFC), 4);

    const auto& a = sim::build_info(*sim_.build()).addresses;
    // The slot holds an address inside the player's game data, so it moves with that data.
    EXPECT_EQ(mem::read_pointer(sim_.image_base() + a.inventory_slot), pgd + 0x408);
    const std::uintptr_t lua = mem::read_pointer(sim_.image_base() + a.lua_event_man_slot_a);
    EXPECT_GE(mem::read_pointer(lua + 0x08), mem::kLowestPointer);
    EXPECT_GE(mem::read_pointer(lua + 0x18), mem::kLowestPointer);
    EXPECT_TRUE(sim_.find_singleton("CSMenuMan").has_value());
    EXPECT_TRUE(sim_.find_singleton("CSMouseMan").has_value());
}

TEST_F(SimWorldTest, GoodsStackOtherItemsTakeEntriesOfTheirOwn) {
    EXPECT_EQ(world_.pick_up(kHerb, 2), 1u);
    EXPECT_EQ(world_.buy(kHerb, 3), 1u);
    EXPECT_EQ(world_.enemy_drop(kSword), 1u);
    EXPECT_EQ(world_.pick_up(kSword), 1u);
    // The herbs merge across sources, 2 + 3 = 5, while each sword keeps its own entry of 1.
    EXPECT_THAT(world_.inventory().normal(),
                ElementsAre(sim::InventoryEntry{kHerb, 5}, sim::InventoryEntry{kSword, 1}, sim::InventoryEntry{kSword, 1}));
    EXPECT_EQ(world_.inventory().result_word(), 0u);
}

TEST_F(SimWorldTest, TheHostRefusesAFullBagAndADuplicateTalisman) {
    world_.set_inventory_capacity(2);
    world_.pick_up(kTalisman);
    // One of the two entries is still free here, so the refusal comes from the duplicate rule and
    // not from the capacity.
    EXPECT_EQ(world_.pick_up(kTalisman), 0u);
    EXPECT_EQ(world_.inventory().result_word(), static_cast<std::uint32_t>(sim::AddResult::UniqueItemDuplicate));
    world_.pick_up(kHerb);
    // Talisman and herb now fill both entries, and a sword cannot stack.
    EXPECT_EQ(world_.pick_up(kSword), 0u);
    EXPECT_EQ(world_.inventory().result_word(), static_cast<std::uint32_t>(sim::AddResult::InventoryFull));
    EXPECT_EQ(world_.pick_up(kHerb), 1u);  // stacking needs no new entry
    EXPECT_EQ(world_.inventory().held(kHerb), 2u);
    EXPECT_EQ(world_.inventory().held(kSword), 0u);
}

TEST_F(SimWorldTest, KeyItemsAreHeldInTheirOwnList) {
    world_.place_key_item(0x40002000, 1);
    world_.place_item(0x40002000, 2);
    EXPECT_THAT(world_.inventory().key(), ElementsAre(sim::InventoryEntry{0x40002000, 1}));
    // The count spans both lists: 1 held as a key item plus 2 placed as ordinary items.
    EXPECT_EQ(world_.inventory().held(0x40002000), 3u);
}

TEST_F(SimWorldTest, EveryAddGoesThroughTheHookableSlotOnAnyThread) {
    const auto rva = sim::build_info(*sim_.build()).addresses.add_item;
    auto detour = sim_.create_detour(sim_.image_base() + rva, host::code_address(&counting_hook));
    ASSERT_TRUE(detour.has_value());
    g_world_add_trampoline = (*detour)->trampoline();
    g_seen = 0;
    ASSERT_TRUE((*detour)->enable().has_value());

    world_.pick_up(kHerb);
    std::thread other([&] { world_.enemy_drop(kHerb, 2); });
    // Joining first makes the plain counter safe to read. It counts calls, not items: 2 calls add
    // 1 + 2 = 3 herbs.
    other.join();
    EXPECT_EQ(g_seen, 2);
    EXPECT_EQ(world_.inventory().held(kHerb), 3u);
    EXPECT_EQ(world_.last_record_id(), kHerb);
}

TEST_F(SimWorldTest, AWarpTakesThePlayerAwayForAFewFrames) {
    world_.warp(11101950);
    EXPECT_THAT(world_.warps(), ElementsAre(11101950u));
    EXPECT_FALSE(world_.in_world());
    EXPECT_TRUE(world_.warping());
    world_.advance_frames(3);
    EXPECT_FALSE(world_.in_world());
    // The fourth frame completes the warp; after three the player is still away.
    world_.advance_frames(1);
    EXPECT_TRUE(world_.in_world());
    EXPECT_EQ(sim_.frame(), 4u);
    // The inventory stays where it was.
    EXPECT_EQ(world_.inventory().player_game_data(), world_.player_game_data());
}

TEST_F(SimWorldTest, LeavingTheWorldTakesThePlayerAndItsGameDataAway) {
    world_.kill_player();
    EXPECT_EQ(world_.hp(), 0);
    world_.leave_world();
    EXPECT_FALSE(world_.in_world());
    EXPECT_FALSE(sim_.find_singleton("GameDataMan").has_value());
    const auto& a = sim::build_info(*sim_.build()).addresses;
    EXPECT_EQ(mem::read_pointer(sim_.image_base() + a.inventory_slot), 0u);
    world_.load_character();
    EXPECT_TRUE(world_.in_world());
    EXPECT_TRUE(world_.inventory().normal().empty());
}

TEST_F(SimWorldTest, ADeathDropsTheRunesAndTheRespawnLoadsThePlayerBack) {
    world_.load_character({.hp = 640, .runes = 5000});
    EXPECT_EQ(mem::read<std::uint32_t>(world_.player_game_data() + sim::pgd::kRunes), 5000u);
    // The player is still alive, so this call changes nothing; the same call after kill_player
    // starts the respawn.
    world_.respawn();
    EXPECT_TRUE(world_.in_world()) << "a living player does not respawn";
    world_.kill_player();
    world_.respawn();
    // The 5000 runes are gone as soon as the respawn starts, before any frame passes.
    EXPECT_EQ(world_.runes(), 0u);
    EXPECT_FALSE(world_.in_world());
    EXPECT_FALSE(sim_.find_singleton("GameDataMan").has_value());
    world_.advance_frames(3);
    EXPECT_TRUE(world_.respawning());
    world_.advance_frames(1);
    EXPECT_TRUE(world_.in_world());
    EXPECT_TRUE(sim_.find_singleton("GameDataMan").has_value());
    // Health returns to the 640 the character was loaded with, not the 0 left by the death.
    EXPECT_EQ(world_.hp(), 640);
}

}  // namespace sim_world_test
