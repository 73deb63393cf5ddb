// The acquisition ledger's rules and the progress a collection group shows from it.
#include "ks_logic/bingo/acquisitions.hpp"
#include "ks_logic/bingo/squares.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace bingo_ledger_test {

using namespace ks_logic::bingo;

// Ids from this value up keep their number in the ledger, while weapon ids are reduced to a base
// id.
constexpr std::uint32_t kGoods = 0x40000000u;
// A multiple of 10000, so an id such as 2000815 is reduced to exactly this key.
constexpr std::uint32_t kSword = 2000000;  // a weapon's base id

// Recording does nothing until a baseline exists, so tests start here even when the baseline is
// empty.
Acquisitions started(CountMap baseline = {}) {
    Acquisitions ledger;
    ensure_initialized(ledger, baseline);
    return ledger;
}

// The expected value is a whole ledger, so a change to a map or receipt that the case does not
// mention also fails it.
struct LedgerCase {
    const char* label;
    Acquisitions start;
    std::function<void(Acquisitions&)> act;
    Acquisitions expected;
};

// Takes the ledger by value, so the edit is made on a copy and the shared base stays the same for
// the other cases.
Acquisitions with(Acquisitions ledger, const std::function<void(Acquisitions&)>& edit) {
    edit(ledger);
    return ledger;
}

TEST(BingoLedger, Rules) {
    // Three of kGoods + 1 are held from the start, while kGoods + 2 is not held. The cases below
    // depend on that difference.
    const Acquisitions base = started({{kGoods + 1, 3}});
    const std::vector<LedgerCase> cases{
        {"nothing before the baseline", Acquisitions{},
         [](Acquisitions& l) {
             record_native_acquisition(l, kGoods + 9, 1, false);
             record_remote_acquisition(l, 0, kGoods + 9, 0, 1);
             record_unindexed_grant(l, kGoods + 9, 0, 1);
         },
         Acquisitions{}},
        {"the first baseline is kept", base, [](Acquisitions& l) { ensure_initialized(l, {{kGoods + 2, 1}}); }, base},
        {"a reinforced weapon credits its base id", base,
         [](Acquisitions& l) { record_native_acquisition(l, kSword + 815, 1, false); },
         with(base, [](Acquisitions& l) { l.native[kSword] = 1; })},
        {"goods keep their id", base, [](Acquisitions& l) { record_native_acquisition(l, kGoods + 815, 1, false); },
         with(base, [](Acquisitions& l) { l.native[kGoods + 815] = 1; })},
        {"presence: held at the baseline credits nothing but leaves the key", base,
         [](Acquisitions& l) { record_native_acquisition(l, kGoods + 1, 9, false); },
         with(base, [](Acquisitions& l) { l.native[kGoods + 1] = 0; })},
        {"presence: stays 1 after the item is gone", base,
         [](Acquisitions& l) {
             // With false as the last argument, holding 4 credits 1, not 4, and the later drop to
             // 0 does not take the credit away.
             record_native_acquisition(l, kGoods + 2, 4, false);
             record_native_acquisition(l, kGoods + 2, 0, false);
         },
         with(base, [](Acquisitions& l) { l.native[kGoods + 2] = 1; })},
        {"count: 3 -> 7 -> 5 keeps 4", base,
         [](Acquisitions& l) {
             // The first call credits 7 - 3 = 4. The second would give 5 - 3 = 2, and the higher
             // credit stays.
             record_native_acquisition(l, kGoods + 1, 7, true);
             record_native_acquisition(l, kGoods + 1, 5, true);
         },
         with(base, [](Acquisitions& l) { l.native[kGoods + 1] = 4; })},
        {"one credit per receive index, a second index adds its own", base,
         [](Acquisitions& l) {
             // Index 4 credits 2 - 0 = 2 once, its repeat is ignored, and index 5 adds 3 - 2 = 1,
             // which makes 3.
             record_remote_acquisition(l, 4, kGoods + 2, 0, 2);
             record_remote_acquisition(l, 4, kGoods + 2, 2, 4);
             record_remote_acquisition(l, 5, kGoods + 2, 2, 3);
         },
         with(base,
              [](Acquisitions& l) {
                  l.remote[kGoods + 2] = 3;
                  l.receipts = {4, 5};
              })},
        {"after <= before credits nothing and keeps the index free", base,
         [](Acquisitions& l) {
             record_remote_acquisition(l, 4, kGoods + 2, 2, 2);
             record_remote_acquisition(l, 4, kGoods + 2, 2, 1);
         },
         base},
        {"a negative index widens the baseline", base,
         [](Acquisitions& l) { record_remote_acquisition(l, -1, kGoods + 1, 3, 5); },
         with(base,
              [](Acquisitions& l) {
                  // The baseline of this item goes from 3 to 5 and no remote credit appears. The
                  // index -1 is still stored as a receipt.
                  l.initial[kGoods + 1] = 5;
                  l.receipts = {-1};
              })},
        {"remote credit saturates", with(base, [](Acquisitions& l) { l.remote[kGoods + 2] = 0xFFFFFFF0u; }),
         [](Acquisitions& l) { record_remote_acquisition(l, 1, kGoods + 2, 0, 0x100); },
         with(base,
              [](Acquisitions& l) {
                  // Adding 0x100 to 0xFFFFFFF0 would wrap round to 0xF0 in 32 bits; the credit
                  // stops at the maximum instead.
                  l.remote[kGoods + 2] = 0xFFFFFFFFu;
                  l.receipts = {1};
              })},
        {"an unindexed grant counts one and keeps a larger credit",
         with(base, [](Acquisitions& l) { l.remote[kGoods + 3] = 6; }),
         [](Acquisitions& l) {
             // A rise from 0 to 5 counts as 1, the existing credit of 6 is not lowered, and 5 to 5
             // leaves no key. No receipt is written.
             record_unindexed_grant(l, kGoods + 2, 0, 5);
             record_unindexed_grant(l, kGoods + 3, 0, 5);
             record_unindexed_grant(l, kGoods + 4, 5, 5);
         },
         with(base,
              [](Acquisitions& l) {
                  l.remote[kGoods + 2] = 1;
                  l.remote[kGoods + 3] = 6;
              })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Acquisitions ledger = c.start;
        c.act(ledger);
        EXPECT_EQ(ledger, c.expected);
    }
}

TEST(BingoLedger, AcquiredCountTakesTheLargerCredit) {
    Acquisitions ledger = started();
    ledger.native[kSword] = 2;
    ledger.remote[kSword] = 5;
    ledger.native[kGoods + 1] = 3;
    // The id is reduced to kSword first, then the larger of 2 and 5 is taken; the two credits are
    // not added to 7.
    EXPECT_EQ(acquired_count(ledger, kSword + 3), 5u);
    EXPECT_EQ(acquired_count(ledger, kGoods + 1), 3u);
    EXPECT_EQ(acquired_count(ledger, kGoods + 2), 0u);
}

CollectionGroup group(std::uint32_t target, std::vector<CollectionMember> members) {
    return CollectionGroup{target, std::move(members)};
}

TEST(BingoLedger, CollectionProgress) {
    // One item is credited natively and the other remotely, so progress has to look at both
    // sources.
    constexpr std::uint32_t a = kGoods + 10, b = kGoods + 20;
    Acquisitions ledger = started();
    ledger.native[a] = 3;
    ledger.remote[b] = 1;
    using Pairs = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
    // Each expected pair is what has been reached and what is needed, one per group. A null ledger
    // stands for having none.
    struct Case {
        const char* label;
        std::vector<CollectionGroup> groups;
        const Acquisitions* ledger;
        Pairs expected;
        bool complete;
    };
    // A lone member with one slot shows the item count: [A, B] gives the larger credit, 3, not the
    // sum 4, and it is not capped at the needed amount. Otherwise satisfied members are counted.
    // In the group with target 2, A passes, B has 1 of 2 and fails, and the member without slots
    // passes, giving 2. Without a ledger even members without slots do not count.
    const std::vector<Case> cases{
        {"one slot [A, B], count 5: the count itself", {group(1, {{{{a, b}}, 5}})}, &ledger, {{3, 5}}, false},
        {"count 1 with A at 3", {group(1, {{{{a}}, 1}})}, &ledger, {{3, 1}}, true},
        {"slots [A][B] need both", {group(1, {{{{a}, {b}}, 2}})}, &ledger, {{0, 1}}, false},
        {"slots [A][B] at count 1", {group(1, {{{{a}, {b}}, 1}})}, &ledger, {{1, 1}}, true},
        {"an empty slot never satisfies", {group(1, {{{{}, {a}}, 1}})}, &ledger, {{0, 1}}, false},
        {"members counted against the target",
         {group(2, {{{{a}}, 1}, {{{b}}, 2}, {{}, 1}}), group(1, {{{{b}}, 1}})},
         &ledger,
         {{2, 2}, {1, 1}},
         true},
        {"a group without members is met only at target 0", {group(0, {}), group(1, {})}, &ledger, {{0, 0}, {0, 1}},
         false},
        {"without a ledger nothing is satisfied", {group(2, {{{}, 1}, {{}, 1}})}, nullptr, {{0, 2}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(collection_progress(c.groups, c.ledger), c.expected);
        // The completeness check takes a reference, so the case without a ledger must skip it.
        if (c.ledger != nullptr) {
            EXPECT_EQ(collection_groups_satisfied(c.groups, *c.ledger), c.complete);
        }
    }
}

}  // namespace bingo_ledger_test
