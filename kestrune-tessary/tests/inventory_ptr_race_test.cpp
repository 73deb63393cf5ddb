// The inventory pointer under two threads: the host hands its add-item function a new inventory
// pointer (or the primer finds one in the pinned slot) while warps retire the old one, and the
// item grant on another thread must never call the host with a retired pointer.
//
// Each epoch has its own pointer value, so the add-item function can tell which epoch the pointer
// it is handed belongs to. A grant during which no warp happened must hand over the pointer of
// the epoch current at its call.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "hooks_sim_fixture.hpp"
#include "kestrune_tessary/host/inventory_ptr.hpp"
#include "platform/host/memory.hpp"

namespace inventory_ptr_race_test {

namespace detour = kestrune_tessary::detour;
using ks_test::HookSim;
using ks_test::kHerb;
using ks_test::sim::build_info;

// Rounds in bursts, each with a fresh task thread: the two threads fall into a rhythm that can
// keep their critical moments apart for a whole burst.
constexpr int kBursts = 5;
constexpr int kRoundsPerBurst = 100'000;

// Never dereferenced: the add-item function below only looks at the value.
constexpr std::uint64_t kFirstPointer = 0x7000'0000'0000;
constexpr std::uint64_t pointer_of(std::uint64_t epoch) { return kFirstPointer + epoch * 0x10; }

struct GrantWatch {
    std::atomic<std::uint64_t> calls{0};
    std::atomic<std::uint64_t> retired{0};
};
GrantWatch g_watch;
thread_local bool t_granting = false;
thread_local std::uint64_t t_epoch_at_grant = 0;

std::uint64_t watching_add_item(std::uintptr_t inventory, std::uintptr_t, std::uintptr_t, std::uint64_t) {
    if (!t_granting) return 1;  // the game's own add, handed on by the hook
    g_watch.calls.fetch_add(1);
    const std::uint64_t epoch = detour::inventory_ptr_state().current_epoch;
    if (epoch == t_epoch_at_grant && inventory != pointer_of(epoch)) g_watch.retired.fetch_add(1);
    return 1;
}

class InventoryPtrRace : public HookSim {
protected:
    void SetUp() override {
        HookSim::SetUp();
        g_watch.calls.store(0);
        g_watch.retired.store(0);
        const auto& addresses = build_info(*host.build()).addresses;
        host.define_function(addresses.add_item, ks_test::sim::add_item_prologue(),
                             platform::host::code_address(&watching_add_item));
        host.set_static(addresses.inventory_slot, pointer_of(0));
        ASSERT_TRUE(detour::install_add_item_hook().has_value());
    }

    std::uint64_t inventory_slot_rva() const { return build_info(*host.build()).addresses.inventory_slot; }

    // The task thread: grants until `done`, each with the epoch it began in; `prime` runs the
    // primer before each grant, as the core tick does.
    void grant_until(const std::atomic<bool>& done, bool prime) {
        t_granting = true;
        while (!done.load()) {
            if (prime) detour::prime_inventory_ptr();
            t_epoch_at_grant = detour::inventory_ptr_state().current_epoch;
            detour::grant_item(kHerb, 1);
        }
        t_granting = false;
    }
};

TEST_F(InventoryPtrRace, AGrantNeverSeesThePointerAHookCallIsReplacing) {
    alignas(16) std::uint8_t record[0x30] = {};
    alignas(16) std::uint8_t result[0x20] = {};
    platform::host::memory::write<std::uint32_t>(reinterpret_cast<std::uintptr_t>(record) + 4, kHerb);
    for (int burst = 0; burst < kBursts; ++burst) {
        std::atomic<bool> done{false};
        std::thread task([&] { grant_until(done, false); });
        for (int round = 0; round < kRoundsPerBurst; ++round) {
            const std::uint64_t epoch = detour::advance_inventory_epoch();
            // The host's slot holds the bag the game's own add is handed.
            host.set_static(inventory_slot_rva(), pointer_of(epoch));
            detour::on_add_item(pointer_of(epoch), reinterpret_cast<std::uintptr_t>(record),
                                reinterpret_cast<std::uintptr_t>(result), 0);
        }
        done.store(true);
        task.join();
    }

    EXPECT_GT(g_watch.calls.load(), 0u);
    EXPECT_EQ(g_watch.retired.load(), 0u) << "of " << g_watch.calls.load() << " grants";
}

TEST_F(InventoryPtrRace, APrimerRacingAWarpNeverCertifiesThePointerOfBeforeIt) {
    const auto hold = std::chrono::milliseconds(detour::kPrimerHoldMs + 1);
    for (int burst = 0; burst < kBursts; ++burst) {
        std::atomic<bool> done{false};
        std::thread task([&] { grant_until(done, true); });
        for (int round = 0; round < kRoundsPerBurst; ++round) {
            host.sleep_for(hold);
            detour::retire_inventory_ptr_at_warp();
            host.set_static(inventory_slot_rva(), pointer_of(detour::inventory_ptr_state().current_epoch));
        }
        done.store(true);
        task.join();
    }

    EXPECT_GT(g_watch.calls.load(), 0u);
    EXPECT_EQ(g_watch.retired.load(), 0u) << "of " << g_watch.calls.load() << " grants";
}

}  // namespace inventory_ptr_race_test
