// The simulated characters: the sets where the client reads them, the host's SpEffect functions
// at their pinned places, and the host's max-HP recompute (a later frame when loaded, at load
// when unloaded, never while withheld).

#include "platform/host/sim/characters.hpp"

#include <gtest/gtest.h>

#include "platform/host/memory.hpp"

namespace sim_characters_test {

namespace host = platform::host;
namespace sim = platform::host::sim;
namespace mem = platform::host::memory;

using AddFn = void (*)(std::uintptr_t, std::uint32_t, std::uint32_t);
using RemoveFn = void (*)(std::uintptr_t, std::uint32_t);

// Members are built in declaration order, so the host exists before the world that takes it. The
// characters wait in an optional because they are made only once the host is installed and the
// player character is loaded.
class SimCharactersTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim_.install();
        world_.load_character();
        chars_.emplace(world_);
    }
    // Applies an effect by calling what the host's function slot holds, as the game would, so the
    // call counts in add_calls(). It differs from chars_->add, which creates a character.
    void add(std::uintptr_t chr, std::uint32_t id) {
        const auto fn = sim_.function_slot(sim::SimCharacters::add_rva(sim::HostBuild::Ww2700));
        host::as_function<AddFn>(fn)(chr, id, 0);
    }
    void remove(std::uintptr_t chr, std::uint32_t id) {
        const auto fn = sim_.function_slot(sim::SimCharacters::remove_rva(sim::HostBuild::Ww2700));
        host::as_function<RemoveFn>(fn)(chr, id);
    }
    // The build is fixed here because add and remove ask for the function places of this same
    // build; change all three together.
    sim::SimHost sim_{[] {
        sim::SimHost::Options o;
        o.build = sim::HostBuild::Ww2700;
        return o;
    }()};
    sim::SimWorld world_{sim_};
    std::optional<sim::SimCharacters> chars_;
};

TEST_F(SimCharactersTest, SetsAndFieldsWhereTheClientReadsThem) {
    const auto chr = chars_->add(sim::ChrSetKind::WorldBlock, 195,
                                 {.key_low = 7, .key_high = 9, .npc_param_id = -5, .npc_id = 8000, .chr_type = 16,
                                  .team = 2, .hp = 40, .base_max_hp = 50, .speffects = {7010, 3}, .load_status = 4});
    const auto wcm = world_.world_chr_man();
    // Block sets are reached through 8-byte pointers, so set 195 is read 8 * 195 = 1560 bytes past
    // the first.
    const auto set = mem::read_pointer(wcm + sim::kWorldChrManBlockSets + 8 * 195);
    ASSERT_EQ(mem::read<std::uint32_t>(set + 0x10), 1u);
    const auto entries = mem::read_pointer(set + 0x08);
    EXPECT_EQ(mem::read_pointer(entries), chr);
    EXPECT_EQ(mem::read<std::uint8_t>(entries + 0x08), 4);
    EXPECT_EQ(mem::read<std::uint32_t>(chr + 0x08), 7u);
    EXPECT_EQ(mem::read<std::uint32_t>(chr + 0x0C), 9u);
    EXPECT_EQ(mem::read<std::int32_t>(chr + 0x60), -5);
    EXPECT_EQ(mem::read<std::uint32_t>(chr + 0x64), 8000u);
    EXPECT_EQ(mem::read<std::uint32_t>(chr + 0x68), 16u);
    EXPECT_EQ(mem::read<std::uint8_t>(chr + 0x6C), 2);
    EXPECT_EQ(chars_->max_hp(chr), 57);  // 50 x 1.141, the rung it is built with
    EXPECT_EQ(chars_->speffects(chr), (std::vector<std::uint32_t>{7010, 3}));
    chars_->remove(chr);
    // Removal clears the pointer inside the entry, which is still readable at the address taken
    // before.
    EXPECT_EQ(mem::read_pointer(entries), 0u);
}

TEST_F(SimCharactersTest, RecomputeOnALaterFrameAtLoadAndNeverWhileWithheld) {
    const auto loaded = chars_->add(sim::ChrSetKind::Main, 0, {.base_max_hp = 100});
    const auto unloaded = chars_->add(sim::ChrSetKind::Main, 0, {.base_max_hp = 100, .load_status = 0});
    const auto withheld = chars_->add(sim::ChrSetKind::Main, 0, {.base_max_hp = 100});
    // Withheld before the effect goes on, so that its recompute is already blocked when the change
    // comes.
    chars_->withhold_recompute(withheld, true);
    for (auto chr : {loaded, unloaded, withheld}) add(chr, 7200);
    add(loaded, 4410);  // no HP rate known: no recompute of its own
    sim_.advance_frames(1);
    EXPECT_EQ(chars_->max_hp(loaded), 100) << "not in the frame of the change";
    sim_.advance_frames(1);
    EXPECT_EQ(chars_->max_hp(loaded), 742);
    EXPECT_EQ(chars_->max_hp(unloaded), 100);
    EXPECT_EQ(chars_->max_hp(withheld), 100);
    // No frame is advanced between this and the next check: going from status 0 to 1 recomputes at
    // once.
    chars_->set_load_status(unloaded, 1);
    EXPECT_EQ(chars_->max_hp(unloaded), 742);
    remove(loaded, 7200);
    sim_.advance_frames(2);
    EXPECT_EQ(chars_->max_hp(loaded), 100);
    EXPECT_EQ(chars_->speffects(loaded), std::vector<std::uint32_t>{4410});
    // Three adds of 7200 and one of 4410, which counts although it changed no HP.
    EXPECT_EQ(chars_->add_calls(), 4u);
    EXPECT_EQ(chars_->remove_calls(), 1u);
}

}  // namespace sim_characters_test
