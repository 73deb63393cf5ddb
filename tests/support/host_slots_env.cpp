// Every test program of the client starts as the client does: before its first test, the host's
// slots are filled by start-up's own function. Tests drive the simulated host's hooks with or
// without a session, and the process-state reset between them goes through one of those slots;
// with the slots empty that reset would do nothing and one test's state would reach the next.
// Linked into each test program that links the client (one object, the same start for all).

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "kestrune_tessary/core/host_wiring.hpp"
#include "kestrune_tessary/host/host_slots.hpp"
#include "kestrune_tessary/host/test_support.hpp"
#include "ks_base/panic.hpp"

namespace {

namespace kt = kestrune_tessary;

// The slots start-up left empty when this program started; none is expected.
std::vector<std::string_view> g_empty_at_start = {"(the program's start never ran)"};

class HostSlotsWired : public ::testing::Environment {
public:
    void SetUp() override {
        kt::core::register_host_slots();
        g_empty_at_start = kt::host_slots::test_support::empty_slots();
        ASSERT_TRUE(g_empty_at_start.empty()) << "start-up left host slots empty";
    }
};

[[maybe_unused]] const auto* const kHostSlotsWired = ::testing::AddGlobalTestEnvironment(new HostSlotsWired);

// The program filled every slot before its first test, and a reset of the process state with the
// slots empty says so loudly instead of resetting nothing.
TEST(TestProgramStart, FillsTheHostSlotsAsStartUpDoesAndTheResetRefusesEmptySlots) {
    EXPECT_EQ(g_empty_at_start, std::vector<std::string_view>{});
    EXPECT_EQ(kt::host_slots::test_support::empty_slots(), std::vector<std::string_view>{});

    kt::host_slots::test_support::clear();
    const auto previous = ks_base::set_panic_hook([](const ks_base::PanicInfo&) {});
    std::string said;
    try {
        kt::detour::test_support::reset_process_state();
    } catch (const ks_base::Panic& panic) {
        said = panic.what();
    }
    ks_base::set_panic_hook(previous);
    kt::core::register_host_slots();
    EXPECT_NE(said.find("reset_process_state is empty"), std::string::npos) << said;
    EXPECT_EQ(kt::host_slots::test_support::empty_slots(), std::vector<std::string_view>{});
    // Filled again, the reset runs.
    EXPECT_NO_THROW(kt::detour::test_support::reset_process_state());
}

}  // namespace
