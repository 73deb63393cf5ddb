#pragma once
// A session state (not connected) beside a simulated game with a loaded character whose save
// slot and play time the test chooses, and a scratch folder for the save-state file.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "kestrune_tessary/core/core.hpp"
#include "kestrune_tessary/core/save_persistence.hpp"
#include "kestrune_tessary/host/inventory_ptr.hpp"
#include "kestrune_tessary/host/test_support.hpp"
#include "kestrune_tessary/delivery/session.hpp"
#include "platform/host/sim/game_man.hpp"
#include "platform/host/sim/sim_host.hpp"
#include "platform/host/sim/world.hpp"
#include "session_support.hpp"
#include "ks_base/log.hpp"

namespace persist_test {

namespace fs = std::filesystem;
namespace sim = platform::host::sim;

inline std::string slurp(const fs::path& path) {
    // The save writer runs on its own thread: what a test reads must be on the disk.
    kestrune_tessary::runtime::flush_save_writes();
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void spit(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

class PersistFixture : public ::testing::Test {
protected:
    void SetUp() override {
        kestrune_tessary::detour::test_support::reset_process_state();
        kestrune_tessary::reconcile_io::reset_resume_verdict();
        host.install();
        core = h.core(h.config());
        ASSERT_TRUE(core);
        core->save.save_directory = h.dir.path();
        core->seed.player_name = "Tarn";
        core->driver.config.seed = "S1";
    }
    void TearDown() override {
        kestrune_tessary::reconcile_io::reset_resume_verdict();
        kestrune_tessary::detour::test_support::reset_process_state();
    }

    // Loads a character from `slot` with `play_time_ms` and primes the inventory pointer, as the
    // first ticks in the world do.
    void load(std::uint32_t slot, std::uint32_t play_time_ms) {
        world.load_character();
        game_man.set_save_slot(slot);
        sim::set_play_time(world, play_time_ms);
        kestrune_tessary::detour::prime_inventory_ptr();
        ASSERT_TRUE(kestrune_tessary::detour::inventory_ptr_usable());
    }

    fs::path save_file() const { return h.dir.path() / "ty_save_S1_Tarn.json"; }

    sim::SimHost host;
    sim::SimWorld world{host};
    sim::SimGameMan game_man{host};
    session_test::Harness h;
    session_test::SessionPtr core;
    ks_base::log::Capture log;
};

}  // namespace persist_test
