/*
 * Turns the names of received items into event flags of a simulated host and checks which flags
 * are written, noted and logged. A fixture ties together the host, its flag blocks, a log capture
 * and an optional bingo board whose cells guard flags against writes. The tests then play the
 * ticks of the game by calling the apply functions repeatedly, changing flags in between as the
 * host would. Key items, the capital's gate, the altars and rune possession each follow their own
 * rule, but share the table lookups, and reset_state() clears what they remember.
 */
#include "kestrune_tessary/delivery/keyitems.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "kestrune_tessary/bingo/bingo_state.hpp"
#include "ks_logic/bingo/board.hpp"
#include "ks_logic/core/items.hpp"
#include "platform/host/sim/event_flags.hpp"
#include "platform/host/sim/sim_host.hpp"
#include "ks_base/log.hpp"

namespace keyitems_test {

namespace ki = kestrune_tessary::keyitems;
namespace gr = ks_logic::great_runes;
namespace sim = platform::host::sim;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Without a build the host starts with no image, which is enough here, as the tests work on event
// flags alone.
sim::SimHost::Options no_image() {
    sim::SimHost::Options o;
    o.build = std::nullopt;
    return o;
}

// Names come from the logic tables by zero-based index, so rune(6) is the seventh rune and the
// tests don't repeat the spelling.
std::string rune(std::size_t i) { return std::string(gr::kGreatRuneNames[i].name); }
std::string blade(std::size_t i) { return std::string(ks_logic::items::kHoneblades[i].display_name); }

// The flag blocks the key items and great runes live in: 0 (capital, possession and altar flags),
// 60 (tools), 65 (honeblades) and 400 (medallion and key).
class KeyItems : public ::testing::Test {
protected:
    // The host has to be installed before anything reads or writes flags through it.
    void SetUp() override {
        host.install();
        ki::reset_state();
    }
    // The guarded ids are kept outside the fixture, so they are emptied here; a flag guarded in
    // one test would otherwise refuse writes in the next.
    void TearDown() override {
        ki::reset_state();
        kestrune_tessary::bingo_state::rebuild_id_set(nullptr);
    }
    // Builds a board with one cell for each id. Writes to these flags are then refused until the
    // set is rebuilt without them. The board is a member so that it outlives this call.
    void guard(std::vector<std::uint32_t> ids) {
        board = std::make_unique<ks_logic::bingo::Board>();
        for (const auto id : ids) board->cells.push_back(ks_logic::bingo::Cell{.location = 1, .flag = id});
        kestrune_tessary::bingo_state::rebuild_id_set(board.get());
    }

    // Declared before the flags, whose constructor takes it: members are built in order of
    // declaration and destroyed in reverse.
    sim::SimHost host{no_image()};
    sim::EventFlagMan flags{host, {{0}, {60}, {65}, {400}}};
    std::unique_ptr<ks_logic::bingo::Board> board;
    ks_base::log::Capture capture;
};

TEST_F(KeyItems, TablesAreSearchedInOrderAndShareTheHonebladeTable) {
    EXPECT_EQ(ki::key_item_rows().size(), 16u);
    // The order is that of the table row, not ascending, and the log line of the mirror pass
    // repeats it.
    EXPECT_THAT(ki::key_item_flag_ids(blade(4)), ElementsAre(65720, 65700, 65710));
    EXPECT_THAT(ki::key_item_flag_ids(rune(2)), ElementsAre(193));
    EXPECT_THAT(ki::key_item_flag_ids(rune(6)), IsEmpty());  // the seventh rune has no altar
    EXPECT_THAT(ki::key_item_flag_ids("Wraithcall Bell"), ElementsAre(60110));
    // The lookup is by exact spelling, including upper and lower case.
    EXPECT_THAT(ki::key_item_flag_ids("wraithcall bell"), IsEmpty());
    EXPECT_TRUE(ki::is_honeblade(blade(0)));
    EXPECT_FALSE(ki::is_honeblade(rune(0)));
}

// The mirror pass compares the whole row with the host on each call, so it doubles as a repair:
// whatever is missing is written again.
TEST_F(KeyItems, MirrorPassSetsOnlyUnsetFlagsAndLogsTheWholeRow) {
    flags.set(65700, true);
    const ki::ReceivedNameSet names{blade(4), "Something Else"};
    ki::apply_key_items(names);
    EXPECT_TRUE(flags.get(65720));
    EXPECT_TRUE(flags.get(65710));
    // Only the two flags that were clear are noted, in ascending order; 65700 was set beforehand
    // and isn't counted as ours.
    EXPECT_THAT(ki::newly_set_snapshot(), ElementsAre(65710, 65720));
    EXPECT_EQ(capture.messages(ks_base::log::Level::Info),
              std::vector<std::string>{"key item '" + blade(4) +
                                       "': obtained/restored flag(s) [65720, 65700, 65710] applied (2 newly set)"});

    // A row whose flags are all set costs the reads only; a flag cleared since is put back.
    capture.clear();
    ki::apply_key_items(names);
    EXPECT_THAT(capture.messages(), IsEmpty());
    flags.set(65720, false);
    ki::apply_key_items(names);
    EXPECT_TRUE(flags.get(65720));
    EXPECT_EQ(capture.count("(1 newly set)"), 1u);
}

// The two paths differ on a guarded flag: the mirror leaves it out before writing, while the rider
// attempts the write and notes the flag whatever became of it.
TEST_F(KeyItems, BingoGuardedFlagIsSkippedByTheMirrorButNotedByTheRider) {
    guard({60110});
    ki::apply_key_items({"Wraithcall Bell"});
    EXPECT_FALSE(flags.get(60110));
    EXPECT_THAT(ki::newly_set_snapshot(), IsEmpty());

    ki::apply_rider_key_item("Wraithcall Bell");
    EXPECT_FALSE(flags.get(60110));  // the write is refused, the flag still counts as ours
    EXPECT_THAT(ki::newly_set_snapshot(), ElementsAre(60110));
}

TEST_F(KeyItems, RiderWritesAgainButNotesOnlyFlagsThatWereUnset) {
    // Already set when the rider runs, so the medallion's flag isn't noted.
    flags.set(400001, true);
    ki::apply_rider_key_item("Spire Lift Medallion");
    EXPECT_THAT(ki::newly_set_snapshot(), IsEmpty());
    ki::apply_rider_key_item(blade(1));
    EXPECT_THAT(ki::newly_set_snapshot(), ElementsAre(65640, 65650));
    // Unknown names are ignored by both paths and leave the noted flags as they were.
    ki::apply_rider_key_item("no such item");
    ki::apply_key_items({"no such item"});
    EXPECT_THAT(ki::newly_set_snapshot(), ElementsAre(65640, 65650));
    ki::reset_state();
    EXPECT_THAT(ki::newly_set_snapshot(), IsEmpty());
}

TEST_F(KeyItems, GreatRuneCountAndCapitalPrerequisites) {
    EXPECT_EQ(ki::great_rune_mask({}), 0u);
    const ki::ReceivedNameSet seventh{rune(6), "Spire Lift Medallion"};
    // The result is a number of runes: the seventh alone gives 1, not a bit for its position, and
    // the medallion doesn't count.
    EXPECT_EQ(ki::great_rune_mask(seventh), 1u);
    // The second argument is the number of runes the gate needs. With one rune received, 0 means
    // no gate, 1 is met and yields both flags, and 2 isn't met.
    EXPECT_THAT(ki::great_runes_in_name_set(seventh, 0), IsEmpty());
    EXPECT_THAT(ki::great_runes_in_name_set(seventh, 1), ElementsAre(105, 182));
    EXPECT_THAT(ki::great_runes_in_name_set(seventh, 2), IsEmpty());

    ki::apply_great_runes(seventh, 0);  // no great-rune gate: nothing read or written
    EXPECT_FALSE(flags.get(105));
    ki::apply_great_runes(seventh, 1);
    EXPECT_TRUE(flags.get(105));
    EXPECT_TRUE(flags.get(182));
    EXPECT_EQ(capture.messages(ks_base::log::Level::Info),
              std::vector<std::string>{"great runes: 1 TY-received -- Ostmere gate prerequisite flag(s) [105, 182] "
                                       "applied; readback [(105, true), (182, true)]"});
    capture.clear();
    ki::apply_great_runes(seventh, 1);  // both set already: no write, no line
    EXPECT_THAT(capture.messages(), IsEmpty());
}

// One rune of two: the gate isn't earned, so 182 must not stand. The host may set it again at any
// time, which is why the clearing repeats while the log line doesn't.
TEST_F(KeyItems, UnearnedGateClearsTheHostsCapitalFlagEveryTickAndSaysSoOnce) {
    const ki::ReceivedNameSet one{rune(0)};
    flags.set(105, true);
    ki::apply_great_runes(one, 2);  // 182 clear: nothing
    // 105 alone is left as it is; only a set 182 makes the pass act.
    EXPECT_TRUE(flags.get(105));
    EXPECT_THAT(capture.messages(), IsEmpty());
    for (int tick = 0; tick < 3; ++tick) {
        flags.set(182, true);  // the host's event re-derives it
        ki::apply_great_runes(one, 2);
        EXPECT_FALSE(flags.get(182)) << tick;
    }
    EXPECT_TRUE(flags.get(105));  // never cleared here
    EXPECT_EQ(capture.count("held vanilla Ostmere flag 182 closed"), 1u);
    EXPECT_EQ(capture.messages(ks_base::log::Level::Info).front(),
              "great runes: 1/2 TY-received -- held vanilla Ostmere flag 182 closed (re-derived from possession "
              "flags 171-177 by vanilla event 730; clearing every tick, logging once)");
}

TEST_F(KeyItems, PrerequisiteThatDoesNotStickWarnsOnceAndRetries) {
    // Guarding 105 is a way to have its write refused while 182 can still be written.
    guard({105});
    const ki::ReceivedNameSet all{rune(0), rune(1)};
    // Called twice so that the single warning below shows the retry to be silent. 182 is set all
    // the same, as one refused flag doesn't hold up the other.
    ki::apply_great_runes(all, 2);
    ki::apply_great_runes(all, 2);
    EXPECT_TRUE(flags.get(182));
    EXPECT_FALSE(flags.get(105));
    EXPECT_EQ(capture.messages(ks_base::log::Level::Warn),
              std::vector<std::string>{"great runes: 2 TY-received -- Ostmere prerequisite flag 105 did not stick "
                                       "(write accepted=false); retrying every stable in-world tick"});
    // Lifts the guard. The next call then succeeds without any further step, because the flag is
    // tried again for as long as it is clear.
    kestrune_tessary::bingo_state::rebuild_id_set(nullptr);
    ki::apply_great_runes(all, 2);
    EXPECT_TRUE(flags.get(105));
}

TEST_F(KeyItems, AltarRestoresArmFromTheSeedItemsAndSetWhatIsMissing) {
    const std::vector<std::string> none{"Wraithcall Bell"};
    ki::arm_altar_restores(none);
    EXPECT_TRUE(capture.contains("great-rune altars: 0 restore flag(s) armed from the seed item map"));
    ki::apply_altar_restores();
    EXPECT_FALSE(flags.get(191));

    // Of these four names two arm a flag: rune(4) gives 195 and rune(0) gives 191. The seventh
    // rune has no altar and the medallion is no rune.
    const std::vector<std::string> seed{rune(4), rune(0), rune(6), "Spire Lift Medallion"};
    ki::arm_altar_restores(seed);
    EXPECT_THAT(ki::test_support::armed_altar_flags(), ElementsAre(191, 195));
    // Set beforehand, so the pass has one flag left to write and its line counts 1, not 2.
    flags.set(195, true);
    capture.clear();
    ki::apply_altar_restores();
    EXPECT_TRUE(flags.get(191));
    EXPECT_FALSE(flags.get(400001));
    EXPECT_EQ(capture.messages(),
              std::vector<std::string>{"great-rune altars: 1 restore flag(s) applied before vanilla award"});
    EXPECT_THAT(ki::newly_set_snapshot(), IsEmpty());  // altar flags are never noted
}

TEST_F(KeyItems, PossessionWaitsForEveryLocationItsFlagDetects) {
    // The pairs are location and flag. 171 is detected by locations 4 and 9, 176 by 12; 60110 is
    // no possession flag, so its location 30 is left out.
    ki::init_tables(ki::possession_map_of({{9, 171}, {4, 171}, {12, 176}, {30, 60110}}));
    EXPECT_TRUE(capture.contains("conservative mode for those: 171 (4/9), 176 (12)"));
    // What comes back are the locations to look up as checked, in ascending order, not the flags.
    EXPECT_THAT(ki::collect_flags_to_apply(), ElementsAre(4, 9, 12));

    const ki::ReceivedNameSet names{rune(0), rune(5), rune(1)};
    ki::great_rune_possession(names, {});  // nothing checked: tied flags wait
    EXPECT_FALSE(flags.get(171));
    EXPECT_FALSE(flags.get(176));
    EXPECT_TRUE(flags.get(172));  // no location: unconditional
    // Applying by name brings no checked locations along, so a flag that is tied to some stays
    // clear.
    ki::apply_key_item_by_name(rune(0));
    EXPECT_FALSE(flags.get(171));

    // Location 12 is enough for 176, but 171 still lacks 9. Setting it early would make that
    // location look checked.
    ki::great_rune_possession(names, {4, 12});
    EXPECT_FALSE(flags.get(171));
    EXPECT_TRUE(flags.get(176));
    ki::great_rune_possession(names, {4, 9, 12});
    EXPECT_TRUE(flags.get(171));
    EXPECT_THAT(ki::newly_set_snapshot(), ElementsAre(171, 172, 176));
    EXPECT_EQ(capture.count("great-rune possession: vanilla flag(s) [176] applied"), 1u);

    const gr::PossessionMap map{{171, {4}}};
    // With true as third argument 171 is due in spite of its unchecked location. With false, 172
    // is due because the map doesn't list it, and 171 has to wait for 4.
    EXPECT_TRUE(ki::possession_flag_due(171, map, true, {}));
    EXPECT_TRUE(ki::possession_flag_due(172, map, false, {}));
    EXPECT_FALSE(ki::possession_flag_due(171, map, false, {}));
}

// The tick gathers the checked locations only when this says a possession flag could be set: it
// must turn on for every input that can make one due (map, received names, a cleared flag).
TEST_F(KeyItems, PossessionIsPendingWhileAReceivedRunesFlagIsClear) {
    const auto pending = [](const ki::ReceivedNameSet& names) {
        return ki::possession_pending_among(ki::received_possession_flags(names));
    };
    const ki::ReceivedNameSet names{rune(0), rune(1)};
    EXPECT_THAT(ki::received_possession_flags(names), ElementsAre(171, 172));
    // Both flags are clear, but without a map nothing may be set, so nothing is pending.
    EXPECT_FALSE(pending(names));  // no map yet
    ki::init_tables(ki::possession_map_of({{9, 171}}));
    EXPECT_FALSE(pending({}));
    EXPECT_FALSE(pending({"Spire Lift Medallion"}));
    // Pending is wider than due: no location is looked at here, so it is true even while 171 still
    // waits for 9.
    EXPECT_TRUE(pending(names));

    ki::great_rune_possession(names, {9});
    EXPECT_TRUE(flags.get(171));
    EXPECT_TRUE(flags.get(172));
    EXPECT_FALSE(pending(names));  // every received rune's flag is set
    // rune(5) belongs to 176, which is still clear, so one new name is enough to turn it on again.
    EXPECT_TRUE(pending({rune(0), rune(1), rune(5)}));  // a rune more arrived

    flags.set(172, false);  // the game cleared one
    EXPECT_TRUE(pending(names));
    ki::great_rune_possession(names, {9});
    EXPECT_TRUE(flags.get(172));
    EXPECT_FALSE(pending(names));
}

// A missing map and an empty one mean opposite things: the first blocks all possession flags, the
// second ties none of them to a location.
TEST_F(KeyItems, WithoutAMapNothingSetsPossessionAndAnEmptyMapIsUnconditional) {
    ki::great_rune_possession({rune(3)}, {1});
    ki::apply_key_item_by_name(rune(3));
    EXPECT_FALSE(flags.get(174));
    EXPECT_THAT(ki::collect_flags_to_apply(), IsEmpty());

    // The one pair names a tool flag, so the map exists but holds no possession flag, and 174 can
    // be set at once.
    ki::init_tables(ki::possession_map_of({{1, 60110}}));
    EXPECT_TRUE(capture.contains(
        "great-rune possession: 0/7 flag(s) still carry a location in this seed -> unconditional"));
    ki::apply_key_item_by_name(rune(3));
    EXPECT_TRUE(flags.get(174));
    ki::apply_key_item_by_name("Spire Lift Medallion");  // not a rune
    EXPECT_THAT(ki::newly_set_snapshot(), ElementsAre(174));

    ki::reset_state();
    // Back to no map at all, not to an empty one, which would leave possession unconditional.
    EXPECT_FALSE(ki::test_support::possession_map().has_value());
    EXPECT_THAT(ki::test_support::armed_altar_flags(), IsEmpty());
}

}  // namespace keyitems_test
