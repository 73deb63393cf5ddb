// The bingo state on the simulated host: installing a ledger per key, held counts, crediting what
// the add-item hook and the grants add, the metrics, and host records that cannot be trusted.
#include "kestrune_tessary/bingo/bingo_state.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "hooks_sim_fixture.hpp"
#include "kestrune_tessary/host/event_flags.hpp"
#include "kestrune_tessary/host/item_grant.hpp"
#include "kestrune_tessary/progression/respec.hpp"
#include "platform/host/memory.hpp"
#include "platform/host/sim/game_man.hpp"

namespace bingo_state_test {

namespace bingo = ks_logic::bingo;
namespace bs = kestrune_tessary::bingo_state;
namespace mem = platform::host::memory;
namespace sim = platform::host::sim;

// Drives the process-wide bingo state on a simulated host with the add-item hook installed.
// Installing a ledger under a key takes what the character holds as its baseline; later pickups
// and grants are credited on top, and the changed ledger is handed out for saving once per change.
// Counts are given only while the loaded save slot matches the installed identity and the host's
// lists can be read. The state and the respec switches outlive a test, so the fixture resets the
// switches and the id set around each one.
constexpr std::uint32_t kTracked = 0x40000FA0;    // the fixture's herb, tracked in presence mode
constexpr std::uint32_t kCounted = 0x40001000;    // tracked in count mode
constexpr std::uint32_t kUntracked = 0x40002000;  // on no collection square

// One square needs a single tracked item, one needs five counted items, and the third has only a
// counter flag and no collection. Version 3 is the lowest that the tests expect to make a state.
bingo::Board collection_board(std::uint32_t version = 3) {
    bingo::Board board;
    board.version = version;
    bingo::Cell presence;
    presence.location = 1;
    presence.collection = {{1, {{{{kTracked}}, 1, false}}}};
    bingo::Cell counted;
    counted.location = 2;
    counted.collection = {{1, {{{{kCounted}}, 5, true}}}};
    bingo::Cell counter;
    counter.location = 3;
    counter.counter = {{1, {{1000005, "Hill", "Foe", 1, 0}}}};
    board.cells = {presence, counted, counter};
    return board;
}

class BingoState : public ks_test::HookSim {
protected:
    // The base comes first because the game manager is built on its host. Save slot 2 matches the
    // identity that install uses by default; without that match there would be no counts.
    void SetUp() override {
        HookSim::SetUp();
        bs::rebuild_id_set(nullptr);
        game_man.emplace(host);
        game_man->set_save_slot(2);
        hook_and_prime();
    }
    // The respec switches are globals: left on, they would keep the next test from reading the
    // inventory or crediting pickups. The base is torn down last.
    void TearDown() override {
        bs::rebuild_id_set(nullptr);
        kestrune_tessary::respec::RespecRequested = false;
        kestrune_tessary::respec::RespecHold = false;
        kestrune_tessary::respec::RespecActive = false;
        HookSim::TearDown();
    }

    // A test that passes nothing gets an empty stored ledger for slot 2, so its baseline is
    // whatever the character holds at that moment.
    void install(const std::string& key = "board:2", std::uint32_t identity = 2, bingo::Acquisitions stored = {}) {
        bs::install(key, identity, collection_board(), std::move(stored), {});
    }

    std::optional<sim::SimGameMan> game_man;
};

TEST_F(BingoState, OnlyABoardWithCollectionSquaresFromVersion3MakesAState) {
    bs::install("board:2", 2, collection_board(2), {}, {});
    bingo::Board no_collection = collection_board();
    // Keeps only the first square, whose collection is then emptied: the version is now right and
    // the missing collection is the only reason to refuse the board.
    no_collection.cells.resize(1);
    no_collection.cells[0].collection.clear();
    bs::install("board:2", 2, no_collection, {}, {});
    EXPECT_EQ(bs::held_count(kTracked), std::nullopt);
    world.pick_up(kTracked);
    EXPECT_EQ(bs::take_dirty_for_save("board:2"), std::nullopt);
}

TEST_F(BingoState, ALedgerPerKeyWithItsBaselineTakenOnce) {
    // Picked up before the install, so these two belong to the baseline and are not credited.
    world.pick_up(kTracked, 2);
    install();
    auto first = bs::take_dirty_for_save("board:2");
    ASSERT_TRUE(first) << "a first baseline is dirty";
    EXPECT_TRUE(first->initialized);
    EXPECT_EQ(first->initial, (bingo::CountMap{{kTracked, 2}, {ks_test::kHerb, 2}}));
    EXPECT_EQ(bs::take_dirty_for_save("board:2"), std::nullopt) << "taken once";

    bingo::Acquisitions other;
    other.initialized = true;
    other.native[kTracked] = 9;
    // The stored ledger's 9 native items must not appear later; the check on second->native finds
    // only the 7 picked up after this call.
    install("board:2", 2, other);  // same key: the ledger in memory wins
    world.pick_up(kCounted, 7);
    // Asking with a key that is not installed returns nothing, and must not use up the changed
    // mark of the real one.
    EXPECT_EQ(bs::take_dirty_for_save("elsewhere:2"), std::nullopt);
    auto second = bs::take_dirty_for_save("board:2");
    ASSERT_TRUE(second) << "another key's call left the mark";
    EXPECT_EQ(second->native, (bingo::CountMap{{kCounted, 7}}));
    EXPECT_EQ(bs::held_count(kCounted), 7u);
    EXPECT_EQ(bs::held_count(kUntracked), std::nullopt);

    // Installing the same key again keeps the 7 already credited, so one more pickup makes 8.
    install("board:2", 2, other);
    world.pick_up(kCounted, 1);
    EXPECT_EQ(bs::take_dirty_for_save("board:2")->native.at(kCounted), 8u);
}

TEST_F(BingoState, AnotherCharacterHasNoCountsUntilInstalled) {
    install();
    // The installed ledger belongs to slot 2, so no counts are given as soon as slot 5 is loaded.
    game_man->set_save_slot(5);
    EXPECT_EQ(bs::held_count(kTracked), std::nullopt);
    world.pick_up(kTracked);
    (void)bs::take_dirty_for_save("board:2");
    // Takes a new baseline for slot 5, which already contains the item picked up just before.
    install("board:5", 5);
    EXPECT_EQ(bs::held_count(kTracked), 1u);
    auto ledger = bs::take_dirty_for_save("board:5");
    ASSERT_TRUE(ledger);
    EXPECT_EQ(ledger->initial.at(kTracked), 1u) << "the pickup before the install is baseline, not credit";
    EXPECT_TRUE(ledger->native.empty());
}

TEST_F(BingoState, PickupsWhileDeadOrRespecingAreNotCredited) {
    install();
    (void)bs::take_dirty_for_save("board:2");
    // The item picked up while dead reaches the inventory but leaves the ledger unchanged.
    world.kill_player();
    world.pick_up(kTracked);
    world.set_hp(100);
    kestrune_tessary::respec::RespecRequested = true;
    world.pick_up(kCounted, 3);
    kestrune_tessary::respec::RespecRequested = false;
    // Neither the pickup while dead nor the three during the respec may have marked the ledger as
    // changed.
    EXPECT_EQ(bs::take_dirty_for_save("board:2"), std::nullopt);
    world.pick_up(kCounted, 1);
    // Count mode credits the gain since the baseline, the items added meanwhile included.
    EXPECT_EQ(bs::take_dirty_for_save("board:2")->native.at(kCounted), 4u);
}

TEST_F(BingoState, HostListsThatCannotBeTrustedGiveNoCounts) {
    install();
    (void)bs::take_dirty_for_save("board:2");
    namespace pd = bs::player_data;
    const std::uintptr_t data = world.player_game_data();
    struct Case {
        const char* label;
        std::uintptr_t at;
        std::uint64_t value;
        bool pointer;
    };
    const std::vector<Case> cases{
        {"main count 2^32 - 1", pd::kMainCount, 0xFFFFFFFFu, false},
        {"third count 2^32 - 1", pd::kThirdCount, 0xFFFFFFFFu, false},
        {"key length 2^32 - 1 above its capacity", pd::kKeyListBlock + pd::kKeyLength, 0xFFFFFFFFu, false},
        {"wild main entries", pd::kMainEntries, 0xFFFF'8000'0000'0000u, true},
        {"wild third entries", pd::kThirdEntries, 0x10, true},
        {"wild storage", pd::kStorage, 0x10, true},
    };
    // Puts the item in three of the lists, so that with the host's data intact there is something
    // to count.
    world.place_item(kTracked, 1);
    world.place_third_item(kTracked, 1);
    world.place_storage_item(kTracked, 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Saves eight bytes even for the cases that overwrite only four, so one restore at the end
        // of the loop serves both kinds.
        const std::uint64_t saved = mem::read<std::uint64_t>(data + c.at);
        if (c.pointer) {
            mem::write<std::uint64_t>(data + c.at, c.value);
        } else {
            mem::write<std::uint32_t>(data + c.at, static_cast<std::uint32_t>(c.value));
        }
        EXPECT_EQ(bs::inventory_counts(), std::nullopt);
        EXPECT_EQ(bs::held_count(kTracked), std::nullopt) << "so an add meanwhile records nothing";
        // The metrics are expected to fail too when the third list is the broken one; for the
        // other cases nothing is claimed about them.
        if (std::string_view(c.label).find("third") != std::string_view::npos) {
            EXPECT_EQ(bs::read_state_metrics(), std::nullopt);
        }
        mem::write<std::uint64_t>(data + c.at, saved);
    }
    // With the last value restored, the ledger must still be unchanged: failed reads leave no
    // credit behind.
    EXPECT_EQ(bs::take_dirty_for_save("board:2"), std::nullopt);
    EXPECT_TRUE(bs::inventory_counts());
}

TEST_F(BingoState, TheInventoryScanReadsNothingWhileARespecHoldsEffects) {
    namespace respec = kestrune_tessary::respec;
    world.place_item(kTracked, 2);
    // Two of the cases set a single switch, so a request alone or a hold alone must be enough to
    // stop the scan.
    struct Case {
        const char* state;
        bool requested, hold, active;
    };
    const Case cases[] = {{"requested", true, false, false},
                          {"menu open", false, true, true},
                          {"cool-down or failed menu", false, true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        respec::RespecRequested = c.requested;
        respec::RespecHold = c.hold;
        respec::RespecActive = c.active;
        EXPECT_EQ(bs::inventory_counts(), std::nullopt);
    }
    respec::RespecRequested = false;
    respec::RespecHold = false;
    respec::RespecActive = false;
    EXPECT_TRUE(bs::inventory_counts());
}

TEST_F(BingoState, CountsTakeTheLargestListThenAddStorage) {
    // The lists hold 2, 5 and 3, of which only the largest counts; the 4 in storage are then
    // added, giving 9.
    world.place_item(kTracked, 2);
    world.place_key_item(kTracked, 5);
    world.place_third_item(kTracked, 3);
    world.place_storage_item(kTracked, 4);
    // A weapon id raised by 7 is counted under its base id.
    world.place_item(ks_test::kSomberWeapon + 7, 1);
    world.place_item(0x30000001, 1);  // no valid category
    const auto counts = bs::inventory_counts();
    ASSERT_TRUE(counts);
    EXPECT_EQ(*counts, (bingo::CountMap{{kTracked, 9}, {ks_test::kSomberWeapon, 1}}));
}

TEST_F(BingoState, MetricsAndFlaskPotency) {
    world.set_level(50);
    world.set_attribute(sim::pgd::kFaith, 30);
    world.set_flask_charges(6, 3);
    // The rows placed here stand for levels 6, 6 and 10. The highest one is the potency, so they
    // do not add up.
    world.place_item(0x40000000u | 1013, 1);  // flask row 1013: level 6
    world.place_third_item(0x40000000u | 233, 1);  // row 233: level 6
    world.place_item(0x40000000u | 1070, 1);  // row 1070: level 10
    auto metrics = bs::read_state_metrics();
    ASSERT_TRUE(metrics);
    // Flask charges are the sum of both kinds, 6 + 3 = 9.
    EXPECT_EQ(*metrics, (bingo::Metrics{{"arcane", 10},
                                        {"faith", 30},
                                        {"flask_charges", 9},
                                        {"flask_potency", 10},
                                        {"intelligence", 10},
                                        {"level", 50},
                                        {"lothewood", 0},
                                        {"spirit_ash", 0}}));
    struct Potency {
        std::vector<std::uint32_t> rows;
        std::uint32_t level;
    };
    // Rows just outside the known ranges, such as 1026, 1049 and 216, give no level and must not
    // disturb the result.
    for (const auto& c : std::vector<Potency>{{{}, 0},
                                               {{1000}, 0},
                                               {{1001, 1002}, 1},
                                               {{1025}, 12},
                                               {{1026, 1049, 1076, 236, 216, 199}, 0},
                                               {{215}, 7},
                                               {{220, 235}, 7}}) {
        std::vector<std::uint32_t> ids;
        for (auto r : c.rows) ids.push_back(0x40000000u | r);
        // The same row number as a flask of level 12, but without the goods bits. Were it taken
        // for a flask, every case would return 12.
        ids.push_back(1025);  // a weapon with that row number counts for nothing
        EXPECT_EQ(bs::flask_potency(ids), c.level);
    }
    // Separates the two checks of the ready byte: 2 is enough for counting items but not for
    // reading metrics.
    mem::write<std::uint8_t>(world.player_game_data() + bs::player_data::kReady, 2);
    EXPECT_EQ(bs::read_state_metrics(), std::nullopt) << "metrics need the ready byte at 1";
    EXPECT_TRUE(bs::inventory_counts()) << "counts need it non-zero";
}

TEST_F(BingoState, BoardFlagsAreRefusedByTheFlagWriter) {
    const bingo::Board board = collection_board();
    bs::rebuild_id_set(&board);
    EXPECT_TRUE(bs::contains_id(1000005));
    EXPECT_FALSE(kestrune_tessary::event_flags::set_flag(1000005, true)) << "a counter-only flag";
    // The number next to the board's flag is still accepted, so the refusal concerns this one id
    // and not a range.
    EXPECT_TRUE(kestrune_tessary::event_flags::set_flag(1000006, true));
    // Sets the flag on the simulated host directly, past the writer that refuses it, so that
    // progress has something to read.
    flags->set(1000005, true);
    EXPECT_EQ(bs::counter_progress(board.cells[2].counter[0]), 1u);
    bs::rebuild_id_set(nullptr);
    EXPECT_FALSE(bs::contains_id(1000005));
}

TEST_F(BingoState, HookPickupsOnASecondThreadDuringGrants) {
    install();
    constexpr int kPickups = 200;
    constexpr int kGrants = 200;
    // Pickups run on their own thread through the hook while the main thread grants, so both
    // change the same ledger at once. A lost update would leave one of the totals below 200.
    std::thread picker([&] {
        for (int i = 0; i < kPickups; ++i) world.pick_up(kCounted, 1);
    });
    for (int i = 0; i < kGrants; ++i) {
        // Must be read before the grant: the credit is worked out against what was held
        // beforehand.
        const auto before = bs::held_count(kTracked);
        ASSERT_EQ(kestrune_tessary::detour::grant_item(kTracked, 1), kestrune_tessary::detour::GrantOutcome::Dispatched);
        // The loop index differs for each grant, and the ledger is expected to end with one
        // receipt per grant.
        bs::record_acquisition(kTracked, before, true, i, true);
    }
    // The ledger is taken only after the other thread has ended, otherwise its last pickups could
    // be missing from the totals.
    picker.join();
    const auto ledger = bs::take_dirty_for_save("board:2");
    ASSERT_TRUE(ledger);
    // Pickups are credited as native and grants as remote, so each thread's work can be checked
    // separately.
    EXPECT_EQ(ledger->native.at(kCounted), static_cast<std::uint32_t>(kPickups));
    EXPECT_EQ(ledger->remote.at(kTracked), static_cast<std::uint32_t>(kGrants));
    EXPECT_EQ(ledger->receipts.size(), static_cast<std::size_t>(kGrants));
}

}  // namespace bingo_state_test
