// Random received streams, inventories and passing refusals: the planner, run pass after pass
// with an advancing clock, must deliver exactly what the configuration calls for and then rest.
//
// Each run prints its seed; set KS_RECONCILE_SEED to that number to replay it.

#include "reconcile_fake_backend.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace reconcile_test {
namespace {

// Builds random cases in which the generator records, next to each entry it puts in the config,
// the flags, goods and ledger grants that entry must lead to. A fake backend is seeded with part
// of that result already in place, a reconciler is built from the config, and passes run until one
// reports convergence. The tests then compare the backend's grant records, inventory and flags
// with the recorded expectations. One random generator feeds the cases, the backend's refusals and
// the pass timing, so the order of draws is part of what a seed means.
constexpr std::uint32_t kFallback = 0x40000B67;

// A set variable gives the same seed to both tests. Text that does not start with a number parses
// as 0, which is still a usable seed. The seed replays a whole test rather than one run, since run
// 7 depends on the draws made by runs 0 to 6.
std::uint64_t run_seed() {
    if (const char* text = std::getenv("KS_RECONCILE_SEED")) {
        return std::strtoull(text, nullptr, 10);
    }
    return std::random_device{}();
}

// A generated case and what delivering it must come to, worked out while generating (not from
// derive_tables), so a fault in the tables cannot hide behind the same fault here.
struct Case {
    ReconcileConfig config;
    // Ledger entries with an index below this count as handled before the run starts and must not
    // be granted again.
    ReceiveIndex start_watermark = 0;
    std::vector<std::uint32_t> owed_goods;
    std::vector<std::uint32_t> owed_armour;

    // Holds index, goods id and quantity. Entries below the starting watermark are kept here too,
    // and owed_ledger filters them out later. One index can appear twice, when a consumed tier
    // holds two goods.
    std::vector<std::tuple<ReceiveIndex, std::uint32_t, std::uint32_t>> ledger;  // all, in order
    // Flags and unique goods are wanted whatever the starting watermark is. They are judged by
    // what the game holds, so an entry below the watermark still has to end up set or held.
    std::set<std::uint32_t> wanted_flags;
    std::set<std::uint32_t> wanted_goods;
    std::vector<BundleGrant> bundles;  // all, in order
    std::vector<ReceiveIndex> skips;   // delivered entries: the watermark only moves past them
};

// Each draw advances the shared engine, so adding, removing or reordering a draw changes every
// later case for a given seed. The standard distributions and std::shuffle may also differ between
// standard libraries, so a seed is sure to replay only on the same one.
class Generator {
public:
    explicit Generator(std::uint64_t seed) : rng_(seed) {}

    // Gives 0 to n - 1. n must be at least 1, because 0 would wrap the upper bound round to the
    // largest 32-bit value.
    std::uint32_t below(std::uint32_t n) {
        return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng_);
    }
    bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }

    // The id pools are small so that entries often collide on the same id, which exercises
    // duplicates. The unique and ledger pools do not overlap, so a goods id shows which kind of
    // delivery it belongs to.
    std::uint32_t flag() { return 80000 + below(40); }
    std::uint32_t unique_goods() { return 0x40002000 + below(10); }
    std::uint32_t ledger_goods() { return 0x40001000 + below(20); }
    std::uint32_t armour() { return 0x10003000 + below(16); }

    // Returns from zero to max flags, and the same flag may come up twice. The sets of wanted
    // flags absorb such repeats.
    std::vector<std::uint32_t> flags(std::uint32_t max) {
        std::vector<std::uint32_t> out(below(max + 1));
        for (auto& f : out) {
            f = flag();
        }
        return out;
    }

    // Builds the config and the expected result side by side. A change to what a branch adds to
    // the config needs the matching change to what it records as wanted.
    Case make_case(bool with_bundles) {
        Case c;
        c.config = room_config({});
        c.config.start_grace_flags = flags(2);
        c.config.start_flags = {82001};
        c.config.map_reveal_flags = flags(2);
        c.config.reveal_all_maps = chance(0.5);
        c.config.start_item_flags = flags(1);
        c.config.great_rune_flags = chance(0.3) ? std::vector<std::uint32_t>{105, 182}
                                                : std::vector<std::uint32_t>{};
        for (const auto* list : {&c.config.start_grace_flags, &c.config.start_flags,
                                 &c.config.start_item_flags, &c.config.great_rune_flags}) {
            c.wanted_flags.insert(list->begin(), list->end());
        }
        // Reveal flags are put in the config either way but are owed only when the option is on.
        if (c.config.reveal_all_maps) {
            c.wanted_flags.insert(c.config.map_reveal_flags.begin(), c.config.map_reveal_flags.end());
        }

        const std::uint32_t start_items = below(4);
        for (std::uint32_t k = 0; k < start_items; ++k) {
            const std::uint32_t id = ledger_goods();
            c.config.start_items.push_back({id, 1});
            // Start items share the ledger with the received stream, using their own index range
            // from kStartItemIndexBase. They are recorded first, and the exact comparison in the
            // tests relies on that order.
            c.ledger.emplace_back(kStartItemIndexBase + k, id, 1);
        }

        // Each progressive key has one tier list, fixed for the whole case.
        std::map<std::string, std::vector<ProgressiveTier>> keys;
        for (const char* key : {"Prog A", "Prog B", "Prog C"}) {
            std::vector<ProgressiveTier> tiers(below(4));
            for (ProgressiveTier& tier : tiers) {
                tier.consumed = chance(0.5);
                const std::uint32_t goods = 1 + below(2);
                for (std::uint32_t g = 0; g < goods; ++g) {
                    // The consumed mark decides both the pool and the form of delivery: consumed
                    // goods are counted ledger grants, the others are unique goods that only have
                    // to be held.
                    tier.goods.push_back(tier.consumed ? ledger_goods() : unique_goods());
                }
                tier.flags = flags(1);
            }
            keys[key] = tiers;
        }
        std::map<std::string, std::size_t> copies;

        const std::uint32_t length = below(31);
        for (ReceiveIndex index = 0; index < length; ++index) {
            // Bundles are the last kind, so drawing from 5 instead of 6 leaves out the default
            // branch and nothing else.
            const std::uint32_t kind = below(with_bundles ? 6 : 5);
            switch (kind) {
                case 0: {
                    auto f = flags(3);
                    c.wanted_flags.insert(f.begin(), f.end());
                    c.config.received.push_back(flags_item("Lock", index, f));
                    break;
                }
                case 1: {
                    const std::uint32_t goods = unique_goods();
                    auto riders = flags(2);
                    c.wanted_flags.insert(riders.begin(), riders.end());
                    c.wanted_goods.insert(goods);
                    c.config.received.push_back(unique_item("Key", index, goods, riders));
                    break;
                }
                case 2: {
                    const std::uint32_t id = ledger_goods();
                    const std::uint32_t qty = 1 + below(5);
                    const bool delivered = chance(0.25);
                    if (delivered) {
                        // A delivered entry owes no grant, yet expected_watermark still has to
                        // count its index.
                        c.skips.push_back(index);
                    } else {
                        c.ledger.emplace_back(index, id, qty);
                    }
                    c.config.received.push_back(ledgered_item("Rune", index, id, qty, delivered));
                    break;
                }
                case 3: {
                    const std::string key = std::vector<std::string>{"Prog A", "Prog B", "Prog C"}[below(3)];
                    const std::vector<ProgressiveTier>& tiers = keys[key];
                    // Copies are counted over the whole stream, including those below the starting
                    // watermark. With two tiers, the first copy gets k = 0, the second k = 1, and
                    // the third has k = 2, which is past the end and owes one fallback item. A key
                    // with no tiers owes the fallback from its first copy.
                    const std::size_t k = copies[key]++;
                    if (k < tiers.size()) {
                        for (std::uint32_t goods : tiers[k].goods) {
                            if (tiers[k].consumed) {
                                c.ledger.emplace_back(index, goods, 1);
                            } else {
                                // No ledger entry is recorded here, so a copy whose tier is not
                                // consumed does not move the expected watermark.
                                c.wanted_goods.insert(goods);
                            }
                        }
                        c.wanted_flags.insert(tiers[k].flags.begin(), tiers[k].flags.end());
                    } else {
                        c.ledger.emplace_back(index, kFallback, 1);
                    }
                    c.config.received.push_back(progressive_item(key, index, tiers, kFallback));
                    break;
                }
                case 4:
                    c.config.received.push_back(nothing_item("Filler", index));
                    break;
                default: {
                    std::set<std::uint32_t> members;
                    const std::uint32_t count = 1 + below(4);
                    // The set keeps members distinct, and the loop ends because at most 4 are
                    // asked for out of 16 armour ids.
                    while (members.size() < count) {
                        members.insert(armour());
                    }
                    std::vector<std::uint32_t> ordered(members.begin(), members.end());
                    // The set yields its members in ascending order, so they are shuffled to give
                    // bundles that are not sorted by id.
                    std::shuffle(ordered.begin(), ordered.end(), rng_);
                    c.bundles.push_back({ordered, index});
                    c.config.received.push_back(bundle_item("Set", index, ordered));
                    break;
                }
            }
        }

        // Start where a fresh reconciler would, or from a stored watermark anywhere in the stream.
        const ReceiveIndex fresh = start_items > 0 ? kStartItemIndexBase : 0;
        if (chance(0.4)) {
            c.start_watermark = fresh;
        } else if (chance(0.5) || length == 0) {
            // With 3 start items the offset is 0 to 3, where 3 stands just past the last of them.
            // An empty stream that did not start fresh always lands here.
            c.start_watermark = kStartItemIndexBase + static_cast<ReceiveIndex>(below(start_items + 1));
        } else {
            // The upper end, length itself, means the whole stream was already handled. With a
            // length of 10 the watermark is 0 to 10.
            c.start_watermark = below(length + 1);
        }

        // Sets drop repeated draws, so each owed id is listed once and the tests can expect an
        // exact number of grants for it.
        std::set<std::uint32_t> owed_goods;
        std::set<std::uint32_t> owed_armour;
        for (std::uint32_t n = below(3); n > 0; --n) {
            owed_goods.insert(unique_goods());
        }
        for (std::uint32_t n = below(3); n > 0; --n) {
            owed_armour.insert(armour());
        }
        c.owed_goods.assign(owed_goods.begin(), owed_goods.end());
        c.owed_armour.assign(owed_armour.begin(), owed_armour.end());
        // Owed goods join the wanted set. Owed armour stays in its own list, since what armour is
        // due also depends on which bundles lie at or above the watermark.
        c.wanted_goods.insert(owed_goods.begin(), owed_goods.end());
        return c;
    }

    std::mt19937_64& rng() { return rng_; }

private:
    std::mt19937_64 rng_;
};

// The count includes the pass that converged. If the pass limit is reached first, converged stays
// false and the tests fail on it.
struct Outcome {
    int passes = 0;
    bool converged = false;
};

// Runs passes with an advancing clock, some unstable reads, world edges and busy moments, until
// a pass reports converged. A grant that is accepted but does not show still counts as carried
// out, so where grants may not show, `until_idle` also waits for a pass that did nothing.
Outcome run_until_converged(Reconciler& r, FakeBackend& game, Generator& gen,
                            const GrantPacing& pacing, bool world_edges, bool until_idle) {
    game.snap.ms_in_world = 0;
    game.snap.add_item_seen = false;
    Outcome outcome;
    // The limit turns a planner that never settles into a test failure instead of a hang.
    for (; outcome.passes < 20000 && !outcome.converged; ++outcome.passes) {
        const std::uint64_t step = 20 + gen.below(200);
        game.snap.ms_since_start += step;
        game.snap.ms_in_world += step;
        // Once seen, the mark stays set. At 2 percent a pass it takes about 50 passes on average
        // to appear, so many early passes run without it.
        game.snap.add_item_seen = game.snap.add_item_seen || gen.chance(0.02);
        game.snap.quiet = !gen.chance(0.1);
        const bool unstable = gen.chance(0.05);
        game.snap.player_present_again = !unstable;
        if (world_edges && gen.chance(0.03)) {
            ++game.snap.world_epoch;
            // A new world restarts only the time in the world, while the time since start keeps
            // growing.
            game.snap.ms_in_world = 0;
        }
        const ReconcilePlan p = plan(r, game, pacing, {});
        outcome.converged = p.converged && (!until_idle || p.applied.empty());
    }
    // Leave the game settled for the checks that follow.
    game.snap.player_present_again = true;
    game.snap.quiet = true;
    game.snap.add_item_seen = true;
    return outcome;
}

// Puts part of the wanted result in place beforehand, so the planner meets goods, armour and flags
// that need no work. Call it before the first pass and before copying the inventory.
void arrange_game(FakeBackend& game, Generator& gen, const Case& c) {
    for (std::uint32_t goods : c.wanted_goods) {
        if (gen.chance(0.3)) {
            game.inventory[goods] = 1;
        }
    }
    // Covers the full range that armour() draws from, so both must change together. Armour that
    // nothing asks for can be held as well.
    for (std::uint32_t a = 0; a < 16; ++a) {
        if (gen.chance(0.2)) {
            game.inventory[0x10003000 + a] = 1;
        }
    }
    for (std::uint32_t flag : c.wanted_flags) {
        if (gen.chance(0.3)) {
            game.flags[flag] = true;
        }
    }
}

// Owed goods and armour are handed over before the first pass, so that pass already sees them as
// due.
Reconciler make_reconciler(const Case& c) {
    Reconciler r(c.config, c.start_watermark);
    r.adopt_owed(c.owed_goods, c.owed_armour);
    return r;
}

// Keeps ledger order, which lets the tests compare the whole list at once. Grants that share an
// index are kept or dropped together.
std::vector<std::tuple<ReceiveIndex, std::uint32_t, std::uint32_t>> owed_ledger(const Case& c) {
    std::vector<std::tuple<ReceiveIndex, std::uint32_t, std::uint32_t>> owed;
    for (const auto& grant : c.ledger) {
        if (std::get<0>(grant) >= c.start_watermark) {
            owed.push_back(grant);
        }
    }
    return owed;
}

// Past the last index that owes a ledger-class entry (grant, skip or bundle), never backward.
ReceiveIndex expected_watermark(const Case& c) {
    // Starting one below the watermark makes the result equal the watermark when nothing lies
    // beyond it. From watermark 0, a rune at 4 and a lock at 7 give 5, as flag entries do not
    // count. From watermark 10 the same stream gives 10.
    ReceiveIndex last = c.start_watermark - 1;
    for (const auto& grant : c.ledger) {
        last = std::max(last, std::get<0>(grant));
    }
    for (ReceiveIndex index : c.skips) {
        last = std::max(last, index);
    }
    for (const BundleGrant& bundle : c.bundles) {
        last = std::max(last, bundle.index);
    }
    return std::max(c.start_watermark, last + 1);
}

TEST(ReconcileProperty, RandomStreamsAreDeliveredExactlyAsConfigured) {
    const std::uint64_t seed = run_seed();
    std::cout << "reconcile property seed: " << seed << " (replay with KS_RECONCILE_SEED)\n";
    Generator gen(seed);

    for (int run = 0; run < 300; ++run) {
        SCOPED_TRACE(testing::Message() << "seed " << seed << " run " << run);
        const Case c = gen.make_case(/*with_bundles=*/true);
        FakeBackend game;
        arrange_game(game, gen, c);
        // Copied after the game is arranged and before any pass, because grants change the live
        // inventory and the later checks need to know what was held at the start.
        const std::map<std::uint32_t, std::uint32_t> initial_inventory = game.inventory;
        // Draws 0 to 2 from the shared generator, captured by reference, so refusals replay with
        // the seed too. The generator must outlive the backend's use of this callback.
        game.first_refusals = [&gen](const std::string&) { return static_cast<int>(gen.below(3)); };
        game.bumps_land_but_fail = static_cast<int>(gen.below(3));
        // Mixes tight and loose pacing: bursts of 1 to 3, few or many flag writes in a tick, and
        // an interval that may be zero.
        const GrantPacing pacing{.burst = 1 + gen.below(3),
                                 .flag_writes_per_tick = gen.chance(0.5) ? 32u : 3u,
                                 .interval_ms = gen.chance(0.5) ? 150u : 0u};

        Reconciler r = make_reconciler(c);
        const Outcome outcome = run_until_converged(r, game, gen, pacing, /*world_edges=*/true, /*until_idle=*/false);
        ASSERT_TRUE(outcome.converged) << "no convergence after " << outcome.passes << " passes";

        // Every ledger grant at or above the starting watermark went out once, in index order;
        // delivered entries were never granted.
        EXPECT_EQ(game.ledger_grants, owed_ledger(c));
        EXPECT_TRUE(std::is_sorted(game.ledger_order.begin(), game.ledger_order.end()));
        EXPECT_EQ(r.watermark(), expected_watermark(c));

        for (std::uint32_t flag : c.wanted_flags) {
            EXPECT_TRUE(game.flags[flag]) << "flag " << flag;
        }
        for (std::uint32_t goods : c.wanted_goods) {
            EXPECT_GT(game.inventory[goods], 0u) << "goods " << goods;
        }
        for (std::uint32_t armour : c.owed_armour) {
            EXPECT_GT(game.inventory[armour], 0u) << "armour " << armour;
        }

        // Only what the configuration calls for, and a held good is never granted again.
        std::map<std::uint32_t, int> goods_grants;
        for (std::uint32_t goods : game.goods_grants) {
            EXPECT_TRUE(c.wanted_goods.contains(goods)) << "unwanted goods " << goods;
            EXPECT_FALSE(initial_inventory.contains(goods)) << "held goods granted " << goods;
            EXPECT_EQ(++goods_grants[goods], 1) << "goods granted twice " << goods;
        }
        // An upper limit for each piece, not an exact count, since a piece already held need not
        // be granted again. A piece in two due bundles and on the owed list may be granted up to 3
        // times; a fourth takes the count to -1 and fails. A piece nothing asks for starts at 0
        // and fails at once.
        std::map<std::uint32_t, int> armour_allowance;
        for (const BundleGrant& bundle : c.bundles) {
            if (bundle.index >= c.start_watermark) {
                for (std::uint32_t member : bundle.members) {
                    ++armour_allowance[member];
                }
            }
        }
        for (std::uint32_t armour : c.owed_armour) {
            ++armour_allowance[armour];
        }
        for (std::uint32_t armour : game.protector_grants) {
            EXPECT_GE(--armour_allowance[armour], 0) << "armour granted beyond its due " << armour;
            EXPECT_FALSE(initial_inventory.contains(armour)) << "held armour granted " << armour;
        }
        for (const BundleGrant& bundle : c.bundles) {
            // Bundles below the starting watermark were handled earlier, so their members may be
            // absent from the inventory.
            if (bundle.index >= c.start_watermark) {
                for (std::uint32_t member : bundle.members) {
                    EXPECT_GT(game.inventory[member], 0u) << "bundle member " << member;
                }
            }
        }

        // At rest: a further pass carries out nothing, and the dry run lists nothing.
        const int writes = game.writes;
        const ReconcilePlan rest = plan(r, game, pacing, {});
        EXPECT_TRUE(rest.applied.empty()) << summarize_entries(rest.applied, 6);
        EXPECT_TRUE(rest.converged);
        EXPECT_EQ(game.writes, writes);
        EXPECT_TRUE(r.outstanding(game).empty()) << summarize_entries(r.outstanding(game), 6);
        // Stops at the first failing run, so the output names one run instead of repeating the
        // same fault for those that follow.
        if (HasFailure()) {
            return;
        }
    }
}

// The host accepts every grant but never adds anything (its own verdict, such as a full
// inventory, is not a refusal): counted grants still move on, goods are parked at the third try.
TEST(ReconcileProperty, GrantsThatNeverShowStillAdvanceTheLedger) {
    const std::uint64_t seed = run_seed();
    std::cout << "reconcile property seed: " << seed << " (replay with KS_RECONCILE_SEED)\n";
    Generator gen(seed);

    for (int run = 0; run < 200; ++run) {
        SCOPED_TRACE(testing::Message() << "seed " << seed << " run " << run);
        // Without bundles the owed list is the only source of armour, which is what makes an exact
        // number of armour grants predictable below.
        const Case c = gen.make_case(/*with_bundles=*/false);
        FakeBackend game;
        arrange_game(game, gen, c);
        const std::map<std::uint32_t, std::uint32_t> initial_inventory = game.inventory;
        // Affects grants only. What arrange_game placed in the inventory directly still counts as
        // held.
        game.grants_show = false;
        game.first_refusals = [&gen](const std::string&) { return static_cast<int>(gen.below(3)); };
        const GrantPacing pacing{.burst = 1 + gen.below(3), .flag_writes_per_tick = 32, .interval_ms = 150};

        Reconciler r = make_reconciler(c);
        // Waiting for an idle pass matters here: convergence alone could be reported by a pass
        // that still carried out a grant, and the counts of three would be read too early.
        const Outcome outcome = run_until_converged(r, game, gen, pacing, /*world_edges=*/false, /*until_idle=*/true);
        ASSERT_TRUE(outcome.converged) << "no convergence after " << outcome.passes << " passes";

        EXPECT_EQ(game.ledger_grants, owed_ledger(c));
        EXPECT_EQ(r.watermark(), expected_watermark(c));

        std::map<std::uint32_t, int> goods_grants;
        for (std::uint32_t goods : game.goods_grants) {
            ++goods_grants[goods];
        }
        // Goods held at the start are never tried, and the others are tried exactly three times
        // and then parked. Looking up goods that were never granted yields 0.
        for (std::uint32_t goods : c.wanted_goods) {
            if (initial_inventory.contains(goods)) {
                EXPECT_EQ(goods_grants[goods], 0) << "goods " << goods;
            } else {
                EXPECT_EQ(goods_grants[goods], 3) << "goods " << goods;
                EXPECT_TRUE(r.parked_uniques().contains(goods)) << "goods " << goods;
            }
        }
        for (std::uint32_t armour : c.owed_armour) {
            const auto grants = std::count(game.protector_grants.begin(), game.protector_grants.end(), armour);
            EXPECT_EQ(grants, initial_inventory.contains(armour) ? 0 : 3) << "armour " << armour;
        }

        // The missing goods and armour must not start a new round of tries: the pass has to stay
        // empty and still report convergence.
        const ReconcilePlan rest = plan(r, game, pacing, {});
        EXPECT_TRUE(rest.applied.empty()) << summarize_entries(rest.applied, 6);
        EXPECT_TRUE(rest.converged);
        if (HasFailure()) {
            return;
        }
    }
}

}  // namespace
}  // namespace reconcile_test
