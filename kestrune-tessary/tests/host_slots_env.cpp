// Most tests here drive the simulated host's hooks without a session: the host's slots are
// filled for them as start-up fills them, once for the whole test program.

#include <gtest/gtest.h>

#include "kestrune_tessary/core/host_wiring.hpp"

namespace {

class HostSlotsWired : public ::testing::Environment {
public:
    void SetUp() override { kestrune_tessary::core::register_host_slots(); }
};

[[maybe_unused]] const auto* const kHostSlotsWired = ::testing::AddGlobalTestEnvironment(new HostSlotsWired);

}  // namespace
