/*
 * Checks the rules for owning a render loop in the graphics hook: one loop at a time, refusals
 * that carry a status, and destruction of a refused loop. A loop that counts its live instances
 * shows what the hook kept, and presenting with a callback shows which loop it hands out.
 */
#include "platform/gfx/graphics_hook.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace graphics_hook_test {

using platform::gfx::Frame;
using platform::gfx::GraphicsHook;
using platform::gfx::HookStatus;
using platform::gfx::RenderLoop;

// Counts how many of its kind are alive, to see what the hook keeps and what it drops.
struct Counted : RenderLoop {
    explicit Counted(int& alive) : alive_(alive) { ++alive_; }
    ~Counted() override { --alive_; }
    void render(Frame&) override {}
    int& alive_;
};

// The callback writes to a local by reference, so this relies on present running it before
// returning. Null means it was given null or did not run.
RenderLoop* installed_loop(GraphicsHook& hook) {
    RenderLoop* seen = nullptr;
    hook.present([&](RenderLoop* loop) { seen = loop; });
    return seen;
}

TEST(GraphicsHookTest, InstallsOneRenderLoopAndKeepsIt) {
    int alive = 0;
    {
        GraphicsHook hook;
        EXPECT_FALSE(hook.installed());
        EXPECT_EQ(installed_loop(hook), nullptr);
        auto loop = std::make_unique<Counted>(alive);
        // Kept because the move empties loop, and the identity of the installed object is compared
        // later.
        RenderLoop* raw = loop.get();
        ASSERT_TRUE(hook.install(std::move(loop)).has_value());
        EXPECT_TRUE(hook.installed());
        EXPECT_EQ(installed_loop(hook), raw);

        auto second = hook.install(std::make_unique<Counted>(alive));
        ASSERT_FALSE(second.has_value());
        EXPECT_EQ(second.error().status, HookStatus::AlreadyInstalled);
        EXPECT_EQ(alive, 1) << "the refused loop is dropped, the installed one kept";
        EXPECT_EQ(installed_loop(hook), raw);
    }
    // The inner scope has destroyed the hook, and the installed loop went with it.
    EXPECT_EQ(alive, 0);
}

TEST(GraphicsHookTest, ForcedFailureRefusesOnceAndDropsTheLoop) {
    // Declared before the hook so that it is destroyed after it: the loop the hook still owns
    // decrements this counter in its destructor.
    int alive = 0;
    GraphicsHook hook;
    hook.fail_next_install(HookStatus::MemoryProtect);
    auto failed = hook.install(std::make_unique<Counted>(alive));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(fmt::format("Couldn't apply hooks: {}", failed.error()), "Couldn't apply hooks: MemoryProtect");
    EXPECT_EQ(alive, 0);
    EXPECT_FALSE(hook.installed());

    // The forced status was used up by the first attempt, so the same hook now accepts a loop.
    EXPECT_TRUE(hook.install(std::make_unique<Counted>(alive)).has_value());
    EXPECT_EQ(alive, 1);
}

TEST(GraphicsHookTest, NothingToInstallIsRefused) {
    GraphicsHook hook;
    auto r = hook.install(nullptr);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().status, HookStatus::NoRenderLoop);
    EXPECT_FALSE(hook.installed());
}

TEST(GraphicsHookTest, StatusNames) {
    struct Case {
        HookStatus status;
        std::string_view name;
    };
    for (auto c : {Case{HookStatus::AlreadyInstalled, "AlreadyInstalled"}, Case{HookStatus::NoRenderLoop, "NoRenderLoop"},
                   Case{HookStatus::ModuleNotFound, "ModuleNotFound"},
                   Case{HookStatus::FunctionNotFound, "FunctionNotFound"},
                   Case{HookStatus::NotExecutable, "NotExecutable"}, Case{HookStatus::MemoryProtect, "MemoryProtect"}}) {
        EXPECT_EQ(platform::gfx::to_string(c.status), c.name);
        EXPECT_EQ(platform::gfx::HookFailure{c.status}.to_string(), c.name);
    }
}

TEST(GraphicsHookTest, TheProcessHookIsOneObject) {
    EXPECT_EQ(&platform::gfx::graphics_hook(), &platform::gfx::graphics_hook());
}

}  // namespace graphics_hook_test
