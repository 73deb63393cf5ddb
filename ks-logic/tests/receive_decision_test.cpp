/*
 * Checks decide_grant, which turns one entry of the received stream into a decision and moves two
 * cursors owned by the caller. An entry not yet covered by the hooks cursor runs the hooks, even
 * if it was granted before. An entry below the granted cursor then ends as already granted; for
 * others an echo, a consuming tier or the item map settles the outcome and the granted cursor
 * moves past it. Walk repeats this over a whole stream to cover rebinding and failed placements.
 */
#include "ks_logic/core/receive.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <ostream>
#include <vector>

namespace ks_logic::receive {
// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// decision types; in the test namespace it would not be picked up.
void PrintTo(const ReceiveDecision& decision, std::ostream* os) {
    *os << test_support::to_string(decision);
}
}  // namespace ks_logic::receive

namespace receive_decision_test {

using namespace ks_logic::receive;
using ::testing::_;
using ::testing::InSequence;
using ::testing::NiceMock;
using ::testing::Return;

// Stands in for the side effects of a receive. Unless told otherwise, a gmock method returning
// bool answers false, so by default no tier consumes the item.
class MockHook : public ItemGrantHook {
public:
    MOCK_METHOD(void, grant_lock_riders, (std::string_view name), (override));
    MOCK_METHOD(bool, grant_progressive_tier, (std::string_view name, std::int64_t index), (override));
};

constexpr std::int64_t kSword = 1001;     // mapped framework item
constexpr std::int64_t kUnknown = 4242;   // not in the item map
constexpr std::uint32_t kSwordHost = 0x00A1B2C0;

const HostItemMap kItems = {{kSword, kSwordHost}};
const ItemCounts kNoCounts = {};

// The name is fixed whatever the item id, which is why the unmapped echo below still reports
// "Sword".
ReceivedEntry entry(std::int64_t index, std::int64_t item = kSword, bool echo = false) {
    return ReceivedEntry{"Sword", index, item, echo};
}

TEST(DecideGrant, BelowGrantedCursorRunsHooksOnceButGrantsNothing) {
    MockHook hook;
    {
        // Requires the lock riders to run before the progressive tier.
        InSequence order;
        EXPECT_CALL(hook, grant_lock_riders(std::string_view("Sword")));
        EXPECT_CALL(hook, grant_progressive_tier(std::string_view("Sword"), 5)).WillOnce(Return(false));
    }
    std::int64_t hooks = 0;
    std::int64_t granted = 8;

    const auto decision = decide_grant(entry(5), hooks, granted, kItems, kNoCounts, hook);

    EXPECT_EQ(decision, ReceiveDecision{AlreadyGranted{}});
    // The cursor jumps to index + 1, from 0 to 6, and doesn't step by one. The granted cursor
    // stays at 8 because entry 5 lies below it.
    EXPECT_EQ(hooks, 6);
    EXPECT_EQ(granted, 8);
}

struct OpenGrantCase {
    const char* label;
    std::int64_t item;
    bool echo;
    ReceiveDecision expected;
};

// Without this gtest would print the parameter as raw bytes in failure messages.
void PrintTo(const OpenGrantCase& c, std::ostream* os) {
    *os << c.label;
}

class DecideGrantHooksAlreadyRan : public ::testing::TestWithParam<OpenGrantCase> {};

// The hooks cursor at 9 is past entry 8 while the granted cursor still points at it, the state
// left by a placement that failed after its hooks ran. The entry must be decided without touching
// the hooks.
TEST_P(DecideGrantHooksAlreadyRan, DecidesWithoutRunningHooksAndAdvancesGrantedCursor) {
    MockHook hook;
    EXPECT_CALL(hook, grant_lock_riders(_)).Times(0);
    EXPECT_CALL(hook, grant_progressive_tier(_, _)).Times(0);
    std::int64_t hooks = 9;
    std::int64_t granted = 8;

    const auto decision = decide_grant(entry(8, GetParam().item, GetParam().echo), hooks, granted, kItems, kNoCounts,
                                       hook);

    EXPECT_EQ(decision, GetParam().expected);
    EXPECT_EQ(hooks, 9);
    EXPECT_EQ(granted, 9);
}

// An unmapped item moves the granted cursor too, so an unknown id can't hold up the entries behind
// it. An unmapped echo reports false with host id 0. The labels become test names, so they must be
// unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, DecideGrantHooksAlreadyRan,
    ::testing::Values(OpenGrantCase{"mapped", kSword, false, Grant{"Sword", 8, kSwordHost, 1}},
                      OpenGrantCase{"unmapped", kUnknown, false, Unmapped{kUnknown}},
                      OpenGrantCase{"echo_mapped", kSword, true, EchoDedup{"Sword", true, kSwordHost}},
                      OpenGrantCase{"echo_unmapped", kUnknown, true, EchoDedup{"Sword", false, 0}}),
    [](const auto& case_info) { return std::string(case_info.param.label); });

// The hooks still run for an echo, as the hooks cursor going from 8 to 9 shows, but the tier's
// claim on the item doesn't change the reported outcome.
TEST(DecideGrant, EchoDedupWinsOverAConsumingProgressiveTier) {
    NiceMock<MockHook> hook;
    ON_CALL(hook, grant_progressive_tier(_, _)).WillByDefault(Return(true));
    std::int64_t hooks = 8;
    std::int64_t granted = 8;

    const auto decision = decide_grant(entry(8, kSword, true), hooks, granted, kItems, kNoCounts, hook);

    EXPECT_EQ(decision, ReceiveDecision{(EchoDedup{"Sword", true, kSwordHost})});
    EXPECT_EQ(hooks, 9);
    EXPECT_EQ(granted, 9);
}

// Consuming counts as done: the granted cursor moves to 4, so the entry won't be granted later as
// a plain item.
TEST(DecideGrant, ConsumingProgressiveTierReplacesTheGrant) {
    NiceMock<MockHook> hook;
    EXPECT_CALL(hook, grant_progressive_tier(std::string_view("Sword"), 3)).WillOnce(Return(true));
    std::int64_t hooks = 3;
    std::int64_t granted = 3;

    EXPECT_EQ(decide_grant(entry(3), hooks, granted, kItems, kNoCounts, hook), ReceiveDecision{Consumed{}});
    EXPECT_EQ(granted, 4);
}

// The tier answers true here, yet entry 3 is below the cursor at 4, so the cursor check decides
// the result.
TEST(DecideGrant, ConsumingTierBelowGrantedCursorIsStillAlreadyGranted) {
    NiceMock<MockHook> hook;
    ON_CALL(hook, grant_progressive_tier(_, _)).WillByDefault(Return(true));
    std::int64_t hooks = 0;
    std::int64_t granted = 4;

    EXPECT_EQ(decide_grant(entry(3), hooks, granted, kItems, kNoCounts, hook), ReceiveDecision{AlreadyGranted{}});
    EXPECT_EQ(granted, 4);
}

struct CountCase {
    std::int64_t count;
    std::uint32_t granted;
};

void PrintTo(const CountCase& c, std::ostream* os) {
    *os << "count " << c.count << " -> " << c.granted;
}

class DecideGrantCount : public ::testing::TestWithParam<CountCase> {};

// Counts of 0, 1 and -3 all give one copy. Large counts saturate: 1 << 40 becomes the 32-bit
// maximum, where plain truncation would give 0.
TEST_P(DecideGrantCount, UsesItemCountOnlyFromTwoUpwards) {
    NiceMock<MockHook> hook;
    std::int64_t hooks = 0;
    std::int64_t granted = 0;
    const ItemCounts counts = {{kSword, GetParam().count}};

    const auto decision = decide_grant(entry(0), hooks, granted, kItems, counts, hook);

    EXPECT_EQ(decision, ReceiveDecision{(Grant{"Sword", 0, kSwordHost, GetParam().granted})});
}

INSTANTIATE_TEST_SUITE_P(Counts, DecideGrantCount,
                         ::testing::Values(CountCase{0, 1}, CountCase{1, 1}, CountCase{-3, 1}, CountCase{2, 2},
                                           CountCase{5, 5},
                                           CountCase{std::int64_t{1} << 40, std::numeric_limits<std::uint32_t>::max()}));

TEST(DecideGrant, MissingCountGrantsOneCopy) {
    NiceMock<MockHook> hook;
    std::int64_t hooks = 0;
    std::int64_t granted = 0;
    // The map holds another item on purpose, so a count of 7 would show up if the lookup ignored
    // the item id.
    const ItemCounts other = {{kUnknown, 7}};

    EXPECT_EQ(decide_grant(entry(0), hooks, granted, kItems, other, hook),
              ReceiveDecision{(Grant{"Sword", 0, kSwordHost, 1})});
}

// The tick's walk: from the lower cursor upwards. Hooks run once per position per binding,
// the grant once per character, and a failed placement retries without re-running hooks.
class Walk {
public:
    // Both cursors are public so that a test can rewind one alone, as a rebind does with the hooks
    // cursor.
    std::int64_t hooks = 0;
    std::int64_t granted = 0;
    std::vector<std::int64_t> hook_runs;
    std::vector<std::int64_t> grants;

    // The default of -1 never matches, because the walk starts at 0 or above.
    void run(std::int64_t stream_len, std::int64_t fail_at = -1) {
        NiceMock<MockHook> hook;
        // The tier hook serves as the probe for hook runs; returning false lets the item go on to
        // a normal grant.
        ON_CALL(hook, grant_progressive_tier(_, _)).WillByDefault([this](std::string_view, std::int64_t i) {
            hook_runs.push_back(i);
            return false;
        });
        // Starting at the lower cursor serves both cases. After a rebind, hooks 0 and granted 3
        // start at 0 and replay only hooks; after a failure, hooks 2 and granted 1 start at 1 and
        // retry only the grant.
        for (std::int64_t i = std::min(hooks, granted); i < stream_len; ++i) {
            // decide_grant has already moved the cursor when it returns a grant, so the old value
            // is needed to undo it if placement fails.
            const std::int64_t before = granted;
            const auto decision = decide_grant(entry(i), hooks, granted, kItems, kNoCounts, hook);
            if (const auto* grant = std::get_if<Grant>(&decision)) {
                if (grant->index == fail_at) {
                    granted = before;
                    // The walk must stop here. Deciding the next entry would move the granted
                    // cursor past the failed one, which would then be taken as already granted.
                    return;
                }
                grants.push_back(grant->index);
            }
        }
    }
};

TEST(DecideGrantWalk, RebindReRunsHooksButNeverReGrants) {
    Walk walk;
    walk.run(3);
    EXPECT_EQ(walk.grants, (std::vector<std::int64_t>{0, 1, 2}));
    EXPECT_EQ(walk.hook_runs, (std::vector<std::int64_t>{0, 1, 2}));

    walk.hooks = 0;  // a new binding of the same character
    walk.run(3);
    EXPECT_EQ(walk.grants, (std::vector<std::int64_t>{0, 1, 2}));
    EXPECT_EQ(walk.hook_runs, (std::vector<std::int64_t>{0, 1, 2, 0, 1, 2}));
    EXPECT_EQ(walk.granted, 3);
}

TEST(DecideGrantWalk, FailedPlacementIsRetriedOnceWithoutRerunningHooks) {
    Walk walk;
    walk.run(3, /*fail_at=*/1);
    EXPECT_EQ(walk.grants, (std::vector<std::int64_t>{0}));
    // Entry 1 ran its hooks and then failed, so the hooks cursor stays at 2 while the granted
    // cursor is put back to 1.
    EXPECT_EQ(walk.granted, 1);
    EXPECT_EQ(walk.hooks, 2);

    // Resumes at min(2, 1) = 1: entry 1 is granted without hooks, then entry 2 gets both.
    walk.run(3);
    EXPECT_EQ(walk.grants, (std::vector<std::int64_t>{0, 1, 2}));
    EXPECT_EQ(walk.hook_runs, (std::vector<std::int64_t>{0, 1, 2}));
}

TEST(ReceiveDecisionText, NamesTheOutcome) {
    EXPECT_EQ(test_support::to_string(Grant{"Sword", 4, 0x40000010, 2}),
              "Grant { name: 'Sword', index: 4, item_id: 0x40000010, count: 2 }");
    EXPECT_EQ(test_support::to_string(Unmapped{77}), "Unmapped { item: 77 }");
    EXPECT_EQ(test_support::to_string(AlreadyGranted{}), "AlreadyGranted");
}

}  // namespace receive_decision_test
