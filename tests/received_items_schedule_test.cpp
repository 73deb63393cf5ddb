// Random schedules of the second main road: items sent while online and offline, dropped
// connections and reconnects, clean restarts of the game with the client, and moments in which
// the game cannot take an item (a warp that retires the inventory pointer; the first flask while
// the player stands in the starting region). Whatever the order, every item sent lands exactly
// once: never twice at any point, and all of them once the player is back online.
//
// The seed is printed; KS_SCHEDULE_SEED=<seed> replays a run, KS_SCHEDULES=<n> changes how many
// schedules it drives (at least 200 by default); KS_MODE_SCHEDULES=<n> how many per reconciler mode
// (8 by default).

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "received_road.hpp"
#include "shared/log.hpp"

namespace received_items_schedule_test {

using received_road::Road;

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    return std::strtoull(text, nullptr, 10);
}

constexpr std::int64_t kItems[] = {7001, 7002, 7003, 7004, 7005};
// The flask's cap is 19; a schedule stays below it so that every flask sent is owed.
constexpr std::uint32_t kFlaskLimit = 12;

// Nothing is ever held more often than it was sent.
::testing::AssertionResult no_duplicate(Road& road) {
    if (!road.game) return ::testing::AssertionSuccess();
    for (auto item : kItems) {
        if (road.held(item) > road.copies(item)) {
            return ::testing::AssertionFailure() << "item " << item << " held " << road.held(item) << " times, sent for "
                                                 << road.copies(item);
        }
    }
    return ::testing::AssertionSuccess();
}

void run_schedule(std::uint64_t seed, std::string& trace) {
    std::mt19937_64 rng(seed);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint64_t>(n)); };
    Road road;
    bool online = true;
    // Mostly the player plays on until the client has bound the character (past the world-entry
    // hold); sometimes the next step comes while the client is still waiting.
    auto settle_in = [&] {
        if (online && pick(4) != 0) road.frames_until([&] { return road.core().bound_character.has_value(); });
    };
    road.launch();
    settle_in();
    std::uint32_t flasks = 0;

    const int steps = 6 + pick(7);
    for (int step = 0; step < steps; ++step) {
        switch (pick(7)) {
            case 0:
            case 1: {  // Wren finds one to three items for Tarn
                std::vector<std::int64_t> items;
                for (int n = 1 + pick(3); n > 0; --n) {
                    std::int64_t item = kItems[pick(5)];
                    if (item == 7005 && ++flasks > kFlaskLimit) item = 7001;
                    items.push_back(item);
                }
                road.send(items);
                trace += " send" + std::to_string(items.size());
                break;
            }
            case 2:
                if (online) {
                    road.go_offline();
                    trace += " offline";
                } else {
                    road.come_online();
                    trace += " online";
                }
                online = !online;
                break;
            case 3:
                road.restart();
                settle_in();
                trace += " restart";
                break;
            case 4:
                if (road.world().in_world()) {
                    road.world().warp(11101950);
                    trace += " warp";
                }
                break;
            case 5: {
                const bool starting = road.world().play_region() != received_road::kStartingRegion;
                road.world().set_play_region(starting ? received_road::kStartingRegion : received_road::kOpenRegion);
                trace += starting ? " start-region" : " open-region";
                break;
            }
            default: {
                const int n = 1 + pick(900);
                road.frames(n);
                trace += " frames" + std::to_string(n);
                break;
            }
        }
        ASSERT_TRUE(no_duplicate(road)) << "after step " << step;
    }

    // Back online, out of the starting region, and given time: everything sent has landed once.
    if (!online) road.come_online();
    if (road.world().in_world()) road.world().set_play_region(received_road::kOpenRegion);
    ASSERT_TRUE(road.frames_until([&] {
        if (road.world().in_world() && road.world().play_region() == received_road::kStartingRegion) {
            road.world().set_play_region(received_road::kOpenRegion);
        }
        // The cursor passes an item the reconciler delivers before the item is in the bag.
        bool all_held = true;
        for (auto item : kItems) all_held = all_held && road.held(item) == road.copies(item);
        return road.delivered() && all_held;
    })) << "the items sent were not all delivered";
    road.frames(60);
    for (auto item : kItems) EXPECT_EQ(road.held(item), road.copies(item)) << "item " << item;
    EXPECT_EQ(road.saved_cursor(), static_cast<std::int64_t>(road.sent_total()));
}

TEST(ReceivedItemsSchedules, EveryItemSentLandsExactlyOnce) {
    ::setenv("RECONCILE_APPLY", "none", 1);
    const std::uint64_t seed = env_number("KS_SCHEDULE_SEED", std::random_device{}());
    const std::uint64_t schedules = env_number("KS_SCHEDULES", 200);
    std::printf("received-items schedules: seed %llu (replay with KS_SCHEDULE_SEED=%llu)\n",
                static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seed));
    std::fflush(stdout);
    RecordProperty("seed", std::to_string(seed));
    shared::log::Capture log;
    for (std::uint64_t i = 0; i < schedules; ++i) {
        std::string trace;
        run_schedule(seed + i, trace);
        if (::testing::Test::HasFailure()) {
            ADD_FAILURE() << "schedule " << i << " of seed " << seed << " (its own seed " << seed + i
                          << "):" << trace;
            break;
        }
    }
    // What the schedules went through, so that a run that never met a case is visible.
    std::printf("received-items schedules: %zu resumed bindings, %zu grants held for retry, %zu inventory "
                "pointers retired at a warp\n",
                log.count("(same character resume)"), log.count("receive watermark held for retry"),
                log.count("retired at warp request"));
    ::unsetenv("RECONCILE_APPLY");
}

}  // namespace received_items_schedule_test

namespace received_items_schedule_test {

// The same schedules with the item reconciler in each of its modes: whichever path delivers a
// class, every item lands exactly once.
TEST(ReceivedItemsSchedules, EveryItemSentLandsExactlyOnceInEveryReconcilerMode) {
    struct Mode {
        const char* apply;  // nullptr: RECONCILE_APPLY unset
        bool dry_run;
    };
    const Mode modes[] = {{nullptr, false}, {"flags", false}, {"goods", false}, {"ledger", false}, {nullptr, true}};
    const std::uint64_t seed = env_number("KS_SCHEDULE_SEED", std::random_device{}());
    const std::uint64_t schedules = env_number("KS_MODE_SCHEDULES", 8);

    std::printf("received-items schedules per mode: seed %llu\n", static_cast<unsigned long long>(seed));
    for (const Mode& mode : modes) {
        if (mode.apply != nullptr) {
            ::setenv("RECONCILE_APPLY", mode.apply, 1);
        } else {
            ::unsetenv("RECONCILE_APPLY");
        }
        if (mode.dry_run) ::setenv("RECONCILE_DRYRUN", "1", 1);
        for (std::uint64_t i = 0; i < schedules; ++i) {
            std::string trace;
            run_schedule(seed + i, trace);
            if (::testing::Test::HasFailure()) {
                ADD_FAILURE() << "mode " << (mode.apply ? mode.apply : "unset") << (mode.dry_run ? " dry run" : "")
                              << ", schedule " << i << " (its own seed " << seed + i << "):" << trace;
                break;
            }
        }
        ::unsetenv("RECONCILE_DRYRUN");
        ::unsetenv("RECONCILE_APPLY");
        if (::testing::Test::HasFailure()) break;
    }
}

}  // namespace received_items_schedule_test
