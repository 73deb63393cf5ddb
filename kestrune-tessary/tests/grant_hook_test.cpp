// The grant-hook riders on the road of a received item, in a session connected to the test
// server fixture with the simulated game's event flags: a progressive item gives each tier once
// (with the reconciler owning goods and ledger, and with none), a replayed stream gives nothing
// again, and a lock item grants its riders once, opens its region and records it; a long stream's
// reconcile feed is built a slice a frame and the older path leaves the unclassified tail alone.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "hooks_sim_fixture.hpp"
#include "kestrune_tessary/core/received_items.hpp"
#include "kestrune_tessary/core/reconciler_phase.hpp"
#include "kestrune_tessary/core/save_persistence.hpp"
#include "kestrune_tessary/delivery/hook_impl.hpp"
#include "kestrune_tessary/delivery/live_backend.hpp"
#include "kestrune_tessary/delivery/reconcile_io.hpp"
#include "session_support.hpp"
#include "ks_base/log.hpp"
#include "tessary_rs/client.hpp"

namespace grant_hook_test {

namespace kc = kestrune_tessary::core;
namespace rio = kestrune_tessary::reconcile_io;
using kestrune_tessary::detour::GrantOutcome;
using session_test::Harness;

// The item reconciler's step, as the tick's table runs it.
void reconciler_step(session_test::Session& session, kc::TickFrame& frame) {
    const auto& table = kc::phases();
    const auto it = std::ranges::find(table, std::string_view("item reconciler"), &kc::Phase::name);
    ASSERT_NE(it, table.end());
    it->run(session, frame);
}

constexpr std::int64_t kBladeItem = 7101;
constexpr std::int64_t kFenLockItem = 7102;
constexpr std::int64_t kHerbItem = 7103;

class GrantHook : public ks_test::HookSim {
protected:
    void SetUp() override {
        HookSim::SetUp();
        rio::reset_process_state();
        auto room = session_test::sample_room();
        for (auto& p : room.players) p.start_items.clear();
        auto& names = room.games["Kestrune"].as_object()["item_name_to_id"].as_object();
        names["Progressive Blade"] = kBladeItem;
        names["Fenmarch Lock"] = kFenLockItem;
        names["Herb"] = kHerbItem;
        h.start_server(std::move(room));
        core = h.core(h.config());
        ASSERT_TRUE(core);
        ASSERT_TRUE(Harness::connect(*core));
        core->seed.item_map = std::unordered_map<std::int64_t, std::uint32_t>{{kHerbItem, ks_test::kHerb}};
        core->receive.bound_character = 0;
        kc::SeedConfig seed;
        seed.progressive_grants = {{"Progressive Blade", {{{100}, {76100}, false}, {{101}, {}, true}, {{102}, {76102}, false}}}};
        seed.region_locks.region_open_flags = {{"Fenmarch Lock", 76200}};
        seed.region_locks.lock_grant_items = {{"Fenmarch Lock", {0x40000FA0u, 0x40000FA1u}}};
        core->seed.seed_config = std::move(seed);
    }
    void TearDown() override {
        core.reset();
        rio::test_support::set_env_reader({});
        rio::reset_process_state();
        HookSim::TearDown();
    }

    // A reconciler armed for goods and the ledger, with the slot data applied.
    bool arm_goods_and_ledger() {
        rio::test_support::set_env_reader([](std::string_view name) -> std::optional<std::string> {
            if (name == "RECONCILE_APPLY") return std::string("goods,ledger");
            return std::nullopt;
        });
        if (!rio::arm(rio::ArmedReconciler{ks_logic::reconcile::Reconciler({}, 0), {}, "Tarn", {}, {}, -1, 0,
                                           std::make_unique<rio::LiveBackend>()})) {
            return false;
        }
        core->seed.slot_data_applied = true;
        core->session_start.reconcile_armed = true;
        return true;
    }

    void give(const std::vector<std::int64_t>& items) {
        const std::size_t total = stream_size() + items.size();
        std::vector<fixture::SentItem> sent;
        for (auto id : items) sent.push_back({id, 6001, 2, 0});
        h.server->with_room([&](fixture::Room& r) { return r.give_items(1, sent); });
        ASSERT_TRUE(Harness::pump_until(*core, [&] { return stream_size() == total; }));
    }
    std::size_t stream_size() { return kc::connected_client(*core)->received_items.size(); }

    std::vector<std::string> run() {
        std::vector<std::string> opened;
        kc::grant_received_items(kc::tick_context(*core), core->receive, core->session_start, core->seed, core->tobbin, true, 0,
                                 port(), opened, [this] { kc::write_save_state(*core); });
        return opened;
    }
    kc::GrantItem port() {
        return [this](std::uint32_t id, std::int32_t quantity) {
            grants.emplace_back(id, quantity);
            if (script.empty()) return GrantOutcome::Dispatched;
            auto answer = script.front();
            script.erase(script.begin());
            return answer;
        };
    }
    // The reconciler armed and owning the goods and ledger classes.
    void reconciler_owns_goods_and_ledger() {
        rio::test_support::set_env_reader([](std::string_view name) -> std::optional<std::string> {
            if (name == "RECONCILE_APPLY") return std::string("goods,ledger");
            return std::nullopt;
        });
        ASSERT_TRUE(rio::arm(rio::ArmedReconciler{ks_logic::reconcile::Reconciler({}, 0), {}, "Tarn", {}, {}, -1, 0, nullptr}));
        ASSERT_TRUE(rio::owns_goods() && rio::owns_ledger() && !rio::owns_flags());
    }

    Harness h;
    session_test::SessionPtr core;
    std::vector<std::pair<std::uint32_t, std::int32_t>> grants;
    std::vector<GrantOutcome> script;
    ks_base::log::Capture log;
};

using Grants = std::vector<std::pair<std::uint32_t, std::int32_t>>;

TEST_F(GrantHook, AProgressiveItemReceivedFourTimesGivesEachTierOnce) {
    give({kBladeItem, kHerbItem, kBladeItem, kBladeItem, kBladeItem});
    run();
    EXPECT_EQ(grants, (Grants{{0x40000064, 1}, {ks_test::kHerb, 1}, {0x40000065, 1}, {0x40000066, 1}, {0x40000B67, 1}}));
    EXPECT_TRUE(flags->get(76100) && flags->get(76102));
    EXPECT_EQ(core->receive.progressive.counters.at("Progressive Blade"), 4);
    EXPECT_EQ(core->receive.progressive.high_index, 4);
    EXPECT_EQ(core->receive.granted_through, 5);

    // A new binding walks the stream again from the start: no tier twice, no ordinary grant.
    grants.clear();
    core->receive.hooks_through = 0;
    core->receive.granted_through = 0;
    run();
    EXPECT_EQ(grants, (Grants{{ks_test::kHerb, 1}}));
    EXPECT_EQ(core->receive.progressive.counters.at("Progressive Blade"), 4);
}

TEST_F(GrantHook, WithTheReconcilerOwningGoodsAndLedgerOnlyTheFlagsAreSetHere) {
    reconciler_owns_goods_and_ledger();
    give({kBladeItem, kBladeItem, kBladeItem, kBladeItem});
    run();
    EXPECT_EQ(grants, Grants{});
    EXPECT_TRUE(flags->get(76100) && flags->get(76102));
    EXPECT_EQ(core->receive.progressive.counters.at("Progressive Blade"), 4);
}

// A tier whose goods the game turns away (a full bag) is not lost: the tier is put back and the
// walk holds the item, as it holds any other the game turns away, until the next try places it.
TEST_F(GrantHook, ATierTheGameTurnsAwayIsPutBackAndHandedOutAgain) {
    give({kBladeItem, kHerbItem});
    script = {GrantOutcome::Unavailable};
    run();
    EXPECT_EQ(grants, (Grants{{0x40000064, 1}}));
    EXPECT_EQ(core->receive.progressive.counters.at("Progressive Blade"), 0);
    EXPECT_EQ(core->receive.granted_through, 0);
    EXPECT_FALSE(log.contains("tier already advanced"));

    run();
    EXPECT_EQ(grants, (Grants{{0x40000064, 1}, {0x40000064, 1}, {ks_test::kHerb, 1}}));
    EXPECT_EQ(core->receive.progressive.counters.at("Progressive Blade"), 1);
    EXPECT_EQ(core->receive.granted_through, 2);
}

TEST_F(GrantHook, ALockItemGrantsItsRidersOnceAndRecordsItsRegion) {
    give({kFenLockItem});
    script = {GrantOutcome::Dispatched, GrantOutcome::Unavailable};
    EXPECT_EQ(run(), std::vector<std::string>{"Fenmarch"});
    EXPECT_TRUE(flags->get(76200));
    EXPECT_EQ(grants, (Grants{{0x40000FA0, 1}, {0x40000FA1, 1}}));
    EXPECT_TRUE(log.contains("lockGrantItems: 'Fenmarch Lock' rider 0x40000fa0 granted"));
    EXPECT_TRUE(log.contains("lockGrantItems: 'Fenmarch Lock' rider 0x40000fa1 failed to place (in-world grant path) -- "
                             "no retry; re-grantable by reloading the save before re-receiving the lock"));

    // Seen again in a new binding: the region is open, so no riders and no region recorded.
    grants.clear();
    core->receive.hooks_through = 0;
    core->receive.granted_through = 0;
    EXPECT_EQ(run(), std::vector<std::string>{});
    EXPECT_EQ(grants, Grants{});
}

TEST_F(GrantHook, ALockItemWithTheFlagsClassOwnedStillGrantsItsRidersOnce) {
    rio::test_support::set_env_reader([](std::string_view name) -> std::optional<std::string> {
        if (name == "RECONCILE_APPLY") return std::string("flags");
        return std::nullopt;
    });
    give({kFenLockItem});
    // The reconcile feed holds the lock back as nothing until its first-sight steps ran.
    kc::TickFrame frame;
    kc::update_reconcile_config(kc::tick_context(*core), core->session_start, core->receive, core->seed, frame);
    ASSERT_EQ(core->session_start.reconcile_feed.config.received.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<ks_logic::reconcile::ReceivedKind::Nothing>(
        core->session_start.reconcile_feed.config.received[0].kind.value));
    EXPECT_EQ(run(), std::vector<std::string>{"Fenmarch"});
    EXPECT_EQ(grants.size(), 2u);
    kc::update_reconcile_config(kc::tick_context(*core), core->session_start, core->receive, core->seed, frame);
    EXPECT_TRUE(std::holds_alternative<ks_logic::reconcile::ReceivedKind::Flags>(
        core->session_start.reconcile_feed.config.received[0].kind.value));

    // A new binding (another character) waits for the riders' first sight again.
    core->receive.hooks_through = 0;
    kc::update_reconcile_config(kc::tick_context(*core), core->session_start, core->receive, core->seed, frame);
    EXPECT_TRUE(std::holds_alternative<ks_logic::reconcile::ReceivedKind::Nothing>(
        core->session_start.reconcile_feed.config.received[0].kind.value));
}

TEST_F(GrantHook, ALongStreamIsClassifiedASliceAFrameAndTheLoopLeavesItsTailUntilThen) {
    reconciler_owns_goods_and_ledger();
    constexpr std::size_t kSlice = 2048;
    give(std::vector<std::int64_t>(kSlice + 3, kHerbItem));
    kc::TickFrame frame;
    kc::update_reconcile_config(kc::tick_context(*core), core->session_start, core->receive, core->seed, frame);
    EXPECT_EQ(core->session_start.reconcile_feed.config.received.size(), kSlice);
    EXPECT_TRUE(core->session_start.reconcile_feed.catching_up);

    // The walk stands at the end of what is classified: the tail may be the reconciler's, so the
    // older path does not take it yet.
    core->receive.hooks_through = core->receive.granted_through = static_cast<std::int64_t>(kSlice);
    run();
    EXPECT_EQ(grants, Grants{});
    EXPECT_EQ(core->receive.granted_through, static_cast<std::int64_t>(kSlice));

    kc::update_reconcile_config(kc::tick_context(*core), core->session_start, core->receive, core->seed, frame);
    EXPECT_FALSE(core->session_start.reconcile_feed.catching_up);
    ASSERT_EQ(core->session_start.reconcile_feed.config.received.size(), kSlice + 3);
    for (std::size_t i = 0; i < kSlice + 3; ++i) {
        ASSERT_EQ(core->session_start.reconcile_feed.config.received[i].index, static_cast<ks_logic::reconcile::ReceiveIndex>(i));
        ASSERT_TRUE(std::holds_alternative<ks_logic::reconcile::ReceivedKind::Ledgered>(
            core->session_start.reconcile_feed.config.received[i].kind.value));
    }
    run();
    EXPECT_EQ(grants, Grants{});
    EXPECT_EQ(core->receive.granted_through, static_cast<std::int64_t>(kSlice + 3));
}

// However a stream's classification is cut (an entry a call, a few, a slice, or against the clock
// on a very long stream), the feed ends as one pass would make it: each entry classified, a region
// lock held back from the entries the riders have not seen.
TEST_F(GrantHook, AStreamClassifiedInCutsOfAnySizeEndsAsOneWholePass) {
    reconciler_owns_goods_and_ledger();
    const std::array<std::int64_t, 5> pattern{kHerbItem, kBladeItem, kHerbItem, kFenLockItem, kBladeItem};
    const auto items = [&](std::size_t count) {
        std::vector<std::int64_t> out;
        for (std::size_t i = 0; i < count; ++i) out.push_back(pattern[i % pattern.size()]);
        return out;
    };
    const auto expected = [&] {
        std::vector<ks_logic::reconcile::ReceivedEntry> out;
        const auto& stream = kc::connected_client(*core)->received_items;
        for (std::size_t i = 0; i < stream.size(); ++i) {
            const auto& item = stream[i].item.item;
            auto kind = kc::classify_received_item(core->seed, item.name.str(), item.id);
            if (item.id == kFenLockItem && static_cast<std::int64_t>(i) >= core->receive.hooks_through) {
                kind = ks_logic::reconcile::ReceivedKind::Nothing{};
            }
            out.push_back({item.name.str(), std::move(kind), static_cast<ks_logic::reconcile::ReceiveIndex>(i)});
        }
        return out;
    };
    const auto classify_in_cuts = [&](std::size_t cut) {
        core->session_start.reconcile_feed = kc::ReconcileFeed{};
        kc::TickFrame frame;
        std::size_t calls = 0;
        do {
            kc::update_reconcile_config(kc::tick_context(*core), core->session_start, core->receive, core->seed, frame, cut);
        } while (core->session_start.reconcile_feed.catching_up && ++calls <= stream_size());
        EXPECT_FALSE(core->session_start.reconcile_feed.catching_up);
        return core->session_start.reconcile_feed.config.received;
    };

    give(items(100));
    core->receive.hooks_through = 40;
    auto whole = expected();
    for (const std::size_t cut : {1u, 2u, 3u, 7u, 64u, 100u, 4096u}) {
        EXPECT_EQ(classify_in_cuts(cut), whole) << "cut " << cut;
    }

    // Long enough to be classified against the clock as well as by count.
    give(items(4 * kc::kClassifySlice + 1));
    core->receive.hooks_through = 5000;
    whole = expected();
    ASSERT_GT(whole.size(), 4 * kc::kClassifySlice);
    for (const std::size_t cut : {std::size_t{1}, std::size_t{5}, std::size_t{512}, kc::kClassifySlice}) {
        EXPECT_EQ(classify_in_cuts(cut), whole) << "cut " << cut;
    }
}

// Items arriving after a long stream is armed: the armed planner's next configuration is made
// off the frame, the grant loop leaves what the feed has not classified meanwhile, and the planner
// ends with what a set_config of the whole feed would give it.
TEST_F(GrantHook, ALongFeedReachesTheArmedPlannerThroughAHandOver) {
    ASSERT_TRUE(arm_goods_and_ledger());
    const auto settle = [&] {
        kc::TickFrame frame;
        reconciler_step(*core, frame);
        for (int n = 0; n < 100000 && (core->session_start.reconcile_feed.handover || !core->session_start.reconcile_feed.sent); ++n) {
            std::this_thread::yield();
            kc::TickFrame next;
            reconciler_step(*core, next);
        }
        ASSERT_FALSE(core->session_start.reconcile_feed.handover);
        ASSERT_TRUE(core->session_start.reconcile_feed.sent);
    };
    const auto planner_matches_feed = [&] {
        ks_logic::reconcile::Reconciler expected({}, 0);
        expected.set_config(core->session_start.reconcile_feed.config);
        rio::with_armed([&](rio::ArmedReconciler& a) {
            EXPECT_EQ(a.planner.config(), core->session_start.reconcile_feed.config);
            EXPECT_EQ(a.planner.tables(), expected.tables());
            EXPECT_EQ(a.identity_text, core->session_start.reconcile_feed.config.identity);
        });
    };
    give(std::vector<std::int64_t>(2 * kc::kClassifySlice, kHerbItem));
    settle();
    planner_matches_feed();

    // One more item: the hand-over starts on this frame and the feed waits for it.
    give({kHerbItem, kBladeItem});
    kc::TickFrame frame;
    reconciler_step(*core, frame);
    ASSERT_TRUE(core->session_start.reconcile_feed.handover);
    EXPECT_EQ(kc::fed_config(core->session_start.reconcile_feed).received.size(), 2 * kc::kClassifySlice + 2);
    // The stream grows under the hand-over: the loop stops at what the feed has classified.
    give({kHerbItem});
    core->receive.hooks_through = core->receive.granted_through = static_cast<std::int64_t>(2 * kc::kClassifySlice + 2);
    run();
    EXPECT_EQ(grants, Grants{});
    EXPECT_EQ(core->receive.granted_through, static_cast<std::int64_t>(2 * kc::kClassifySlice + 2));
    settle();
    planner_matches_feed();
    EXPECT_EQ(core->session_start.reconcile_feed.config.received.size(), 2 * kc::kClassifySlice + 3);
}

// A stream of a few hundred items goes through the hand-over too; a shorter one is handed to the
// planner on the frame its item arrives.
TEST_F(GrantHook, AStreamOfAFewHundredItemsReachesThePlannerOffTheFrame) {
    ASSERT_TRUE(arm_goods_and_ledger());
    const auto planner_holds_feed = [&] {
        bool same = false;
        rio::with_armed([&](rio::ArmedReconciler& a) { same = a.planner.config() == core->session_start.reconcile_feed.config; });
        return same;
    };
    give(std::vector<std::int64_t>(kc::kOffFrameHandover - 2, kHerbItem));
    kc::TickFrame first;
    reconciler_step(*core, first);
    EXPECT_FALSE(core->session_start.reconcile_feed.handover);
    EXPECT_TRUE(planner_holds_feed());

    give({kHerbItem, kBladeItem});
    kc::TickFrame at;
    reconciler_step(*core, at);
    ASSERT_TRUE(core->session_start.reconcile_feed.handover);
    for (int n = 0; n < 100000 && (core->session_start.reconcile_feed.handover || !core->session_start.reconcile_feed.sent); ++n) {
        std::this_thread::yield();
        kc::TickFrame next;
        reconciler_step(*core, next);
    }
    ASSERT_FALSE(core->session_start.reconcile_feed.handover);
    EXPECT_EQ(core->session_start.reconcile_feed.config.received.size(), kc::kOffFrameHandover);
    EXPECT_TRUE(planner_holds_feed());
}

TEST(GrantHookNames, TheRegionOfALockItem) {
    using kestrune_tessary::hook_impl::region_of_lock;
    EXPECT_EQ(region_of_lock("Fenmarch Lock"), "Fenmarch");
    EXPECT_EQ(region_of_lock("Fenmarch Lock Lock"), "Fenmarch");
    EXPECT_EQ(region_of_lock("Locked Vale"), "Locked Vale");
}

}  // namespace grant_hook_test
