// derive_tables, configuration equality, and the texts of entries.

#include "reconcile_fake_backend.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace reconcile_test {
namespace {

using Ledger = std::vector<LedgerGrant>;

// Checks how a ReconcileConfig turns into tables of flags, unique goods, ledger grants and
// bundles, and how the resulting entries read as text. Each table test builds a config with
// room_config, runs derive_tables and compares the result with literal rows, so the order of
// ledger rows counts as well as their content. The pending test goes one step further and feeds
// the derived tables and an observation into pending_entries. The text tests start from hand-made
// entries and need no config. No state passes from one test to the next.
TEST(ReconcileTables, StartItemsOnlyLedgerAndFlags) {
    ReconcileConfig config = room_config({});
    config.start_grace_flags = {71000, 71001};
    config.start_flags = {82001, 82002};
    config.map_reveal_flags = {62010, 62011};
    config.start_item_flags = {65000};
    config.great_rune_flags = {105, 182};
    // List position sets the ledger index, counting up from -1000000: the three items take
    // -1000000, -999999 and -999998. Reordering the list would therefore move grants to other
    // indices.
    config.start_items = {{0x40000064, 1}, {0x00100000, 1}, {0x40000065, 1}};

    const ReconcileTables hidden = derive_tables(config);
    EXPECT_EQ(hidden.ledger, (Ledger{{-1000000, 0x40000064, 1, true},
                                     {-999999, 0x00100000, 1, true},
                                     {-999998, 0x40000065, 1, true}}));
    // Four config lists merge into this one set. The map reveal flags 62010 and 62011 are absent
    // because reveal_all_maps is still unset; the second derivation below adds them.
    EXPECT_EQ(hidden.flags, (std::set<std::uint32_t>{105, 182, 65000, 71000, 71001, 82001, 82002}));
    EXPECT_TRUE(hidden.bundles.empty());
    EXPECT_TRUE(hidden.unique_goods.empty());
    EXPECT_TRUE(hidden.unique_protectors.empty());
    // With start items present the fresh watermark goes down to the lowest ledger index. A ledger
    // that begins at index 2 gives 0 instead, as ReceivedKindsFillTheirTables shows.
    EXPECT_EQ(fresh_watermark(hidden), -1000000);

    config.reveal_all_maps = true;
    const ReconcileTables revealed = derive_tables(config);
    EXPECT_TRUE(revealed.flags.contains(62010));
    EXPECT_TRUE(revealed.flags.contains(62011));
}

// One item of each simple kind goes in, and each table must hold just its own kind. The filler at
// index 5 must leave no trace in the tables compared here.
TEST(ReconcileTables, ReceivedKindsFillTheirTables) {
    const ReconcileConfig config = room_config({
        flags_item("Lock A", 0, {1000, 1001}),
        unique_item("Key", 1, 0x40000100, {2000}),
        ledgered_item("Rune", 2, 0x40000200, 3),
        ledgered_item("Bought", 3, 0x40000201, 1, /*delivered=*/true),
        bundle_item("Set", 4, {0x10000001, 0x10000002}),
        nothing_item("Filler", 5),
        unique_item("Key", 6, 0x40000100, {2001}),  // a later entry replaces the riders
    });
    const ReconcileTables tables = derive_tables(config);
    // Riders of both "Key" entries stay in the flag set, 2000 as well as 2001, although
    // unique_goods keeps just the later list. Replacing riders must not take back a flag.
    EXPECT_EQ(tables.flags, (std::set<std::uint32_t>{1000, 1001, 2000, 2001}));
    EXPECT_EQ(tables.unique_goods,
              (std::map<std::uint32_t, std::vector<std::uint32_t>>{{0x40000100, {2001}}}));
    // The last field is the inverse of `delivered`: the item built with delivered=true keeps its
    // row at index 3 but carries false.
    EXPECT_EQ(tables.ledger, (Ledger{{2, 0x40000200, 3, true}, {3, 0x40000201, 1, false}}));
    EXPECT_EQ(tables.bundles, (std::vector<BundleGrant>{{{0x10000001, 0x10000002}, 4}}));
    EXPECT_EQ(fresh_watermark(tables), 0);
}

TEST(ReconcileTables, ProgressiveTiersByCopyThenFallback) {
    const std::vector<ProgressiveTier> tiers = {
        {.goods = {0x40000300}, .flags = {3000}, .consumed = false},
        {.goods = {0x40000301, 0x40000302}, .flags = {3001}, .consumed = true},
    };
    // Listed out of index order: the tier goes by index, not by list position.
    const ReconcileConfig config = room_config({
        progressive_item("Prog", 9, tiers),
        progressive_item("Prog", 4, tiers),
        progressive_item("Prog", 12, {}),  // only the first copy fixes the tiers
    });
    // Copies are ranked by index, so 4, 9 and 12 are the first, second and third copy. Copy 4
    // takes the first tier, which is not consumed, and lands in unique_goods. Copy 9 takes the
    // consumed tier and gives one ledger row per good, both at index 9. Copy 12 has no tier left
    // and gets the fallback good 0x40000B67.
    const ReconcileTables tables = derive_tables(config);
    EXPECT_EQ(tables.unique_goods,
              (std::map<std::uint32_t, std::vector<std::uint32_t>>{{0x40000300, {}}}));
    EXPECT_EQ(tables.ledger, (Ledger{{9, 0x40000301, 1, true},
                                     {9, 0x40000302, 1, true},
                                     {12, 0x40000B67, 1, true}}));
    // Tier flags go to the flag set and not to the riders: 3000 is here, while 0x40000300 has an
    // empty rider list above.
    EXPECT_EQ(tables.flags, (std::set<std::uint32_t>{3000, 3001}));
}

// The same good arrives from a progressive tier without riders and from a unique item with rider
// 4000. The progressive side must not overwrite the list with an empty one.
TEST(ReconcileTables, ProgressiveUniqueKeepsRidersGivenElsewhere) {
    const ReconcileConfig config = room_config({
        progressive_item("Prog", 0, {{.goods = {0x40000400}, .flags = {}, .consumed = false}}),
        unique_item("Key", 1, 0x40000400, {4000}),
    });
    EXPECT_EQ(derive_tables(config).unique_goods,
              (std::map<std::uint32_t, std::vector<std::uint32_t>>{{0x40000400, {4000}}}));
}

// Pins the order of rows that share an index. The sort by index moves 2 to the front and leaves
// the three rows at 7 as they were added: the ledgered item first, then the progressive keys. A
// sort that is not stable could shuffle those three.
TEST(ReconcileTables, ProgressiveKeysSettleInByteOrderAndLedgerSortsStably) {
    const ProgressiveTier consumed{.goods = {0x40000500}, .flags = {}, .consumed = true};
    const ProgressiveTier other{.goods = {0x40000501}, .flags = {}, .consumed = true};
    // "B" sorts before "a" by bytes; both land on index 7 with a Ledgered entry there too.
    const ReconcileConfig config = room_config({
        progressive_item("a", 7, {consumed}),
        ledgered_item("L", 7, 0x40000600),
        progressive_item("B", 7, {other}),
        ledgered_item("Early", 2, 0x40000601),
    });
    EXPECT_EQ(derive_tables(config).ledger, (Ledger{{2, 0x40000601, 1, true},
                                                   {7, 0x40000600, 1, true},
                                                   {7, 0x40000501, 1, true},
                                                   {7, 0x40000500, 1, true}}));
}

TEST(ReconcileTables, EqualityIsDeepAndEqualConfigsDeriveEqualTables) {
    const ReconcileConfig base = room_config({
        progressive_item("Prog", 0, {{.goods = {1}, .flags = {2}, .consumed = true}}),
        bundle_item("Set", 1, {0x10000001, 0x10000002}),
    });
    const ReconcileConfig same = base;
    EXPECT_EQ(base, same);
    EXPECT_EQ(derive_tables(base), derive_tables(same));

    // Each of the five copies differs from the base in one place, from a flag deep inside a tier
    // to a top-level field. An equality that skipped one of these levels would fail on that copy.
    std::vector<ReconcileConfig> changed(5, base);
    // std::get by type throws if the variant holds another kind, so positions 0 and 1 must stay in
    // step with the order of items in `base`.
    std::get<ReceivedKind::Progressive>(changed[0].received[0].kind.value).tiers[0].flags[0] = 3;
    std::get<ReceivedKind::Bundle>(changed[1].received[1].kind.value).members[1] = 0x10000003;
    changed[2].received[1].index = 2;
    changed[3].start_flags = {82001};
    changed[4].identity = "Player2";
    for (const ReconcileConfig& config : changed) {
        EXPECT_NE(config, base);
    }
}

// Entries come out by ascending index, with bundles and grants interleaved: the bundle at 1
// precedes the grant at 3. Where both sit on index 3, the grant goes first, although the bundle
// was listed first.
TEST(ReconcileTables, PendingLedgerClassByIndexGrantsBeforeBundles) {
    const ReconcileConfig config = room_config({
        bundle_item("Set", 3, {0x10000001}),
        ledgered_item("L", 3, 0x40000001),
        bundle_item("Set2", 1, {0x10000002}),
    });
    const ReconcileTables tables = derive_tables(config);
    ReconcileObservation observation;
    // The indices 1 and 3 lie above this watermark, so all three entries are still pending.
    observation.watermark = 0;
    const std::vector<LedgerEntry> entries = pending_entries(tables, observation);
    EXPECT_EQ(entries, (std::vector<LedgerEntry>{
                           LedgerEntry::GrantBundle{1, {0x10000002}},
                           LedgerEntry::GrantLedgered{3, 0x40000001, 1},
                           LedgerEntry::GrantBundle{3, {0x10000001}},
                       }));
}

// One entry with its two renderings: the short form and the debug form with raw field values.
struct TextCase {
    LedgerEntry entry;
    std::string short_text;
    std::string debug;
};

// The short form writes ids as lower-case hex with eight digits, the debug form as decimal:
// 0x40000064 is 1073741824 + 100 = 1073741924. A bundle's short form gives its index and member
// count, not the member ids.
TEST(ReconcileEntryTexts, ShortAndDebugForms) {
    const std::vector<TextCase> cases = {
        {LedgerEntry::SetFlag{62010}, "SetFlag 62010", "SetFlag(62010)"},
        {LedgerEntry::GrantUnique{0x40000064, {1, 2}}, "GrantUnique 0x40000064",
         "GrantUnique(1073741924, [1, 2])"},
        {LedgerEntry::GrantUnique{0x40000064, {}}, "GrantUnique 0x40000064",
         "GrantUnique(1073741924, [])"},
        {LedgerEntry::GrantUniqueProtector{0x10000064}, "GrantProtector 0x10000064",
         "GrantUniqueProtector(268435556)"},
        {LedgerEntry::GrantBundle{4, {268435457, 268435458}}, "Bundle#4 2 members",
         "GrantBundle { index: 4, members: [268435457, 268435458] }"},
        {LedgerEntry::GrantLedgered{-1000000, 0x40000b67, 3}, "Ledger#-1000000 0x40000b67 x3",
         "GrantLedgered { index: -1000000, full_id: 1073744743, qty: 3 }"},
        {LedgerEntry::SkipLedgered{13}, "Skip#13", "SkipLedgered { index: 13 }"},
    };
    for (const TextCase& c : cases) {
        EXPECT_EQ(c.entry.fmt_display(), c.short_text);
        // Formatting through fmt must give the same text as calling fmt_display directly.
        EXPECT_EQ(fmt::format("{}", c.entry), c.short_text);
        EXPECT_EQ(debug_text(c.entry), c.debug);
    }
}

TEST(ReconcileEntryTexts, Summaries) {
    const std::vector<LedgerEntry> entries = {LedgerEntry::SetFlag{1}, LedgerEntry::SkipLedgered{2},
                                              LedgerEntry::SetFlag{3}};
    // An empty list gives a dash instead of an empty string, so a line built from it still shows
    // something.
    EXPECT_EQ(summarize_entries({}, 5), "-");
    EXPECT_EQ(summarize_entries(entries, 5), "SetFlag 1, Skip#2, SetFlag 3");
    EXPECT_EQ(summarize_entries(entries, 3), "SetFlag 1, Skip#2, SetFlag 3");
    // The suffix counts what was cut off: 3 entries with a limit of 2 leave 1. A limit equal to
    // the length, as in the line before, adds no suffix.
    EXPECT_EQ(summarize_entries(entries, 2), "SetFlag 1, Skip#2 +1 more");
    EXPECT_EQ(entry_texts(entries), (std::vector<std::string>{"SetFlag 1", "Skip#2", "SetFlag 3"}));
}

TEST(ReconcileEntryTexts, ApplyClassesDebugText) {
    // The values differ, so the text also pins that the third positional field is the ledger one.
    EXPECT_EQ(debug_text(ApplyClasses{true, true, false}),
              "ApplyClasses { flags: true, goods: true, ledger: false }");
}

}  // namespace
}  // namespace reconcile_test
