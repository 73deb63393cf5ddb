// The simulated save slots: a character left at the title menu comes back as it was, another slot
// holds another character, and play time runs while a character is in the world.

#include "platform/host/sim/saves.hpp"

#include <gtest/gtest.h>

namespace sim_saves_test {

namespace sim = platform::host::sim;
using namespace std::chrono_literals;

constexpr std::uint32_t kSavedHerb = 0x40000FA0;
constexpr std::uint32_t kSavedKey = 0x40001F40;

TEST(SimSaves, EachSlotKeepsItsCharacterAcrossTheTitleMenu) {
    sim::SimHost host;
    host.install();
    sim::SimWorld world(host);
    sim::SimGameMan game_man(host);
    sim::EventFlagMan flags(host, {{60}, {75, sim::BlockStorage::Own}});
    sim::SimSaves saves(world, game_man, &flags);

    saves.enter(2, {.hp = 400, .play_region = 1001000, .blessing_level = 0});
    EXPECT_EQ(game_man.save_slot(), 2u);
    EXPECT_EQ(sim::play_time(world), 0u);
    world.pick_up(kSavedHerb, 3);
    world.place_key_item(kSavedKey, 1);
    world.set_play_region(1002000);
    flags.set(60100, true);
    flags.set(75003, true);
    const auto first_inventory = world.player_game_data();
    host.advance_frames(60);  // a second of play
    saves.leave();
    EXPECT_FALSE(world.in_world());
    EXPECT_EQ(saves.loaded_slot(), std::nullopt);

    // Another slot: a new character with nothing of the first.
    saves.enter(5);
    EXPECT_EQ(game_man.save_slot(), 5u);
    EXPECT_NE(world.player_game_data(), first_inventory);
    EXPECT_EQ(world.inventory().held(kSavedHerb), 0u);
    EXPECT_FALSE(flags.get(60100));
    EXPECT_FALSE(flags.get(75003));
    saves.leave();

    // The first again, as it was left.
    saves.enter(2);
    EXPECT_TRUE(world.in_world());
    EXPECT_EQ(world.inventory().held(kSavedHerb), 3u);
    EXPECT_EQ(world.inventory().held(kSavedKey), 1u);
    EXPECT_EQ(world.play_region(), 1002000u);
    EXPECT_EQ(world.hp(), 400);
    EXPECT_TRUE(flags.get(60100));
    EXPECT_TRUE(flags.get(75003));
    EXPECT_GE(sim::play_time(world), 1000u);
    EXPECT_LE(sim::play_time(world), 1001u);
    ASSERT_NE(saves.saved(5), nullptr);
    EXPECT_EQ(saves.saved(5)->play_time_ms, 0u);
}

}  // namespace sim_saves_test
