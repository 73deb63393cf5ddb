// A bingo square claimed on the tracker's card: recorded under the bingo save key and written at
// once while the character is settled, refused with its line (and nothing written) otherwise.

#include <gtest/gtest.h>

#include <string>

#include "kestrune_tessary/core/save_persistence.hpp"
#include "kestrune_tessary/overlay/tracker_window.hpp"
#include "kestrune_tessary/progression/respec.hpp"
#include "persist_fixture.hpp"

namespace tracker_claim_test {

namespace kc = kestrune_tessary::core;
namespace respec = kestrune_tessary::respec;
using persist_test::PersistFixture;
using persist_test::slurp;

// Claims bingo squares against a character that is loaded and bound, then upsets one condition at
// a time to see the claim refused. SetUp must go in order: arm the save state, load the character,
// bind the receive cursor, then place a board. The tests call claim() and judge it by its result,
// the log lines, the earned squares and, in the respec test, the save file's text.
class TrackerClaim : public PersistFixture {
protected:
    void SetUp() override {
        PersistFixture::SetUp();
        kc::arm_save_state(kc::tick_context(*core), core->save, core->receive, core->bingo, core->checks,
                           core->session_start, core->seed, std::nullopt);
        load(1, 100);
        kc::bind_receive_cursor(core->save, core->receive, core->bingo, core->checks, core->session_start);
        // A fatal failure here skips the test body; without the binding, claims could be refused
        // for a reason the tests do not mean.
        ASSERT_EQ(core->receive.bound_character, 1);
        ks_logic::bingo::Board board;
        // Together with bound character 1 this gives the key "b7:1" that the tests look up.
        board.hash = "b7";
        core->bingo.bingo_board = board;
    }
    void TearDown() override {
        // These flags live outside the fixture, so they are reset even after a test that failed
        // halfway.
        respec::RespecActive.store(false);
        respec::RespecRequested.store(false);
        PersistFixture::TearDown();
    }
    bool claim(std::int64_t location) {
        return kc::claim_bingo_square(core->driver, core->save, core->receive, core->bingo, core->checks,
                                      core->session_start, location);
    }
    // Counts whole-line matches, so a refusal logged twice shows up as 2.
    std::size_t logged(std::string_view line) {
        std::size_t n = 0;
        for (const auto& e : core->driver.log) n += tessary_rs::client::to_string(e.text) == line ? 1 : 0;
        return n;
    }
};

TEST_F(TrackerClaim, RefusedWhileARespecRunsAcceptedOnceSettled) {
    // Writes a first save, so the comparison after the refusal has real content to hold against.
    kc::write_save_state(core->save, core->receive, core->bingo, core->checks, core->session_start);
    const std::string before = slurp(save_file());

    respec::RespecActive.store(true);
    EXPECT_FALSE(claim(4242));
    EXPECT_EQ(logged(kc::kBingoRefusedLine), 1u);
    EXPECT_FALSE(core->bingo.bingo_earned.contains("b7:1"));
    EXPECT_EQ(slurp(save_file()), before);

    respec::RespecActive.store(false);
    // A respec that is only requested, not yet running, refuses the claim as well.
    respec::RespecRequested.store(true);
    EXPECT_FALSE(claim(4242));
    respec::RespecRequested.store(false);

    // The same location goes through now, so the two refusals left nothing behind that blocks it.
    EXPECT_TRUE(claim(4242));
    EXPECT_EQ(logged("Bingo square marked; reward queued (4242)."), 1u);
    EXPECT_NE(slurp(save_file()).find(R"("bingo_earned":{"b7:1":[4242]})"), std::string::npos) << slurp(save_file());
}

TEST_F(TrackerClaim, RefusedForAnotherCharacterThanTheBoundOne) {
    game_man.set_save_slot(2);  // the loaded character is not the one the key names
    EXPECT_FALSE(claim(7));
    EXPECT_FALSE(core->bingo.bingo_earned.contains("b7:1"));
    kestrune_tessary::detour::advance_inventory_epoch();  // a world edge: the pointer is stale
    // The slot is right again, so the second refusal comes from the advanced epoch alone.
    game_man.set_save_slot(1);
    EXPECT_FALSE(claim(7));
    EXPECT_EQ(logged(kc::kBingoRefusedLine), 2u);
}

}  // namespace tracker_claim_test
