// Installing the add-item and warp detours: the prologue check before any patch, the retry of the
// add-item hook on every frame, and the warp hook's single attempt.

#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "hooks_sim_fixture.hpp"
#include "kestrune_tessary/host/game_version_gate.hpp"
#include "kestrune_tessary/host/inventory_ptr.hpp"
#include "kestrune_tessary/host/warp.hpp"
#include "kestrune_tessary/host/warp_hook.hpp"
#include "platform/host/memory.hpp"
#include "ks_base/log.hpp"

namespace hooks_install_test {

namespace detour = kestrune_tessary::detour;
namespace warp_hook = kestrune_tessary::warp_hook;
using ks_test::HookSim;
using ks_test::sim::build_info;

// Runs the add-item and warp installers against the simulated game that HookSim sets up and resets
// around each test, so no earlier install or spent attempt carries over. A test first alters the
// bytes of a simulated function or arms a refusal in the host, then calls the installer directly
// or through a frame task. The outcome is read from three places: the returned value, the captured
// log, and the host's function slot, which holds the address that calls to that function reach.
class HookInstall : public HookSim {
protected:
    // Dereferences the host's build, so this works only on a host that has one; HookSim's options
    // set it.
    std::uint64_t add_item_rva() const { return build_info(*host.build()).addresses.add_item; }
    std::uint64_t lua_warp_rva() const { return build_info(*host.build()).addresses.lua_warp; }

    // What the core tick does for the hook on every frame.
    void register_install_task() {
        // The lookup succeeds because SetUp registered this singleton. A failing ASSERT here
        // leaves only this helper, not the calling test.
        auto task_system = host.find_singleton("CSTask");
        ASSERT_TRUE(task_system.has_value());
        // The task captures nothing, so it can outlive this call. It stays registered after a
        // failure, which is what makes the next frame try again.
        ASSERT_TRUE(host.register_task(*task_system, 0, [] {
                            if (auto r = detour::install_add_item_hook(); !r) {
                                // This prefix belongs to the task, not the installer; the
                                // installer's own error text follows it in the expected warnings.
                                ks_base::log::warn("test", "AddItemFunc detour install deferred: {}", r.error());
                            }
                        }).has_value());
    }

    // Swaps in a prologue that differs from the expected one in its last byte at most, with the
    // same native function behind it, so the game's own calls keep working whatever the installer
    // decides.
    void redefine_add_item(std::uint8_t last_byte) {
        std::array<std::uint8_t, 16> bytes;
        std::memcpy(bytes.data(), ks_test::sim::add_item_prologue().data(), bytes.size());
        // Index 15 is the last of the 16 bytes, so a check that compared a shorter prefix would
        // wrongly accept the altered function.
        bytes[15] = last_byte;
        host.define_function(add_item_rva(), bytes, platform::host::code_address(&ks_test::sim::native_add_item));
    }
};

TEST_F(HookInstall, AMatchingPrologueIsPatchedOnceAndLogged) {
    // Starts before the install, so the single line that install logs is caught.
    ks_base::log::Capture capture;
    const std::uintptr_t target = host.image_base() + add_item_rva();
    ASSERT_TRUE(detour::install_add_item_hook().has_value());
    EXPECT_TRUE(detour::add_item_hook_installed());
    // The slot now leads to the replacement instead of the native function.
    EXPECT_EQ(host.function_slot(add_item_rva()), platform::host::code_address(&detour::on_add_item));
    EXPECT_EQ(capture.messages(ks_base::log::Level::Info),
              std::vector<std::string>{fmt::format("AddItemFunc detour installed @ {:#x}", target)});

    // A second call finds the slot set and leaves the host alone.
    host.refuse_next_detour("must not be asked");
    // The armed refusal would turn any request for a detour into an error, so success here shows
    // the call returned before asking for one.
    ASSERT_TRUE(detour::install_add_item_hook().has_value());
    // Counts messages of all levels: the one from the first install, and nothing from the second.
    EXPECT_EQ(capture.messages().size(), 1u);
}

TEST_F(HookInstall, APrologueOffByItsLastByteIsRefusedEveryFrameUntilItMatches) {
    // Has to come before the first frame, or the task would patch the matching function at once.
    redefine_add_item(0x25);
    const std::uintptr_t target = host.image_base() + add_item_rva();
    std::array<std::uint8_t, 16> before;
    // Copies the code bytes after the redefinition, so the later comparison shows whether a
    // refused install wrote anything.
    std::memcpy(before.data(), reinterpret_cast<const void*>(target), before.size());
    register_install_task();
    ks_base::log::Capture capture;

    // Two frames run the task twice and give one warning each; a mismatch is not remembered as
    // final, unlike in the warp hook.
    host.advance_frames(2);
    auto warns = capture.messages(ks_base::log::Level::Warn);
    ASSERT_EQ(warns.size(), 2u);
    // rfind with position 0 returns 0 only when the text starts with the prefix. What follows the
    // opening parenthesis is left out of the comparison.
    EXPECT_EQ(warns[0].rfind(fmt::format("AddItemFunc detour install deferred: AddItemFunc signature mismatch @ {:#x} "
                                         "— pinned RVA stale for this build (",
                                         target),
                             0),
              0u)
        << warns[0];
    EXPECT_EQ(warns[1], warns[0]);
    EXPECT_FALSE(detour::add_item_hook_installed());
    // Refusal must come before any write: a partly patched prologue would break the game's own
    // calls.
    EXPECT_EQ(std::memcmp(before.data(), reinterpret_cast<const void*>(target), before.size()), 0);
    EXPECT_EQ(host.function_slot(add_item_rva()), platform::host::code_address(&ks_test::sim::native_add_item));
    // With no hook installed and no inventory pointer primed, a grant reports Unavailable instead
    // of attempting the add.
    EXPECT_EQ(detour::grant_item(ks_test::kHerb, 1), detour::GrantOutcome::Unavailable);

    // The game's own adds go on as if there were no client.
    world.pick_up(ks_test::kSyntheticGoods);
    EXPECT_EQ(world.inventory().held(ks_test::kSyntheticGoods), 1u);

    // 0x24 restores the expected prologue. The task from before is still registered, so one more
    // frame is enough to install.
    redefine_add_item(0x24);
    capture.clear();
    host.advance_frames(1);
    EXPECT_TRUE(detour::add_item_hook_installed());
    EXPECT_TRUE(capture.messages(ks_base::log::Level::Warn).empty());
}

// Three calls walk through the stages: the first fails when the detour is created, the second gets
// past that and fails when it is enabled, and the third meets no refusal and succeeds.
TEST_F(HookInstall, RefusalsOfTheDetourFacilityAreReturnedAndRetried) {
    host.refuse_next_detour("no room for a trampoline");
    auto first = detour::install_add_item_hook();
    ASSERT_FALSE(first.has_value());
    // The facility's reason comes back unchanged, without an added prefix or address.
    EXPECT_EQ(first.error(), "no room for a trampoline");

    // The earlier refusal was used up by the first call, so this one is met one stage later.
    host.refuse_next_enable("page is not writable");
    auto second = detour::install_add_item_hook();
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), "page is not writable");
    // A detour that was created but not enabled does not count as installed; otherwise the next
    // call would stop early and never retry.
    EXPECT_FALSE(detour::add_item_hook_installed());

    EXPECT_TRUE(detour::install_add_item_hook().has_value());
    EXPECT_TRUE(detour::add_item_hook_installed());
}

// A plain TEST, because the HookSim fixture would install a host with a build. It therefore has to
// reset the process state itself, at both ends.
TEST(HookInstallWithoutImage, NoModuleBaseIsAnErrorForTheAddItemHookAndAWarningForTheWarpHook) {
    kestrune_tessary::detour::test_support::reset_process_state();
    ks_test::sim::SimHost::Options o;
    // Without a build the simulated host has no main module, so neither installer can work out a
    // target address.
    o.build = std::nullopt;
    ks_test::sim::SimHost bare(o);
    bare.install();
    ks_base::log::Capture capture;
    auto r = detour::install_add_item_hook();
    ASSERT_FALSE(r.has_value());
    // This error is only returned, not logged, which is why the captured warnings below hold
    // nothing but the warp hook's.
    EXPECT_EQ(r.error(), "no module base for kestrune.exe");
    warp_hook::install();
    // The second call adds no warning: a missing image uses up the single attempt too.
    warp_hook::install();
    EXPECT_EQ(capture.messages(ks_base::log::Level::Warn),
              std::vector<std::string>{"LuaWarp hook NOT installed: no module base for kestrune.exe"});
    // Clears the spent warp attempt, as there is no fixture TearDown to do it.
    kestrune_tessary::detour::test_support::reset_process_state();
}

TEST_F(HookInstall, TheWarpHookGetsOneAttemptPerProcess) {
    std::array<std::uint8_t, 16> bytes;
    std::memcpy(bytes.data(), ks_test::sim::lua_warp_prologue().data(), bytes.size());
    // Changes the first byte and leaves the other 15 as expected.
    bytes[0] = 0xCC;
    // Reads the native function before the redefinition and passes it back in, so only the bytes
    // change and the slot can be compared at the end.
    const std::uintptr_t native = host.function_slot(lua_warp_rva());
    host.define_function(lua_warp_rva(), bytes, native);
    ks_base::log::Capture capture;

    // Stands for three frames calling the installer; only the first makes an attempt, hence one
    // warning.
    for (int frame = 0; frame < 3; ++frame) warp_hook::install();
    auto warns = capture.messages(ks_base::log::Level::Warn);
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(warns[0], fmt::format("LuaWarp hook NOT installed: signature mismatch @ {:#x} (pinned 2.6.2.0 RVA stale "
                                    "for this build) — menu warps fall back to the per-tick capital latch",
                                    host.image_base() + lua_warp_rva()));

    // Fixing the bytes later changes nothing until the game restarts.
    host.define_function(lua_warp_rva(), ks_test::sim::lua_warp_prologue(), native);
    // The bytes match now, but the attempt is spent, so they are not looked at again.
    warp_hook::install();
    EXPECT_FALSE(warp_hook::installed());
    EXPECT_EQ(host.function_slot(lua_warp_rva()), native);
}

TEST_F(HookInstall, TheWarpHookSeesEveryWarpAndRetiresTheInventoryPointer) {
    ks_base::log::Capture capture;
    warp_hook::install();
    ASSERT_TRUE(warp_hook::installed());
    // The address the warp code pins must agree with the simulated build's own table, or the
    // install would check the wrong place.
    EXPECT_EQ(kestrune_tessary::warp::lua_warp_rva(), lua_warp_rva());
    EXPECT_TRUE(capture.contains(fmt::format("LuaWarp hook installed @ {:#x} -- every warp (menu or client) logs its "
                                             "target and reconciles 9116",
                                             host.image_base() + lua_warp_rva())));
    // Gives the warp a usable inventory pointer to retire; without this step the final check would
    // pass even if the warp did nothing.
    hook_and_prime();
    // Taken before the warp, because retiring the pointer raises the epoch by one: if it is 4
    // here, the log line below must say 5.
    const auto epoch = detour::inventory_ptr_state().current_epoch;

    world.warp(11101950);
    // The hook passes the target on to the native warp, which runs exactly once.
    EXPECT_EQ(world.warps(), std::vector<std::uint32_t>{11101950});
    EXPECT_TRUE(world.warping());
    EXPECT_TRUE(capture.contains("LuaWarp hook: target 11101950 (menu or client)"));
    EXPECT_TRUE(capture.contains(fmt::format("inventory-ptr: retired at warp request (epoch {}); primer held 3000ms",
                                             epoch + 1)));
    // The pointer is unusable straight after the request, before another frame has run.
    EXPECT_FALSE(detour::inventory_ptr_usable());
}

TEST_F(HookInstall, AWarpHookThatCannotBeCreatedOrEnabledStaysAbsent) {
    // Creation succeeds and enabling fails, so the warning carries the stage as well as the host's
    // reason.
    host.refuse_next_enable("patch failed");
    ks_base::log::Capture capture;
    warp_hook::install();
    EXPECT_FALSE(warp_hook::installed());
    EXPECT_EQ(capture.messages(ks_base::log::Level::Warn),
              std::vector<std::string>{"LuaWarp hook NOT installed: enable failed: patch failed"});
}

TEST_F(HookInstall, ARefusedEnableLeavesNoAddItemTrampolineBehind) {
    host.refuse_next_enable("page is not writable");
    ASSERT_FALSE(detour::install_add_item_hook().has_value());
    // A trampoline exists from creation onwards, before enabling. After a failed enable the
    // published pointer must be null, or a later grant could call into freed code.
    EXPECT_EQ(detour::add_item_trampoline(), nullptr);
}

TEST_F(HookInstall, ARefusedEnableLeavesNoWarpTrampolineBehind) {
    host.refuse_next_enable("patch failed");
    warp_hook::install();
    ASSERT_FALSE(warp_hook::installed());

    // Were the hook body ever reached, it must not jump into the destroyed detour's trampoline.
    ks_base::log::Capture capture;
    const auto& addresses = build_info(*host.build()).addresses;
    // The image slot leads to the manager, whose fields at +0x18 and +0x08 supply the first two
    // arguments of the call.
    const std::uintptr_t manager = platform::host::memory::read_pointer(host.image_base() + addresses.lua_event_man_slot_a);
    // Calls the hook body directly, since with no patch in place no warp of the game would reach
    // it.
    warp_hook::on_lua_warp(platform::host::memory::read_pointer(manager + 0x18),
                           platform::host::memory::read_pointer(manager + 0x08), 11101950);
    // With no trampoline there is no way to the native function, so the warp is dropped and logged
    // rather than run.
    EXPECT_TRUE(world.warps().empty());
    EXPECT_TRUE(capture.contains("LuaWarp hook: trampoline missing (enable/set race?) — warp swallowed"));
}

// The running host's image reported shorter than it is mapped: a pinned place of another build
// may lie past the end of the real image, and nothing may be read there.
class ShortImage final : public platform::host::Host {
public:
    // Keeps a reference, so the simulated host must outlive this object.
    ShortImage(ks_test::sim::SimHost& sim, std::size_t size) : sim_(sim), size_(size) {}
    // Changes the size in a local copy only: the base address stays the same, the simulated host
    // still reports its full size, and an absent module stays absent.
    std::optional<platform::host::ModuleImage> main_module() override {
        auto module = sim_.main_module();
        if (module) module->size = size_;
        return module;
    }
    std::expected<std::uintptr_t, platform::host::LookupError> find_singleton(std::string_view name) override {
        return sim_.find_singleton(name);
    }
    std::uintptr_t callable(std::uintptr_t entry) override { return sim_.callable(entry); }
    // Creation is forwarded and would succeed, so a refused install must come from the installer's
    // own bounds check.
    std::expected<std::unique_ptr<platform::host::Detour>, platform::host::HookError> create_detour(
        std::uintptr_t target, std::uintptr_t replacement) override {
        return sim_.create_detour(target, replacement);
    }
    std::expected<void, platform::host::TaskError> register_task(std::uintptr_t cs_task, std::uint32_t group,
                                                                 platform::host::FrameTask task) override {
        return sim_.register_task(cs_task, group, std::move(task));
    }
    std::uintptr_t allocate_forever(std::size_t size) override { return sim_.allocate_forever(size); }
    const ks_base::Clock& clock() override { return sim_.clock(); }
    void sleep_for(std::chrono::nanoseconds duration) override { sim_.sleep_for(duration); }

private:
    ks_test::sim::SimHost& sim_;
    std::size_t size_;
};

// The first two are function prologues compared before patching; the third is a data slot read
// when the inventory pointer is primed.
enum class Pinned { AddItem, LuaWarp, InventorySlot };

class PinnedPastTheImage : public HookInstall, public ::testing::WithParamInterface<Pinned> {
protected:
    // Puts the full host back first, because the process-wide host pointer still refers to
    // short_image, which dies with the fixture. The base TearDown then runs against a live host.
    void TearDown() override {
        host.install();
        HookInstall::TearDown();
    }
    // Installs a host whose image ends `inside` bytes after the pinned place begins.
    void cut_image_at(std::uint64_t rva, std::size_t inside) {
        (void)kestrune_tessary::game_version_gate::detect_game_version();  // the build, from the whole image
        // The size counts from the image base, so the bytes from rva to rva + inside - 1 are still
        // covered. With 8 of a 16-byte prologue inside, the range check must fail on the last 8.
        short_image.emplace(host, rva + inside);
        platform::host::install(&*short_image);
    }
    // Filled once the test knows where to cut. As a member of the derived class it is destroyed
    // before the host it refers to.
    std::optional<ShortImage> short_image;
};

TEST_P(PinnedPastTheImage, IsRefusedWithoutReadingIt) {
    const auto& addresses = build_info(*host.build()).addresses;
    ks_base::log::Capture capture;
    switch (GetParam()) {
        case Pinned::AddItem: {
            cut_image_at(addresses.add_item, 8);  // half the expected bytes lie inside
            auto r = detour::install_add_item_hook();
            // A place that does not fit in the image is reported in the same words as a prologue
            // that differs.
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().rfind(fmt::format("AddItemFunc signature mismatch @ {:#x} — pinned RVA stale for this "
                                                  "build (",
                                                  host.image_base() + addresses.add_item),
                                      0),
                      0u)
                << r.error();
            EXPECT_EQ(host.function_slot(addresses.add_item),
                      platform::host::code_address(&ks_test::sim::native_add_item));
            break;
        }
        case Pinned::LuaWarp: {
            // Remembered before the cut, to show afterwards that the refused install left the slot
            // alone.
            const std::uintptr_t native = host.function_slot(addresses.lua_warp);
            cut_image_at(addresses.lua_warp, 8);
            warp_hook::install();
            EXPECT_FALSE(warp_hook::installed());
            EXPECT_EQ(capture.messages(ks_base::log::Level::Warn),
                      std::vector<std::string>{fmt::format(
                          "LuaWarp hook NOT installed: signature mismatch @ {:#x} (pinned 2.6.2.0 RVA stale for this "
                          "build) — menu warps fall back to the per-tick capital latch",
                          host.image_base() + addresses.lua_warp)});
            EXPECT_EQ(host.function_slot(addresses.lua_warp), native);
            break;
        }
        case Pinned::InventorySlot:
            // Installed while the image is still whole, so the hook is present and the pointer
            // slot is the only thing out of reach.
            ASSERT_TRUE(detour::install_add_item_hook().has_value());
            // Four bytes of the slot lie inside, so reading a full 64-bit pointer would run past
            // the end.
            cut_image_at(addresses.inventory_slot, 4);
            detour::prime_inventory_ptr();
            EXPECT_FALSE(detour::inventory_ptr_usable());
            // The hook is in place here, so Unavailable comes from the missing inventory pointer
            // alone.
            EXPECT_EQ(detour::grant_item(ks_test::kHerb, 1), detour::GrantOutcome::Unavailable);
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(Places, PinnedPastTheImage,
                         ::testing::Values(Pinned::AddItem, Pinned::LuaWarp, Pinned::InventorySlot),
                         [](const auto& place) {
                             // GoogleTest needs a unique name of letters and digits for each
                             // instance, so the enumerators are spelled out.
                             switch (place.param) {
                                 case Pinned::AddItem: return std::string("AddItemFunc");
                                 case Pinned::LuaWarp: return std::string("LuaWarp");
                                 case Pinned::InventorySlot: return std::string("InventorySlot");
                             }
                             // Reached only by a value outside the enumerators; the lambda has to
                             // return on that path too.
                             return std::string();
                         });

}  // namespace hooks_install_test
