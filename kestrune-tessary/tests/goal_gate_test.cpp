// The goal gate and the goal approach on the sim's event flags and player, and the late tick
// steps around them: region-unlock notices, the kept refusal and the start-item backfill.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kestrune_tessary/core/boss_grant.hpp"
#include "kestrune_tessary/core/late_phases.hpp"
#include "kestrune_tessary/core/region_phases.hpp"
#include "kestrune_tessary/delivery/auto_equip.hpp"
#include "kestrune_tessary/delivery/reconcile_io.hpp"
#include "kestrune_tessary/delivery/start_item_backfill.hpp"
#include "kestrune_tessary/host/add_item.hpp"
#include "kestrune_tessary/progression/region.hpp"
#include "kestrune_tessary/shops/shop_views.hpp"
#include "platform/host/sim/event_flags.hpp"
#include "platform/host/sim/sim_host.hpp"
#include "platform/host/sim/world.hpp"
#include "session_support.hpp"
#include "ks_base/log.hpp"

namespace goal_gate_test {

namespace rg = kestrune_tessary::region;
namespace kc = kestrune_tessary::core;
namespace sim = platform::host::sim;

ks_logic::goal_gate::ReceivedTest holding(std::set<std::string> names) {
    return [names = std::move(names)](std::string_view n) { return names.contains(std::string(n)); };
}

class GoalGate : public ::testing::Test {
protected:
    void SetUp() override {
        rg::test_support::reset_goal_gate();
        host.install();
        world.load_character();
        config.region_open_flags = {{"Ostmere Lock", 1300}, {"Fenmarch Lock", 1100}};
        config.lock_reveal_flags = {{"Ostmere Lock", {1301}}};
        config.region_graces = {{"Ostmere Lock", {1302}}, {"Fenmarch Lock", {1102}}};
        config.area_lock_ranges = {{10020, 10020, 1300}};
    }
    void TearDown() override { rg::test_support::reset_goal_gate(); }

    std::optional<std::string> gate(const ks_logic::goal_gate::ReceivedTest& received,
                                    const std::optional<std::vector<std::string>>& regions = std::nullopt) {
        return rg::goal_gate_tick(config, required, runes, 1, received, regions);
    }
    std::vector<bool> flag_states(std::vector<std::uint32_t> ids) const {
        std::vector<bool> out;
        for (const auto id : ids) out.push_back(flags.get(id));
        return out;
    }

    sim::SimHost host;
    sim::SimWorld world{host};
    sim::EventFlagMan flags{host, {{1}}};
    rg::RegionLockConfig config;
    std::vector<std::string> required{"Fenmarch Lock", "Ostmere Lock"};
    std::vector<std::string> runes{"Rune A", "Rune B"};
    ks_base::log::Capture log;
};

// The status line is only built again when what it is built from changed: each of its inputs (the
// outstanding items, the lock name, a reconfiguration) shows at the next tick.
TEST_F(GoalGate, TheStatusLineFollowsEachOfItsInputs) {
    rg::configure_goal_approach(true, 1300, "Ostmere Lock", true);
    EXPECT_EQ(gate(holding({"Rune A"})), std::nullopt);
    EXPECT_EQ(gate(holding({"Rune A"})), std::nullopt);
    EXPECT_EQ(rg::goal_gate_status_text(),
              "Ostmere Lock is automatic (not in the pool) -- Ostmere opens when the 1 outstanding requirement is met: "
              "Fenmarch Lock");
    // Another item outstanding instead of the first, in the same count.
    EXPECT_EQ(gate(holding({"Fenmarch Lock"})), std::nullopt);
    EXPECT_EQ(rg::goal_gate_status_text(),
              "Ostmere Lock is automatic (not in the pool) -- Ostmere opens when the 1 outstanding requirement is met: "
              "Great Runes (0/1)");
    // Another lock name, the same outcome.
    rg::configure_goal_approach(true, 1300, "Fenmarch Lock", true);
    EXPECT_EQ(gate(holding({"Fenmarch Lock", "Ostmere Lock"})), std::nullopt);
    EXPECT_EQ(rg::goal_gate_status_text(),
              "Fenmarch Lock is automatic (not in the pool) -- Fenmarch opens when the 1 outstanding requirement is "
              "met: Great Runes (0/1)");
    // Cleared by the reset, and written again by the next tick.
    rg::test_support::reset_goal_gate();
    EXPECT_EQ(rg::goal_gate_status_text(), std::nullopt);
    rg::configure_goal_approach(true, 1300, "Fenmarch Lock", true);
    EXPECT_EQ(gate(holding({"Fenmarch Lock", "Ostmere Lock"})), std::nullopt);
    EXPECT_EQ(rg::goal_gate_status_text(),
              "Fenmarch Lock is automatic (not in the pool) -- Fenmarch opens when the 1 outstanding requirement is "
              "met: Great Runes (0/1)");
}

// Given the received names' generation, a gate that settled on the same inputs skips its pass.
// One script of ticks, each changing one input the gate reads (the names held, the lock name, the
// goal items, the runes asked for, the rearm, the policy, the player, the reset), gives the same
// notices, status lines, flags and log with the generation as without it.
TEST_F(GoalGate, ASettledGateSkipsOnlyWhatItWouldRedo) {
    const std::vector<std::uint32_t> ids{1100, 1102, 1300, 1301, 1302};
    const auto run = [&](bool with_generation) {
        rg::test_support::reset_goal_gate();
        for (const auto id : ids) flags.set(id, false);
        log.clear();
        std::vector<std::string> items = required;
        std::uint64_t runes_required = 1;
        std::set<std::string> held;
        std::uint64_t generation = 7;
        std::vector<std::string> trace;
        const auto tick = [&](std::string_view what) {
            const auto generation_given = with_generation ? std::optional<std::uint64_t>(generation) : std::nullopt;
            const auto notice =
                rg::goal_gate_tick(config, items, runes, runes_required, holding(held), std::nullopt, generation_given);
            std::string states;
            for (const bool on : flag_states(ids)) states += on ? '1' : '0';
            trace.push_back(fmt::format("{}: {} | {} | {}", what, notice.value_or("-"),
                                        rg::goal_gate_status_text().value_or("-"), states));
        };
        const auto hold = [&](std::set<std::string> names) {
            held = std::move(names);
            ++generation;
        };
        rg::configure_goal_approach(true, 1300, "Ostmere Lock", true);
        tick("nothing held");
        tick("again");
        hold({"Rune A"});
        tick("a rune");
        tick("again");
        hold({"Rune A", "Fenmarch Lock"});
        tick("all held");
        tick("again");
        flags.set(1300, false);
        tick("the game closed the open flag");
        rg::rearm_goal_gate();
        tick("rearmed");
        hold({"Rune A"});
        tick("fewer held");
        tick("again");
        runes_required = 2;
        tick("two runes asked for");
        hold({"Rune A", "Rune B", "Fenmarch Lock"});
        tick("both runes");
        items = {"Fenmarch Lock", "Ostmere Lock", "Sallowmere Lock"};
        rg::configure_goal_approach(true, 1300, "Ostmere Lock", true);
        tick("another application with more goal items");
        tick("again");
        rg::configure_goal_approach(true, 1100, "Fenmarch Lock", true);
        tick("another lock name");
        rg::set_goal_unlock_policy(rg::GoalUnlockPolicy::items_held);
        tick("the policy applied again");
        world.leave_world();
        tick("no player");
        world.load_character();
        tick("back in the world");
        rg::configure_goal_approach(false, 0, std::nullopt, true);
        tick("unresolved, failing open");
        tick("again");
        rg::test_support::reset_goal_gate();
        tick("reset");
        rg::configure_goal_approach(true, 1300, "Ostmere Lock", true);
        tick("configured after the reset");
        return std::pair{trace, log.messages()};
    };
    const auto unskipped = run(false);
    const auto skipped = run(true);
    EXPECT_EQ(skipped.first, unskipped.first);
    EXPECT_EQ(skipped.second, unskipped.second);
    EXPECT_GT(unskipped.second.size(), 3u);
}

TEST_F(GoalGate, ShowsWhatIsMissingThenConvergesAndAgainAfterTheNextWorldEntryButTellsOnce) {
    rg::configure_goal_approach(true, 1300, "Ostmere Lock", true);
    EXPECT_TRUE(log.contains("goal-approach: armed on the goal region's open flag 1300"));
    EXPECT_EQ(rg::goal_region_name(), "Ostmere");

    EXPECT_EQ(gate(holding({})), std::nullopt);
    EXPECT_EQ(gate(holding({"Rune A"})), std::nullopt);
    EXPECT_EQ(rg::goal_gate_status_text(),
              "Ostmere Lock is automatic (not in the pool) -- Ostmere opens when the 1 outstanding requirement is met: "
              "Fenmarch Lock");
    // Logged once, with what was missing at the first evaluation.
    EXPECT_EQ(log.count("goal-gate: "), 1u);
    EXPECT_TRUE(log.contains("goal-gate: 2 goal item(s) outstanding, Ostmere Lock stays shut -- Fenmarch Lock, Great "
                             "Runes (0/1)"));
    EXPECT_EQ(flag_states({1300, 1301, 1302}), (std::vector<bool>{false, false, false}));

    const auto all = holding({"Fenmarch Lock", "Rune B"});
    EXPECT_EQ(gate(all), "Region unlocked: Ostmere");
    EXPECT_EQ(flag_states({1300, 1301, 1302, 1100, 1102}), (std::vector<bool>{true, true, true, false, false}));
    EXPECT_TRUE(log.contains(
        "goal-gate: CONVERGED -- 3 flag(s) set and read back for Ostmere Lock (all goal items held decision)"));
    EXPECT_EQ(rg::goal_gate_status_text(),
              "Ostmere Lock is automatic (not in the pool) -- requirements met; Ostmere is open");
    EXPECT_EQ(gate(all), std::nullopt);

    // The next world entry writes the flags again; the region was told of already.
    rg::rearm_goal_gate();
    EXPECT_EQ(gate(all), std::nullopt);
    EXPECT_EQ(log.count("goal-gate: CONVERGED"), 2u);
}

TEST_F(GoalGate, AnUnloadedBlockKeepsItRetryingSilently) {
    config.region_graces["Ostmere Lock"] = {5002};  // a grace in a block the game has not loaded
    rg::configure_goal_approach(true, 1300, "Ostmere Lock", true);
    const auto all = holding({"Fenmarch Lock", "Rune A"});
    const auto lines = log.count("goal-gate");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(gate(all), std::nullopt);
    EXPECT_EQ(log.count("goal-gate"), lines);
    EXPECT_TRUE(flags.get(1300));
    // Not open until every flag of the region reads set, and the line says so.
    EXPECT_EQ(rg::goal_gate_status_text(),
              "Ostmere Lock is automatic (not in the pool) -- requirements met; Ostmere opens once the game holds its "
              "flags");
    flags.add_block(5);
    EXPECT_EQ(gate(all), "Region unlocked: Ostmere");
    EXPECT_TRUE(flags.get(5002));
    EXPECT_EQ(rg::goal_gate_status_text(),
              "Ostmere Lock is automatic (not in the pool) -- requirements met; Ostmere is open");
}

TEST_F(GoalGate, UnderRegionsCompletedAGateOpenAtTheFirstEvaluationIsNotAnnounced) {
    rg::configure_goal_approach(true, 1300, "Ostmere Lock", true);
    rg::set_goal_unlock_policy(rg::GoalUnlockPolicy::regions_completed);
    const auto runes_held = holding({"Rune A"});
    EXPECT_EQ(gate(runes_held, std::vector<std::string>{}), std::nullopt);
    EXPECT_TRUE(flags.get(1300));
    EXPECT_TRUE(log.contains("goal-gate: CONVERGED -- 3 flag(s)"));

    // A run that still had regions to complete announces the opening.
    rg::set_goal_unlock_policy(rg::GoalUnlockPolicy::regions_completed);
    rg::rearm_goal_gate();
    EXPECT_EQ(gate(runes_held, std::vector<std::string>{"Sallowmere", "Fenmarch"}), std::nullopt);
    EXPECT_EQ(rg::goal_gate_status_text(),
              "Ostmere Lock is automatic (not in the pool) -- Ostmere opens when the 2 outstanding requirements are "
              "met: Fenmarch, Sallowmere");
    EXPECT_EQ(gate(runes_held, std::vector<std::string>{}), "Region unlocked: Ostmere");
}

TEST_F(GoalGate, FailOpenSetsEveryAdvertisedFlagAtOnce) {
    rg::configure_goal_approach(false, 0, std::nullopt, true);
    EXPECT_TRUE(log.contains("goal-gate: goal locations exist and region apparatus is advertised, but the withheld "
                             "gate did not resolve -- FAIL-OPEN armed"));
    EXPECT_EQ(rg::goal_region_name(), std::nullopt);
    // Nothing held: under items_held an unresolved gate opens at the first evaluation.
    EXPECT_EQ(gate(holding({})), "Region unlocked: Goal region");
    EXPECT_EQ(flag_states({1100, 1102, 1300, 1301, 1302}), (std::vector<bool>(5, true)));
    EXPECT_TRUE(log.contains("goal-gate: CONVERGED -- 5 flag(s) set and read back for all advertised regions "
                             "(unresolved goal gate) (unresolvable-open decision)"));
    EXPECT_TRUE(log.contains("goal-gate: OPENED WITHOUT A GATE -- the goal region's lock item did not resolve"));
    EXPECT_EQ(rg::goal_gate_status_text(),
              "goal-region Lock is automatic (not in the pool) -- gate data did not resolve; the goal region was "
              "opened fail-safe");

    // A seed that advertises nothing to write: one error, then silence.
    rg::rearm_goal_gate();
    config = rg::RegionLockConfig{};
    EXPECT_EQ(gate(holding({})), std::nullopt);
    EXPECT_EQ(gate(holding({})), std::nullopt);
    EXPECT_EQ(log.count("goal-gate: FAIL-OPEN could not find any advertised region/grace flags to write"), 1u);
}

TEST_F(GoalGate, InertWithoutAFlagOrFailOpen) {
    rg::configure_goal_approach(false, 0, std::string("Ostmere Lock"), false);
    EXPECT_TRUE(log.contains("goal-approach: INERT -- no lock-bearing goal gate is advertised"));
    world.set_play_region(1002000);
    EXPECT_EQ(gate(holding({})), std::nullopt);
    EXPECT_EQ(rg::goal_approach_tick(config, required, holding({})), std::nullopt);
    EXPECT_EQ(rg::goal_gate_status_text(), std::nullopt);
    EXPECT_FALSE(flags.get(1300));
}

TEST_F(GoalGate, TheApproachWarnsOncePerVisit) {
    rg::configure_goal_approach(true, 1300, "Ostmere Lock", true);
    required = {"Fenmarch Lock", "Sallowmere Lock", "Ostmere Lock"};
    const auto nothing = holding({"Ostmere Lock"});
    world.set_play_region(1002000);  // folds to 10020, inside the goal region's range
    EXPECT_EQ(rg::goal_approach_tick(config, required, nothing),
              "2 Region Lock(s) outstanding -- the ending will not count yet.");
    EXPECT_EQ(rg::goal_approach_tick(config, required, nothing), std::nullopt);
    world.set_play_region(2000000);
    EXPECT_EQ(rg::goal_approach_tick(config, required, nothing), std::nullopt);
    world.set_play_region(10020);
    EXPECT_EQ(rg::goal_approach_tick(config, required, nothing),
              "2 Region Lock(s) outstanding -- the ending will not count yet.");
    world.leave_world();
    EXPECT_EQ(rg::goal_approach_tick(config, required, nothing), std::nullopt);
    EXPECT_EQ(gate(nothing), std::nullopt);
}

class LateSteps : public ::testing::Test {
protected:
    void SetUp() override {
        kestrune_tessary::start_item_backfill::test_support::reset();
        kestrune_tessary::detour::test_support::set_add_item_hook_ran(false);
        kestrune_tessary::reconcile_io::reset_process_state();
        state = h.core(h.config());
        ASSERT_TRUE(state);
    }
    void TearDown() override {
        kestrune_tessary::detour::test_support::set_add_item_hook_ran(false);
        kestrune_tessary::reconcile_io::reset_process_state();
    }
    std::vector<std::string> toast_texts() const {
        std::vector<std::string> out;
        for (const auto& t : state->toasts.toasts) out.push_back(t.text);
        return out;
    }
    std::vector<std::string> console() const {
        std::vector<std::string> out;
        for (const auto& entry : state->driver.log) out.push_back(tessary_rs::client::to_string(entry.text));
        return out;
    }

    session_test::Harness h;
    session_test::SessionPtr state;
};

TEST_F(LateSteps, TheFirstUnlocksAfterAResetAreLoggedNotToasted) {
    kc::SeedConfig seed;
    seed.region_locks.region_graces = {{"Fenmarch Lock", {}}, {"Sallowmere Lock", {1202}}};
    state->seed.seed_config = std::move(seed);

    kc::TickFrame first;
    first.opened_regions = {"Fenmarch", "Sallowmere"};
    kc::region_unlock_notices_phase(kc::tick_context(*state), state->seed, state->progression, first);
    EXPECT_TRUE(toast_texts().empty());

    kc::TickFrame second;
    second.opened_regions = {"Dunmere"};
    kc::region_unlock_notices_phase(kc::tick_context(*state), state->seed, state->progression, second);
    EXPECT_THAT(toast_texts(), ::testing::ElementsAre("Region unlocked: Dunmere"));
    EXPECT_THAT(console(), ::testing::IsSupersetOf({"Region unlocked: Fenmarch -- walk in, no grace warp",
                                                    "Region unlocked: Sallowmere", "Region unlocked: Dunmere"}));
    // A region the riders open again (a replay after a reconnect) is announced once.
    kc::region_unlock_notices_phase(kc::tick_context(*state), state->seed, state->progression, second);
    EXPECT_EQ(toast_texts().size(), 1u);
    const auto lines = console();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Dunmere unlocked"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Region unlocked: Dunmere"), 1);

    // A new seed logs its first unlocks quietly again.
    state->reset_per_seed_state();
    state->toasts.toasts.clear();
    kc::region_unlock_notices_phase(kc::tick_context(*state), state->seed, state->progression, second);
    EXPECT_TRUE(toast_texts().empty());
}

TEST_F(LateSteps, TheKeptRefusalIsToastedUntilAcknowledged) {
    state->seed.seed_refusal = "Bingo seed refused: invalid bingo board size, goal, count or identity";
    kc::show_kept_refusal(kc::tick_context(*state), state->seed);
    kc::show_kept_refusal(kc::tick_context(*state), state->seed);
    EXPECT_EQ(toast_texts().size(), 1u);
    state->toasts.toasts.clear();  // it expired
    kc::show_kept_refusal(kc::tick_context(*state), state->seed);
    EXPECT_EQ(toast_texts().size(), 1u);
    state->seed.version_mismatch_acknowledged = true;
    state->toasts.toasts.clear();
    kc::show_kept_refusal(kc::tick_context(*state), state->seed);
    EXPECT_TRUE(toast_texts().empty());
}

TEST_F(LateSteps, TheBackfillWaitsTenStableSecondsUnlessTheHookHasRun) {
    namespace backfill = kestrune_tessary::start_item_backfill;
    // The ledger is the older path's here: nothing but the world's settling holds the backfill.
    ::setenv("RECONCILE_APPLY", "flags,goods", 1);
    kc::start_item_backfill_phase(kc::tick_context(*state), state->session_start, state->receive);
    EXPECT_EQ(backfill::test_support::last_run(), false);  // not stable in the world yet

    state->session_start.world_stable_since = h.clock.now();
    h.clock.advance(std::chrono::seconds(9));
    kc::start_item_backfill_phase(kc::tick_context(*state), state->session_start, state->receive);
    EXPECT_EQ(backfill::test_support::last_run(), false);
    h.clock.advance(std::chrono::seconds(1));
    kc::start_item_backfill_phase(kc::tick_context(*state), state->session_start, state->receive);
    EXPECT_EQ(backfill::test_support::last_run(), true);

    // The reconciler's refusal holds it back; a hook that has run lets it go at once.
    kestrune_tessary::reconcile_io::record_refusal(kestrune_tessary::reconcile_io::SaveIdentityError::WrongSaveAtConnect);
    kc::start_item_backfill_phase(kc::tick_context(*state), state->session_start, state->receive);
    EXPECT_EQ(backfill::test_support::last_run(), false);
    EXPECT_TRUE(kestrune_tessary::reconcile_io::clear_refusal_if_rearmable());
    state->session_start.world_stable_since.reset();
    kestrune_tessary::detour::test_support::set_add_item_hook_ran(true);
    kc::start_item_backfill_phase(kc::tick_context(*state), state->session_start, state->receive);
    EXPECT_EQ(backfill::test_support::last_run(), true);

    // A reconciler that is to own the ledger and has not armed yet may hand out the start items
    // itself: the backfill waits for it.
    ::unsetenv("RECONCILE_APPLY");
    kc::start_item_backfill_phase(kc::tick_context(*state), state->session_start, state->receive);
    EXPECT_EQ(backfill::test_support::last_run(), false);
}

TEST_F(LateSteps, RegionsNotCompletedWaitForTheViewedShopsAndLeaveOutHubAndGoal) {
    namespace views = kestrune_tessary::shop_views;
    rg::test_support::reset_goal_gate();
    rg::configure_goal_approach(true, 1300, std::string("Ostmere Lock"), true);
    kc::SeedConfig seed;
    seed.location_regions = {{1, "Fenmarch"}, {2, "Fenmarch"}, {3, "Hearthall Hold"}, {4, "Ostmere"}, {5, "Dunmere"}};
    state->seed.seed_config = std::move(seed);
    state->seed.slot_locations = {1, 2, 3, 4, 5};

    views::test_support::set_viewed_checks(std::nullopt);
    EXPECT_EQ(kc::regions_not_completed(kc::tick_context(*state), state->seed, state->progression), std::nullopt);
    views::test_support::set_viewed_checks(std::unordered_set<std::int64_t>{5});
    EXPECT_EQ(kc::regions_not_completed(kc::tick_context(*state), state->seed, state->progression), (std::vector<std::string>{"Fenmarch"}));
    // A shop view more: worked out again.
    views::test_support::set_viewed_checks(std::unordered_set<std::int64_t>{5, 1, 2});
    EXPECT_EQ(kc::regions_not_completed(kc::tick_context(*state), state->seed, state->progression), std::vector<std::string>{});
    views::test_support::set_viewed_checks(std::nullopt);
    rg::test_support::reset_goal_gate();
}

// A character with a weapon in the right hand and the boss-grant phase of one session; each fixture
// lays out the bag before the session starts.
class SpearFixture : public ::testing::Test {
protected:
    void SetUp() override {
        kc::reset_boss_grant_state();
        kestrune_tessary::auto_equip::test_support::reset();
        kestrune_tessary::auto_equip::on_connect(true);  // the swap goes through the auto-equip queue
        host.install();
        world.load_character();
        prepare_world();
        state = h.core(h.config());
        ASSERT_TRUE(state);
        frame.grant_gate = true;
    }
    void TearDown() override {
        kc::reset_boss_grant_state();
        kestrune_tessary::auto_equip::test_support::reset();
    }
    virtual void prepare_world() = 0;
    void tick() { kc::boss_grant_phase(kc::tick_context(*state), state->world, frame); }
    std::vector<std::uint32_t> queued() const { return kestrune_tessary::auto_equip::test_support::received(); }

    static constexpr std::uint32_t kSpear = 17030005;
    static constexpr std::uint32_t kOwnWeapon = 2000003;
    sim::SimHost host;
    sim::SimWorld world{host};
    session_test::Harness h;
    session_test::SessionPtr state;
    kc::TickFrame frame;
    ks_base::log::Capture log;
};

class SpearSwap : public SpearFixture {
protected:
    void prepare_world() override {
        world.place_item(kSpear, 1);
        world.place_item(kOwnWeapon, 1);
        world.set_right_hand_weapons(kOwnWeapon, 1000000);
    }
};

TEST_F(SpearSwap, TheSpearGoesInAndBackOncePerFight) {
    tick();
    EXPECT_TRUE(queued().empty());

    world.set_boss_fight_word(47100010);  // Dovrek's healthbar is up
    tick();
    tick();
    EXPECT_THAT(queued(), ::testing::ElementsAre(kSpear));
    EXPECT_EQ(log.count("boss-grant: Dovrek's healthbar is up and the spear was already in the bag -- putting it in "
                        "your hand (queued 0x0103db75)"),
              1u);
    // Queued weapons wait: the fight hold comes once the queue is empty.
    EXPECT_FALSE(kestrune_tessary::auto_equip::boss_fight());
    kestrune_tessary::auto_equip::test_support::drain();
    world.set_right_hand_weapons(kSpear, 1000000);  // equipped
    tick();
    EXPECT_TRUE(kestrune_tessary::auto_equip::boss_fight());

    world.set_boss_fight_word(0);  // the fight is over
    tick();
    tick();
    EXPECT_THAT(queued(), ::testing::ElementsAre(kOwnWeapon));
    EXPECT_TRUE(log.contains("boss-grant: Dovrek's fight is over -- putting your own weapon back (queued 0x001e8483)"));
    EXPECT_FALSE(kestrune_tessary::auto_equip::boss_fight());

    // The next fight swaps again.
    kestrune_tessary::auto_equip::test_support::drain();
    world.set_right_hand_weapons(kOwnWeapon, 1000000);
    world.set_boss_fight_word(47109999);
    tick();
    EXPECT_THAT(queued(), ::testing::ElementsAre(kSpear));
}

TEST_F(SpearSwap, NothingWithoutTheSpearOrWithAnotherBoss) {
    world.set_boss_fight_word(47110000);  // another boss's healthbar
    tick();
    EXPECT_TRUE(queued().empty());
    frame.grant_gate = false;  // the spear cannot be looked for
    world.set_boss_fight_word(47100000);
    tick();
    EXPECT_TRUE(queued().empty());
    EXPECT_TRUE(kestrune_tessary::auto_equip::boss_fight());  // the queue is empty: the hold is on
}

TEST_F(SpearSwap, AWeaponNoLongerCarriedIsLeftAlone) {
    world.set_right_hand_weapons(3000007, 1000000);  // a weapon the bag does not hold
    world.set_boss_fight_word(47100010);
    tick();
    kestrune_tessary::auto_equip::test_support::drain();
    world.set_right_hand_weapons(kSpear, 1000000);
    world.set_boss_fight_word(0);
    tick();
    EXPECT_TRUE(queued().empty());
    EXPECT_TRUE(log.contains("boss-grant: Dovrek's fight is over, but the weapon you were holding (0x002dc6c7) is not "
                             "a row the bag still has -- leaving your loadout alone"));
}

// The held spear is read only on ticks that can use it; a bag that changed during quiet ticks is
// still seen when the bar comes up or changes.
class SpearLookup : public SpearFixture {
protected:
    void SetUp() override {
        SpearFixture::SetUp();
        if (state) state->world.in_world = true;
    }
    void prepare_world() override { world.set_right_hand_weapons(kOwnWeapon, 1000000); }
};

TEST_F(SpearLookup, ASpearPickedUpBetweenFightsIsSeenWhenTheBarChanges) {
    for (int i = 0; i < 3; ++i) tick();
    world.set_boss_fight_word(47110000);  // another boss: the decision line reads the bag
    tick();
    tick();
    EXPECT_TRUE(log.contains("already holds the spear = no -> no grant <- if you are fighting Dovrek"));

    world.set_boss_fight_word(0);
    tick();
    world.place_item(kSpear, 1);  // picked up while no bar shows
    tick();
    tick();
    world.set_boss_fight_word(47110001);
    tick();
    EXPECT_TRUE(log.contains("boss-grant: healthbar npc_param 47110001 = chr 4711, NOT Dovrek (c4710) | c4710 loaded "
                             "= no | already holds the spear = yes -> no grant"));

    world.set_boss_fight_word(0);
    tick();
    world.set_boss_fight_word(47100010);  // Dovrek: the spear in the bag goes in hand, none granted
    tick();
    EXPECT_THAT(queued(), ::testing::ElementsAre(kSpear));
    EXPECT_TRUE(log.contains("boss-grant: Dovrek's healthbar is up and the spear was already in the bag"));
    EXPECT_FALSE(log.contains("GRANTING"));
}

}  // namespace goal_gate_test
