// The simulated host's talk scripts: environments built on request and bound to a character,
// scripted queries, the rebirth menu that command 113 opens, and a callback that stays pending for
// some frames after the menu closes.

#include "platform/host/sim/talk.hpp"

#include <gtest/gtest.h>

#include <array>

#include "platform/host/memory.hpp"

namespace sim_talk_test {

namespace host = platform::host;
namespace sim = platform::host::sim;

// Drives talk-script environments through the host interface while a SimTalk object scripts their
// answers. Each test starts with the simulated host installed and a character loaded. A SimTalk
// has to exist before bound_environment runs, because creation fails without one. After that, the
// environment's answers follow what the test scripts, the commands it sends and the character it
// is bound to.
class SimTalkTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim_.install();
        world_.load_character();
    }
    std::unique_ptr<host::EsdEnvironment> bound_environment() {
        auto env = host::current().create_esd_environment(-1, 1000);
        EXPECT_TRUE(env.has_value());
        (*env)->bind(world_.main_player());
        return std::move(*env);
    }
    sim::SimHost sim_;
    // Built from sim_, so it must be declared after it; it is also destroyed first.
    sim::SimWorld world_{sim_};
};

TEST_F(SimTalkTest, NoTalkScriptsNoEnvironment) {
    auto env = host::current().create_esd_environment(-1, 1000);
    ASSERT_FALSE(env.has_value());
    EXPECT_EQ(env.error().message, "the host has no talk-script environment");
}

TEST_F(SimTalkTest, QueriesCommandsAndTheRebirthMenu) {
    sim::SimTalk talk(world_);
    auto env = bound_environment();
    EXPECT_EQ(talk.creation_arguments(0), (std::pair<std::int32_t, std::int32_t>{-1, 1000}));
    const std::array<std::int32_t, 1> menu{13};
    const std::array<std::int32_t, 2> rebirth{19, 0};
    EXPECT_EQ(env->query(25, menu), 0);
    talk.script_query(25, {13}, 1);
    EXPECT_EQ(env->query(25, menu), 1);
    // Same query and arguments as the scripted 1, so the failure takes that answer's place.
    talk.fail_query(25, {13}, "no menu state");
    EXPECT_EQ(env->query(25, menu).error().message, "no menu state");

    EXPECT_EQ(env->query(59, rebirth), 0);
    ASSERT_TRUE(env->command(113).has_value());
    EXPECT_EQ(env->query(59, rebirth), 1);

    // The menu query drops to 0 at once, but the callback lasts 2 frames: still non-zero after the
    // first, both words zero after the second.
    talk.close_rebirth_menu({11, 10, 10, 9, 10, 10, 10, 10}, 2);
    EXPECT_EQ(env->query(59, rebirth), 0);
    EXPECT_EQ(world_.attributes()[0], 11);
    EXPECT_NE(env->pending_callback()[0], 0u);
    world_.advance_frames(1);
    EXPECT_NE(env->pending_callback()[0], 0u);
    world_.advance_frames(1);
    EXPECT_EQ(env->pending_callback(), (std::array<std::uint64_t, 2>{0, 0}));
}

TEST_F(SimTalkTest, AnEnvironmentFollowsTheCharacterItWasBoundTo) {
    sim::SimTalk talk(world_);
    auto env = bound_environment();
    const std::array<std::int32_t, 1> args{0};
    world_.load_character();  // a reload frees the character the environment was bound to
    EXPECT_EQ(env->query(0, args).error().message, "talk-script environment's character is gone");
    EXPECT_FALSE(env->command(113).has_value());
    // Binding the same environment to the new character is enough; neither it nor the SimTalk is
    // rebuilt.
    env->bind(world_.main_player());
    EXPECT_EQ(env->query(0, args), 0);
}

}  // namespace sim_talk_test
