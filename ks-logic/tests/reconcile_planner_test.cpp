// The reconcile planner against a fake game: gates, pacing, the grant-stall guard, the ledger
// watermark, bundles under their receipt, owed items, configuration changes and the dry run.

#include "reconcile_fake_backend.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

namespace reconcile_test {
namespace {

// Runs a Reconciler through repeated plan() passes over a FakeBackend and checks three things: the
// entries a pass applied, what the planner remembers, and what reached the fake game. Planner and
// fake both keep state between passes (watermark, attempts, parked and owed sets on one side; bag,
// flags, receipt and call log on the other), so the order of passes inside a test matters. Tests
// steer a pass through the fake's snapshot, its refusals and its invisible or stuck ids, and
// through the pacing and the apply classes handed to plan(). Applied entries are mostly compared
// as text, in the order they were carried out.
constexpr std::uint32_t kGoods = 0x40000100;
constexpr std::uint32_t kGoods2 = 0x40000101;
constexpr std::uint32_t kArmour = 0x10000200;
constexpr std::uint32_t kArmour2 = 0x10000201;
// The expected texts spell these ids out, flags in decimal and goods in hex: kFlag appears as
// "SetFlag 62010" and kGoods as "GrantUnique 0x40000100". Change a constant and its literals
// together.
constexpr std::uint32_t kFlag = 62010;

// Renders applied entries alone, so a grant that was refused or held back shows up as a missing
// line rather than as a different one.
std::vector<std::string> texts(const ReconcilePlan& plan) { return entry_texts(plan.applied); }

using Grants = std::vector<std::tuple<ReceiveIndex, std::uint32_t, std::uint32_t>>;
using Ids = std::vector<std::uint32_t>;

// --- stability and the world edge ------------------------------------------------------------

TEST(ReconcilePlanner, UnstableSnapshotTouchesOnlyTheStallCachesOfANewEpoch) {
    // Three granting passes whose good stays out of sight reach the parking limit. The caches must
    // be filled first, or the later checks that they survive or get dropped would prove nothing.
    Reconciler r = Reconciler::fresh(room_config({unique_item("Key", 0, kGoods, {kFlag})}));
    FakeBackend game;
    game.invisible = {kGoods};
    for (int pass = 0; pass < 3; ++pass) {
        plan(r, game, kUnpaced, {});
    }
    ASSERT_EQ(r.parked_uniques(), std::set<std::uint32_t>{kGoods});

    // Presence is read twice in a snapshot, and a pass counts as stable only when both reads say
    // the player is there. The three pairs are every combination with at least one read missing.
    for (auto [present, again] : std::initializer_list<std::pair<bool, bool>>{
             {true, false}, {false, true}, {false, false}}) {
        game.snap.player_present = present;
        game.snap.player_present_again = again;
        // The call log is emptied so that the check below speaks for this pass alone and not for
        // the parking passes.
        game.calls.clear();
        const ReconcilePlan same_epoch = plan(r, game, kUnpaced, {});
        EXPECT_TRUE(same_epoch.unstable);
        EXPECT_FALSE(same_epoch.converged);
        EXPECT_TRUE(same_epoch.applied.empty());
        EXPECT_TRUE(game.calls.empty()) << "nothing is read or written while unstable";
        EXPECT_EQ(r.parked_uniques(), std::set<std::uint32_t>{kGoods});
    }

    // The last pair left both presence reads false, so this pass is unstable too and only the
    // epoch differs. The new epoch is taken over and the stall caches are dropped even so; waiting
    // for a stable pass would carry parked ids of the old world along.
    game.snap.world_epoch = 2;
    const ReconcilePlan new_epoch = plan(r, game, kUnpaced, {});
    EXPECT_TRUE(new_epoch.unstable);
    EXPECT_TRUE(game.calls.empty());
    EXPECT_TRUE(r.parked_uniques().empty());
    EXPECT_TRUE(r.unique_attempts().empty());
    EXPECT_EQ(r.epoch(), std::optional<std::uint64_t>{2});
}

// --- the goods gate --------------------------------------------------------------------------

struct GateCase {
    // 7999 keeps the gate shut and 8000 opens it, so the limit itself counts as settled.
    std::uint64_t ms_in_world;
    // Opens the gate at once, even at 0 ms in the world.
    bool add_item_seen;
    // When false it keeps the gate shut whatever the other two say, as the 60000 ms case shows.
    bool quiet;
    bool open;
};

// Each case uses a room with one item of each kind, so a single pass shows which kinds the gate
// holds back. Flags go out in all four cases; the unique good and the ledger entry wait for the
// gate.
TEST(ReconcilePlanner, GoodsGateHoldsGoodsAndLedgerUntilTheGameSettles) {
    const std::vector<GateCase> cases = {
        {7999, false, true, false},
        {8000, false, true, true},
        {0, true, true, true},
        {60000, true, false, false},  // a talk script or a respec is busy with the inventory
    };
    for (const GateCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "ms_in_world " << c.ms_in_world << " add_item_seen "
                                        << c.add_item_seen << " quiet " << c.quiet);
        // Every case gets a new planner and a new fake, because a watermark or a held good left by
        // one case would change what the next one applies.
        Reconciler r = Reconciler::fresh(room_config(
            {flags_item("Lock", 0, {kFlag}), unique_item("Key", 1, kGoods),
             ledgered_item("Rune", 2, 0x40000200)}));
        FakeBackend game;
        game.snap.ms_in_world = c.ms_in_world;
        game.snap.add_item_seen = c.add_item_seen;
        game.snap.quiet = c.quiet;

        const ReconcilePlan first = plan(r, game, kUnpaced, {});
        if (c.open) {
            // The order is part of the check: flags first, then unique goods, then the ledger.
            EXPECT_EQ(texts(first), (std::vector<std::string>{"SetFlag 62010", "GrantUnique 0x40000100",
                                                              "Ledger#2 0x40000200 x1"}));
            EXPECT_TRUE(first.converged);
            // Indices 0 and 1 carry nothing for the ledger and are passed over; granting index 2
            // puts the watermark one past it, at 3.
            EXPECT_EQ(r.watermark(), 3);
        } else {
            EXPECT_EQ(texts(first), std::vector<std::string>{"SetFlag 62010"});
            // With the gate shut the bag is not even read, so a half-loaded inventory cannot be
            // mistaken for an empty one.
            EXPECT_EQ(game.count_calls("holds_goods"), 0);
            EXPECT_FALSE(first.converged) << "every flag done is not everything done";
            // Flags done, goods and ledger never looked at: still not converged.
            const ReconcilePlan second = plan(r, game, kUnpaced, {});
            EXPECT_TRUE(second.applied.empty());
            EXPECT_FALSE(second.converged);
            // Index 0 holds just a flags item that is already done, yet the watermark stays at 0:
            // a shut gate stops the ledger walk as a whole, including indices with nothing to
            // grant.
            EXPECT_EQ(r.watermark(), 0);
        }
    }
}

// The three booleans stand for flags, goods and ledger, in that order. Each pass turns one on, and
// work of the other classes stays undone without blocking it: the ledger entry at index 2 goes out
// although the flag and the good before it are still missing.
TEST(ReconcilePlanner, ApplyClassesLimitWhatIsCarriedOut) {
    Reconciler r = Reconciler::fresh(room_config(
        {flags_item("Lock", 0, {kFlag}), unique_item("Key", 1, kGoods),
         ledgered_item("Rune", 2, 0x40000200)}));
    FakeBackend game;
    const ReconcilePlan ledger_only = plan(r, game, kUnpaced, {false, false, true});
    EXPECT_EQ(texts(ledger_only), std::vector<std::string>{"Ledger#2 0x40000200 x1"});
    const ReconcilePlan flags_only = plan(r, game, kUnpaced, {true, false, false});
    EXPECT_EQ(texts(flags_only), std::vector<std::string>{"SetFlag 62010"});
    // Neither pass had the goods class on, so the unique good was not tried at all, as opposed to
    // tried and refused.
    EXPECT_EQ(game.count_calls("grant_with_flags"), 0);
}

// Owed armour is what bundles left owed: the class that delivers bundles hands it out, and so does
// the goods class; the flags class alone does not.
TEST(ReconcilePlanner, OwedArmourIsHandedOutByTheLedgerClassAsByTheGoodsClass) {
    const std::vector<std::uint32_t> armour = {kArmour};
    const struct {
        ApplyClasses classes;
        bool granted;
    } cases[] = {{{false, false, true}, true}, {{false, true, false}, true}, {{true, false, false}, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(debug_text(c.classes));
        Reconciler r = Reconciler::fresh(room_config({nothing_item("N", 0)}));
        // The armour enters as a debt alone. The room holds an item that gives nothing, so a
        // protector grant in this test can come from no other source.
        r.adopt_owed({}, armour);
        FakeBackend game;
        plan(r, game, kUnpaced, c.classes);
        EXPECT_EQ(game.protector_grants, c.granted ? Ids{kArmour} : Ids{});
        // retain_classes filters a finished list of entries by class. It has to agree with the
        // pass in each case, or a filtered list would show armour that the pass does not hand out,
        // or hide armour that it does.
        std::vector<LedgerEntry> entries = {LedgerEntry::GrantUniqueProtector{kArmour}};
        retain_classes(entries, c.classes);
        EXPECT_EQ(entries.size(), c.granted ? 1u : 0u);
    }
}

// --- the grant-stall guard -------------------------------------------------------------------

TEST(ReconcilePlanner, UniqueGoodThatNeverShowsIsParkedAtThreeAndUnparked) {
    // The fake accepts the grant but the good does not turn up in the bag, which is what counts as
    // a stalled attempt. The test follows the good from its first attempt to parked, back to
    // unparked, and to a new grant.
    Reconciler r = Reconciler::fresh(room_config({unique_item("Key", 0, kGoods)}));
    FakeBackend game;
    game.invisible = {kGoods};

    for (std::uint32_t pass = 1; pass <= 3; ++pass) {
        const ReconcilePlan p = plan(r, game, kUnpaced, {});
        EXPECT_EQ(texts(p), std::vector<std::string>{"GrantUnique 0x40000100"});
        // The third pass still grants and parks in the same go. The parked list is therefore empty
        // on passes 1 and 2 and holds the good on pass 3.
        EXPECT_EQ(p.parked_uniques, pass == 3 ? Ids{kGoods} : Ids{});
        EXPECT_TRUE(p.parked_armour.empty());
    }
    const ReconcilePlan parked = plan(r, game, kUnpaced, {});
    EXPECT_TRUE(parked.applied.empty());
    EXPECT_TRUE(parked.parked_uniques.empty()) << "reported in the parking pass only";
    EXPECT_EQ(game.goods_grants.size(), 3u);

    // The game shows it after all: unparked and its attempts forgotten.
    game.inventory[kGoods] = 1;
    // The good was put into the bag directly, so the pass sees it held although grants of it are
    // still hidden. A parked good must go on being looked for, or it could not be unparked within
    // the same world.
    const ReconcilePlan shown = plan(r, game, kUnpaced, {});
    EXPECT_EQ(shown.held_goods, Ids{kGoods});
    EXPECT_TRUE(r.parked_uniques().empty());
    EXPECT_TRUE(r.unique_attempts().empty());

    // Gone again (and the game cooperates now): granted again.
    game.inventory.clear();
    game.invisible.clear();
    EXPECT_EQ(texts(plan(r, game, kUnpaced, {})), std::vector<std::string>{"GrantUnique 0x40000100"});
    // Three tries before parking and one after: had the old attempts been kept, the count would
    // have started at the limit.
    EXPECT_EQ(game.goods_grants.size(), 4u);
}

TEST(ReconcilePlanner, ParkedGoodIsTriedAgainAfterAWorldEdge) {
    Reconciler r = Reconciler::fresh(room_config({unique_item("Key", 0, kGoods)}));
    FakeBackend game;
    game.invisible = {kGoods};
    // Four passes but three grants: the good is parked in the third pass and the fourth leaves it
    // alone.
    for (int pass = 0; pass < 4; ++pass) {
        plan(r, game, kUnpaced, {});
    }
    EXPECT_EQ(game.goods_grants.size(), 3u);
    game.snap.world_epoch = 2;
    // The new epoch clears the stall caches before goods are decided, so the good is tried again
    // in this very pass. It is still invisible, which shows that the world edge brought the retry
    // and not a sighting.
    plan(r, game, kUnpaced, {});
    EXPECT_EQ(game.goods_grants.size(), 4u);
}

TEST(ReconcilePlanner, FlagThatNeverReadsBackIsParkedAtThreeAndUnparked) {
    Reconciler r = Reconciler::fresh(room_config({flags_item("Lock", 0, {kFlag})}));
    FakeBackend game;
    // A stuck flag takes the write and still reads back as unset, the flag counterpart of an
    // invisible good.
    game.stuck_flags = {kFlag};
    for (std::uint32_t pass = 1; pass <= 3; ++pass) {
        const ReconcilePlan p = plan(r, game, kUnpaced, {});
        EXPECT_EQ(texts(p), std::vector<std::string>{"SetFlag 62010"});
        EXPECT_EQ(p.parked_flags, pass == 3 ? Ids{kFlag} : Ids{});
    }
    EXPECT_TRUE(plan(r, game, kUnpaced, {}).applied.empty());
    // Three writes in four passes: a parked flag is not written again, so the count stops with the
    // parking pass.
    EXPECT_EQ(game.count_calls("set_flag"), 3);

    game.flags[kFlag] = true;  // the game sets it itself
    plan(r, game, kUnpaced, {});
    EXPECT_TRUE(r.parked_flags().empty());
    EXPECT_TRUE(r.flag_attempts().empty());

    game.flags[kFlag] = false;  // and clears it again
    game.stuck_flags.clear();
    // The flag was seen set in between, which forgot its attempts, so it is written again like a
    // flag that was missing for the first time.
    EXPECT_EQ(texts(plan(r, game, kUnpaced, {})), std::vector<std::string>{"SetFlag 62010"});
    EXPECT_TRUE(game.flags[kFlag]);
}

// An attempt counts when the backend took it and the result did not show. A refusal says nothing
// about the item, so it must leave the attempt counts alone, or a busy game could park good items.
TEST(ReconcilePlanner, RefusedGrantsAndWritesAreDeferredNotCounted) {
    Reconciler r = Reconciler::fresh(room_config({unique_item("Key", 0, kGoods, {kFlag})}));
    FakeBackend game;
    // Five refusals each is more than the parking limit of three. If refusals were counted, flag
    // and good would both be parked after the third pass and the final pass would have nothing to
    // carry out.
    game.refusals[FakeBackend::key("set_flag", kFlag)] = 5;
    game.refusals[FakeBackend::key("grant_with_flags", kGoods)] = 5;
    for (int pass = 0; pass < 5; ++pass) {
        const ReconcilePlan p = plan(r, game, kUnpaced, {});
        EXPECT_TRUE(p.applied.empty());
        EXPECT_FALSE(p.converged);
    }
    EXPECT_TRUE(r.unique_attempts().empty());
    EXPECT_TRUE(r.flag_attempts().empty());
    // The refusals are used up, one a pass. The sixth pass carries out both and reports
    // convergence at once, without a further pass to confirm it.
    EXPECT_TRUE(plan(r, game, kUnpaced, {}).converged);
}

// --- pacing ----------------------------------------------------------------------------------

TEST(ReconcilePlanner, PacingBurstsOfTwoEvery150MsAndFlagWritesCappedAt32) {
    // Forty flags are more than the cap of 32, so they need two passes: 32 and then 8.
    std::vector<std::uint32_t> many_flags;
    for (std::uint32_t f = 0; f < 40; ++f) {
        many_flags.push_back(70000 + f);
    }
    std::vector<ReceivedEntry> received = {flags_item("Many", 0, many_flags)};
    for (ReceiveIndex i = 1; i <= 5; ++i) {
        received.push_back(ledgered_item("Rune", i, 0x40000200 + static_cast<std::uint32_t>(i)));
    }
    Reconciler r = Reconciler::fresh(room_config(received));
    FakeBackend game;
    const GrantPacing pacing{};  // burst 2, 32 flag writes, 150 ms

    struct Step {
        std::uint64_t at_ms;
        int flag_writes;
        ReceiveIndex watermark;
        bool converged;
    };
    // At 1000 ms indices 1 and 2 go out and the watermark reaches 3. At 1100 the last 8 flags are
    // written although the next burst is not due, so flag writes do not wait for the interval.
    // 1149 is one ms too early; 1150 grants 3 and 4. 1299 is again too early; 1300 grants 5, and
    // just this last pass has converged.
    const std::vector<Step> steps = {
        {1000, 32, 3, false}, {1100, 8, 3, false}, {1149, 0, 3, false},
        {1150, 0, 5, false},  {1299, 0, 5, false}, {1300, 0, 6, true},
    };
    int writes_before = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.at_ms);
        game.snap.ms_since_start = step.at_ms;
        const ReconcilePlan p = plan(r, game, pacing, {});
        // The fake counts calls over the whole test, so the writes of one step are the difference
        // to the total before it.
        EXPECT_EQ(game.count_calls("set_flag") - writes_before, step.flag_writes);
        writes_before = game.count_calls("set_flag");
        EXPECT_EQ(r.watermark(), step.watermark);
        EXPECT_EQ(p.converged, step.converged);
    }
    // The time moves with passes that grant (1000, 1150, 1300). Had the flag pass at 1100 moved it
    // too, the second burst would have come at 1250 rather than 1150.
    EXPECT_EQ(r.last_grant_ms(), std::optional<std::uint64_t>{1300});
}

// The burst is one budget for the whole pass. Two unique goods use it up, so the ledger entry is
// not even offered to the backend.
TEST(ReconcilePlanner, UniqueGrantsShareTheBurstWithTheLedger) {
    Reconciler r = Reconciler::fresh(room_config(
        {unique_item("A", 0, kGoods), unique_item("B", 1, kGoods2), ledgered_item("L", 2, 0x40000300)}));
    FakeBackend game;
    const ReconcilePlan p = plan(r, game, GrantPacing{}, {});
    EXPECT_EQ(texts(p), (std::vector<std::string>{"GrantUnique 0x40000100", "GrantUnique 0x40000101"}));
    EXPECT_EQ(game.count_calls("grant_ledgered"), 0);

    // A clock read that runs behind the last grant counts as no time passed.
    game.snap.ms_since_start = 900;
    // The elapsed time must not be taken as an unsigned difference here: 900 minus a later time
    // would wrap to a huge number and let the burst through.
    EXPECT_TRUE(plan(r, game, GrantPacing{}, {}).applied.empty());
    // Unpaced: every pass may grant, whatever the clock says.
    EXPECT_EQ(texts(plan(r, game, GrantPacing{.burst = 2, .flag_writes_per_tick = 32, .interval_ms = 0}, {})),
              std::vector<std::string>{"Ledger#2 0x40000300 x1"});
}

// --- the ledger watermark --------------------------------------------------------------------

TEST(ReconcilePlanner, LedgerStopsAtARefusedIndexAndNeverJumpsIt) {
    constexpr std::uint32_t k6 = 0x40000306;
    constexpr std::uint32_t k7 = 0x40000307;
    Reconciler r(room_config({ledgered_item("Bought", 5, 0x40000305, 1, /*delivered=*/true),
                              ledgered_item("Six", 6, k6), ledgered_item("Seven", 7, k7)}),
                 5);
    FakeBackend game;
    // The key is the call, the index and the item id in decimal, so it refuses index 6 once and
    // leaves index 7 alone.
    game.refusals["grant_ledgered 6 " + std::to_string(k6)] = 1;

    const ReconcilePlan first = plan(r, game, kUnpaced, {});
    // Index 5 came already delivered, so it is applied as a skip: the watermark moves from 5 to 6
    // with no grant. There it stops at the refusal.
    EXPECT_EQ(texts(first), std::vector<std::string>{"Skip#5"});
    EXPECT_EQ(r.watermark(), 6);
    EXPECT_FALSE(first.converged);
    // Index 7 would have been accepted, so a single call for it would mean that the pass went on
    // behind a refused index.
    EXPECT_EQ(game.count_calls("grant_ledgered 7"), 0);

    const ReconcilePlan second = plan(r, game, kUnpaced, {});
    EXPECT_EQ(texts(second), (std::vector<std::string>{"Ledger#6 0x40000306 x1", "Ledger#7 0x40000307 x1"}));
    EXPECT_EQ(r.watermark(), 8);
    EXPECT_TRUE(second.converged);
    EXPECT_EQ(game.ledger_grants, (Grants{{6, k6, 1}, {7, k7, 1}}));
}

// A long stream is looked at a window a pass: the pass stops after about kLedgerEntriesPerPass
// ledger entries, never inside an index (here a consumed tier of two goods straddles the limit),
// says it has not caught up, and the next pass goes on from the watermark.
TEST(ReconcilePlanner, ALongLedgerIsWalkedAWindowAPassNeverSplittingAnIndex) {
    constexpr std::uint32_t kFirst = 0x40000501;
    constexpr std::uint32_t kSecond = 0x40000502;
    constexpr std::uint32_t kLater = 0x40000503;
    // With a limit of 1024 this is index 1023. Indices 0 to 1022 give 1023 skips, so the two goods
    // of the tier become entries 1024 and 1025, one on each side of the limit.
    const auto straddling = static_cast<ReceiveIndex>(kLedgerEntriesPerPass - 1);
    std::vector<ReceivedEntry> received;
    for (ReceiveIndex i = 0; i < straddling; ++i) {
        received.push_back(ledgered_item("Bought", i, 0x40000305, 1, /*delivered=*/true));
    }
    received.push_back(
        progressive_item("Prog", straddling, {{.goods = {kFirst, kSecond}, .flags = {}, .consumed = true}}));
    received.push_back(ledgered_item("Later", straddling + 1, kLater));
    Reconciler r(room_config(std::move(received)), 0);
    FakeBackend game;

    const ReconcilePlan first = plan(r, game, kUnpaced, {});
    EXPECT_FALSE(first.converged) << "the rest of the ledger was not looked at";
    // One over the limit: the tier began inside the window and is finished rather than cut, giving
    // 1023 skips and two grants.
    EXPECT_EQ(first.applied.size(), kLedgerEntriesPerPass + 1);
    EXPECT_EQ(game.ledger_grants, (Grants{{straddling, kFirst, 1}, {straddling, kSecond, 1}}));
    EXPECT_EQ(r.watermark(), straddling + 1);
    // The index was completed, so there is no position inside it to remember.
    EXPECT_EQ(r.ledger_position(), std::nullopt);

    const ReconcilePlan second = plan(r, game, kUnpaced, {});
    EXPECT_TRUE(second.converged);
    // The text spells out index 1024, which is straddling + 1, so it has to change along with
    // kLedgerEntriesPerPass.
    EXPECT_EQ(texts(second), std::vector<std::string>{"Ledger#1024 0x40000503 x1"});
    EXPECT_EQ(r.watermark(), straddling + 2);
    EXPECT_EQ(entry_texts(r.outstanding(game)).size(), 0u);
}

// Start items take indices of their own from -1000000 upwards, one each, below all received items.
// One watermark can therefore cover both, and start items go out before index 0 is reached.
TEST(ReconcilePlanner, StartItemsOnlyClimbFromTheStartBaseAndReceivedItemsPassZero) {
    ReconcileConfig config = room_config({});
    config.start_items = {{0x40000001, 1}, {0x40000002, 1}};
    Reconciler r = Reconciler::fresh(config);
    EXPECT_EQ(r.watermark(), -1000000);
    FakeBackend game;
    EXPECT_TRUE(plan(r, game, kUnpaced, {}).converged);
    // Two start items at -1000000 and -999999 leave the watermark one past the second, at -999998,
    // and not at 0 as long as nothing was received.
    EXPECT_EQ(r.watermark(), -999998);
    EXPECT_EQ(game.ledger_grants, (Grants{{-1000000, 0x40000001, 1}, {-999999, 0x40000002, 1}}));

    config.received = {ledgered_item("Rune", 0, 0x40000003)};
    r.set_config(config);
    // The room is the same, so a changed configuration leaves the watermark where it was; starting
    // over would hand out the start items again.
    EXPECT_EQ(r.watermark(), -999998);
    plan(r, game, kUnpaced, {});
    // One pass gets from -999998 to 1. The indices in between hold no entries, so they do not use
    // up the window of a pass.
    EXPECT_EQ(r.watermark(), 1);
}

// Several grants at one index (a consumed tier of two goods) hold the watermark at that index
// until both went out, whatever stops the pass between them.
TEST(ReconcilePlanner, HeldIndexGrantsEveryGoodsOfATierExactlyOnce) {
    constexpr std::uint32_t kFirst = 0x40000401;
    constexpr std::uint32_t kSecond = 0x40000402;
    constexpr std::uint32_t kLater = 0x40000403;
    const ReconcileConfig config = room_config(
        {progressive_item("Prog", 4, {{.goods = {kFirst, kSecond}, .flags = {}, .consumed = true}}),
         ledgered_item("Later", 5, kLater)});

    // Two ways to stop between the goods of one index: the backend refuses the second, or a burst
    // of one is spent on the first.
    struct Interruption {
        const char* name;
        GrantPacing pacing;
        int refusals_of_second;
    };
    for (const Interruption& cut : {Interruption{"refused once", kUnpaced, 1},
                                    Interruption{"burst spent", {1, 32, 0}, 0}}) {
        SCOPED_TRACE(cut.name);
        Reconciler r = Reconciler::fresh(config);
        FakeBackend game;
        game.refusals["grant_ledgered 4 " + std::to_string(kSecond)] = cut.refusals_of_second;

        const ReconcilePlan first = plan(r, game, cut.pacing, {});
        EXPECT_EQ(texts(first), std::vector<std::string>{"Ledger#4 0x40000401 x1"});
        EXPECT_EQ(r.watermark(), 4) << "held at the index";
        // The position pairs the held index with the number of its entries already out: index 4,
        // one done. The watermark alone cannot tell this state from an index not yet begun.
        EXPECT_EQ(r.ledger_position(), (std::optional<LedgerPosition>{{4, 1}}));
        // The dry run starts from the held position too, so it leaves out the first goods. It
        // ignores the pacing and lists index 5 as well.
        EXPECT_EQ(entry_texts(r.outstanding(game)),
                  (std::vector<std::string>{"Ledger#4 0x40000402 x1", "Ledger#5 0x40000403 x1"}));

        const ReconcilePlan second = plan(r, game, cut.pacing, {});
        // Only the front is compared because the cases differ from here: unpaced, the same pass
        // also grants index 5 and ends at 6; with a burst of one it stops at 5.
        EXPECT_EQ(texts(second).front(), "Ledger#4 0x40000402 x1");
        EXPECT_GE(r.watermark(), 5);
        EXPECT_EQ(r.ledger_position(), std::nullopt);
        while (!plan(r, game, cut.pacing, {}).converged) {
        }
        // The full list in order shows that neither goods of the tier was repeated or lost,
        // whichever interruption came between them.
        EXPECT_EQ(game.ledger_grants, (Grants{{4, kFirst, 1}, {4, kSecond, 1}, {5, kLater, 1}}));
        EXPECT_EQ(r.watermark(), 6);
    }
}

TEST(ReconcilePlanner, AnotherRoomDropsTheHeldIndexPosition) {
    Reconciler r = Reconciler::fresh(room_config(
        {progressive_item("Prog", 0, {{.goods = {kGoods, kGoods2}, .flags = {}, .consumed = true}})}));
    FakeBackend game;
    // A burst of one leaves the position at index 0 with one entry done.
    plan(r, game, {1, 32, 0}, {});
    ASSERT_TRUE(r.ledger_position().has_value());
    // The new room has one entry, also at index 0. A position kept from the old room would count
    // that entry as done and the item would be skipped.
    r.set_config(room_config({ledgered_item("L", 0, 0x40000001)}, "seed-b"));
    EXPECT_EQ(r.ledger_position(), std::nullopt);
    EXPECT_EQ(r.watermark(), 0);
}

// A character released part-way through a tier and armed again at that index takes back how far
// it got; the position of another index means nothing there.
TEST(ReconcilePlanner, RestoredPositionSkipsTheTierGoodsAlreadyHandedOut) {
    constexpr std::uint32_t kFirst = 0x40000401;
    constexpr std::uint32_t kSecond = 0x40000402;
    const ReconcileConfig config = room_config(
        {progressive_item("Prog", 4, {{.goods = {kFirst, kSecond}, .flags = {}, .consumed = true}})});
    Reconciler before = Reconciler::fresh(config);
    FakeBackend game;
    // One grant and the planner stops inside index 4; the second planner below stands for the same
    // character armed again.
    plan(before, game, {1, 32, 0}, {});
    ASSERT_EQ(before.ledger_position(), (std::optional<LedgerPosition>{{4, 1}}));

    Reconciler again(config, 4);
    // The new planner's watermark is 4, so a position for index 5 does not apply and is dropped.
    // Were it taken over, entries could be skipped at an index it was not recorded for.
    again.restore_ledger_position({5, 1});
    EXPECT_EQ(again.ledger_position(), std::nullopt) << "another index";
    again.restore_ledger_position(*before.ledger_position());
    while (!plan(again, game, kUnpaced, {}).converged) {
    }
    EXPECT_EQ(game.ledger_grants, (Grants{{4, kFirst, 1}, {4, kSecond, 1}}));
    EXPECT_EQ(again.watermark(), 5);
}

// How far delivery got inside the held index is kept in the save's receipt: a planner of a new
// process armed at that index from the save's marker goes on from there, and one that finds every
// entry counted moves past the index.
TEST(ReconcilePlanner, TheSavesReceiptCarriesTheHeldIndexPositionIntoANewProcess) {
    constexpr std::uint32_t kFirst = 0x40000401;
    constexpr std::uint32_t kSecond = 0x40000402;
    const ReconcileConfig config = room_config(
        {progressive_item("Prog", 4, {{.goods = {kFirst, kSecond}, .flags = {}, .consumed = true}})});
    struct Case {
        const char* name;
        int passes_before;  // one-grant passes of the first process
        Grants again;       // what the new process grants
    };
    for (const Case& c : {Case{"first goods out", 1, {{4, kSecond, 1}}},
                          Case{"both out, the watermark not yet stamped", 2, {}}}) {
        SCOPED_TRACE(c.name);
        FakeBackend game;
        Reconciler before = Reconciler::fresh(config);
        // A burst of one makes each pass one grant, so the number of passes is also the number of
        // goods out and the count in the receipt.
        for (int pass = 0; pass < c.passes_before; ++pass) plan(before, game, {1, 32, 0}, {});
        ASSERT_TRUE(game.receipt.has_value());
        EXPECT_EQ(game.receipt->index, 4);
        EXPECT_EQ(game.receipt->count, c.passes_before);

        // The first process's grants are cleared from the log, while the receipt stays in the fake
        // as it would in the save. What is listed afterwards was granted by the new planner alone.
        game.ledger_grants.clear();
        Reconciler again(config, 4);  // armed at the index from the marker; memory holds nothing
        while (!plan(again, game, kUnpaced, {}).converged) {
        }
        // With count 1 just the second goods is left. With count 2 the index is already complete
        // and is passed without a grant, which covers a stop after the last goods but before the
        // marker was moved.
        EXPECT_EQ(game.ledger_grants, c.again);
        EXPECT_EQ(again.watermark(), 5);
    }
}

// A save that cannot keep a receipt (no marker): within the process the held position alone keeps
// each goods of the index from going out twice.
TEST(ReconcilePlanner, WithoutAReceiptTheHeldPositionStillGrantsEachGoodsOnce) {
    constexpr std::uint32_t kFirst = 0x40000401;
    constexpr std::uint32_t kSecond = 0x40000402;
    Reconciler r = Reconciler::fresh(room_config(
        {progressive_item("Prog", 4, {{.goods = {kFirst, kSecond}, .flags = {}, .consumed = true}})}));
    FakeBackend game;
    // Set before the first pass, so no step of the tier can be recorded in the save. A goods tier
    // still goes out in this state, whereas a bundle waits for its receipt.
    game.marker_present = false;
    while (!plan(r, game, {1, 32, 0}, {}).converged) {
    }
    EXPECT_EQ(game.ledger_grants, (Grants{{4, kFirst, 1}, {4, kSecond, 1}}));
    EXPECT_FALSE(game.receipt.has_value());
    EXPECT_EQ(r.watermark(), 5);
}

// --- bundles ---------------------------------------------------------------------------------

TEST(ReconcilePlanner, BundleAlreadyRecordedCompleteIsPassedWithoutAGrant) {
    Reconciler r(room_config({bundle_item("Set", 3, {kArmour, kArmour2})}), 3);
    FakeBackend game;
    // The receipt names index 3 with two members counted, which is the whole bundle.
    game.receipt = FakeBackend::Receipt{3, 2};
    const ReconcilePlan p = plan(r, game, kUnpaced, {});
    // The bundle is listed as applied although nothing was handed out: the entry stands for the
    // index being dealt with, not for a grant.
    EXPECT_EQ(texts(p), std::vector<std::string>{"Bundle#3 2 members"});
    EXPECT_TRUE(p.converged);
    EXPECT_EQ(r.watermark(), 4);
    EXPECT_EQ(game.count_calls("grant_unique"), 0);
    // The receipt settles it without a look into the bag. Pieces the player has since sold would
    // read as missing and be granted a second time.
    EXPECT_EQ(game.count_calls("holds_protector"), 0);
}

TEST(ReconcilePlanner, BundleMembersHeldAlreadyAreRecordedNotGranted) {
    Reconciler r = Reconciler::fresh(room_config({bundle_item("Set", 0, {kArmour, kArmour2})}));
    FakeBackend game;
    // One piece is already in the bag. It must still be counted in the receipt, which steps
    // through the members in order, or the count would stop short of the second piece.
    game.inventory[kArmour] = 1;
    EXPECT_TRUE(plan(r, game, kUnpaced, {}).converged);
    EXPECT_EQ(game.protector_grants, Ids{kArmour2});
    EXPECT_EQ(game.receipt->count, 2);
    EXPECT_EQ(r.watermark(), 1);
}

// A member is granted first and counted in the receipt afterwards. When the counting fails in
// between, the bundle cursor remembers that this member went out, so the next pass repeats the
// bump and not the grant.
TEST(ReconcilePlanner, FailedReceiptBumpIsRetriedWithoutGrantingTheMemberTwice) {
    for (bool lands : {false, true}) {
        SCOPED_TRACE(lands ? "bump landed but was not confirmed" : "bump refused");
        Reconciler r = Reconciler::fresh(room_config({bundle_item("Set", 0, {kArmour, kArmour2})}));
        FakeBackend game;
        if (lands) {
            game.bumps_land_but_fail = 1;
        } else {
            game.refusals["bump 0"] = 1;
        }
        const ReconcilePlan first = plan(r, game, kUnpaced, {});
        // The first piece did go out, but a bundle is listed as applied once it is complete, so
        // the list stays empty.
        EXPECT_TRUE(first.applied.empty());
        EXPECT_FALSE(first.converged);
        // The cursor holds bundle index 0 and member 0: granted, with its count not confirmed.
        EXPECT_EQ(r.bundle_cursor(), (std::optional<BundleCursor>{{0, 0}}));
        EXPECT_EQ(r.watermark(), 0);

        game.inventory.erase(kArmour);  // sold back: only the cursor knows it went out
        const ReconcilePlan second = plan(r, game, kUnpaced, {});
        EXPECT_EQ(texts(second), std::vector<std::string>{"Bundle#0 2 members"});
        EXPECT_EQ(game.protector_grants, (Ids{kArmour, kArmour2}));
        // Two in both cases. Where the first bump had landed unconfirmed, the count was already 1,
        // and blindly bumping again for the same member would have ended at 3.
        EXPECT_EQ(game.receipt->count, 2);
        EXPECT_EQ(r.bundle_cursor(), std::nullopt);
        EXPECT_EQ(r.watermark(), 1);
    }
}

// In these two cases the receipt gives no usable count. Granting without one could hand pieces out
// again on each pass, so the bundle waits and nothing is granted.
TEST(ReconcilePlanner, BundleThatCannotBeRecordedHoldsTheWatermark) {
    struct Case {
        const char* name;
        std::vector<std::uint32_t> members;
        std::function<void(FakeBackend&)> arrange;
    };
    const std::vector<Case> cases = {
        {"no save marker", {kArmour}, [](FakeBackend& g) { g.marker_present = false; }},
        {"receipt counts more than the members", {kArmour},
         [](FakeBackend& g) { g.receipt = FakeBackend::Receipt{0, 4}; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reconciler r = Reconciler::fresh(
            room_config({bundle_item("Set", 0, c.members), ledgered_item("L", 1, 0x40000001)}));
        FakeBackend game;
        c.arrange(game);
        // Three passes is the number at which a stalled piece would be parked. Waiting for a
        // receipt is not a stalled grant and must not turn into one.
        for (int pass = 0; pass < 3; ++pass) {
            EXPECT_FALSE(plan(r, game, kUnpaced, {}).converged);
        }
        EXPECT_EQ(r.watermark(), 0);
        EXPECT_TRUE(game.protector_grants.empty());
        // The plain item at index 1 waits too, since the watermark cannot go past the bundle.
        EXPECT_TRUE(game.ledger_grants.empty());
    }
}

// Waiting would not help here, because no later pass could record these bundles either. Their
// members become debts instead and the ledger goes on, so later items are not blocked for good.
TEST(ReconcilePlanner, BundleNoReceiptCanDescribeIsOwedAndPassed) {
    std::vector<std::uint32_t> sixteen;
    for (std::uint32_t m = 0; m < 16; ++m) {
        sixteen.push_back(0x10000300 + m);
    }
    struct Case {
        const char* name;
        ReceiveIndex index;
        std::vector<std::uint32_t> members;
    };
    for (const Case& c : {Case{"sixteen members", 0, sixteen}, Case{"index past the receipt", 131071, {kArmour}}}) {
        SCOPED_TRACE(c.name);
        // Stored watermark and cursor both equal the bundle's index, so the planner starts right
        // at the bundle, also for index 131071.
        Reconciler r = Reconciler::resume(
            room_config({bundle_item("Set", c.index, c.members), ledgered_item("L", c.index + 1, 0x40000001)}), true,
            c.index, c.index, false);
        FakeBackend game;
        const ReconcilePlan first = plan(r, game, kUnpaced, {});
        // Both the bundle and the plain item behind it are passed in one pass, hence index + 2.
        EXPECT_EQ(r.watermark(), c.index + 2);
        EXPECT_EQ(game.ledger_grants.size(), 1u);
        EXPECT_FALSE(game.receipt.has_value());
        EXPECT_EQ(first.owed_bundles, (std::vector<OwedBundle>{{c.index, c.members}}));
        EXPECT_EQ(r.owed_armour(), std::set<std::uint32_t>(c.members.begin(), c.members.end()));

        // Owed: handed out by what the bag holds, once, and not told of again.
        const ReconcilePlan second = plan(r, game, kUnpaced, {});
        EXPECT_EQ(game.protector_grants, c.members);
        EXPECT_TRUE(second.owed_bundles.empty());
        // A debt ends when the piece is seen in the bag, not when it is granted. The second pass
        // grants and this third one sees the pieces and clears the debts.
        plan(r, game, kUnpaced, {});
        EXPECT_TRUE(r.owed_armour().empty());
        EXPECT_EQ(game.protector_grants, c.members);
    }
}

// A game whose band keeps no flags: the receipt is the planner's own (the caller keeps it in the
// character's record), stepped as the save's would be.
TEST(ReconcilePlanner, BundleKeptInTheRecordWhereTheBandKeepsNothing) {
    struct Case {
        const char* name;
        std::optional<KeptReceipt> adopted;
        Ids granted;
    };
    // A receipt reads as bundle index, members counted, and a third number. With {0, 1, 0} the
    // first piece is taken as delivered without looking. With {0, 1, 1} the counted piece is
    // checked against the bag, found missing in this empty one, and granted again.
    const Case cases[] = {
        {"no receipt yet", std::nullopt, {kArmour, kArmour2}},
        {"one member counted: a sold first piece is not given again", KeptReceipt{0, 1, 0}, {kArmour2}},
        {"counted, but the save rolled back: the first piece is looked for again", KeptReceipt{0, 1, 1},
         {kArmour, kArmour2}},
        {"another bundle's receipt: this one starts over", KeptReceipt{7, 2, 0}, {kArmour, kArmour2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reconciler r = Reconciler::fresh(
            room_config({bundle_item("Set", 0, {kArmour, kArmour2}), ledgered_item("L", 1, 0x40000001)}));
        // This has to be set before the first pass. The fake has no marker, and without this
        // setting a bundle would hold the watermark until one appears.
        r.keep_receipts_in_record(true);
        if (c.adopted) r.adopt_kept_receipt(*c.adopted);
        FakeBackend game;
        game.marker_present = false;
        EXPECT_TRUE(plan(r, game, kUnpaced, {}).converged);
        EXPECT_EQ(game.protector_grants, c.granted);
        // All four cases end alike: both members counted, the third number back at 0, and the
        // index of this bundle even where the receipt of bundle 7 was adopted.
        EXPECT_EQ(r.kept_receipt(), (std::optional<KeptReceipt>{KeptReceipt{0, 2, 0}}));
        EXPECT_EQ(r.watermark(), 2);
        EXPECT_EQ(game.ledger_grants.size(), 1u);
        EXPECT_FALSE(game.receipt.has_value());
        EXPECT_EQ(game.count_calls("begin_bundle_receipt"), 0);
    }
}

// A bag too full for the second piece, with the receipt kept: the count stops in front of the
// piece until it is parked and owed, then moves on.
TEST(ReconcilePlanner, BundleKeptInTheRecordCountsOnlyWhatWasHandedOut) {
    Reconciler r = Reconciler::fresh(room_config({bundle_item("Set", 0, {kArmour, kArmour2})}));
    r.keep_receipts_in_record(true);
    FakeBackend game;
    game.invisible = {kArmour2};
    // The first piece is granted and counted. The second is granted too but does not show, so the
    // count stays at 1 and the watermark in front of the bundle.
    plan(r, game, kUnpaced, {});
    EXPECT_EQ(r.kept_receipt(), (std::optional<KeptReceipt>{KeptReceipt{0, 1, 0}}));
    EXPECT_EQ(r.watermark(), 0);
    plan(r, game, kUnpaced, {});
    // This is the third try of the second piece. It is parked and becomes a debt, which frees the
    // count to reach 2 and the watermark to reach 1.
    plan(r, game, kUnpaced, {});
    EXPECT_EQ(r.kept_receipt(), (std::optional<KeptReceipt>{KeptReceipt{0, 2, 0}}));
    EXPECT_EQ(r.owed_armour(), std::set<std::uint32_t>{kArmour2});
    EXPECT_EQ(r.watermark(), 1);
}

TEST(ReconcilePlanner, BundleMemberThatNeverShowsIsParkedAsArmour) {
    Reconciler r = Reconciler::fresh(room_config({bundle_item("Set", 0, {kArmour})}));
    FakeBackend game;
    game.invisible = {kArmour};
    ReconcilePlan last;
    for (int pass = 0; pass < 3; ++pass) {
        last = plan(r, game, kUnpaced, {});
    }
    // An armour piece is reported in both lists: parked_uniques has everything parked in the pass,
    // and parked_armour tells which of those ids are armour.
    EXPECT_EQ(last.parked_uniques, Ids{kArmour});
    EXPECT_EQ(last.parked_armour, Ids{kArmour});
    // Parked: the receipt moves on and the watermark with it, but the piece stays owed.
    EXPECT_EQ(game.receipt->count, 1);
    // One piece that cannot be delivered must not block the ledger for ever, so the index is
    // passed and the debt alone keeps the piece alive.
    EXPECT_EQ(r.watermark(), 1);
    EXPECT_EQ(r.owed_armour(), std::set<std::uint32_t>{kArmour});
    plan(r, game, kUnpaced, {});
    EXPECT_EQ(game.protector_grants.size(), 3u) << "no more tries until the next load";

    // The next load: three more tries while the bag stays full, parked again.
    game.snap.world_epoch = 2;
    // Four passes make three tries, because parking ends them again in the third: 3 + 3 = 6 grants
    // in all.
    for (int pass = 0; pass < 4; ++pass) plan(r, game, kUnpaced, {});
    EXPECT_EQ(game.protector_grants.size(), 6u);
    EXPECT_EQ(r.owed_armour(), std::set<std::uint32_t>{kArmour});

    // Room in the bag after another load: handed out once, and no longer owed.
    game.snap.world_epoch = 3;
    game.invisible.clear();
    plan(r, game, kUnpaced, {});
    // The pass before granted the piece; this one finds it in the bag, settles the debt and grants
    // nothing more, so the total stays at 7.
    plan(r, game, kUnpaced, {});
    EXPECT_EQ(game.protector_grants.size(), 7u);
    EXPECT_EQ(game.inventory[kArmour], 1u);
    EXPECT_TRUE(r.owed_armour().empty());
    EXPECT_EQ(r.watermark(), 1);
}

// --- owed goods and armour -------------------------------------------------------------------

TEST(ReconcilePlanner, OwedGoodsAndArmourAreGrantedUntilSeenHeld) {
    Reconciler r = Reconciler::fresh(room_config({unique_item("Key", 0, kGoods, {kFlag})}));
    const std::vector<std::uint32_t> goods = {kGoods, kGoods2};
    const std::vector<std::uint32_t> armour = {kArmour};
    // kGoods is both owed and wanted by the room, so it keeps the room's flag and appears once.
    // kGoods2 is known from the debt alone and joins the table with no flags.
    r.adopt_owed(goods, armour);
    EXPECT_EQ(r.tables().unique_goods,
              (std::map<std::uint32_t, std::vector<std::uint32_t>>{{kGoods, {kFlag}}, {kGoods2, {}}}));
    EXPECT_EQ(r.tables().unique_protectors, std::set<std::uint32_t>{kArmour});

    FakeBackend game;
    game.invisible = {kArmour};
    const ReconcilePlan first = plan(r, game, kUnpaced, {});
    // Flags come first, then goods by ascending id, then armour. The flag belonging to kGoods is
    // also carried inside its grant entry.
    EXPECT_EQ(first.applied, (std::vector<LedgerEntry>{
                                 LedgerEntry::SetFlag{kFlag},
                                 LedgerEntry::GrantUnique{kGoods, {kFlag}},
                                 LedgerEntry::GrantUnique{kGoods2, {}},
                                 LedgerEntry::GrantUniqueProtector{kArmour},
                             }));

    const ReconcilePlan second = plan(r, game, kUnpaced, {});
    EXPECT_EQ(second.held_goods, (Ids{kGoods, kGoods2}));
    EXPECT_TRUE(r.owed_goods().empty());
    // Third try of the hidden armour, hence parked. The goods were seen held in the second pass
    // and are out of the picture by now.
    const ReconcilePlan third = plan(r, game, kUnpaced, {});
    EXPECT_EQ(third.parked_uniques, Ids{kArmour});
    EXPECT_EQ(third.parked_armour, Ids{kArmour});

    game.inventory[kArmour] = 1;
    const ReconcilePlan held = plan(r, game, kUnpaced, {});
    // A parked piece is still looked for, so finding it in the bag settles the debt without
    // another grant.
    EXPECT_EQ(held.held_protectors, Ids{kArmour});
    EXPECT_TRUE(r.owed_armour().empty());
    EXPECT_TRUE(held.converged);

    // Seen held, so no longer owed. A good stays wanted until the tables are rebuilt; an armour
    // piece (what a bundle left owed) is delivered for good: one sold is not handed out again.
    game.inventory.erase(kGoods2);
    game.inventory.erase(kArmour);
    EXPECT_EQ(texts(plan(r, game, kUnpaced, {})), std::vector<std::string>{"GrantUnique 0x40000101"});
    // The added item that gives nothing serves to make the configuration differ; an equal one
    // would leave the tables as they are. The rebuild takes in what is still owed, and nothing is.
    r.set_config(room_config({unique_item("Key", 0, kGoods, {kFlag}), nothing_item("N", 1)}));
    EXPECT_FALSE(r.tables().unique_goods.contains(kGoods2));
    EXPECT_FALSE(r.tables().unique_protectors.contains(kArmour));
}

// --- configuration changes and session start ------------------------------------------------

TEST(ReconcilePlanner, SetConfigEqualChangesNothing) {
    const ReconcileConfig config = room_config({ledgered_item("L", 0, 0x40000001)});
    Reconciler r(config, 0);
    const std::vector<std::uint32_t> owed = {kGoods};
    r.adopt_owed(owed, {});
    FakeBackend game;
    game.inventory[kGoods] = 1;
    // Does two things: it sees the owed good in the bag and settles the debt, and it grants index
    // 0, which moves the watermark to 1.
    plan(r, game, kUnpaced, {});
    ASSERT_TRUE(r.owed_goods().empty());
    // An equal configuration does not rebuild the tables, which still carry the settled debt.
    r.set_config(config);
    EXPECT_TRUE(r.tables().unique_goods.contains(kGoods));
    EXPECT_EQ(r.watermark(), 1);
}

TEST(ReconcilePlanner, SetConfigOfAnotherRoomResetsTheLedger) {
    // Starts at 40, far from anything the new room could give, so a watermark that was kept by
    // mistake would show.
    Reconciler r(room_config({ledgered_item("L", 0, 0x40000001)}), 40);
    const std::vector<std::uint32_t> goods = {kGoods};
    const std::vector<std::uint32_t> armour = {kArmour};
    r.adopt_owed(goods, armour);

    ReconcileConfig other = room_config({ledgered_item("L", 0, 0x40000001)}, "seed-b");
    other.start_items = {{0x40000009, 1}};
    r.set_config(other);
    // A ledger index has a meaning only within its room, so the other seed starts over. This room
    // has start items, so that means -1000000; the room below has none and begins at 0.
    EXPECT_EQ(r.watermark(), -1000000);
    EXPECT_EQ(r.room_seed(), "seed-b");
    EXPECT_TRUE(r.owed_goods().empty());
    EXPECT_TRUE(r.owed_armour().empty());
    EXPECT_TRUE(r.tables().unique_goods.empty());
    EXPECT_TRUE(r.tables().unique_protectors.empty());

    r.set_config(room_config({}, "seed-c"));
    EXPECT_EQ(r.watermark(), 0);
}

// An empty seed means that the room is not known at the moment, not that it is another one.
// Resetting here would hand out the whole ledger again and forget the debts.
TEST(ReconcilePlanner, SetConfigWithoutASeedKeepsTheLedgerAndTheDebts) {
    Reconciler r(room_config({ledgered_item("L", 0, 0x40000001)}), 40);
    const std::vector<std::uint32_t> goods = {kGoods, kGoods2};
    const std::vector<std::uint32_t> armour = {kArmour};
    r.adopt_owed(goods, armour);

    r.set_config(room_config({unique_item("Key", 0, kGoods, {kFlag})}, ""));
    EXPECT_EQ(r.watermark(), 40);
    // The new configuration is taken over even without a seed. The tables are rebuilt from it
    // together with the debts, which is why kGoods now has a flag.
    EXPECT_EQ(r.tables().unique_goods,
              (std::map<std::uint32_t, std::vector<std::uint32_t>>{{kGoods, {kFlag}}, {kGoods2, {}}}));
    EXPECT_EQ(r.tables().unique_protectors, std::set<std::uint32_t>{kArmour});

    // The room coming back after a moment without a seed is the same room, not another one.
    r.set_config(room_config({ledgered_item("L", 0, 0x40000001)}, "seed-a"));
    EXPECT_EQ(r.watermark(), 40);
    EXPECT_EQ(r.owed_goods(), (std::set<std::uint32_t>{kGoods, kGoods2}));
}

// A configuration prepared elsewhere lands as set_config would put it, whatever changed; one
// prepared against a configuration the planner no longer holds changes nothing.
TEST(ReconcilePlanner, APreparedConfigLandsAsSetConfigWouldPutIt) {
    const ReconcileConfig base = room_config({ledgered_item("L", 0, 0x40000001), unique_item("Key", 1, kGoods, {kFlag})});
    struct Case {
        const char* name;
        ReconcileConfig next;
        // Tells a rebuild of the tables from none: a rebuild drops the settled good, while an
        // equal configuration leaves it in.
        bool debt_settled;  // a debt settled before the change (the tables still carry it)
    };
    ReconcileConfig appended = base;
    appended.received.push_back(bundle_item("Set", 2, {kArmour, kArmour2}));
    ReconcileConfig other_room = base;
    other_room.room_seed = "seed-b";
    ReconcileConfig no_seed = appended;
    no_seed.room_seed.clear();
    ReconcileConfig start_items = base;
    start_items.start_items = {{0x40000009, 1}};
    const std::vector<Case> cases = {
        {"equal", base, false},          {"equal, a debt settled", base, true},
        {"appended", appended, false},   {"appended, a debt settled", appended, true},
        {"another room", other_room, false}, {"no seed", no_seed, true},
        {"start items", start_items, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Builds the same planner twice, one for each way of applying the change, so any
        // difference afterwards comes from the way and not from the starting state.
        const auto make = [&] {
            Reconciler r(base, 5);
            const std::vector<std::uint32_t> goods = {kGoods2};
            const std::vector<std::uint32_t> armour = {kArmour2};
            r.adopt_owed(goods, armour);
            if (c.debt_settled) {
                FakeBackend game;
                game.inventory[kGoods2] = 1;
                // With all classes off the pass grants nothing and leaves the ledger alone, but it
                // still reads the bag and settles the debt.
                plan(r, game, kUnpaced, {false, false, false});
            }
            // The position matches the watermark of 5, so it is taken over and the comparison
            // below also covers whether a change keeps or drops it.
            r.restore_ledger_position({5, 1});
            return r;
        };
        Reconciler direct = make();
        Reconciler prepared_in = make();
        const auto before = prepared_in.shared_config();
        direct.set_config(c.next);
        // Prepared against the very configuration the planner holds now. set_prepared_config
        // accepts it on that condition, so the work can be done elsewhere and a change in the
        // meantime is noticed.
        PreparedConfig prepared = prepare_config(c.next, prepared_in.shared_config());
        EXPECT_EQ(prepared.same, c.next == base);
        ASSERT_TRUE(prepared_in.set_prepared_config(prepared));
        EXPECT_EQ(prepared_in.config(), direct.config());
        EXPECT_EQ(prepared_in.tables(), direct.tables());
        EXPECT_EQ(prepared_in.watermark(), direct.watermark());
        EXPECT_EQ(prepared_in.room_seed(), direct.room_seed());
        EXPECT_EQ(prepared_in.owed_goods(), direct.owed_goods());
        EXPECT_EQ(prepared_in.owed_armour(), direct.owed_armour());
        EXPECT_EQ(prepared_in.ledger_position(), direct.ledger_position());
        EXPECT_EQ(prepared_in.bundle_cursor(), direct.bundle_cursor());
        if (!prepared.same) {
            // On a real change the two configurations trade places: the planner takes the new one
            // and the old one comes back in prepared.
            EXPECT_EQ(prepared.config, before) << "what was let go of is the caller's to drop";
        } else {
            // An equal configuration is not swapped in; the planner keeps the object it had, so
            // anything else prepared against it remains valid.
            EXPECT_EQ(prepared_in.shared_config(), before);
        }

        // Prepared against what the planner held before: stale now, unless nothing changed.
        PreparedConfig stale = prepare_config(appended, before);
        // A copy to compare with, since a rejected configuration must leave no part of the planner
        // changed.
        const Reconciler untouched = prepared_in;
        EXPECT_EQ(prepared_in.set_prepared_config(stale), prepared.same);
        if (!prepared.same) {
            EXPECT_EQ(prepared_in.config(), untouched.config());
            EXPECT_EQ(prepared_in.tables(), untouched.tables());
            EXPECT_EQ(prepared_in.watermark(), untouched.watermark());
        }
    }
}

// A stored watermark counts only with has_stored set and up to the cursor. Failing that the cursor
// is used if it is above zero, and otherwise the ledger starts fresh; start_fresh overrules both.
struct ResumeCase {
    bool start_fresh;
    bool has_stored;
    ReceiveIndex stored;
    ReceiveIndex cursor;
    ReceiveIndex expected;
};

TEST(ReconcilePlanner, ResumePicksTheWatermark) {
    ReconcileConfig with_start = room_config({ledgered_item("L", 0, 0x40000001)});
    with_start.start_items = {{0x40000009, 1}};
    // The start item makes a fresh start visible as -1000000. The last case has a negative
    // watermark that is not beyond a cursor of 0, so it is kept and the first start item is not
    // given twice.
    const std::vector<ResumeCase> cases = {
        {false, true, 40, 30, 30},          // a stored watermark beyond the cursor is not trusted
        {false, true, 20, 30, 20},          // stored and plausible
        {false, true, 40, 0, -1000000},     // implausible, no cursor: fresh
        {false, false, 0, 0, -1000000},     // nothing known: fresh
        {false, false, 0, 12, 12},          // the older handlers delivered everything before 12
        {true, true, 20, 30, -1000000},     // told to start fresh
        {false, true, -999999, 0, -999999}, // stored mid start items
    };
    for (const ResumeCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.start_fresh << " " << c.has_stored << " " << c.stored
                                        << " " << c.cursor);
        // start_fresh comes first in the case table but last in this call.
        EXPECT_EQ(Reconciler::resume(with_start, c.has_stored, c.stored, c.cursor, c.start_fresh)
                      .watermark(),
                  c.expected);
    }
    // Without start items a fresh ledger begins at 0.
    EXPECT_EQ(Reconciler::resume(room_config({}), false, 0, 0, false).watermark(), 0);
}

// --- the dry run -----------------------------------------------------------------------------

TEST(ReconcilePlanner, OutstandingListsEverythingAndChangesNothing) {
    Reconciler r = Reconciler::fresh(room_config(
        {flags_item("Lock", 0, {kFlag}), unique_item("Key", 1, kGoods), ledgered_item("L", 2, 0x40000001)}));
    FakeBackend game;
    game.invisible = {kGoods};
    game.stuck_flags = {kFlag};
    for (int pass = 0; pass < 3; ++pass) {
        // The ledger class is off, so index 2 is still waiting when the dry run looks, while three
        // passes are enough to park both the good and the flag.
        plan(r, game, {.burst = 1, .flag_writes_per_tick = 32, .interval_ms = 0}, {true, true, false});
    }
    ASSERT_EQ(r.parked_uniques(), std::set<std::uint32_t>{kGoods});
    ASSERT_EQ(r.parked_flags(), std::set<std::uint32_t>{kFlag});

    // A new world would clear the parked sets. The dry run has to list both parked ids as a real
    // pass in that world would, yet leave the planner's own epoch at 1 and its parked sets as they
    // are.
    game.snap.world_epoch = 7;
    const int writes = game.writes;
    const std::vector<LedgerEntry> outstanding = r.outstanding(game);
    EXPECT_EQ(entry_texts(outstanding),
              (std::vector<std::string>{"SetFlag 62010", "GrantUnique 0x40000100", "Ledger#2 0x40000001 x1"}));
    EXPECT_EQ(game.writes, writes);
    EXPECT_EQ(r.epoch(), std::optional<std::uint64_t>{1});
    EXPECT_EQ(r.parked_uniques(), std::set<std::uint32_t>{kGoods});
    EXPECT_EQ(r.watermark(), 0);

    game.snap.quiet = false;
    // Flags would go out in a real pass even now, but the dry run lists nothing while the game is
    // busy. An empty result therefore does not by itself mean that nothing is left to do.
    EXPECT_TRUE(r.outstanding(game).empty());
    game.snap.quiet = true;
    game.snap.player_present_again = false;
    EXPECT_TRUE(r.outstanding(game).empty());
}

// --- a caller without debts --------------------------------------------------------------------

// A pass for a caller that wants no held lists reads the bag only where the pass needs it; in
// every other respect it is the same pass as the one that reports them.
TEST(ReconcilePlanner, PassWithoutHeldListsMatchesTheFullPass) {
    struct Case {
        const char* name;
        ApplyClasses classes;
        bool owed = false;      // a good owed from an earlier session
        bool stalling = false;  // a good the goods class has tried without it showing
        bool held = false;      // the bag already has the wanted good
        bool quiet = true;      // the goods gate
        // Expected for the first pass. The bag is needed when a good is owed, to see whether the
        // debt is settled, or when the goods class is on, to see what is missing.
        bool bag_read;          // whether the pass without held lists still reads the bag
    };
    const std::vector<Case> cases = {
        {"no class, nothing owed", {false, false, false}, false, false, true, true, false},
        {"no class, gate closed", {false, false, false}, false, false, true, false, false},
        {"ledger only", {false, false, true}, false, false, true, true, false},
        {"flags only", {true, false, false}, false, false, false, true, false},
        {"no class, a good owed", {false, false, false}, true, false, true, true, true},
        {"no class, a good owed and missing", {false, false, false}, true, false, false, true, true},
        {"goods class", {true, true, true}, false, false, true, true, true},
        {"goods class, a grant stalling", {false, true, false}, false, true, false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Called once for each of the two passes to compare, so neither planner sees the bag or
        // the attempts of the other.
        const auto make = [&] {
            Reconciler r = Reconciler::fresh(room_config(
                {flags_item("Lock", 0, {kFlag}), unique_item("Key", 1, kGoods), ledgered_item("Rune", 2, 0x40000200)}));
            if (c.owed) {
                const std::vector<std::uint32_t> goods = {kGoods2};
                r.adopt_owed(goods, {});
            }
            FakeBackend game;
            if (c.held) game.inventory[kGoods] = 1;
            if (c.owed && c.held) game.inventory[kGoods2] = 1;
            if (c.stalling) game.invisible = {kGoods};
            return std::pair{std::move(r), std::move(game)};
        };
        auto [full, full_game] = make();
        auto [lean, lean_game] = make();
        // Two passes: the second runs on what the first left behind (attempts, settled debts).
        for (int pass = 0; pass < 2; ++pass) {
            SCOPED_TRACE(pass);
            full_game.snap.quiet = c.quiet;
            lean_game.snap.quiet = c.quiet;
            full_game.calls.clear();
            lean_game.calls.clear();
            const ReconcilePlan a = plan(full, full_game, kUnpaced, c.classes);
            // The last argument turns the held lists off; everything else is the same as in the
            // line above.
            const ReconcilePlan b = plan(lean, lean_game, kUnpaced, c.classes, false);
            EXPECT_EQ(texts(a), texts(b));
            EXPECT_EQ(a.parked_uniques, b.parked_uniques);
            EXPECT_EQ(a.parked_flags, b.parked_flags);
            EXPECT_EQ(a.unstable, b.unstable);
            EXPECT_EQ(a.converged, b.converged);
            EXPECT_EQ(full.watermark(), lean.watermark());
            EXPECT_EQ(full.owed_goods(), lean.owed_goods());
            EXPECT_EQ(full.unique_attempts(), lean.unique_attempts());
            EXPECT_EQ(full.parked_uniques(), lean.parked_uniques());
            EXPECT_EQ(full_game.inventory, lean_game.inventory);
            EXPECT_EQ(full_game.writes, lean_game.writes);
            const bool read = lean_game.count_calls("holds_goods") > 0;
            if (pass == 0) {
                // Only the first pass is pinned down. It may settle the owed good, and then the
                // second has no more reason to read the bag. A shut gate rules out reading in any
                // case.
                EXPECT_EQ(read, c.bag_read && c.quiet);
            }
            if (read) {
                // Once the bag is read for another reason the held lists are filled in full, not
                // in part. Without a read they stay empty, so a caller must not take an empty list
                // for an empty bag.
                EXPECT_EQ(a.held_goods, b.held_goods);
                EXPECT_EQ(a.held_protectors, b.held_protectors);
            } else {
                EXPECT_TRUE(b.held_goods.empty());
                EXPECT_TRUE(b.held_protectors.empty());
            }
        }
    }
}

}  // namespace
}  // namespace reconcile_test
