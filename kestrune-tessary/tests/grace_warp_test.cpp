// Warping to a grace through the host's script warp, and the warp hook's order: the target line,
// the scaling resets and the inventory pointer's retirement before the real warp, the capital
// intercept after it, and no failure of the client stopping the player's warp.

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <stdexcept>

#include "hooks_sim_fixture.hpp"
#include "kestrune_tessary/host/warp.hpp"
#include "kestrune_tessary/host/warp_hook.hpp"
#include "kestrune_tessary/progression/region.hpp"
#include "kestrune_tessary/progression/respec.hpp"
#include "platform/host/memory.hpp"
#include "ks_base/log.hpp"

namespace grace_warp_test {

namespace detour = kestrune_tessary::detour;
namespace warp = kestrune_tessary::warp;
namespace warp_hook = kestrune_tessary::warp_hook;
namespace respec = kestrune_tessary::respec;
namespace region = kestrune_tessary::region;
using ks_test::HookSim;
using ks_test::sim::build_info;

// Runs against the simulated host. The confirmation mark, the respec flags and the intercept
// observer live outside the fixture object, so they are put back around a test or one test's state
// would reach the next.
class GraceWarp : public HookSim {
protected:
    void SetUp() override {
        HookSim::SetUp();
        // The CONFIRM line comes once per process, so without this reset just the first test to
        // warp could expect it.
        warp::test_support::reset_confirmation();
        respec::RespecRequested.store(false);
        respec::RespecHold.store(false);
    }
    void TearDown() override {
        // An empty observer replaces the test's lambda, which may hold references to locals of a
        // test body that has ended.
        region::test_support::observe_capital_warp_intercept({});
        respec::RespecRequested.store(false);
        respec::RespecHold.store(false);
        HookSim::TearDown();
    }
    // Dereferences the host's build, so it needs a host that has one.
    std::uint64_t lua_warp_rva() const { return build_info(*host.build()).addresses.lua_warp; }
    // Slot a is what the log calls candidate 1, slot b candidate 2.
    std::uint64_t slot_rva(bool second) const {
        const auto& a = build_info(*host.build()).addresses;
        return second ? a.lua_event_man_slot_b : a.lua_event_man_slot_a;
    }
    // Makes a real warp attempt and folds the result into one string, so success and refusal are
    // compared alike.
    std::string error_of(std::uint32_t id) {
        auto r = warp::warp_to_grace(id);
        return r ? "<ok>" : r.error();
    }
    // Reads the first slot, whichever slot is in use, so a test that empties that slot must call
    // this beforehand.
    std::uintptr_t manager() const { return platform::host::memory::read_pointer(host.image_base() + slot_rva(false)); }
};

TEST_F(GraceWarp, AWarpCallsTheHostWithTheEntityIdMinus1000AndTheManagersFields) {
    ks_base::log::Capture capture;
    const std::uintptr_t mgr = manager();
    ASSERT_EQ(error_of(11102950), "<ok>");
    // The sim's warp queues nothing unless it got both of the manager's fields.
    EXPECT_EQ(world.warps(), std::vector<std::uint32_t>{11101950});
    EXPECT_TRUE(world.warping());
    // Compares the whole list of Info lines: an extra line, or the request logged ahead of the
    // confirmation, fails here.
    EXPECT_EQ(capture.messages(ks_base::log::Level::Info),
              (std::vector<std::string>{
                  fmt::format("warp: CSLuaEventManager CONFIRM candidate 1 (*(base+{:#x}) = {:#x})", slot_rva(false), mgr),
                  "warp: requested grace warp to 11102950 (arg 11101950)"}));

    // The confirmation is written once per process.
    world.advance_frames(10);
    ASSERT_EQ(error_of(11102950), "<ok>");
    // The capture still holds the first warp's line, so a count of 1 means the second warp added
    // none.
    EXPECT_EQ(capture.count("CONFIRM"), 1u);
}

TEST_F(GraceWarp, TheSecondCandidateIsUsedWhenTheFirstIsNotAlive) {
    // Taken before the move empties the first slot; the same address is then expected under
    // candidate 2.
    const std::uintptr_t mgr = manager();
    world.place_lua_event_manager(false, true);
    ks_base::log::Capture capture;
    ASSERT_EQ(error_of(11102950), "<ok>");
    EXPECT_EQ(world.warps(), std::vector<std::uint32_t>{11101950});
    EXPECT_TRUE(capture.contains(
        fmt::format("warp: CSLuaEventManager CONFIRM candidate 2 (*(base+{:#x}) = {:#x})", slot_rva(true), mgr)));
}

TEST_F(GraceWarp, RefusalsComeInTheirOrderAndWarpNothing) {
    // A respec refuses before any host lookup.
    respec::RespecHold.store(true);
    // Out of the world and with a respec held, two refusals apply at once; getting the respec text
    // shows which check comes first.
    world.leave_world();
    EXPECT_EQ(error_of(11102950), "close the respec menu before warping");
    respec::RespecHold.store(false);
    respec::RespecRequested.store(true);
    EXPECT_EQ(error_of(11102950), "close the respec menu before warping");
    respec::RespecRequested.store(false);

    EXPECT_EQ(error_of(11102950), "not in world (menu/load) -- warp needs a placed player");
    world.load_character();

    world.place_lua_event_manager(false, false);
    EXPECT_EQ(error_of(11102950), "CSLuaEventManager not resolvable (both candidates dead)");
    // The first slot is filled again so that the next call gets as far as the id check.
    world.place_lua_event_manager(true, false);

    // The id check comes after the manager was resolved.
    ks_base::log::Capture capture;
    // 999 is the largest id that fails: 999 - 1000 would wrap to 4294966296 in 32 unsigned bits.
    EXPECT_EQ(error_of(999), "grace id underflow (expected a full grace entity id like 11102950)");
    EXPECT_TRUE(capture.contains("CONFIRM candidate 1"));

    std::array<std::uint8_t, 16> bytes;
    std::memcpy(bytes.data(), ks_test::sim::lua_warp_prologue().data(), bytes.size());
    // XOR with 0xFF changes the byte whatever its value, so a single differing byte in the
    // prologue is enough for a refusal.
    bytes[3] ^= 0xFF;
    // Redefines the function at the same RVA with its present slot, so the prologue bytes are what
    // differs.
    host.define_function(lua_warp_rva(), bytes, host.function_slot(lua_warp_rva()));
    EXPECT_EQ(error_of(11102950), "LuaWarp signature mismatch -- pinned 2.6.2.0 RVA stale for this build");
    // Covers all the attempts above, since the list of warps is not cleared between them.
    EXPECT_TRUE(world.warps().empty());
}

// Stands outside the fixture because it needs a host built with no build at all.
TEST(GraceWarpWithoutImage, NoModuleBaseIsRefused) {
    ks_test::sim::SimHost::Options options;
    options.build = std::nullopt;
    ks_test::sim::SimHost host(options);
    host.install();
    kestrune_tessary::detour::test_support::reset_process_state();
    // A player in the world, but no executable image to find the warp in.
    const std::uintptr_t chr_man = host.arena().allocate(0x1E600);
    // A non-null player pointer keeps the missing player from being the reason for the refusal.
    // The 8 bytes at 0x1E508 end at 0x1E510, inside the 0x1E600 allocated.
    platform::host::memory::write<std::uint64_t>(chr_man + 0x1E508, host.arena().allocate(0x800));
    host.set_singleton("WorldChrMan", chr_man);
    auto r = warp::warp_to_grace(11102950);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "no module base for kestrune.exe");
}

TEST_F(GraceWarp, WithTheHookAClientWarpRunsTheHookLikeAMenuWarp) {
    std::vector<std::string> order;
    region::test_support::observe_capital_warp_intercept([&](std::uint32_t argument) {
        // Records how many warps the world had queued when the intercept ran: 1 means the real
        // warp came first, 0 would mean the intercept did.
        order.push_back(fmt::format("intercept {} after {} warp(s)", argument, world.warps().size()));
    });
    warp_hook::install();
    ASSERT_TRUE(warp_hook::installed());
    hook_and_prime();
    ks_base::log::Capture capture;

    ASSERT_EQ(error_of(11102950), "<ok>");
    EXPECT_EQ(world.warps(), std::vector<std::uint32_t>{11101950});
    EXPECT_TRUE(capture.contains("LuaWarp hook: target 11101950 (menu or client)"));
    EXPECT_FALSE(detour::inventory_ptr_usable());
    EXPECT_EQ(order, std::vector<std::string>{"intercept 11101950 after 1 warp(s)"});

    world.advance_frames(10);
    // Goes straight to the world's warp and not through warp_to_grace, yet must give the same log
    // line and a second intercept call.
    world.warp(11101950);
    EXPECT_EQ(order.size(), 2u);
    EXPECT_EQ(capture.count("LuaWarp hook: target 11101950 (menu or client)"), 2u);
}

TEST_F(GraceWarp, AFailingCapitalInterceptLeavesTheWarpAlone) {
    // Throws from inside the hook; an exception that got out of it would end the test at the warp
    // call below.
    region::test_support::observe_capital_warp_intercept([](std::uint32_t) { throw std::runtime_error("boom"); });
    warp_hook::install();
    ks_base::log::Capture capture;
    world.warp(11101950);
    EXPECT_EQ(world.warps(), std::vector<std::uint32_t>{11101950});
    EXPECT_TRUE(world.warping());
    EXPECT_TRUE(capture.contains("LuaWarp hook: capital_warp_intercept panicked; suppressed (warp unaffected)"));
}

TEST_F(GraceWarp, AMissingTrampolineSwallowsTheWarpWithItsLine) {
    ks_base::log::Capture capture;
    // Called directly with no install() before it, so there is no original function to pass the
    // warp on to: the result is 0, nothing is queued and one Error line is written.
    const std::uint64_t result = warp_hook::on_lua_warp(0, 0, 11101950);
    EXPECT_EQ(result, 0u);
    EXPECT_TRUE(world.warps().empty());
    EXPECT_EQ(capture.messages(ks_base::log::Level::Error),
              std::vector<std::string>{"LuaWarp hook: trampoline missing (enable/set race?) — warp swallowed"});
}

}  // namespace grace_warp_test
